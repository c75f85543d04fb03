/*
 * Drives credential resolution for single sign-on profiles with a temporary cache directory, a
 * config held in memory, fake services and a clock fixed at T0. Typically a test writes a token
 * file, resolves a profile, and checks the access key id or error kind, the calls the fake
 * recorded and sometimes the file left behind. The tests at the end use a fake that accepts a
 * refresh token only once, together with a real file lock, to cover refreshes that overlap with
 * another process or a new sign-in.
 */
#include "aws/api/credential_time.h"
#include "aws/api/credentials.h"
#include "aws/api/errors.h"
#include "aws/api/fake_services.h"
#include "aws/api/sso_token.h"
#include "core/json_text.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::aws::api;
using namespace std::chrono_literals;
using velmora::core::Json;
using velmora::test::FakeCredentialServices;
using velmora::test::TempDir;
using velmora::test::write_text;

namespace
{

using Clock = std::chrono::system_clock;
// 2026-06-01T12:00:00Z
const Clock::time_point T0 = std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + 12h;
// Must equal the sso_start_url in CONFIG, because the legacy profile's cache file is named after
// the hash of this text.
const std::string START_URL = "https://my-sso-portal.awsapps.com/start";

// Two usable profiles and three broken ones: partial lacks a start URL, region and role, dangling
// names a session that is not defined, and clash gives a region other than its session's. The
// usable two differ in region, so a recorded call shows which section supplied it.
const std::string CONFIG =
    "[profile legacy]\nsso_start_url = https://my-sso-portal.awsapps.com/start\nsso_region = us-east-1\n"
    "sso_account_id = 111122223333\nsso_role_name = Legacy\n"
    "[profile modern]\nsso_session = my-sso\nsso_account_id = 444455556666\nsso_role_name = Modern\n"
    "[sso-session my-sso]\nsso_start_url = https://my-sso-portal.awsapps.com/start\nsso_region = eu-west-1\n"
    "[profile partial]\nsso_account_id = 1\n"
    "[profile dangling]\nsso_session = nope\nsso_account_id = 1\nsso_role_name = R\n"
    "[profile clash]\nsso_session = my-sso\nsso_region = us-west-2\nsso_account_id = 1\nsso_role_name = R\n";

class SsoChain : public ::testing::Test
{
protected:
    SsoChain() : config_(SharedConfig::from_texts(CONFIG, "")) {}

    // The options point into the fixture and must not outlive it. The clock reads now_ at the time
    // of the call, not when the options are built.
    CredentialChainOptions options()
    {
        CredentialChainOptions o;
        o.config = &config_;
        o.services = &services_;
        o.clock = [this] { return now_; };
        o.sso_cache_dir = cache_dir().string();
        return o;
    }

    std::filesystem::path cache_dir() const { return dir_ / "sso" / "cache"; }
    // The two file names are the cache keys of the session name and of START_URL, as the
    // SsoCacheKey test confirms. With a wrong name the resolver would find no token.
    std::filesystem::path session_file() const { return cache_dir() / "0ad374308c5a4e22f723adf10145eafad7c4031c.json"; }
    std::filesystem::path legacy_file() const { return cache_dir() / "c7aaaf71fcc8777ae2475525ed049d39fe16c484.json"; }

    // A cache entry as `aws sso login` writes it, expiring `left` after T0.
    static Json token(Clock::duration left, bool refreshable = true)
    {
        // A negative `left` produces a token that has already expired. The region stays eu-west-1
        // even when the entry serves the legacy profile, whose role calls must use the config's
        // us-east-1.
        Json t = {{"startUrl", START_URL},
                  {"region", "eu-west-1"},
                  {"accessToken", "cached-access-token"},
                  {"expiresAt", format_iso8601(T0 + left)}};
        // A refresh needs these client and refresh token fields. The extra field stands for
        // content the resolver does not use but has to preserve when it rewrites the file.
        if (refreshable)
        {
            t["clientId"] = "client-id";
            t["clientSecret"] = "client-secret";
            t["registrationExpiresAt"] = "2026-09-01T00:00:00Z";
            t["refreshToken"] = "refresh-token";
            t["extraField"] = "kept";
        }
        return t;
    }

    // Folds success and failure into one string so that tables can list either. Only ClientError
    // is caught; another exception type escapes and fails the test.
    std::string outcome(const std::string& profile)
    {
        try
        {
            return resolve_credentials(profile, options()).access_key_id;
        }
        catch (const ClientError& e)
        {
            return "error:" + std::string(e.kind());
        }
    }

