// Signing in without leaving the window, against the fake endpoint and the stand-in `aws`: the banner's Sign
// in, a sign-in in the user's own terminal, Cancel, a failed sign-in, and a role that asks for an MFA code.

#include "app_fixture.h"

#include "app/sign_in_flow.h"
#include "aws/api/credential_time.h"
#include "aws/api/session.h"
#include "aws/api/sso_token.h"
#include "core/log.h"
#include "ui/small_dialogs.h"
#include "ui/widgets/banner.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace velmora::app
{
namespace
{

using namespace flow;
using S = sessions::SessionState;

// Plays the ways an expired, missing or MFA-bound sign-in is put right while the window stays
// open, and checks that the inventory and the tunnels held back resume without further clicks. The
// fixture swaps AppFixture's environment for its own AWS files, endpoint, tools and terminal. For
// SSO the token file is the meeting point: the fake aws or the test itself replaces it, the
// application notices, reloads the list and starts what waited. Tests follow the flow by the
// banner's text and act through its button, so they wait for a label before they click.
constexpr auto LONG_WAIT = 20s;
// Has to equal the device's code in SIGN_IN_SCENARIO. The MFA test later searches the command
// line, the logs and the files for this string.
constexpr const char* MFA_CODE = "246810";
// The one SSO token SIGN_IN_SCENARIO accepts. The fake aws receives it through the environment for
// its sign-in, and tests that play a sign-in elsewhere write it themselves.
constexpr const char* CORP_TOKEN = "corp-fresh-access-token";

// The first identity holds dev's keys, which also sign for the admin role; the second ran out in
// 2020. Tests recognise a finished listing by the two instance ids, so a change to them has to be
// repeated there.
const char* SIGN_IN_SCENARIO = R"({
  "identities": [
    {"access_key_id": "AKIAFAKEFLOWDEV00001", "secret_access_key": "dev-secret",
     "arn": "arn:aws:iam::111122223333:user/dev", "account": "111122223333"},
    {"access_key_id": "ASIAFAKEFLOWOLD00001", "secret_access_key": "old-secret", "session_token": "old-token",
     "expires": "2020-01-01T00:00:00Z"}
  ],
  "instances": [
    {"id": "i-0aaaaaaaaaaaaaa01", "name": "web-1", "private_ip": "10.0.0.11"},
    {"id": "i-0aaaaaaaaaaaaaa02", "name": "api-1", "private_ip": "10.0.0.12"}
  ],
  "sso": {"access_tokens": [{"token": "corp-fresh-access-token"}]},
  "mfa": {"devices": [{"serial_number": "arn:aws:iam::111122223333:mfa/dev", "code": "246810"}],
          "roles": ["arn:aws:iam::111122223333:role/Admin"]}
})";

// sso-a and sso-b differ in role but share the session corp and with it one token file, which is
// why a sign-in through one of them revives a tunnel of the other. admin has no keys of its own:
// it assumes its role with dev's keys and a code from the device.
const char* SIGN_IN_CONFIG = "[profile dev]\nregion = eu-west-1\n"
                             "[profile sso-a]\nsso_session = corp\nsso_account_id = 111122223333\n"
                             "sso_role_name = ReadOnly\nregion = eu-west-1\n"
                             "[profile sso-b]\nsso_session = corp\nsso_account_id = 111122223333\n"
                             "sso_role_name = Deploy\nregion = eu-west-1\n"
                             "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
                             "sso_region = eu-west-1\n"
                             "[profile admin]\nrole_arn = arn:aws:iam::111122223333:role/Admin\n"
                             "source_profile = dev\nmfa_serial = arn:aws:iam::111122223333:mfa/dev\n"
                             "region = eu-west-1\n";

// The id also forms the name, so "t-b" becomes "t-b-db". Doubled braces are fmt's escape for the
// literal ones of the JSON.
std::string tunnel_json(const std::string& id, int local_port, bool autostart = false)
{
    return fmt::format(R"({{"id": "{0}", "name": "{0}-db", "target_instance": "i-0aaaaaaaaaaaaaa01",
                           "remote_host": "db.internal", "remote_port": 5432, "local_port": {1},
                           "autostart": {2}}})",
                       id, local_port, autostart ? "true" : "false");
}

