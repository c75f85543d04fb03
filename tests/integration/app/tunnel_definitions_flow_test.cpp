// Saved tunnels changed while they run, through the real window, controller and tunnel manager with the
// stand-in tools: an edit takes effect at the next start, a running tunnel cannot be removed, a failed one can
// (and its pending restart goes with it), and a tag finds the tunnel's own profile.

#include "app_fixture.h"

#include "ui/tunnel_dialog.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"

#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::app
{
namespace
{

using namespace flow;
using S = sessions::SessionState;

constexpr auto LONG_WAIT = 20s;

std::string tunnel_json(const std::string& id, int local_port)
{
    return fmt::format(R"({{"id": "{0}", "name": "{0}-db", "target_instance": "i-0aaaaaaaaaaaaaa01",
                           "remote_host": "db.internal", "remote_port": 5432, "local_port": {1}}})",
                       id, local_port);
}

class TunnelDefinitionsFlow : public AppFixture
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        add_plugin();
        relay_.emplace("FAKE_PLUGIN_TARGET", fmt::format("127.0.0.1:{}", echo_.port()));
    }

    // Two tunnels of profile dev on free ports.
    void start_dev(const std::string& preferences = "{}")
    {
        start("dev",
              fmt::format(R"({{"dev": {{"tunnels": [{}, {}]}}}})", tunnel_json("steady", steady_port_),
                          tunnel_json("flaky", test::free_port())),
              preferences);
        ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    }

    std::optional<S> state_of(const std::string& id)
    {
        const sessions::ActiveSession* session = controller_->tunnels()->session(id);
        return session ? std::optional<S>(session->state) : std::nullopt;
    }

    bool reaches(const std::string& id, S state)
    {
        return test::wait_until([&] { return state_of(id) == state; }, LONG_WAIT);
    }

    const core::TunnelDef* saved(const std::string& profile, const std::string& id)
    {
        const core::ProfileConfig* config = controller_->config().profiles.find(profile);
        if (config != nullptr)
        {
            for (const core::TunnelDef& def : config->tunnels)
            {
                if (def.id == id)
                {
                    return &def;
                }
            }
        }
        return nullptr;
    }

    bool activity_has(const QString& line)
    {
        view().activity()->show_tunnel(std::nullopt);
        return view().activity()->text().split(QLatin1Char('\n')).contains(line);
    }

    ui::TunnelPanel& panel() { return *view().tunnels(); }

    int steady_port_ = test::free_port();
    test::EchoServer echo_;
    std::optional<test::ScopedEnv> relay_;
};

TEST_F(TunnelDefinitionsFlow, AnEditedPortIsSavedWhileTheRunningTunnelKeepsItsOwn)
{
    start_dev();
    Q_EMIT panel().start_requested("steady");
    ASSERT_TRUE(reaches("steady", S::RUNNING));

    const int moved = test::free_port();
    dialogs_.answer_modal([moved](QDialog& shown) {
        auto& dialog = dynamic_cast<ui::TunnelDialog&>(shown);
        dialog.local_port_field()->setValue(moved);
        EXPECT_TRUE(test::wait_until([&] { return dialog.is_valid(); }));
        dialog.save_button()->click();
        return dialog.result();
    });
    Q_EMIT panel().edit_requested("steady");

    ASSERT_NE(saved("dev", "steady"), nullptr);
    EXPECT_EQ(saved("dev", "steady")->local_port, moved);
    EXPECT_EQ(state_of("steady"), S::RUNNING);
    EXPECT_EQ(controller_->tunnels()->session("steady")->local_port, steady_port_);
    EXPECT_EQ(test::exchange(steady_port_, "still here"), "still here");
}

TEST_F(TunnelDefinitionsFlow, ARunningTunnelStaysAndAFailedOneGoesWithItsPendingRestart)
{
    control_timings_.restart_base_delay = 1500ms;
    start_dev(R"({"restart_failed_tunnels": true})");
    Q_EMIT panel().start_requested("steady");
    ASSERT_TRUE(reaches("steady", S::RUNNING));

    Q_EMIT panel().remove_requested("steady");
    EXPECT_TRUE(activity_has(QStringLiteral("Stop the tunnel before removing it.")));
    EXPECT_NE(saved("dev", "steady"), nullptr);
    EXPECT_EQ(state_of("steady"), S::RUNNING);

    {
        const test::ScopedEnv dies("FAKE_AWS_EXIT_AFTER_MS", "200");
        const test::ScopedEnv code("FAKE_AWS_EXIT_CODE", "1");
        Q_EMIT panel().start_requested("flaky");
        ASSERT_TRUE(test::wait_until([&] { return controller_->restart_pending("flaky"); }, LONG_WAIT));
    }
    Q_EMIT panel().remove_requested("flaky");
    EXPECT_EQ(saved("dev", "flaky"), nullptr);
    EXPECT_FALSE(controller_->restart_pending("flaky"));
    EXPECT_EQ(panel().tunnel_ids(), std::vector<std::string>{"steady"});
    QTest::qWait(2000);
    EXPECT_NE(state_of("flaky"), S::STARTING) << "no restart of a removed tunnel";
    EXPECT_NE(state_of("flaky"), S::RUNNING);
}

TEST_F(TunnelDefinitionsFlow, TaggingARunningTunnelOfAnotherProfileStoresTheTagInItsProfile)
{
    start_dev();
    Q_EMIT panel().start_requested("steady");
    ASSERT_TRUE(reaches("steady", S::RUNNING));
    view().select_profile("auditor");
    ASSERT_TRUE(test::wait_until([&] { return view().instances()->context().profile == "auditor"; }));

    Q_EMIT panel().environment_changed("steady", "prod");
    ASSERT_NE(saved("dev", "steady"), nullptr);
    EXPECT_EQ(saved("dev", "steady")->environment, core::Environment::PROD);
    EXPECT_EQ(saved("auditor", "steady"), nullptr);
}

} // namespace
} // namespace velmora::app
