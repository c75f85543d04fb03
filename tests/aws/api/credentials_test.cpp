/*
 * Drives resolve_credentials over profile texts held in memory and checks which keys come back,
 * which error kind is raised and which STS calls were made on the way. The fixture owns a scratch
 * directory, a fake for the remote services, a credential cache and a clock that a test moves by
 * hand. options() passes pointers to these into the resolver, so they and the parsed config must
 * outlive the call. Because the fake records the credentials that signed each call, a test can
 * follow a role chain link by link.
 */
#include "aws/api/credentials.h"
#include "aws/api/errors.h"
#include "aws/api/fake_services.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

using namespace velmora::aws::api;
using namespace std::chrono_literals;
using velmora::test::FakeCredentialServices;
using velmora::test::TempDir;
using velmora::test::write_text;

namespace
{

using Clock = std::chrono::system_clock;
// A fixed noon in UTC, so expiry sums come out the same on each run. Tests move now_ relative to
// it and never read the real clock.
const Clock::time_point T0 = std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + 12h;

// Expects a non-empty from: an empty one is found again at every position, and the loop would not
// end.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that itself contains from is
    // not replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The access key id, or "error:<kind>" for a failure of ours.
std::string outcome(const std::function<Credentials()>& resolve)
{
    // ClientError and its subclasses become text that a table can hold. Any other exception passes
    // through and fails the calling test.
    try
    {
        return resolve().access_key_id;
    }
    catch (const ClientError& e)
    {
        return "error:" + std::string(e.kind());
    }
}

// GoogleTest builds a new fixture for each TEST_F, so recorded calls, cache and clock start fresh
// there. Inside one test they carry over from call to call, which the cache tests rely on and
// table loops have to allow for.
class CredentialChain : public ::testing::Test
{
protected:
    CredentialChain()
    {
        // Both the directory and the file name contain a space, so the command runs only if quotes
        // in credential_process are honoured.
        script_ = (dir_ / "bin dir" / "print creds").string();
        // The printf text sits in single quotes and has no percent sign, so the shell prints it
        // unchanged. The JSON carries no Expiration, and its key id AKIDPROC is what a table looks
        // for when the process should win.
        write_text(script_, "#!/bin/sh\necho run >> \"$0.count\"\n"
                            "printf '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": "
                            "\"proc-secret\"}'\n");
        ::chmod(script_.c_str(), 0755);
    }

    // "{script}" in the texts stands for a credential_process command that prints keys.
    SharedConfig config(const std::string& config_text, const std::string& credentials_text = "") const
    {
        // The quotes keep the path with its spaces together as one word. Both texts get the
        // replacement, so a case may put the process in either file.
        const std::string command = "\"" + script_ + "\"";
        return SharedConfig::from_texts(replace_all(config_text, "{script}", command),
                                        replace_all(credentials_text, "{script}", command));
    }

    // The result keeps a plain pointer to shared. Pass a named config that lives until the
    // resolver returns, not a temporary, which would bind to the reference and be gone by then.
    CredentialChainOptions options(const SharedConfig& shared, velmora::core::EnvMap env = {})
    {
        // emplace leaves an existing entry alone, so a PATH set by the test wins over this
        // default.
        env.emplace("PATH", "/usr/bin:/bin");
        CredentialChainOptions o;
        o.config = &shared;
        o.env = std::move(env);
        o.services = &services_;
        o.cache = &cache_;
        // Reads now_ at each call instead of copying it, so options built earlier also see a clock
        // moved later. The MFA test depends on that.
        o.clock = [this] { return now_; };
        // Lies below the scratch directory, which keeps the tests away from any token cache in the
        // user's home.
        o.sso_cache_dir = (dir_ / "sso").string();
        o.process_timeout = 20s;
        return o;
    }

    // Profile names in the order the calls were made. Refused calls are in the list too, because
    // the fake records a call before it throws.
    std::vector<std::string> assumed_profiles() const
    {
        std::vector<std::string> out;
        for (const auto& call : services_.assume_calls)
        {
            out.push_back(call.params.profile);
        }
        return out;
    }