// Every line any logger writes while it lives.
class AllLogs
{
public:
    AllLogs() : sink_(std::make_shared<Sink>()) { core::add_root_sink(sink_); }
    ~AllLogs() { core::remove_root_sink(sink_); }
    // A copy would share the sink, and its destructor would unregister it while the original still
    // collects.
    AllLogs(const AllLogs&) = delete;
    AllLogs& operator=(const AllLogs&) = delete;

    std::string text() const { return sink_->text(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex>
    {
    public:
        std::string text()
        {
            // base_sink holds this mutex while it calls sink_it_, so taking it here keeps a logger
            // on another thread from changing the text during the copy.
            const std::lock_guard lock(mutex_);
            return text_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override
        {
            // The payload is the bare message, without the time and level a pattern would add.
            text_.append(message.payload.begin(), message.payload.end()).push_back('\n');
        }
        void flush_() override {}

    private:
        std::string text_;
    };
    std::shared_ptr<Sink> sink_;
};

// Whether any file under `root` holds `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle)
{
    std::vector<std::string> found;
    // A directory that may not be read is skipped; without the option the walk would end in an
    // exception.
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied))
    {
        // Besides directories this passes over pipes and sockets: opening a pipe for reading could
        // block the walk.
        if (!entry.is_regular_file())
        {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        // The file is taken as a whole, so a match is found wherever it stands, across line ends
        // too.
        text << in.rdbuf();
        if (text.str().find(needle) != std::string::npos)
        {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Signal 0 delivers nothing and just asks whether the pid can be signalled. ESRCH is checked as
// well because EPERM would mean the process exists. A zombie still counts as present until its
// parent has reaped it.
bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class SignInFlowTest : public AppFixture
{
protected:
    // Tests call start() themselves afterwards. What a test changes in the config file, the clock
    // or the timings belongs between this and start().
    void SetUp() override
    {
        AppFixture::SetUp();
        // Each test has its own endpoint: keys an earlier one was issued mean nothing here.
        aws::api::process_credential_cache()->clear();
        aws::api::process_mfa_credential_cache()->clear();
        test::write_text(dir_ / "home/.aws/config", SIGN_IN_CONFIG);
        // The corp sign-in ran out yesterday.
        write_corp_token("stale-token", "2024-01-01T00:00:00Z");
        add_plugin();
        sign_in_server_.start();
        env_.reset();
        // PATH begins with the fixture's tool directory, so "aws" resolves there before the
        // system's. TERMINAL names a script which the set-up test writes. The FAKE_AWS_ variables
        // tell the fake aws which token to leave where and which files take its arguments and the
        // names of its environment variables.
        env_.emplace(std::initializer_list<std::pair<std::string, std::string>>{
            {"HOME", (dir_ / "home").string()},
            {"AWS_CONFIG_FILE", (dir_ / "home/.aws/config").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "home/.aws/credentials").string()},
            {"AWS_ENDPOINT_URL", sign_in_server_.endpoint_url()},
            {"PATH", tools_.string() + ":/usr/bin:/bin"},
            {"TERMINAL", (dir_ / "fake-terminal").string()},
            {"FAKE_AWS_SSO_TOKEN_FILE", token_file_.string()},
            {"FAKE_AWS_SSO_ACCESS_TOKEN", CORP_TOKEN},
            {"FAKE_AWS_SSO_START_URL", "https://corp.awsapps.com/start"},
            {"FAKE_AWS_ARGV_FILE", argv_file_.string()},
            {"FAKE_AWS_ENV_NAMES_FILE", env_names_file_.string()},
        });
    }

    // As a sign-in in another terminal leaves it: written beside, renamed over.
    void write_corp_token(const std::string& token, const std::string& expires_at) const
    {
        // The new file lies in the same directory because a rename there replaces the old one in a
        // single step: a reader finds the old token or the new one, not half of one.
        const fs::path beside = token_file_.string() + ".new";
        test::write_text(beside, fmt::format(R"({{"startUrl": "https://corp.awsapps.com/start", "region": "eu-west-1",
                                                  "accessToken": "{}", "expiresAt": "{}"}})",
                                             token, expires_at));
        fs::rename(beside, token_file_);
    }

    // Far enough ahead that the warning before a sign-in ends stays out of the test.
    static std::string tomorrow() { return aws::api::format_iso8601(std::chrono::system_clock::now() + 24h); }

    QPushButton* banner_button() { return view().banner()->findChild<QPushButton*>("bannerAction"); }

    // Waits for the exact label on a visible button, so "Sign in" is not satisfied by "Sign in
    // now". The button is looked up again at each poll and may be missing.
    bool banner_offers(const QString& label)
    {
        return test::wait_until(
            [&] {
                QPushButton* button = banner_button();
                return view().banner()->showing() && button != nullptr && button->isVisible() &&
                       button->text() == label;
            },
            LONG_WAIT);
    }

    // Null as long as the manager has no session for the id. That is how tests tell a start that
    // was refused, which leaves no session, from one that failed, which leaves a session in
    // FAILED.
    const sessions::ActiveSession* session(const std::string& id) { return controller_->tunnels()->session(id); }

    // Polls, so it suits states that last; one passed through between two polls can be missed.
    bool reaches(const std::string& id, S state)
    {
        return test::wait_until(
            [&] {
                const sessions::ActiveSession* found = session(id);
                return found != nullptr && found->state == state;
            },
            LONG_WAIT);
    }

    // The tunnel belongs to sso-b alone, so a login through sso-a shows that the shared session
    // counts and not the profile.
    std::string sso_profiles_json(int port_b)
    {
        return fmt::format(R"({{"sso-b": {{"tunnels": [{}]}}}})", tunnel_json("t-b", port_b));
    }

    // The file name derives from the session's name and not from a profile, so sso-a and sso-b
    // look in the same place.
    fs::path token_file_ = dir_ / ("home/.aws/sso/cache/" + aws::api::sso_cache_key("corp") + ".json");
    fs::path argv_file_ = dir_ / "records/aws-argv";
    fs::path env_names_file_ = dir_ / "records/aws-env-names";
    fake_aws::FakeAwsServer sign_in_server_{core::parse_json_text(SIGN_IN_SCENARIO)};
};

TEST_F(SignInFlowTest, SignInFromTheBannerListsTheProfileAndRestartsTheRefusedTunnelOfTheSameSession)
{
    // argv_file_ lies in this directory, which has to exist before the fake aws can record its
    // arguments.
    fs::create_directories(dir_ / "records");
    start("sso-b", sso_profiles_json(test::free_port()));
    ASSERT_TRUE(banner_offers("Sign in"));
    EXPECT_EQ(view().banner()->command(), "aws sso login --profile sso-b");

    // The second profile's tunnel is refused for the same expired sign-in, and nothing spawns.
    ASSERT_TRUE(click_start("t-b"));
    // A refused start shows in the starter's set of waiting tunnels. The tunnel is put aside
    // before a session is made, as the next check confirms.
    ASSERT_TRUE(test::wait_until(
        [&] { return test::part_of<TunnelStarter>(*controller_).waiting_for_sign_in().count("t-b") == 1; }));
    EXPECT_EQ(session("t-b"), nullptr);

    view().select_profile("sso-a");
    ASSERT_TRUE(banner_offers("Sign in"));
    // The label reads the same for both profiles and could still be the one put up for sso-b. The
    // command tells whose banner it is.
    ASSERT_TRUE(test::wait_until([&] { return view().banner()->command() == "aws sso login --profile sso-a"; }));

    // Holds the sign-in open for 300 ms, so the waiting banner with its code can be seen before
    // the token lands.
    const test::ScopedEnv slow("FAKE_AWS_SSO_DELAY_MS", "300");
    ASSERT_TRUE(test::click(banner_button()));
    ASSERT_TRUE(banner_offers("Cancel"));
    ASSERT_TRUE(test::wait_until([&] { return view().banner()->message().contains("WDKR-QPLM"); }));
    EXPECT_TRUE(view().banner()->message().startsWith("Waiting for you to sign in in the browser…"));
    // While the sign-in waits, the banner's command slot holds the page to open and not a command
    // line.
    EXPECT_EQ(view().banner()->command(), "https://device.sso.eu-west-1.amazonaws.com/");

    // From the token landing in the cache to the list and the tunnel, with no click in between.
    std::optional<std::chrono::steady_clock::time_point> written;
    std::optional<std::chrono::steady_clock::time_point> listed;
    std::optional<std::chrono::steady_clock::time_point> spawned;
    // Each moment is noted when its condition first holds and then left alone, so the three may
    // come in whatever order. The tunnel counts as spawned once the manager has a session for it;
    // that it runs is checked afterwards.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (!written && test::read_text(token_file_).find(CORP_TOKEN) != std::string::npos)
            {
                written = now;
            }
            // Both parts are needed: a failed load also leaves the view idle, but without the two
            // instances.
            if (!listed && !view().is_busy() && view().instances()->visible_ids().size() == 2)
            {
                listed = now;
            }
            if (!spawned && session("t-b") != nullptr)
            {
                spawned = now;
            }
            return written && listed && spawned;
        },
        LONG_WAIT));
    ASSERT_TRUE(reaches("t-b", S::RUNNING)) << session("t-b")->last_error.value_or("(no error)");
    // Reads *written, which is set by now because the wait above succeeds just when all three
    // moments are known.
    const auto ms = [&](std::chrono::steady_clock::time_point end) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - *written).count();
    };
    std::printf("[figure] sign-in token written -> inventory listed %lld ms, dependent tunnel spawned %lld ms, "
                "running %lld ms\n",
                static_cast<long long>(ms(*listed)), static_cast<long long>(ms(*spawned)),
                static_cast<long long>(ms(std::chrono::steady_clock::now())));
    EXPECT_TRUE(test::wait_until([&] { return !view().banner()->showing(); }));

    const std::string argv = test::read_text(argv_file_);
    // The closing bracket in the pattern makes sso-a the last argument. The login ran for sso-a
    // although the tunnel it revived is sso-b's.
    EXPECT_NE(argv.find(R"("sso","login","--profile","sso-a"])"), std::string::npos) << argv;
}

