// `aws sso login` as the banner runs it, against the stand-in: what is read from its output, the time limit,
// and the redaction every line goes through.

#include "../fake_cli.h"
#include "app/sso_login.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/widgets.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;

TEST(SignInPrompt, ReadsTheFirstAddressAndTheUserCodeFromTheCliLines)
{
    const struct
    {
        const char* name;
        std::vector<QString> lines;
        SignInPrompt expected;
    } cases[] = {
        {"device sign-in",
         {"Attempting to automatically open the SSO authorization page in your default browser.", "",
          "https://device.sso.eu-west-1.amazonaws.com/", "Then enter the code:", "WDKR-QPLM"},
         {"https://device.sso.eu-west-1.amazonaws.com/", "WDKR-QPLM"}},
        {"the autofill address after the first one is not taken",
         {"https://device.sso.us-east-1.amazonaws.com/", "ABCD-1234",
          "https://device.sso.us-east-1.amazonaws.com?user_code=ABCD-1234"},
         {"https://device.sso.us-east-1.amazonaws.com/", "ABCD-1234"}},
        {"an address inside a sentence",
         {"Please visit https://oidc.example/authorize?x=1 now"},
         {"https://oidc.example/authorize?x=1", ""}},
        {"a code must stand alone on its line", {"Error code WDKR-QPLM expired"}, {"", ""}},
        {"plain http is not an address to offer", {"http://example.com/"}, {"", ""}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SignInPrompt prompt;
        for (const QString& line : c.lines)
        {
            read_sign_in_line(line, prompt);
        }
        EXPECT_EQ(prompt.url, c.expected.url);
        EXPECT_EQ(prompt.code, c.expected.code);
    }
}

class SsoLoginRun : public ::testing::Test
{
protected:
    std::filesystem::path aws_ = test::fake_aws();
    test::TempDir dir_;
};

TEST_F(SsoLoginRun, EndsTheWholeSignInWhenItDoesNotFinishInTime)
{
    const std::filesystem::path helper_file = dir_ / "helper";
    const test::ScopedEnv waiting({{"FAKE_AWS_SSO_WAIT", "1"}, {"FAKE_AWS_SSO_HELPER_PID_FILE", helper_file.string()}});
    SsoLogin login;
    QSignalSpy failed(&login, &SsoLogin::failed);
    ASSERT_TRUE(login.start(aws_, "sso-a", {.timeout = 300ms, .no_browser = false, .kill_wait = 200ms}));
    EXPECT_FALSE(login.start(aws_, "sso-b", {})) << "one at a time";
    ASSERT_TRUE(test::wait_for_signal(failed));
    EXPECT_EQ(failed.at(0).at(0).toString(), "sso-a");
    EXPECT_EQ(failed.at(0).at(1).toString(), "It did not finish in time.");
    EXPECT_FALSE(login.running());
    const pid_t helper = std::stoi(test::read_text(helper_file));
    EXPECT_TRUE(test::wait_until([&] { return ::kill(helper, 0) != 0; }));
}

TEST_F(SsoLoginRun, EveryOutputLineIsRedactedAndNoBrowserIsPassedOnlyWhenAsked)
{
    const std::filesystem::path argv_file = dir_ / "argv";
    const test::ScopedEnv env({{"FAKE_AWS_SSO_TOKEN_FILE", (dir_ / "token.json").string()},
                               {"FAKE_AWS_ARGV_FILE", argv_file.string()},
                               {"FAKE_AWS_SSO_USER_CODE", "AKIAIOSFODNN7EXAMPLE"}});
    for (const bool no_browser : {false, true})
    {
        SCOPED_TRACE(no_browser);
        SsoLogin login;
        QSignalSpy lines(&login, &SsoLogin::output_line);
        QSignalSpy succeeded(&login, &SsoLogin::succeeded);
        ASSERT_TRUE(login.start(aws_, "sso-a", {.timeout = 10s, .no_browser = no_browser}));
        ASSERT_TRUE(test::wait_for_signal(succeeded));
        QStringList seen;
        for (const QList<QVariant>& line : lines)
        {
            seen.append(line.at(1).toString());
        }
        EXPECT_FALSE(seen.join('\n').contains("AKIAIOSFODNN7EXAMPLE")) << seen.join('\n').toStdString();
        EXPECT_TRUE(seen.join('\n').contains("[redacted]"));
        EXPECT_EQ(seen.join('\n').contains("Browser will not be automatically opened."), no_browser);
    }
    const std::string argv = test::read_text(argv_file);
    EXPECT_NE(argv.find(R"("sso","login","--profile","sso-a"])"), std::string::npos) << argv;
    EXPECT_NE(argv.find(R"("sso","login","--profile","sso-a","--no-browser"])"), std::string::npos) << argv;
}

} // namespace
} // namespace velmora::app