    // gtest builds a new fixture for each test, so files and recorded calls do not leak between
    // tests. Loops inside one test do share them and have to reset what they depend on.
    TempDir dir_;
    SharedConfig config_;
    FakeCredentialServices services_;
    Clock::time_point now_ = T0;
};

TEST(SsoCacheKey, IsTheSha1OfSessionNameOrStartUrl)
{
    EXPECT_EQ(sso_cache_key("my-sso"), "0ad374308c5a4e22f723adf10145eafad7c4031c");
    EXPECT_EQ(sso_cache_key(START_URL), "c7aaaf71fcc8777ae2475525ed049d39fe16c484");
    // With both a session name and a start URL present, the session name decides the file; the
    // start URL is hashed only when there is no session.
    EXPECT_EQ(sso_token_file("/c", {"p", "my-sso", START_URL, "r"}),
              "/c/0ad374308c5a4e22f723adf10145eafad7c4031c.json");
    EXPECT_EQ(sso_token_file("/c", {"p", std::nullopt, START_URL, "r"}),
              "/c/c7aaaf71fcc8777ae2475525ed049d39fe16c484.json");
}

TEST_F(SsoChain, GetsRoleCredentialsForBothForms)
{
    // Two hours left is well outside the refresh window, so both tokens are used as they are and
    // no CreateToken call may appear.
    write_text(legacy_file(), token(2h, false).dump());
    write_text(session_file(), token(2h).dump());

    EXPECT_EQ(outcome("legacy"), "ASIA-SSO-Legacy");
    EXPECT_EQ(outcome("modern"), "ASIA-SSO-Modern");
    // Stops the test if a call is missing, as the indexed reads below would otherwise run past the
    // end.
    ASSERT_EQ(services_.role_calls.size(), 2u);
    EXPECT_EQ(services_.role_calls[0].sso_region, "us-east-1");
    EXPECT_EQ(services_.role_calls[0].account_id, "111122223333");
    EXPECT_EQ(services_.role_calls[0].access_token, "cached-access-token");
    EXPECT_EQ(services_.role_calls[1].sso_region, "eu-west-1");
    EXPECT_EQ(services_.role_calls[1].role_name, "Modern");
    EXPECT_TRUE(services_.token_calls.empty());
}

// The clock stands at 12:00 UTC, and offsets must be applied before comparing. 14:00+01:00 is
// 13:00 UTC and still valid, whereas 12:30+01:00 is 11:30 UTC and expired, although its digits
// read later than noon.
TEST_F(SsoChain, RefusesUnusableCacheEntries)
{
    const struct
    {
        const char* name;
        std::optional<std::string> file; // absent: no file
        const char* expected;
    } cases[] = {
        {"no cache file", std::nullopt, "error:SsoTokenLoadError"},
        {"not JSON", "{not json", "error:SsoTokenLoadError"},
        {"not an object", "[1]", "error:SsoTokenLoadError"},
        {"no accessToken", R"({"expiresAt": "2026-06-01T14:00:00Z"})", "error:SsoTokenLoadError"},
        {"expiresAt not a timestamp", R"({"accessToken": "a", "expiresAt": "tomorrow"})", "error:SsoTokenLoadError"},
        {"expiresAt without a zone", R"({"accessToken": "a", "expiresAt": "2026-06-01T14:00:00"})",
         "error:SsoTokenLoadError"},
        {"expired", R"({"accessToken": "a", "expiresAt": "2026-06-01T11:59:59Z"})", "error:SsoTokenExpiredError"},
        {"expiry with a UTC suffix", R"({"accessToken": "a", "expiresAt": "2026-06-01T14:00:00UTC"})",
         "ASIA-SSO-Legacy"},
        {"expiry with an offset", R"({"accessToken": "a", "expiresAt": "2026-06-01T14:00:00+01:00"})",
         "ASIA-SSO-Legacy"},
        {"expired by an offset", R"({"accessToken": "a", "expiresAt": "2026-06-01T12:30:00+01:00"})",
         "error:SsoTokenExpiredError"},
        // Past the nanosecond clock's range: must stay in the future, not wrap into the past.
        {"never expires", R"({"accessToken": "a", "expiresAt": "9999-12-31T23:59:59Z"})", "ASIA-SSO-Legacy"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the previous row's file, which would otherwise be picked up by a row that expects
        // none. Removing a file that does not exist is not an error.
        std::filesystem::remove(legacy_file());
        if (c.file)
        {
            write_text(legacy_file(), *c.file);
        }
        EXPECT_EQ(outcome("legacy"), c.expected);
    }
}

// No token file is written here, so getting InvalidConfigError and not SsoTokenLoadError shows
// that the configuration is checked before the cache is read.
TEST_F(SsoChain, RefusesIncompleteConfiguration)
{
    for (const char* profile : {"partial", "dangling", "clash"})
    {
        SCOPED_TRACE(profile);
        EXPECT_EQ(outcome(profile), "error:InvalidConfigError");
    }
}

TEST_F(SsoChain, RefreshesWithinTheWindowAndWritesTheTokenBack)
{
    // Ten minutes left lies inside the default window, so the token is refreshed although it is
    // still valid.
    write_text(session_file(), token(10min).dump());
    EXPECT_EQ(outcome("modern"), "ASIA-SSO-Modern");

    ASSERT_EQ(services_.token_calls.size(), 1u);
    EXPECT_EQ(services_.token_calls[0].sso_region, "eu-west-1");
    EXPECT_EQ(services_.token_calls[0].client_id, "client-id");
    EXPECT_EQ(services_.token_calls[0].client_secret, "client-secret");
    EXPECT_EQ(services_.token_calls[0].refresh_token, "refresh-token");
    // The new token must serve the role call of the same resolution, not just the next one.
    EXPECT_EQ(services_.role_calls.at(0).access_token, "refreshed-access-token");

    const Json written = velmora::core::parse_json_text(velmora::test::read_text(session_file()));
    EXPECT_EQ(written["accessToken"], "refreshed-access-token");
    // The rotated refresh token has to be stored with the access token; a service that rotates
    // them may refuse the old one next time.
    EXPECT_EQ(written["refreshToken"], "rotated-refresh-token");
    // Eight hours after T0, counted from the test clock and not from real time.
    EXPECT_EQ(written["expiresAt"], "2026-06-01T20:00:00Z");
    EXPECT_EQ(written["extraField"], "kept");
    EXPECT_EQ(written["clientSecret"], "client-secret");
    EXPECT_EQ(written["registrationExpiresAt"], "2026-09-01T00:00:00Z");
    struct stat st
    {};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    // The mask leaves only the permission bits. The file holds tokens and a client secret, so
    // nobody but its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may be left beside the token once it has been written.
    EXPECT_FALSE(std::filesystem::exists(session_file().string() + ".tmp"));
}

TEST_F(SsoChain, RefreshDecisions)
{
    // A null token_used marks rows that fail before a role call is made. Twenty minutes is 1200 s,
    // which is outside a window of 900 s but inside one of 1800 s, so the first two rows differ
    // only in the option.
    const struct
    {
        const char* name;
        Json file;
        std::chrono::seconds window;
        bool create_token_fails;
        const char* expected;
        std::size_t token_calls;
        const char* token_used;
    } cases[] = {
        {"outside the window", token(20min), 900s, false, "ASIA-SSO-Modern", 0, "cached-access-token"},
        {"the window is an option", token(20min), 1800s, false, "ASIA-SSO-Modern", 1, "refreshed-access-token"},
        {"failure falls back to a valid token", token(10min), 900s, true, "ASIA-SSO-Modern", 1, "cached-access-token"},
        {"failure with an expired token", token(-1min), 900s, true, "error:SsoTokenRefreshError", 1, nullptr},
        {"expired token refreshed", token(-1min), 900s, false, "ASIA-SSO-Modern", 1, "refreshed-access-token"},
        {"no refresh token", token(-1min, false), 900s, false, "error:SsoTokenExpiredError", 0, nullptr},
        {"registration expired",
         [] {
             // The client registration ended at 11:00, an hour before T0, so a refresh must not
             // even be attempted: the row expects zero token calls.
             Json t = token(-1min);
             t["registrationExpiresAt"] = "2026-06-01T11:00:00Z";
             return t;
         }(),
         900s, false, "error:SsoTokenExpiredError", 0, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The fake keeps adding to its call lists, so they are emptied for each row before the
        // counts are compared.
        services_.token_calls.clear();
        services_.role_calls.clear();
        services_.create_token_fails = c.create_token_fails;
        write_text(session_file(), c.file.dump());
        // The window differs by row, so the options are built here; outcome() would use the
        // default one.
        auto o = options();
        o.sso_refresh_window = c.window;
        std::string result;
        try
        {
            result = resolve_credentials("modern", o).access_key_id;
        }
        catch (const ClientError& e)
        {
            result = "error:" + std::string(e.kind());
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(services_.token_calls.size(), c.token_calls);
        if (c.token_used != nullptr)
        {
            ASSERT_EQ(services_.role_calls.size(), 1u);
            EXPECT_EQ(services_.role_calls[0].access_token, c.token_used);
        }
    }
}

TEST_F(SsoChain, LegacyTokensAreNeverRefreshed)
{
    // The entry is near its expiry and has all the fields a refresh needs, so it is the legacy
    // form of the profile that rules the refresh out.
    write_text(legacy_file(), token(5min).dump());
    EXPECT_EQ(outcome("legacy"), "ASIA-SSO-Legacy");
    EXPECT_TRUE(services_.token_calls.empty());
}

// By its own timestamp the token is good for two more hours, so only the service's answer can
// reveal that the session has ended. Other error codes must stay a plain ServiceError and not be
// mistaken for an expiry.
TEST_F(SsoChain, UnauthorizedMeansTheSessionExpired)
{
    write_text(legacy_file(), token(2h, false).dump());
    services_.role_error_code = "UnauthorizedException";
    EXPECT_EQ(outcome("legacy"), "error:SsoTokenExpiredError");
    services_.role_error_code = "ForbiddenException";
    EXPECT_EQ(outcome("legacy"), "error:ServiceError");
}

TEST_F(SsoChain, ErrorTextsHoldNoTokenOrSecret)
{
    // An expired token together with a failing refresh is the combination that raises
    // SsoTokenRefreshError.
    write_text(session_file(), token(-1min).dump());
    services_.create_token_fails = true;
    try
    {
        resolve_credentials("modern", options());
        // Reached only if nothing was thrown; without it a successful resolution would let the
        // test pass unchecked.
        FAIL() << "resolved";
    }
    catch (const SsoTokenRefreshError& e)
    {
        const std::string text = e.what();
        for (const char* secret : {"cached-access-token", "client-secret", "refresh-token", "my-sso-portal"})
        {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
        // The profile name does have to appear, so that the user can tell which sign-in to renew.
        EXPECT_NE(text.find("modern"), std::string::npos) << text;
    }
}

// ------------------------------------------------------------------------------------ concurrent refreshes

// A CreateToken that hands out each refresh token once, as IAM Identity Center rotates them, and can run a step
// of the test while a refresh is under way. Safe to call from the test's threads.
class RotatingServices : public FakeCredentialServices
{
public:
    // Runs while mutex_ is held, so it must not call back into this object: the mutex is not
    // recursive and the thread would block on itself.
    std::function<void()> during_create_token;

    velmora::aws::api::SsoTokenGrant create_token(const std::string& sso_region, const std::string& client_id,
                                                  const std::string& client_secret,
                                                  const std::string& refresh_token) override
    {
        std::lock_guard lock(mutex_);
        // Recorded before the token is checked, so refused attempts count as well.
        token_calls.push_back({sso_region, client_id, client_secret, refresh_token});
        if (during_create_token)
        {
            during_create_token();
        }
        // The first call must bring "refresh-token" and gets "refreshed-1" and "rotated-1" back.
        // From then on only "rotated-1" is accepted, and repeating the first token throws
        // InvalidGrantException.
        if (refresh_token != current_refresh_)
        {
            throw ServiceError("sso-oidc", "CreateToken", "InvalidGrantException", "spent", 400, "req-3");
        }
        current_refresh_ = "rotated-" + std::to_string(token_calls.size());
        return {"refreshed-" + std::to_string(token_calls.size()), std::chrono::hours(8), current_refresh_};
    }

    velmora::aws::api::Credentials get_role_credentials(const std::string& sso_region, const std::string& access_token,
                                                        const std::string& account_id,
                                                        const std::string& role_name) override
    {
        // The base class adds to its list of recorded calls, so the same mutex guards that as
        // well.
        std::lock_guard lock(mutex_);
        return FakeCredentialServices::get_role_credentials(sso_region, access_token, account_id, role_name);
    }

private:
    std::mutex mutex_;
    // Has to match the refreshToken that token() writes, or the first refresh would be refused.
    std::string current_refresh_ = "refresh-token";
};

// An exclusive flock on a file, as another process refreshing the same cache entry holds it.
class HeldLock
{
public:
    // Creates the lock file if needed and blocks until the lock is free. A flock belongs to the
    // open file description, so a second open() of the path conflicts even within one process,
    // which lets a test thread play against it.
    explicit HeldLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
        {
            throw std::runtime_error("cannot lock " + path.string());
        }
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    // Closing the descriptor drops the lock. Setting it to -1 makes a second call do nothing, so
    // the destructor may follow an explicit release.
    void release()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// Whether /proc/locks shows someone blocked waiting for a lock on this file.
bool someone_waits_for(const std::filesystem::path& path)
{
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0)
    {
        return false;
    }
    // In /proc/locks the inode follows a colon and ends at a space. Including both in the search
    // keeps inode 123 from matching 4123.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
    {
        // The arrow marks a waiter; the line of the lock's holder has none.
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

class SsoRefreshRace : public SsoChain
{
protected:
    // Calls made through these options are recorded in rotating_, so services_ stays empty in
    // these tests.
    CredentialChainOptions rotating_options()
    {
        CredentialChainOptions o = options();
        o.services = &rotating_;
        return o;
    }

    std::string resolve_modern()
    {
        try
        {
            return resolve_credentials("modern", rotating_options()).access_key_id;
        }
        catch (const ClientError& e)
        {
            return "error:" + std::string(e.kind());
        }
    }

    // Has to be the path the resolver locks. If the two differed, the resolver would not wait and
    // the race test would fail.
    std::filesystem::path lock_file() const { return session_file().string() + ".lock"; }

    RotatingServices rotating_;
};

TEST_F(SsoRefreshRace, WaitsForAnotherProcessRefreshingTheSameEntryAndUsesItsToken)
{
    if (!std::ifstream("/proc/locks"))
    {
        GTEST_SKIP() << "no /proc/locks to see the wait";
    }
    write_text(session_file(), token(5min).dump());
    // Taken before the thread starts, so the resolver cannot get in first. The optional allows the
    // lock to be dropped at a chosen moment, and in_place is needed because HeldLock cannot be
    // copied.
    std::optional<HeldLock> other_process(std::in_place, lock_file());

    std::atomic<bool> finished{false};
    std::string result;
    std::thread app([&] {
        result = resolve_modern();
        finished = true;
    });
    // Waits until the resolver is really blocked, without relying on a sleep. Checking finished as
    // well ends the loop if the resolver never waits, so the test fails instead of hanging.
    while (!finished.load() && !someone_waits_for(lock_file()))
    {
        std::this_thread::yield();
    }
    // The other process's refresh lands, then its lock goes.
    Json fresh = token(8h);
    // The new token must be on disk before the lock is released, or the waiter could wake up, read
    // the old entry and refresh it. With eight hours left it needs no refresh of its own.
    fresh["accessToken"] = "other-process-token";
    fresh["refreshToken"] = "other-process-refresh";
    write_text(session_file(), fresh.dump());
    other_process.reset();
    // After the join, result can be read without a race.
    app.join();

    EXPECT_EQ(result, "ASIA-SSO-Modern");
    // The message is evaluated only when the check fails, so at(0) does not throw on the expected
    // empty list.
    EXPECT_TRUE(rotating_.token_calls.empty()) << "spent " << rotating_.token_calls.at(0).refresh_token;
    ASSERT_EQ(rotating_.role_calls.size(), 1u);
    EXPECT_EQ(rotating_.role_calls[0].access_token, "other-process-token");
}

TEST_F(SsoRefreshRace, ASignInDuringARefreshIsNeverOverwritten)
{
    write_text(session_file(), token(5min).dump());
    // The login must differ from both the old entry and the refresh result, so that the file's
    // content tells which write came last.
    Json login = token(8h);
    login["accessToken"] = "fresh-login-token";
    login["refreshToken"] = "fresh-login-refresh";
    // `aws sso login` knows nothing of our lock: it writes while our CreateToken call is out.
    rotating_.during_create_token = [&] { write_text(session_file(), login.dump()); };

    // The key id reflects only the role, so it shows that resolution succeeded but not which token
    // was used.
    EXPECT_EQ(resolve_modern(), "ASIA-SSO-Modern");
    const Json on_disk = velmora::core::parse_json_text(velmora::test::read_text(session_file()));
    // The hook replaced the file after the resolver had read it and before the refresh returned.
    // The refreshed token must therefore not be written over it, or the user's new sign-in would
    // be lost.
    EXPECT_EQ(on_disk["accessToken"], "fresh-login-token");
    EXPECT_EQ(on_disk["refreshToken"], "fresh-login-refresh");
}

} // namespace