TEST_F(SignInFlowTest, ATokenFromASignInInTheUsersOwnTerminalResumesTheSameWay)
{
    // The watcher's own debounce, so the figure below is what a user sees.
    fs::create_directories(dir_ / "records");
    // t-a starts by itself and is held back by the failed load, while t-b waits after a refused
    // click. One new token has to resume both kinds.
    start("sso-a", fmt::format(R"({{"sso-a": {{"tunnels": [{}]}}, "sso-b": {{"tunnels": [{}]}}}})",
                               tunnel_json("t-a", test::free_port(), true), tunnel_json("t-b", test::free_port())));
    ASSERT_TRUE(banner_offers("Sign in"));
    // Refused in this profile's name, it comes back with the other one's sign-in (the same session).
    view().select_profile("sso-b");
    ASSERT_TRUE(banner_offers("Sign in"));
    ASSERT_TRUE(click_start("t-b"));
    ASSERT_TRUE(test::wait_until(
        [&] { return test::part_of<TunnelStarter>(*controller_).waiting_for_sign_in().count("t-b") == 1; }));
    // From here t-b belongs to a profile that is not on show, so its restart cannot come from the
    // list being reloaded for its own profile.
    view().select_profile("sso-a");
    ASSERT_TRUE(banner_offers("Sign in"));

    const auto written = std::chrono::steady_clock::now();
    // The test writes the token itself and the application starts no login, which the missing
    // "login" in the recorded arguments confirms at the end.
    write_corp_token(CORP_TOKEN, tomorrow());
    EXPECT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    const auto listed = std::chrono::steady_clock::now();
    EXPECT_TRUE(reaches("t-b", S::RUNNING));
    EXPECT_TRUE(reaches("t-a", S::RUNNING)) << "the auto-start its failed load held back";
    const auto ms = [&](std::chrono::steady_clock::time_point end) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - written).count());
    };
    // The times include the watcher's debounce, so it is printed beside them.
    std::printf("[figure] token written in another terminal -> inventory listed %lld ms, both tunnels running %lld ms "
                "(debounce %lld ms)\n",
                ms(listed), ms(std::chrono::steady_clock::now()), static_cast<long long>(SIGN_IN_DEBOUNCE_MS.count()));
    EXPECT_TRUE(test::wait_until([&] { return !view().banner()->showing(); }));
    EXPECT_EQ(test::read_text(argv_file_).find("\"login\""), std::string::npos) << "no sign-in of ours ran";
}