    // Declared first and therefore destroyed last, after the members that are built or used with
    // paths below it.
    TempDir dir_;
    std::string script_;
    FakeCredentialServices services_;
    CredentialCache cache_;
    Clock::time_point now_ = T0;
};

// Cases that fill two sources at once fix the order: credentials file, then credential_process,
// then config file. For example, the process case also has the key id K in the same config
// section, so the answer AKIDPROC shows that the process was asked first. Half a key pair is an
// error of its own, whereas two empty values count as no keys at all.
TEST_F(CredentialChain, TakesProfileSourcesInTheCliOrder)
{
    // Ends in a newline so that it can follow a section header and be followed by further lines.
    const std::string keys = "aws_access_key_id = {id}\naws_secret_access_key = secret\n";
    const auto with_keys = [&](const std::string& id) { return replace_all(keys, "{id}", id); };
    const struct
    {
        const char* name;
        std::string config;
        std::string credentials;
        velmora::core::EnvMap env;
        const char* profile;
        // Compared with outcome(): either an access key id or an error kind behind "error:".
        const char* expected;
    } cases[] = {
        {"keys of the credentials file", "", "[dev]\n" + with_keys("AKIDCRED"), {}, "dev", "AKIDCRED"},
        {"keys of the config file", "[profile dev]\n" + with_keys("AKIDCONF"), "", {}, "dev", "AKIDCONF"},
        {"credentials file before config file",
         "[profile dev]\n" + with_keys("AKIDCONF"),
         "[dev]\n" + with_keys("AKIDCRED"),
         {},
         "dev",
         "AKIDCRED"},
        {"credentials file before credential_process",
         "[profile dev]\ncredential_process = {script}\n",
         "[dev]\n" + with_keys("AKIDCRED"),
         {},
         "dev",
         "AKIDCRED"},
        {"credential_process before config file",
         "[profile dev]\ncredential_process = {script}\n" + with_keys("K"),
         "",
         {},
         "dev",
         "AKIDPROC"},
        {"[default] is a named profile too", "[default]\n" + with_keys("AKIDDEF"), "", {}, "default", "AKIDDEF"},
        {"key id without secret", "", "[dev]\naws_access_key_id = AKID\n", {}, "dev", "error:PartialCredentialsError"},
        {"secret without key id",
         "[profile dev]\naws_secret_access_key = s\n",
         "",
         {},
         "dev",
         "error:PartialCredentialsError"},
        {"empty values count as absent",
         "",
         "[dev]\naws_access_key_id =\naws_secret_access_key =\n",
         {},
         "dev",
         "error:NoCredentialsError"},
        {"environment keys are not used for a named profile",
         "[profile dev]\nregion = x\n",
         "",
         {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
         "dev",
         "error:NoCredentialsError"},
        {"unknown profile", "[profile dev]\n", "", {}, "prod", "error:ProfileNotFoundError"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A named local, because options() stores its address and the resolver reads it during the
        // call.
        const SharedConfig shared = config(c.config, c.credentials);
        EXPECT_EQ(outcome([&] { return resolve_credentials(c.profile, options(shared, c.env)); }), c.expected);
    }
}

TEST_F(CredentialChain, ReadsTheSessionTokenUnderEitherName)
{
    const SharedConfig shared = config("", "[a]\naws_access_key_id=K\naws_secret_access_key=S\naws_session_token=T1\n"
                                           "[b]\naws_access_key_id=K\naws_secret_access_key=S\naws_session_token=T1\n"
                                           "aws_security_token=T2\n");
    EXPECT_EQ(resolve_credentials("a", options(shared)).session_token, "T1");
    // Profile b sets both names, and the value of aws_security_token wins over aws_session_token.
    EXPECT_EQ(resolve_credentials("b", options(shared)).session_token, "T2");
    // Keys written in a file have no known end, which is told by an empty optional and not by some
    // far-off time.
    EXPECT_EQ(resolve_credentials("a", options(shared)).expiration, std::nullopt);
}

// The profiles point from top to mid to base to root, and only root holds keys. Roles must
// therefore be assumed from the far end: base signed with AKIDROOT, mid with ASIA-base, top with
// ASIA-mid. The fake puts the profile name into each key id, which makes the links visible.
TEST_F(CredentialChain, FollowsRoleChainsOfAnyDepth)
{
    const SharedConfig shared =
        config("[profile top]\nrole_arn = arn:aws:iam::1:role/top\nsource_profile = mid\nexternal_id = ext-1\n"
               "duration_seconds = 1800\nregion = eu-west-3\n"
               "[profile mid]\nrole_arn = arn:aws:iam::1:role/mid\nsource_profile = base\nrole_session_name = me\n"
               "[profile base]\nrole_arn = arn:aws:iam::1:role/base\nsource_profile = root\nduration_seconds = soon\n",
               "[root]\naws_access_key_id = AKIDROOT\naws_secret_access_key = root-secret\n");
    const Credentials result = resolve_credentials("top", options(shared));

    EXPECT_EQ(result.access_key_id, "ASIA-top");
    // ASSERT and not EXPECT: the lines below index three calls and would read past the end if
    // fewer had been made.
    ASSERT_EQ(assumed_profiles(), (std::vector<std::string>{"base", "mid", "top"}));
    const auto& calls = services_.assume_calls;
    EXPECT_EQ(calls[0].source.access_key_id, "AKIDROOT");
    EXPECT_EQ(calls[1].source.access_key_id, "ASIA-base");
    EXPECT_EQ(calls[2].source.access_key_id, "ASIA-mid");
    EXPECT_EQ(calls[2].params.role_arn, "arn:aws:iam::1:role/top");
    EXPECT_EQ(calls[2].params.external_id, "ext-1");
    // Each link takes its settings from its own profile: 1800 stands only under top and must not
    // turn up in the calls for mid or base.
    EXPECT_EQ(calls[2].params.duration_seconds, 1800);
    EXPECT_EQ(calls[2].params.region, "eu-west-3");
    EXPECT_EQ(calls[1].params.role_session_name, "me");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(T0.time_since_epoch()).count();
    // base sets no role_session_name, so the name is built from the resolver's clock in whole
    // seconds, here botocore-session-1780315200. A real clock would make this unpredictable.
    EXPECT_EQ(calls[0].params.role_session_name, "botocore-session-" + std::to_string(seconds));
    EXPECT_EQ(calls[0].params.duration_seconds, std::nullopt); // not a number: left out, as the CLI does
}

// A role needs exactly one of source_profile and credential_source, and the chain behind it must
// end in credentials. A profile may name itself if it has keys, which then sign the call. A longer
// way back, a to b to a, is refused even when a has keys.
TEST_F(CredentialChain, ChecksRoleSources)
{
    const struct
    {
        const char* name;
        std::string config;
        velmora::core::EnvMap env;
        const char* expected;
        // Expected assume-role calls in order. It is empty for each error case, so those failures
        // must be found before STS is asked.
        std::vector<std::string> assumed;
    } cases[] = {
        {"a two-profile cycle",
         "[profile a]\nrole_arn=r\nsource_profile=b\n[profile b]\nrole_arn=r\nsource_profile=a\n",
         {},
         "error:InvalidConfigError",
         {}},
        {"a profile naming itself with its own keys",
         "[profile a]\nrole_arn=r\nsource_profile=a\naws_access_key_id=AKIDSELF\naws_secret_access_key=s\n",
         {},
         "ASIA-a",
         {"a"}},
        {"a profile naming itself without keys",
         "[profile a]\nrole_arn=r\nsource_profile=a\n",
         {},
         "error:InvalidConfigError",
         {}},
        {"a longer cycle back to a keyed profile",
         "[profile a]\nrole_arn=r\nsource_profile=b\naws_access_key_id=K\naws_secret_access_key=S\n"
         "[profile b]\nrole_arn=r\nsource_profile=a\n",
         {},
         "error:InvalidConfigError",
         {}},
        {"both source_profile and credential_source",
         "[profile a]\nrole_arn=r\nsource_profile=b\ncredential_source=Environment\n[profile b]\n",
         {},
         "error:InvalidConfigError",
         {}},
        {"neither source", "[profile a]\nrole_arn=r\n", {}, "error:PartialCredentialsError", {}},
        {"missing source profile",
         "[profile a]\nrole_arn=r\nsource_profile=nope\n",
         {},
         "error:InvalidConfigError",
         {}},
        {"source profile without credentials",
         "[profile a]\nrole_arn=r\nsource_profile=b\n[profile b]\nregion=x\n",
         {},
         "error:InvalidConfigError",
         {}},
        {"source profile with credential_process",
         "[profile a]\nrole_arn=r\nsource_profile=b\n"
         "[profile b]\ncredential_process={script}\n",
         {},
         "ASIA-a",
         {"a"}},
        {"credential_source Environment",
         "[profile a]\nrole_arn=r\ncredential_source=Environment\n",
         {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
         "ASIA-a",
         {"a"}},
        {"credential_source Environment with nothing set",
         "[profile a]\nrole_arn=r\ncredential_source=Environment\n",
         {},
         "error:NoCredentialsError",
         {}},
        {"credential_source Environment with a key id only",
         "[profile a]\nrole_arn=r\ncredential_source=Environment\n",
         {{"AWS_ACCESS_KEY_ID", "AKIDENV"}},
         "error:PartialCredentialsError",
         {}},
        {"credential_source Ec2InstanceMetadata",
         "[profile a]\nrole_arn=r\ncredential_source=Ec2InstanceMetadata\n",
         {},
         "error:InvalidConfigError",
         {}},
        {"credential_source EcsContainer",
         "[profile a]\nrole_arn=r\ncredential_source=EcsContainer\n",
         {},
         "error:InvalidConfigError",
         {}},
        {"credential_source in the wrong case",
         "[profile a]\nrole_arn=r\ncredential_source=environment\n",
         {},
         "error:InvalidConfigError",
         {}},
        {"a role needing an MFA code, without one",
         "[profile a]\nrole_arn=r\nsource_profile=b\nmfa_serial=m\n"
         "[profile b]\naws_access_key_id=K\naws_secret_access_key=S\n",
         {},
         "error:MfaCodeRequiredError",
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // All cases resolve a profile named a through the same fake and cache. Without clearing
        // both, calls of earlier cases would stay in the list, and stored credentials could answer
        // in place of the path under test.
        services_.assume_calls.clear();
        cache_.clear();
        const SharedConfig shared = config(c.config);
        EXPECT_EQ(outcome([&] { return resolve_credentials("a", options(shared, c.env)); }), c.expected);
        EXPECT_EQ(assumed_profiles(), c.assumed);
    }
}

// Two sets of options differ only in the code. The first must be asked for one, the second
// supplies it, and the first then succeeds from the MFA cache until the credentials are nearly
// over.
TEST_F(CredentialChain, MfaRoleTakesTheCodeOnceAndKeepsItsCredentialsByProfile)
{
    const SharedConfig shared = config("[profile a]\nrole_arn=r\nsource_profile=b\nmfa_serial=arn:mfa/dev\n"
                                       "duration_seconds=1800\n"
                                       "[profile b]\naws_access_key_id=K\naws_secret_access_key=S\n");
    CredentialCache mfa;
    CredentialChainOptions asked = options(shared);
    asked.mfa_cache = &mfa;
    asked.cache = nullptr; // only the MFA cache may answer the second call
    // Copied after both cache fields are set, so the two options share one MFA store and what the
    // code buys is visible to the options without a code.
    CredentialChainOptions with_code = asked;
    with_code.mfa_code = "123456";

    try
    {
        resolve_credentials("a", asked);
        FAIL() << "no code asked for";
    }
    catch (const MfaCodeRequiredError& e)
    {
        // The serial travels in its own accessor, so a caller can show it although the message
        // text leaves it out.
        EXPECT_EQ(e.serial(), "arn:mfa/dev");
        EXPECT_FALSE(e.rejected());
        EXPECT_EQ(std::string(e.what()).find("arn:mfa/dev"), std::string::npos) << "the serial is an ARN";
    }
    // The source keys were at hand, yet STS must not be called while the code is still missing.
    EXPECT_TRUE(services_.assume_calls.empty());

    EXPECT_EQ(resolve_credentials("a", with_code).access_key_id, "ASIA-a");
    ASSERT_EQ(services_.assume_calls.size(), 1u);
    EXPECT_EQ(services_.assume_calls[0].params.serial_number, "arn:mfa/dev");
    EXPECT_EQ(services_.assume_calls[0].params.token_code, "123456");
    EXPECT_EQ(services_.assume_calls[0].params.duration_seconds, 1800);

    // Without a code now: what the code gave, until shortly before it runs out.
    EXPECT_EQ(resolve_credentials("a", asked).access_key_id, "ASIA-a");
    EXPECT_EQ(services_.assume_calls.size(), 1u);
    // One minute before the end already lies inside the default expiry margin. The entry no longer
    // counts, and without a code the only way on is to ask again.
    now_ = services_.expiration - 1min;
    EXPECT_THROW(resolve_credentials("a", asked), MfaCodeRequiredError);
}

// AccessDenied on a call that carried a code is reported as a rejected code, so that a caller can
// ask for another. A different service error, such as Throttling, stays a ServiceError, since a
// new code would not help.
TEST_F(CredentialChain, MfaCodeRefusedByStsIsToldApartFromOtherDenials)
{
    const SharedConfig shared = config("[profile a]\nrole_arn=r\nsource_profile=b\nmfa_serial=arn:mfa/dev\n"
                                       "[profile b]\naws_access_key_id=K\naws_secret_access_key=S\n");
    CredentialCache mfa;
    CredentialChainOptions with_code = options(shared);
    with_code.mfa_cache = &mfa;
    with_code.mfa_code = "000000";
    // The fake reads this field at each call, so changing it below alters the next answer without
    // new options.
    services_.assume_error_code = "AccessDenied";
    try
    {
        resolve_credentials("a", with_code);
        FAIL() << "the refused code passed";
    }
    catch (const MfaCodeRequiredError& e)
    {
        EXPECT_TRUE(e.rejected());
    }
    // A refused attempt must leave nothing behind that a later call could take for credentials.
    EXPECT_EQ(mfa.size(), 0u);
    services_.assume_error_code = "Throttling";
    EXPECT_THROW(resolve_credentials("a", with_code), ServiceError);
}

// The table above sees only the resulting ASIA-a, which would look the same whatever keys had
// signed. Here the recorded source proves that they were the profile's own.
TEST_F(CredentialChain, SelfSourcedRoleSignsWithTheProfileKeys)
{
    const SharedConfig shared =
        config("[profile a]\nrole_arn=r\nsource_profile=a\naws_access_key_id=AKIDSELF\naws_secret_access_key=s\n");
    resolve_credentials("a", options(shared));
    ASSERT_EQ(services_.assume_calls.size(), 1u);
    EXPECT_EQ(services_.assume_calls[0].source.access_key_id, "AKIDSELF");
}

// The credentials end 60 minutes after T0 and the margin is 300 seconds, so reuse stops at 55
// minutes. At 54:59 the count stays at 1, and at 55:01 a second call goes out. The exact boundary
// is not pinned down.
TEST_F(CredentialChain, ReusesTemporaryCredentialsUntilTheMarginBeforeExpiry)
{
    const SharedConfig shared =
        config("[profile a]\nrole_arn=r\nsource_profile=b\n", "[b]\naws_access_key_id=K\naws_secret_access_key=S\n");
    services_.expiration = T0 + 1h;
    const struct
    {
        const char* name;
        Clock::duration later;
        std::chrono::seconds margin;
        // Total since the start of the test, not per step, because the recorded calls are not
        // cleared between steps.
        std::size_t calls_after;
    } steps[] = {
        {"first call", 0s, 300s, 1},
        {"well before expiry", 30min, 300s, 1},
        {"just outside the margin", 54min + 59s, 300s, 1},
        {"inside the margin", 55min + 1s, 300s, 2},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        now_ = T0 + step.later;
        // New options for each step, but they point to the same cache_, so stored credentials
        // survive from step to step.
        auto o = options(shared);
        o.expiry_margin = step.margin;
        resolve_credentials("a", o);
        EXPECT_EQ(services_.assume_calls.size(), step.calls_after);
    }
    // Long-term keys are never stored.
    resolve_credentials("b", options(shared));
    // One entry although the role was fetched twice: the second result took the place of the
    // first. The keys of b, used as a source and also resolved directly, added none.
    EXPECT_EQ(cache_.size(), 1u);
}

// With 60 seconds left, a margin of 0 still reuses the entry, while a margin of 120 seconds forces
// a new call. The margin is thus applied when the cache is read and not fixed when an entry is
// stored.
TEST_F(CredentialChain, CacheMarginIsAnOption)
{
    const SharedConfig shared =
        config("[profile a]\nrole_arn=r\nsource_profile=b\n", "[b]\naws_access_key_id=K\naws_secret_access_key=S\n");
    services_.expiration = T0 + 1h;
    resolve_credentials("a", options(shared));
    now_ = T0 + 59min;
    auto o = options(shared);
    o.expiry_margin = 0s;
    resolve_credentials("a", o);
    EXPECT_EQ(services_.assume_calls.size(), 1u);
    o.expiry_margin = 120s;
    resolve_credentials("a", o);
    EXPECT_EQ(services_.assume_calls.size(), 2u);
}

// Both configs have a profile a with the same source and differ only in role_arn. The second call
// must reach STS, so the profile name alone cannot be what identifies a cache entry.
TEST_F(CredentialChain, AnEditedProfileIsNotServedFromTheCache)
{
    services_.expiration = T0 + 1h;
    const SharedConfig before =
        config("[profile a]\nrole_arn=r1\nsource_profile=b\n", "[b]\naws_access_key_id=K\naws_secret_access_key=S\n");
    const SharedConfig after =
        config("[profile a]\nrole_arn=r2\nsource_profile=b\n", "[b]\naws_access_key_id=K\naws_secret_access_key=S\n");
    resolve_credentials("a", options(before));
    resolve_credentials("a", options(after));
    ASSERT_EQ(services_.assume_calls.size(), 2u);
    EXPECT_EQ(services_.assume_calls[1].params.role_arn, "r2");
}

// Sends marked values through failing and succeeding profiles, then searches the error messages
// and log lines for them. The role ARN counts as a secret here as well, since it contains the
// account number.
TEST_F(CredentialChain, NoSecretReachesAnErrorTextOrALogLine)
{
    // Debug lines are searched too, so they have to be written in the first place.
    velmora::core::set_log_level(velmora::core::LogLevel::DEBUG);
    velmora::test::LogCapture logs("tarnlink.aws.api.credentials");
    const std::vector<std::string> secrets = {"AKIDSECRETKEYID", "SuperSecretValue", "SessionTokenValue",
                                              "arn:aws:iam::123456789012:role/Hidden"};
    // Each failing profile puts a marked value where a message might quote it: a key id without
    // its secret, the ARN of a role in a cycle, the output of a process that is not JSON, and an
    // unknown credential_source.
    const std::string config_text =
        "[profile partial]\naws_access_key_id = AKIDSECRETKEYID\n"
        "[profile cycle]\nrole_arn = arn:aws:iam::123456789012:role/Hidden\nsource_profile = cycle\n"
        "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/Hidden\nsource_profile = keys\n"
        "[profile keys]\naws_access_key_id = AKIDSECRETKEYID\naws_secret_access_key = SuperSecretValue\n"
        "aws_session_token = SessionTokenValue\n"
        "[profile badprocess]\ncredential_process = /bin/echo SuperSecretValue\n"
        "[profile badsource]\nrole_arn = arn:aws:iam::123456789012:role/Hidden\ncredential_source = SuperSecretValue\n";
    const SharedConfig shared = config(config_text);
    for (const char* profile : {"partial", "cycle", "role", "keys", "badprocess", "badsource"})
    {
        SCOPED_TRACE(profile);
        // A profile that resolves, such as keys, throws nothing and is judged by its log lines
        // alone.
        try
        {
            resolve_credentials(profile, options(shared));
        }
        catch (const ClientError& e)
        {
            for (const std::string& secret : secrets)
            {
                EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            }
        }
    }
    const auto records = logs.records();
    for (const auto& record : records)
    {
        for (const std::string& secret : secrets)
        {
            EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
        }
    }
    // Proves that the capture was working. With an empty log the search above would pass without
    // having checked anything.
    EXPECT_FALSE(logs.messages(spdlog::level::debug, "Credentials of profile \"role\" from assume-role").empty());
    EXPECT_FALSE(logs.messages(spdlog::level::debug, "Credentials of profile \"keys\" from the config file").empty());
}

} // namespace
