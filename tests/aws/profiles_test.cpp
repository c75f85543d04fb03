/*
 * Tests profile listing, region choice, client creation and caller lookup with temporary AWS files
 * and loopback servers. The listing tests write a config and a credentials text and compare the
 * returned profiles whole. The later ones pass a SessionOptions whose environment names the test's
 * files and a local endpoint, so that create and then whoami run against a server under the test's
 * control. What that server recorded shows which requests were made, in what order and with which
 * key. Log captures check the wording of records and that keys stay out of them.
 */
#include "aws/profiles.h"

#include "aws/api/credential_time.h"
#include "aws/api/errors.h"
#include "aws/api/sso_token.h"
#include "aws/aws_errors.h"
#include "fake_aws_server.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

namespace velmora::aws
{
namespace
{

using test::TempDir;
using test::write_text;

// The scenario text in the fixture's SetUp repeats both values as literals, because the fake
// server checks signatures against its own copy. Change them in both places or the static profile
// stops working.
constexpr const char* ACCESS_KEY = "AKIDPROFILETEST";
constexpr const char* SECRET_KEY = "s3cr3t/PROFILE+test";

// One listing case: the texts of both files and the exact, ordered result. The expected profiles
// are written as name, region, SSO flag.
struct ProfileCase
{
    const char* name;
    std::string config;
    std::string credentials;
    std::vector<Profile> expected;
};

// By character code 'D' (68) comes before 'd' (100) and 'p' (112), so plain sorting would give
// Dev, default, prod. The expected default, Dev, prod shows that default is put first by a rule of
// its own.
TEST(EnumerateProfiles, ListsDefaultFirstThenByCharacterCodeWithRegionAndSsoFlag)
{
    // An SSO key with nothing after its equals sign still sets the flag (s2), while a region with
    // nothing after it counts as absent (e). The sso-session section must not turn up as a
    // profile.
    const std::vector<ProfileCase> cases{
        {"default first, upper case before lower case",
         "[profile prod]\n[profile Dev]\n[default]\n",
         "",
         {{"default", std::nullopt, false}, {"Dev", std::nullopt, false}, {"prod", std::nullopt, false}}},
        {"credentials-only profile has no region",
         "[profile a]\nregion = eu-west-1\n",
         "[keys]\naws_access_key_id = AKIDX\naws_secret_access_key = S\n",
         {{"a", "eu-west-1", false}, {"keys", std::nullopt, false}}},
        {"sso by key presence, whatever the value",
         "[profile s1]\nsso_session = corp\n[profile s2]\nsso_start_url =\n[sso-session corp]\nsso_region = "
         "us-east-1\n",
         "",
         {{"s1", std::nullopt, true}, {"s2", std::nullopt, true}}},
        {"empty region is absent", "[profile e]\nregion =\n", "", {{"e", std::nullopt, false}}},
        {"no files at all", "", "", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so files of one case can't reach the next. An empty text is
        // written too, so the last case works on empty files.
        TempDir dir;
        write_text(dir / "config", c.config);
        write_text(dir / "credentials", c.credentials);
        // Both paths lie in the temporary folder and the environment is a map made here, so the
        // result rests on the texts above and not on the AWS setup of the machine.
        const auto profiles = enumerate_profiles({{"HOME", dir.path().string()}}, (dir / "config").string(),
                                                 (dir / "credentials").string());
        EXPECT_EQ(profiles, c.expected);
    }
}

// Both keys sit in a file that is read, so their absence from the records means that they were
// held back. The profile stands in both files and must still count once.
TEST(EnumerateProfiles, KeysNeverReachTheLogOrAnError)
{
    TempDir dir;
    write_text(dir / "config", "[profile p]\nregion = us-west-2\n");
    write_text(dir / "credentials", std::string("[p]\naws_access_key_id = ") + ACCESS_KEY +
                                        "\naws_secret_access_key = " + SECRET_KEY + "\n");
    // Has to exist before the call, as it collects the records checked below.
    test::LogCapture capture("tarnlink.aws.profiles");
    const auto profiles = enumerate_profiles({}, (dir / "config").string(), (dir / "credentials").string());
    ASSERT_EQ(profiles.size(), 1U);
    EXPECT_EQ(profiles[0], (Profile{"p", "us-west-2", false}));
    EXPECT_EQ(capture.messages(spdlog::level::info, "Found"), std::vector<std::string>{"Found 1 AWS profile(s)"});
    // Goes through all captured records, not just the info line compared above.
    for (const auto& record : capture.records())
    {
        EXPECT_EQ(record.text.find(SECRET_KEY), std::string::npos);
        EXPECT_EQ(record.text.find(ACCESS_KEY), std::string::npos);
    }
}

// The secret stands on a line before any section header, which makes the file unparsable. An error
// that quoted the offending line would therefore give the secret away.
TEST(EnumerateProfiles, AnUnparsableFileIsAProfileErrorWithTheFixedTexts)
{
    TempDir dir;
    write_text(dir / "config", std::string("aws_secret_access_key = ") + SECRET_KEY + "\n[profile x]\n");
    test::LogCapture capture("tarnlink.aws.profiles");
    try
    {
        // The credentials path names a file that was not written, yet the error must be about the
        // config.
        enumerate_profiles({}, (dir / "config").string(), (dir / "missing").string());
        // FAIL returns from the test, so a call that throws nothing is reported here instead of
        // passing unnoticed.
        FAIL() << "no error";
    }
    catch (const core::ProfileError& e)
    {
        EXPECT_EQ(e.cause(), "Your AWS config could not be read \u2014 it may have a syntax error.");
        EXPECT_EQ(e.next_action(), "Check ~/.aws/config, or run `aws configure` to recreate it.");
        EXPECT_EQ(std::string(e.what()).find(SECRET_KEY), std::string::npos);
    }
    // Compared as a whole list: exactly one warning, which gives the kind of error but not the
    // parser's own text.
    EXPECT_EQ(capture.messages(spdlog::level::warn),
              std::vector<std::string>{"Could not read AWS config: ConfigParseError"});
}

// The order of choice is a non-empty saved region, then the profile's region, then no value. An
// empty saved text counts as not set, and a null pointer means there are no saved settings for the
// profile.
TEST(ResolveRegion, SavedOverrideThenProfileRegion)
{
    const Profile with{"p", "eu-west-1", false};
    const Profile without{"p", std::nullopt, false};
    core::ProfileConfig saved;
    saved.region = "ap-south-1";
    core::ProfileConfig empty_saved;
    empty_saved.region = "";
    EXPECT_EQ(resolve_region(with, &saved), "ap-south-1");
    EXPECT_EQ(resolve_region(with, &empty_saved), "eu-west-1");
    EXPECT_EQ(resolve_region(with, nullptr), "eu-west-1");
    EXPECT_EQ(resolve_region(without, &empty_saved), std::nullopt);
}

// A fake AWS on loopback and a home with a config pointing at it.
class ClientsWithFakeAws : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so each one gets its own folder and
    // its own server with an empty request list.
    void SetUp() override
    {
        // One identity, known by its key pair, and one role that may be assumed. The profile named
        // wrong uses the known key ID with another secret, so it fails on the signature and not on
        // an unknown key.
        core::Json scenario = core::parse_json_text(R"({
            "identities": [{"access_key_id": "AKIDPROFILETEST", "secret_access_key": "s3cr3t/PROFILE+test",
                            "arn": "arn:aws:sts::111122223333:assumed-role/Admin/alice", "account": "111122223333",
                            "user_id": "AROAEXAMPLE:alice"}],
            "assumable_roles": ["arn:aws:iam::111122223333:role/Deploy"],
            "instances": []
        })");
        server_ = std::make_unique<fake_aws::FakeAwsServer>(scenario);
        server_->start();
        // The deploy profile has no keys of its own. It names a role and takes static as its
        // source, so using it needs an AssumeRole call signed with static's keys. The noregion
        // profile has keys but no region.
        write_text(dir_ / "config", "[profile static]\nregion = eu-west-1\n"
                                    "[profile noregion]\n"
                                    "[profile deploy]\nrole_arn = arn:aws:iam::111122223333:role/Deploy\n"
                                    "source_profile = static\nregion = eu-west-1\n"
                                    "[profile wrong]\nregion = eu-west-1\n");
        write_text(
            dir_ / "credentials",
            std::string("[static]\naws_access_key_id = ") + ACCESS_KEY + "\naws_secret_access_key = " + SECRET_KEY +
                "\n" + "[noregion]\naws_access_key_id = " + ACCESS_KEY + "\naws_secret_access_key = " + SECRET_KEY +
                "\n" + "[wrong]\naws_access_key_id = " + ACCESS_KEY + "\naws_secret_access_key = not-the-secret\n");
    }