TEST_F(SignInFlowTest, TenMinutesBeforeASignInThatARunningTunnelUsesEndsTheBannerAndTheDesktopSaySo)
{
    fs::create_directories(dir_ / "records");
    // Half an hour is well outside the ten minutes of the warning, so the tunnel can start with no
    // banner showing.
    write_corp_token(CORP_TOKEN, aws::api::format_iso8601(std::chrono::system_clock::now() + 30min));
    // clock_ adds this offset to the real time, so the test moves the application's time with one
    // store and no waiting. Being atomic, it may be read from another thread.
    std::atomic<std::chrono::system_clock::duration> ahead{std::chrono::system_clock::duration::zero()};
    clock_ = [&ahead] { return std::chrono::system_clock::now() + ahead.load(); };
    // Long enough that the moment a refresh clears the banner can be seen before the next check.
    control_timings_.sign_in_watch.check_interval = 300ms;
    start("sso-b", sso_profiles_json(test::free_port()));
    ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    EXPECT_TRUE(view().findChild<QLabel*>("identity")->toolTip().contains("Sign-in ends"));
    ASSERT_TRUE(click_start("t-b"));
    ASSERT_TRUE(reaches("t-b", S::RUNNING));
    QTest::qWait(100);
    EXPECT_FALSE(view().banner()->showing()) << "half an hour left";

    // Of the 30 minutes this leaves at most 9 min 55 s, just inside the warning's limit, which the
    // banner words as "10 min".
    ahead = 20min + 5s;
    ASSERT_TRUE(banner_offers("Sign in now"));
    EXPECT_EQ(view().banner()->level(), ui::BannerLevel::WARNING);
    EXPECT_EQ(view().banner()->message(), "Your sign-in for corp ends in 10 min — 1 tunnel(s) depend on it.");
    // Comparing the whole list shows that exactly one notice went out, with its title and its
    // text.
    EXPECT_EQ(notified_, std::vector<QString>{"Sign-in for corp expires in 10 minutes | Its tunnels stop working then. "
                                              "Sign in again to keep them running."});
    EXPECT_EQ(session("t-b")->state, S::RUNNING) << "nothing is stopped by the application";

    // A refreshed list clears the banner; the next check brings the warning back, with no second notice.
    QTest::mouseClick(view().refresh_button(), Qt::LeftButton);
    ASSERT_TRUE(test::wait_until([&] { return !view().banner()->showing(); }));
    ASSERT_TRUE(banner_offers("Sign in now"));
    EXPECT_EQ(notified_.size(), 1U);

    ASSERT_TRUE(test::click(banner_button()));
    // The warning is about the session and not the selected profile: the login goes through sso-a
    // although sso-b is on show, and either of them renews corp's token.
    EXPECT_TRUE(test::wait_until([&] {
        return test::read_text(argv_file_).find(R"("sso","login","--profile","sso-a"])") != std::string::npos;
    }));
}

