#pragma once

#include "aws/profiles.h"
#include "fake_aws_server.h"
#include "support/temp_home.h"

#include <memory>
#include <string>

namespace velmora::test
{

inline constexpr const char* FAKE_ACCESS_KEY = "AKIAFAKEDEV000000001";
inline constexpr const char* FAKE_SECRET_KEY = "dev-secret";

// A fake AWS on loopback following `scenario` (with one identity added), and a profile "dev" whose static
// keys that identity accepts.
class FakeAwsProfile
{
public:
    explicit FakeAwsProfile(core::Json scenario)
    {
        scenario["identities"] =
            core::Json::array({{{"access_key_id", FAKE_ACCESS_KEY}, {"secret_access_key", FAKE_SECRET_KEY}}});
        server_ = std::make_unique<fake_aws::FakeAwsServer>(scenario);
        server_->start();
        write_text(dir_ / "config", "[profile dev]\nregion = us-east-1\n");
        write_text(dir_ / "credentials", std::string("[dev]\naws_access_key_id = ") + FAKE_ACCESS_KEY +
                                             "\naws_secret_access_key = " + FAKE_SECRET_KEY + "\n");
    }

    // The profile takes its keys from `command` instead of the credentials file.
    void use_credential_process(const std::string& command)
    {
        write_text(dir_ / "config", "[profile dev]\nregion = us-east-1\ncredential_process = " + command + "\n");
        write_text(dir_ / "credentials", "");
    }

    const std::filesystem::path& home() const { return dir_.path(); }

    // Clients of the profile, pointed at the fake (or at `endpoint`); retries do not sleep.
    aws::Clients clients(const std::optional<std::string>& endpoint = std::nullopt,
                         std::shared_ptr<aws::api::HttpTransport> transport = nullptr,
                         const std::optional<std::string>& region = std::nullopt) const
    {
        aws::api::SessionOptions options;
        options.env = {{"HOME", dir_.path().string()},
                       {"AWS_CONFIG_FILE", (dir_ / "config").string()},
                       {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string()},
                       {"AWS_ENDPOINT_URL", endpoint.value_or(server_->endpoint_url())}};
        options.cache = std::make_shared<aws::api::CredentialCache>();
        options.sleep = [](std::chrono::milliseconds) {};
        options.transport = std::move(transport);
        return aws::create("dev", region, options);
    }

    aws::Clients clients_in(const std::string& region) const { return clients(std::nullopt, nullptr, region); }

    fake_aws::FakeAwsServer& server() { return *server_; }

    // The operations the fake saw, in order, as "service:Operation".
    std::vector<std::string> operations() const
    {
        std::vector<std::string> seen;
        for (const auto& request : server_->requests())
        {
            seen.push_back(request.service + ":" + request.operation);
        }
        return seen;
    }

private:
    TempDir dir_;
    std::unique_ptr<fake_aws::FakeAwsServer> server_;
};

} // namespace velmora::test