    // Takes the endpoint as an argument so that one failure case can point at an address without a
    // server while all other settings stay the same.
    api::SessionOptions options(const std::string& endpoint) const
    {
        api::SessionOptions options;
        options.env = {{"HOME", dir_.path().string()},
                       {"AWS_CONFIG_FILE", (dir_ / "config").string()},
                       {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string()},
                       {"AWS_ENDPOINT_URL", endpoint}};
        // A new cache on every call, so credentials issued for one set of clients are not reused
        // by the next and the request counts stay predictable.
        options.cache = std::make_shared<api::CredentialCache>();
        // Returns at once, so any pause taken through it, such as one between retries, costs the
        // test no time.
        options.sleep = [](std::chrono::milliseconds) {};
        return options;
    }

    api::SessionOptions options() const { return options(server_->endpoint_url()); }

    TempDir dir_;
    // Held by pointer because the scenario it needs is built in SetUp, after the fixture object
    // has been constructed.
    std::unique_ptr<fake_aws::FakeAwsServer> server_;
};

// Creating clients must cost no network traffic. The last assertion looks at the server after
// three create calls and expects an empty request list.
TEST_F(ClientsWithFakeAws, CreateBuildsAllClientsWithoutAnyRequest)
{
    const Clients clients = create("static", std::nullopt, options());
    EXPECT_EQ(clients.profile, "static");
    EXPECT_EQ(clients.region, "eu-west-1");
    EXPECT_EQ(clients.sts.service(), "sts");
    EXPECT_EQ(clients.elasticache.service(), "elasticache");
    // A region passed by the caller wins over the profile's own: us-east-2 instead of eu-west-1.
    EXPECT_EQ(create("static", "us-east-2", options()).region, "us-east-2");
    // A missing region is no error at this stage. The same profile fails later, in whoami, as the
    // table of failures below shows.
    EXPECT_EQ(create("noregion", std::nullopt, options()).region, std::nullopt);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ClientsWithFakeAws, WhoamiReadsTheCallerAndLogsOnlyTheAccount)
{
    test::LogCapture capture("tarnlink.aws.profiles");
    const Identity identity = whoami(create("static", std::nullopt, options()));
    EXPECT_EQ(identity.arn, "arn:aws:sts::111122223333:assumed-role/Admin/alice");
    EXPECT_EQ(identity.account_id, "111122223333");
    EXPECT_EQ(identity.user_id, "AROAEXAMPLE:alice");
    EXPECT_EQ(identity.short_name(), "alice");
    EXPECT_EQ(capture.messages(spdlog::level::info, "Caller"),
              std::vector<std::string>{"Caller identity resolved for profile static (account 111122223333)"});
    // The text assumed-role is a piece of the caller's ARN, so finding it in a record would mean
    // that the ARN had been logged. The account number may appear.
    for (const auto& record : capture.records())
    {
        EXPECT_EQ(record.text.find("assumed-role"), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find(SECRET_KEY), std::string::npos) << record.text;
    }
}

// Two requests in a fixed order: AssumeRole signed with static's key, then GetCallerIdentity
// signed with the key that the first answer issued. That key isn't known in advance, so the test
// checks that it differs from ACCESS_KEY.
TEST_F(ClientsWithFakeAws, WhoamiThroughAnAssumedRoleSignsWithTheIssuedKeys)
{
    const Identity identity = whoami(create("deploy", std::nullopt, options()));
    // A search instead of a comparison, because the ARN of an assumed role ends with a session
    // name that the test does not set.
    EXPECT_NE(identity.arn.find("assumed-role/Deploy/"), std::string::npos) << identity.arn;
    const auto requests = server_->requests();
    // Stops the test on a wrong count, since the lines below index both entries.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].operation, "AssumeRole");
    EXPECT_EQ(requests[0].access_key_id, ACCESS_KEY);
    EXPECT_EQ(requests[1].operation, "GetCallerIdentity");
    EXPECT_NE(requests[1].access_key_id, ACCESS_KEY);
}

// Covers a missing region, an unknown profile, a rejected signature and an endpoint that doesn't
// answer. Each must end as a TarnlinkError with one exact sentence as its cause.
TEST_F(ClientsWithFakeAws, WhoamiFailuresComeBackTranslated)
{
    struct FailureCase
    {
        const char* profile;
        std::string endpoint;
        std::string expected_cause;
    };
    // Nothing is expected to listen on port 1 of the loopback address, so the last case fails
    // while connecting. The third does get an answer, and the error code of the service becomes
    // part of the cause.
    const std::vector<FailureCase> cases{
        {"noregion", server_->endpoint_url(), "No AWS region is set for profile \u201cnoregion\u201d."},
        {"gone", server_->endpoint_url(), "Profile \u201cgone\u201d is no longer in your AWS config."},
        {"wrong", server_->endpoint_url(), "AWS returned an error (SignatureDoesNotMatch)."},
        {"static", "http://127.0.0.1:1", "Can't reach AWS."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.profile);
        // Callers run create inside their own failure handling and translate what it raises.
        std::exception_ptr failure;
        try
        {
            whoami(create(c.profile, std::nullopt, options(c.endpoint)));
        }
        catch (...)
        {
            // translate returns an exception pointer instead of throwing, so the result can be
            // checked before it is raised. The profile name is passed in because some of the texts
            // quote it.
            failure = translate(std::current_exception(), c.profile);
        }
        // A null pointer means that nothing was raised. It must not go to rethrow_exception, so
        // the test stops here.
        ASSERT_TRUE(failure) << "no error";
        try
        {
            // An exception of another type gets past the handler below and fails the test, so this
            // also checks the translated type.
            std::rethrow_exception(failure);
        }
        catch (const core::TarnlinkError& e)
        {
            EXPECT_EQ(e.cause(), c.expected_cause);
            EXPECT_EQ(std::string(e.what()).find("not-the-secret"), std::string::npos);
        }
    }
}

// Follows the whole SSO path: a cached token close to its end is renewed with CreateToken, the new
// one buys role credentials with GetRoleCredentials, and those sign GetCallerIdentity. The
// scenario lists no access tokens, so the cached one is not among those the server starts with.
TEST(Whoami, SsoProfileRefreshesItsTokenAndExchangesItForRoleCredentials)
{
    fake_aws::FakeAwsServer server(core::parse_json_text(R"({
        "identities": [],
        "instances": [],
        "sso": {"access_tokens": [],
                "refresh_grants": [{"client_id": "client-1", "client_secret": "client-secret-1",
                                    "refresh_token": "refresh-1", "expires_in": 28800}]}
    })"));
    server.start();
    TempDir dir;
    write_text(dir / "config", "[profile sso]\nsso_session = corp\nsso_account_id = 210987654321\n"
                               "sso_role_name = ReadOnly\nregion = eu-west-1\n"
                               "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
                               "sso_region = us-east-1\n");
    // Ten minutes left: inside the refresh window, so the refresh token is used first.
    const auto soon = std::chrono::system_clock::now() + std::chrono::minutes(10);
    // The path comes from the library's own function, so the test does not repeat how the file is
    // named. The folder has to be the one below the HOME set further down, or the token would not
    // be found.
    const auto cache_file =
        api::sso_token_file(dir / ".aws/sso/cache", api::SsoTokenSource{"sso", std::string("corp"),
                                                                        "https://corp.awsapps.com/start", "us-east-1"});
    core::Json cached = core::Json::object();
    cached["startUrl"] = "https://corp.awsapps.com/start";
    cached["region"] = "us-east-1";
    cached["accessToken"] = "stale-access-token";
    cached["expiresAt"] = api::format_iso8601(soon);
    // Client ID, client secret and refresh token must equal the refresh grant in the scenario, or
    // the server has no grant to match.
    cached["clientId"] = "client-1";
    cached["clientSecret"] = "client-secret-1";
    // The client registration outlives the token by 24 * 30 = 720 hours, so the renewal can use it
    // and no new registration is needed.
    cached["registrationExpiresAt"] = api::format_iso8601(soon + std::chrono::hours(24 * 30));
    cached["refreshToken"] = "refresh-1";
    write_text(cache_file, cached.dump());

    api::SessionOptions options;
    // The credentials path is given but no such file is written: the keys of this profile come
    // from the token exchange.
    options.env = {{"HOME", dir.path().string()},
                   {"AWS_CONFIG_FILE", (dir / "config").string()},
                   {"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()},
                   {"AWS_ENDPOINT_URL", server.endpoint_url()}};
    options.cache = std::make_shared<api::CredentialCache>();
    const Identity identity = whoami(create("sso", std::nullopt, options));
    EXPECT_NE(identity.arn.find("AWSReservedSSO_ReadOnly"), std::string::npos) << identity.arn;
    EXPECT_EQ(identity.account_id, "210987654321");

    std::vector<std::string> operations;
    for (const auto& request : server.requests())
    {
        operations.push_back(request.operation);
    }
    // Comparing the whole list also rules out additional calls, such as a client registration or a
    // second renewal.
    EXPECT_EQ(operations, (std::vector<std::string>{"CreateToken", "GetRoleCredentials", "GetCallerIdentity"}));
    // The renewed token goes back into the same cache file. Fields that the renewal does not
    // change, such as the client secret, must survive the rewrite.
    const core::Json rewritten = core::parse_json_text(test::read_text(cache_file));
    EXPECT_NE(rewritten["accessToken"], "stale-access-token");
    EXPECT_EQ(rewritten["clientSecret"], "client-secret-1");
}

// A plain HTTP server gives one fixed answer that holds the ARN but no account and no user ID.
// Both must come back as empty texts and not as an error.
TEST(Whoami, MissingResponseFieldsBecomeEmptyTexts)
{
    httplib::Server server;
    server.Post("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                             "<GetCallerIdentityResult><Arn>arn:aws:iam::1:user/bob</Arn></GetCallerIdentityResult>"
                             "<ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>"
                             "</GetCallerIdentityResponse>",
                             "text/xml");
    });
    // The system picks the port, and it is known once the socket is bound. The URL below is
    // therefore right however late the thread starts to serve.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    TempDir dir;
    // No config file is written here, so the region has to come from the credentials section.
    write_text(dir / "credentials", "[p]\naws_access_key_id = AKID\naws_secret_access_key = S\nregion = us-east-1\n");
    api::SessionOptions options;
    // Uses the variable for STS alone, where the other tests set the general AWS_ENDPOINT_URL.
    options.env = {{"HOME", dir.path().string()},
                   {"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()},
                   {"AWS_CONFIG_FILE", (dir / "config").string()},
                   {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:" + std::to_string(port)}};
    options.cache = std::make_shared<api::CredentialCache>();
    const Identity identity = whoami(create("p", std::nullopt, options));
    // stop makes listen_after_bind return. Joining before it would wait without end, and a
    // std::thread must be joined before it is destroyed.
    server.stop();
    thread.join();
    EXPECT_EQ(identity, (Identity{"arn:aws:iam::1:user/bob", "", ""}));
}

} // namespace
} // namespace velmora::aws
