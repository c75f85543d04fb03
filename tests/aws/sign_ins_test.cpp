/*
 * Checks how the time left on a sign-in is rounded and when its warning is due, then scans AWS
 * config files written to a temporary home. The scan turns profiles into sign-ins: those sharing
 * an SSO session or start URL form one, and a profile with an MFA device gets its own. SSO expiry
 * comes from token files in the cache directory, MFA expiry from a credential cache in memory.
 * Tests must write token files before they scan.
 */
#include "aws/sign_ins.h"

#include "aws/api/credential_time.h"
#include "aws/api/session.h"
#include "aws/api/sign_in_expiry.h"
#include "aws/api/sso_token.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace velmora::aws
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
// Nine o'clock UTC, one hour before the "corp" token below ends, which is why that sign-in is
// expected at T0 + 1h.
const Clock::time_point T0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 9h;

// Part of a minute counts as a whole one, so 10 minutes and 1 second shows 11 and is not yet
// warned about, while exactly 10 is. At or past the end the count stays at 0 and no warning is
// due.
TEST(SignInExpiry, CountsWholeMinutesUpAndWarnsOnlyInsideTheLeadWhileStillValid)
{
    const struct
    {
        const char* name;
        Clock::duration left;
        long minutes;
        bool warned;
    } cases[] = {
        {"eleven minutes", 11min, 11, false},
        {"just over ten", 10min + 1s, 11, false},
        {"exactly ten", 10min, 10, true},
        {"a second", 1s, 1, true},
        {"ended", 0s, 0, false},
        {"long ended", -2h, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::minutes_left(T0 + c.left, T0).count(), c.minutes);
        EXPECT_EQ(api::expiry_warning_due(T0 + c.left, T0), c.warned);
    }
}

class SignInScanTest : public ::testing::Test
{
protected:
    // Each call overwrites the config, so a test can scan again after a change. The environment is
    // passed in explicitly to keep the scan inside the temporary home. The credentials path is
    // named but no test creates that file.
    SignInScan scan(const std::string& config) const
    {
        test::write_text(dir_ / "home/.aws/config", config);
        return scan_sign_ins({{"HOME", (dir_ / "home").string()},
                              {"AWS_CONFIG_FILE", (dir_ / "home/.aws/config").string()},
                              {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "home/.aws/credentials").string()}});
    }

    // The key is a session name or a start URL; the file name is derived from it by sso_cache_key.
    void cache(const std::string& key, const std::string& expires_at) const
    {
        test::write_text(dir_ / "home/.aws/sso/cache" / (api::sso_cache_key(key) + ".json"),
                         R"({"accessToken": "t", "expiresAt": ")" + expires_at + "\"}");
    }

    test::TempDir dir_;
};

// "lost" names a session that has no section and "plain" has no sign-in settings, so neither
// yields an entry.
TEST_F(SignInScanTest, GroupsTheProfilesOfOneSessionOrStartUrlWithTheirTokensEnd)
{
    cache("corp", "2026-03-14T10:00:00Z");
    // An unreadable time leaves the expiry unset, but the sign-in is still listed.
    cache("https://legacy.example/start", "not a time");
    const SignInScan found =
        scan("[profile a]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = R\n"
             "[profile plain]\nregion = eu-west-1\n"
             "[profile b]\nsso_session = corp\nsso_account_id = 2\nsso_role_name = R\n"
             "[profile old]\nsso_start_url = https://legacy.example/start\nsso_region = us-east-1\n"
             "[profile lost]\nsso_session = nowhere\n"
             "[profile boss]\nrole_arn = arn:aws:iam::1:role/Admin\nsource_profile = plain\n"
             "mfa_serial = arn:aws:iam::1:mfa/me\n"
             "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n");
    ASSERT_EQ(found.sign_ins.size(), 3U);
    EXPECT_EQ(found.sign_ins[0], (SignIn{"sso-session corp", "corp", {"a", "b"}, T0 + 1h, false}));
    EXPECT_EQ(found.sign_ins[1],
              (SignIn{"start URL https://legacy.example/start", "https://legacy.example/start", {"old"}, {}, false}));
    EXPECT_EQ(found.sign_ins[2], (SignIn{"mfa boss", "boss", {"boss"}, {}, true}));
    // The result points into the vector itself, so it is valid only while that vector lives
    // unchanged.
    EXPECT_EQ(sign_in_of(found.sign_ins, "b"), &found.sign_ins[0]);
    EXPECT_EQ(sign_in_of(found.sign_ins, "plain"), nullptr);
    EXPECT_EQ(found.sso_cache_dir, dir_ / "home/.aws/sso/cache");
}

TEST_F(SignInScanTest, TheConfigStampFollowsTheFilesAndAnMfaSignInTheCredentialsInMemory)
{
    const std::string config = "[profile boss]\nrole_arn = arn:aws:iam::1:role/Admin\nsource_profile = boss\n"
                               "mfa_serial = arn:aws:iam::1:mfa/me\n";
    const SignInScan first = scan(config);
    // The file is written again with the same text, so the stamp must not change merely because of
    // a rewrite.
    EXPECT_EQ(scan(config).config_stamp, first.config_stamp);
    EXPECT_NE(scan(config + "region = eu-west-1\n").config_stamp, first.config_stamp);

    // Stored under the profile's name, the key by which the scan finds an MFA sign-in's expiry.
    api::process_mfa_credential_cache()->put("boss", {"ASIAX", "s", "t", T0 + 1h});
    EXPECT_EQ(scan(config).sign_ins.at(0).expires_at, T0 + 1h);
    // The cache belongs to the whole process. An entry left for "boss" could give the grouping
    // test's MFA sign-in an expiry it expects to be unset.
    api::process_mfa_credential_cache()->clear();
}

} // namespace
} // namespace velmora::aws