TEST_F(SignInFlowTest, ATunnelThatFailedWhenItsSignInRanOutStartsAgainWithTheNextSignIn)
{
    // Nothing is measured here, so the debounce is cut to keep the test short.
    control_timings_.sign_in_watch.debounce = 50ms;
    // The token in the cache has to be good at first: the list loads, and the tunnel gets past the
    // check that would otherwise put it aside to wait.
    write_corp_token(CORP_TOKEN, tomorrow());
    start("sso-b", sso_profiles_json(test::free_port()));
    ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    {
        // The session service refuses the token that ran out meanwhile.
        const test::ScopedEnv expired("FAKE_AWS_FAIL", "expired-token");
        // The cached token still looks valid, so the start goes ahead and the refusal comes from
        // the spawned tool. The result is a session in FAILED and not a waiting entry.
        ASSERT_TRUE(click_start("t-b"));
        ASSERT_TRUE(reaches("t-b", S::FAILED));
    }
    EXPECT_EQ(session("t-b")->last_error.value_or(""),
              "The profile's sign-in has expired. Sign in again; the tunnel starts again once you have.");

    // Signed in again in a terminal: a token that ends later.
    write_corp_token(CORP_TOKEN, aws::api::format_iso8601(std::chrono::system_clock::now() + 48h));
    // No click is made. The failure setting ended with the block above, so the second start can
    // succeed. The token's text is the same as before and just its end moved from 24 to 48 hours,
    // so a later expiry is enough to count as a new sign-in.
    EXPECT_TRUE(reaches("t-b", S::RUNNING));
}

