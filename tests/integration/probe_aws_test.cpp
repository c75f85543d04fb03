// velmora-probe's AWS subcommands as scripts use them: JSON on standard output, failures as
// {"error_class", "cause", "next_action"} with exit status 1.

#include "core/json_text.h"
#include "fake_aws_server.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace velmora::test
{
namespace
{

using core::Json;

// The expected signatures depend on each byte of these two values, so neither can change without
// new signatures.
constexpr const char* EXAMPLE_SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* EXAMPLE_TOKEN =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwt"
    "hAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVX"
    "AkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// Runs velmora-probe and collects its status and output. Empty input means that standard input is
// not redirected at all, so an empty document cannot be tested through this helper.
RunResult probe(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                const std::string& input = {})
{
    args.insert(args.begin(), VELMORA_PROBE_BINARY);
    if (input.empty())
    {
        return run_process(std::move(args), std::move(env));
    }
    // Standard input comes from a file, through a shell that only redirects.
    TempDir dir;
    write_text(dir / "in.json", input);
    // With exec the probe replaces the shell, so the status that comes back is the probe's own.
    std::string command = "exec";
    for (const auto& arg : args)
    {
        // Single quotes keep blanks and dollar signs literal, which requires arguments that
        // contain no single quote themselves.
        command += " '" + arg + "'";
    }
    command += " < '" + (dir / "in.json").string() + "'";
    // TempDir lives until this call has returned, so the input file exists for the whole run.
    return run_process({"/bin/sh", "-c", command}, std::move(env));
}

// Builds a complete signing request in which only the method and the token vary. The header object
// stays empty: host and x-amz-date in the expected SignedHeaders are added by the signer.
Json sign_request(const char* method, const std::optional<std::string>& token)
{
    Json request = Json::object();
    request["method"] = method;
    request["url"] = "https://example.amazonaws.com/";
    request["headers"] = Json::object();
    request["body"] = "";
    request["service"] = "service";
    request["region"] = "us-east-1";
    request["access_key"] = "AKIDEXAMPLE";
    request["secret_key"] = EXAMPLE_SECRET;
    // A request without a token carries an explicit null, so the key is present in both forms.
    request["session_token"] = token ? Json(*token) : Json(nullptr);
    // A fixed time makes the signature repeatable; its date part, 20150830, returns in the
    // credential scope of the expected header.
    request["timestamp"] = "20150830T123600Z";
    return request;
}

TEST(ProbeSign, ReproducesAwsSigningVectors)
{
    struct SignCase
    {
        const char* name;
        Json request;
        std::string authorization;
        // Null when the request had no token, otherwise the same token, which the probe has to
        // hand back for use as a header.
        Json token;
    };
    const std::vector<SignCase> cases{
        {"get-vanilla", sign_request("GET", std::nullopt),
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=host;x-amz-date, "
         "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31",
         nullptr},
        {"post-sts-header-before", sign_request("POST", EXAMPLE_TOKEN),
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=host;x-amz-date;x-amz-security-token, "
         "Signature=85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead",
         EXAMPLE_TOKEN},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RunResult result = probe({"sign"}, {}, c.request.dump());
        ASSERT_EQ(result.status, 0) << result.err;
        const Json output = core::parse_json_text(result.out);
        EXPECT_EQ(output["authorization"], c.authorization);
        EXPECT_EQ(output["x_amz_date"], "20150830T123600Z");
        EXPECT_EQ(output["x_amz_security_token"], c.token);
    }
}

TEST(ProbeSign, RefusesBadInputAsAFailureObject)
{
    Json bad_timestamp = sign_request("GET", std::nullopt);
    bad_timestamp["timestamp"] = "2015-08-30";
    // The three inputs fail at successive stages: text that is no JSON, JSON that is no object,
    // and a complete object whose timestamp lacks the time of day.
    for (const std::string& input : {std::string("not json"), std::string("[1]"), bad_timestamp.dump()})
    {
        SCOPED_TRACE(input);
        const RunResult result = probe({"sign"}, {}, input);
        EXPECT_EQ(result.status, 1);
        const Json output = core::parse_json_text(result.out);
        EXPECT_EQ(output["error_class"], "InputError");
        // Only the start of the message is fixed, as the rest varies with the kind of mistake.
        EXPECT_TRUE(output["cause"].get<std::string>().starts_with("The signing request could not be read: "));
        // This matters most for the third input, which is the only one that contains the key and
        // could echo it.
        EXPECT_EQ(result.out.find(EXAMPLE_SECRET), std::string::npos);
    }
}

TEST(ProbeProfiles, ListsInTheAppsOrderAndReportsAnUnreadableConfig)
{
    TempDir dir;
    // The order in the file is deliberately not the expected one. Plain byte order would put Dev
    // before default, because capitals sort first, yet default has to lead. Dev counts as SSO
    // through its sso_session line, and keys comes from the credentials file alone, so both files
    // have to be merged.
    write_text(dir / "config", "[profile prod]\nregion = eu-west-1\n[profile Dev]\nsso_session = corp\n[default]\n");
    write_text(dir / "credentials", "[keys]\naws_access_key_id = AKIDKEYS\naws_secret_access_key = SECRETKEYS\n");
    // HOME points into the temporary directory so that the profiles of whoever runs the test
    // cannot join the list.
    const RunResult listed = probe(
        {"profiles", "--config-file", (dir / "config").string(), "--credentials-file", (dir / "credentials").string()},
        {{"HOME", dir.path().string()}});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(core::parse_json_text(listed.out), core::parse_json_text(R"([
        {"name": "default", "region": null, "is_sso": false},
        {"name": "Dev", "region": null, "is_sso": true},
        {"name": "keys", "region": null, "is_sso": false},
        {"name": "prod", "region": "eu-west-1", "is_sso": false}])"));
    EXPECT_EQ(listed.out.find("SECRETKEYS"), std::string::npos);

    // A setting ahead of any section header belongs to no profile, which makes the file unreadable
    // as a configuration.
    write_text(dir / "broken", "region = eu-west-1\n");
    const RunResult broken =
        probe({"profiles", "--config-file", (dir / "broken").string()}, {{"HOME", dir.path().string()}});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(core::parse_json_text(broken.out)["error_class"], "ProfileError");
}

TEST(ProbeWhoami, AnswersTheCallerOrTheTranslatedFailure)
{
    // Two identities are known to the server, and the fault denies the caller lookup for the
    // second. The third key in the credentials file is left out here on purpose, so the server
    // does not recognise it.
    fake_aws::FakeAwsServer server(core::parse_json_text(R"({
        "identities": [{"access_key_id": "AKIDWHOAMI", "secret_access_key": "whoami-secret",
                        "arn": "arn:aws:iam::444455556666:user/carol", "account": "444455556666",
                        "user_id": "AIDACAROL"},
                       {"access_key_id": "AKIDDENIED", "secret_access_key": "x"}],
        "instances": [],
        "faults": [{"operation": "sts:GetCallerIdentity", "kind": "deny", "access_key_id": "AKIDDENIED"}]
    })"));
    // The server has to be running before its address is taken for the environment below.
    server.start();
    TempDir dir;
    write_text(dir / "config", "[profile dev]\nregion = eu-central-1\n[profile denied]\nregion = eu-central-1\n"
                               "[profile expired]\nregion = eu-central-1\n");
    write_text(dir / "credentials", "[dev]\naws_access_key_id = AKIDWHOAMI\naws_secret_access_key = whoami-secret\n"
                                    "[denied]\naws_access_key_id = AKIDDENIED\naws_secret_access_key = x\n"
                                    "[expired]\naws_access_key_id = AKIDUNKNOWN\naws_secret_access_key = x\n");
    const std::map<std::string, std::string> env{{"HOME", dir.path().string()},
                                                 {"AWS_CONFIG_FILE", (dir / "config").string()},
                                                 {"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()},
                                                 {"AWS_ENDPOINT_URL", server.endpoint_url()}};

    const RunResult ok = probe({"whoami", "--profile", "dev"}, env);
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_EQ(core::parse_json_text(ok.out), core::parse_json_text(R"({"arn": "arn:aws:iam::444455556666:user/carol",
        "account_id": "444455556666", "user_id": "AIDACAROL", "region": "eu-central-1"})"));
    // The profile says eu-central-1, so this answer shows that the option takes precedence over
    // the configuration.
    EXPECT_EQ(core::parse_json_text(probe({"whoami", "--profile", "dev", "--region", "us-west-2"}, env).out)["region"],
              "us-west-2");

    struct FailureCase
    {
        const char* profile;
        const char* error_class;
    };
    // Each profile fails for its own reason: expired uses a key the server does not know, denied
    // hits the fault, and missing is in neither file.
    for (const FailureCase& c :
         {FailureCase{"expired", "CredentialsExpiredError"}, FailureCase{"denied", "AccessDeniedError"},
          FailureCase{"missing", "CredentialsMissingError"}})
    {
        SCOPED_TRACE(c.profile);
        const RunResult failed = probe({"whoami", "--profile", c.profile}, env);
        EXPECT_EQ(failed.status, 1);
        const Json output = core::parse_json_text(failed.out);
        EXPECT_EQ(output["error_class"], c.error_class);
        EXPECT_TRUE(output.contains("cause") && output.contains("next_action"));
    }
    // Leaving out the profile is a usage mistake with status 2, distinct from the status 1 of a
    // failed lookup.
    EXPECT_EQ(probe({"whoami"}, env).status, 2);
}

} // namespace
} // namespace velmora::test