TEST_F(SignInFlowTest, AProfileWithoutCredentialsOffersSetUpAndListsOnceTheCredentialsFileHasItsKeys)
{
    control_timings_.sign_in_watch.debounce = 50ms;
    const fs::path terminal_argv = dir_ / "terminal-argv";
    // This terminal writes its arguments to a file, one per line, and runs nothing. The file
    // appearing is the sign that the application opened it.
    test::write_text(dir_ / "fake-terminal", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                 terminal_argv.string() + "'\nsleep 1\n");
    fs::permissions(dir_ / "fake-terminal", fs::perms::owner_all);
    // "fresh" has a region but no keys, no SSO session and no role, so there is nothing to sign in
    // to and the banner offers to set it up.
    test::write_text(dir_ / "home/.aws/config", std::string(SIGN_IN_CONFIG) + "[profile fresh]\nregion = eu-west-1\n");
    start("fresh");
    ASSERT_TRUE(banner_offers("Set up…"));
    EXPECT_TRUE(view().banner()->message().contains("has no usable credentials"));

    ASSERT_TRUE(test::click(banner_button()));
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(terminal_argv) && !test::read_text(terminal_argv).empty(); }));
    bool configures = false;
    // The script's file name is not known here, so it is found by content: both words have to
    // stand in the same file.
    for (const auto& entry : fs::directory_iterator(dir_ / "support/tmp"))
    {
        const std::string script = test::read_text(entry.path());
        configures =
            configures || (script.find("configure") != std::string::npos && script.find("fresh") != std::string::npos);
    }
    EXPECT_TRUE(configures) << "the set-up script runs aws configure for the profile";

    // What `aws configure` leaves behind: the credentials file replaced, with the profile's keys.
    const fs::path credentials = dir_ / "home/.aws/credentials";
    // The present content is kept, so dev's keys survive the replacement. fresh gets dev's key
    // pair because the endpoint knows it, and the list therefore shows the scenario's two
    // instances.
    test::write_text(credentials.string() + ".new",
                     test::read_text(credentials) +
                         "[fresh]\naws_access_key_id = AKIAFAKEFLOWDEV00001\naws_secret_access_key = dev-secret\n");
    fs::rename(credentials.string() + ".new", credentials);
    EXPECT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    EXPECT_FALSE(view().banner()->showing());
}

TEST_F(SignInFlowTest, KeysThatRanOutOfAProfileWithoutSsoOfferRetryNotSignIn)
{
    const fs::path credentials = dir_ / "home/.aws/credentials";
    // These keys are the scenario's identity that ran out in 2020. The profile names no SSO
    // session, so a login could not renew them and the button offers another try instead.
    test::write_text(credentials, test::read_text(credentials) +
                                      "[old-keys]\naws_access_key_id = ASIAFAKEFLOWOLD00001\n"
                                      "aws_secret_access_key = old-secret\naws_session_token = old-token\n");
    test::write_text(dir_ / "home/.aws/config",
                     std::string(SIGN_IN_CONFIG) + "[profile old-keys]\nregion = eu-west-1\n");
    start("old-keys");
    ASSERT_TRUE(banner_offers("Retry"));
    EXPECT_TRUE(view().banner()->message().contains("have expired")) << view().banner()->message().toStdString();
}

// The banner is shared: once another owner has put its own message up (a failed load's Retry, All profiles'
// Details), its button must do that owner's action, not the sign-in that was offered before.
TEST_F(SignInFlowTest, ABannerAnotherOwnerPutUpSinceDoesNotStartASignIn)
{
    start("sso-a");
    ASSERT_TRUE(banner_offers("Sign in"));
    // Writes to the shared banner directly, as another owner would, without telling the sign-in
    // flow. Its earlier offer is now out of date although the button is the same widget.
    view().banner()->show_message("2 of 6 profiles could not be listed — Details", ui::BannerLevel::WARNING,
                                  std::nullopt, QStringLiteral("Details"));
    ASSERT_TRUE(test::click(banner_button()));
    // Handles what the click may have queued, so a sign-in started by mistake would show in the
    // checks below.
    QCoreApplication::processEvents();
    EXPECT_FALSE(test::part_of<SignInFlow>(*controller_).login().running());
    EXPECT_FALSE(view().banner()->message().startsWith("Waiting for you to sign in"));
}

TEST_F(SignInFlowTest, CancelEndsTheSignInAndEveryProcessItStarted)
{
    fs::create_directories(dir_ / "records");
    const fs::path helper_file = dir_ / "records/helper-pid";
    // The first variable keeps the fake sign-in from finishing by itself, and the second names the
    // file for the pid of the helper process that has to end with it.
    const test::ScopedEnv waiting({{"FAKE_AWS_SSO_WAIT", "1"}, {"FAKE_AWS_SSO_HELPER_PID_FILE", helper_file.string()}});
    start("sso-a");
    ASSERT_TRUE(banner_offers("Sign in"));
    ASSERT_TRUE(test::click(banner_button()));
    ASSERT_TRUE(banner_offers("Cancel"));
    // The file can exist for a moment before its content is written, and std::stoi throws on an
    // empty string.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(helper_file) && !test::read_text(helper_file).empty(); }));
    const pid_t helper = std::stoi(test::read_text(helper_file));
    SignInFlow& flow = test::part_of<SignInFlow>(*controller_);
    // Taken while the sign-in still runs, since the pid is needed after the cancel to see whether
    // that process is gone.
    const pid_t child = static_cast<pid_t>(flow.login().pid());
    ASSERT_GT(child, 0);

    ASSERT_TRUE(test::click(banner_button()));
    ASSERT_TRUE(banner_offers("Sign in"));
    EXPECT_TRUE(view().banner()->message().contains("cancelled")) << view().banner()->message().toStdString();
    EXPECT_FALSE(flow.login().running());
    // The cancel has to reach the helper as well as the child. Ending the child alone would leave
    // the helper behind, and this wait would run out after 5 s.
    EXPECT_TRUE(test::wait_until([&] { return process_gone(child) && process_gone(helper); }, 5s));
}

TEST_F(SignInFlowTest, AFailedSignInShowsWhatTheCliSaidAndOffersSignInAgain)
{
    const test::ScopedEnv failing("FAKE_AWS_SSO_FAIL", "1");
    start("sso-a");
    ASSERT_TRUE(banner_offers("Sign in"));
    // From the palette this time, for the other profile of the session.
    bool found = false;
    for (const ui::Command& command : view().palette_commands())
    {
        if (command.title == "Sign in to sso-b")
        {
            found = true;
            command.run();
        }
    }
    // Without this check a renamed command would show up as the long wait below running out.
    ASSERT_TRUE(found);
    ASSERT_TRUE(test::wait_until([&] { return view().banner()->message().contains("did not finish"); }, LONG_WAIT));
    // sso-a is selected, yet the message names sso-b: the outcome is reported for the profile that
    // was being signed in.
    EXPECT_TRUE(view().banner()->message().contains("“sso-b”"));
    EXPECT_EQ(view().banner()->level(), ui::BannerLevel::ERROR);
    EXPECT_TRUE(view().banner()->message().contains("Device authorization expired"));
    EXPECT_TRUE(banner_offers("Sign in"));
}

TEST_F(SignInFlowTest, AnMfaProfileAsksOnceAndItsListingsAndTunnelsReuseTheCredentials)
{
    fs::create_directories(dir_ / "records");
    // Registered before start(), so the lines written while the application starts are searched
    // too.
    const AllLogs logs;
    std::vector<QString> serials;
    // Each question for a code adds its serial to the list, so the list's length counts the
    // questions. Other dialogs are rejected, and they still appear in modal_runs(), which is
    // checked for a single entry later.
    dialogs_.answer_modal([&](QDialog& dialog) {
        auto* mfa = dynamic_cast<ui::MfaCodeDialog*>(&dialog);
        if (mfa == nullptr)
        {
            return static_cast<int>(QDialog::Rejected);
        }
        serials.push_back(mfa->serial_label()->text());
        mfa->code_field()->setText(MFA_CODE);
        return static_cast<int>(QDialog::Accepted);
    });
    start("admin", fmt::format(R"({{"admin": {{"tunnels": [{}]}}}})", tunnel_json("t-adm", test::free_port())));
    ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    EXPECT_EQ(serials, std::vector<QString>{"arn:aws:iam::111122223333:mfa/dev"});

    // A second discovery and a tunnel: no question, no second AssumeRole.
    QTest::mouseClick(view().refresh_button(), Qt::LeftButton);
    ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    ASSERT_TRUE(click_start("t-adm"));
    ASSERT_TRUE(reaches("t-adm", S::RUNNING));
    EXPECT_EQ(dialogs_.modal_runs().size(), 1U);
    std::string temporary_key;
    int assumed = 0;
    for (const fake_aws::RequestRecord& request : sign_in_server_.requests())
    {
        assumed += request.operation == "AssumeRole" ? 1 : 0;
        // The endpoint makes up the temporary key, so the test learns it from a listing call that
        // was signed with it. If several are recorded, the last one stands.
        if (request.operation == "DescribeInstances" && request.access_key_id)
        {
            temporary_key = *request.access_key_id;
        }
    }
    EXPECT_EQ(assumed, 1);
    // rfind with position 0 is a starts-with test. It also guards the searches below: an empty key
    // would be found in every text and fail them for the wrong reason.
    ASSERT_EQ(temporary_key.rfind("ASIA", 0), 0U) << temporary_key;

    // The tunnel's aws got the keys through its environment, and no profile to resolve again.
    const std::string env_names = test::read_text(env_names_file_);
    EXPECT_NE(env_names.find("AWS_SESSION_TOKEN"), std::string::npos) << env_names;
    EXPECT_EQ(env_names.find("AWS_PROFILE"), std::string::npos) << env_names;
    const std::string argv = test::read_text(argv_file_);
    EXPECT_EQ(argv.find("--profile"), std::string::npos) << argv;
    // The file search covers the whole test directory, including the records the fake aws left
    // there. Those may name the variables it was given but must not hold this key or the code.
    for (const std::string& secret : {std::string(MFA_CODE), temporary_key})
    {
        EXPECT_EQ(argv.find(secret), std::string::npos);
        EXPECT_EQ(logs.text().find(secret), std::string::npos) << logs.text();
        EXPECT_TRUE(files_holding(dir_.path(), secret).empty());
    }
}

TEST_F(SignInFlowTest, AWrongMfaCodeShowsTheTranslatedErrorAndOffersTheCodeAgain)
{
    // The code differs from the scenario's, so the dialog is accepted and the refusal comes from
    // the endpoint.
    dialogs_.answer_modal([](QDialog& dialog) {
        if (auto* mfa = dynamic_cast<ui::MfaCodeDialog*>(&dialog))
        {
            mfa->code_field()->setText("111111");
        }
        return static_cast<int>(QDialog::Accepted);
    });
    start("admin");
    ASSERT_TRUE(banner_offers("Enter MFA code"));
    // The label already matched above, so the message is waited for separately.
    ASSERT_TRUE(test::wait_until([&] { return view().banner()->message().contains("not accepted"); }, LONG_WAIT));
    EXPECT_EQ(view().banner()->message().toStdString(),
              "The MFA code for profile \u201c"
              "admin\u201d was not accepted. Check the code on your MFA device and "
              "enter a fresh one.");
    EXPECT_EQ(dialogs_.modal_runs().size(), 1U) << "a refused code is not asked for again by itself";

    // Cancel from the banner's question: still not signed in, and the way back stays.
    dialogs_.answer_modal(QDialog::Rejected);
    ASSERT_TRUE(test::click(banner_button()));
    ASSERT_TRUE(banner_offers("Enter MFA code"));
    // The label is the same before and after the cancelled dialog. The message makes the
    // difference: it goes from "not accepted" back to "needs an MFA code", so a cancel is not
    // reported as a refused code.
    EXPECT_TRUE(view().banner()->message().contains("needs an MFA code"));
    // Neither the refused code nor the cancel produced credentials, so nothing was listed.
    EXPECT_TRUE(view().instances()->visible_ids().empty());
}

} // namespace
} // namespace velmora::app
