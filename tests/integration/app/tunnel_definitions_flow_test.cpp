// Saved tunnels changed while they run, through the real window, controller and tunnel manager with the
// stand-in tools: an edit takes effect at the next start, a running tunnel cannot be removed, a failed one can
// (and its pending restart goes with it), and a tag finds the tunnel's own profile.

#include "app_fixture.h"
#include "support/controller_parts.h"

#include "ui/instance_list.h"
#include "ui/tunnel_dialog.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/hover_table.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::app
{
namespace
{

using namespace flow;
using S = sessions::SessionState;

constexpr auto LONG_WAIT = 20s;

// The id also makes the name: "steady" is shown as "steady-db". Doubled braces are literal ones to
// fmt.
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
        // Only the port of "steady" is kept, as the tests send bytes through that tunnel; "flaky"
        // just needs one that is free.
        start("dev",
              fmt::format(R"({{"dev": {{"tunnels": [{}, {}]}}}})", tunnel_json("steady", steady_port_),
                          tunnel_json("flaky", test::free_port())),
              preferences);
        ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    }

    // An empty result means that the manager has no session for the id, which is not the same as a
    // session that is IDLE.
    std::optional<S> state_of(const std::string& id)
    {
        const sessions::ActiveSession* session = controller_->tunnels()->session(id);
        return session ? std::optional<S>(session->state) : std::nullopt;
    }

    bool reaches(const std::string& id, S state)
    {
        return test::wait_until([&] { return state_of(id) == state; }, LONG_WAIT);
    }

    // The pointer leads into the live configuration, so the tests look it up again after each
    // change instead of keeping it. An unknown profile and an unknown id both give null.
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

    // Matches a whole line, not a part of one. It also widens the page to all tunnels, since a
    // selected row may have narrowed it.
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

TEST_F(TunnelDefinitionsFlow, AnEditedPortIsSavedWhileTheRunningTunnelKeepsItsOwnUntilSaveAndRestart)
{
    start_dev();
    ASSERT_TRUE(click_start("steady"));
    ASSERT_TRUE(reaches("steady", S::RUNNING));

    // Save alone: the definition changes, what runs does not, and the row shows what runs.
    const int moved = test::free_port();
    dialogs_.answer_modal([moved](QDialog& shown) {
        auto& dialog = dynamic_cast<ui::TunnelDialog&>(shown);
        EXPECT_EQ(dialog.save_and_start_button()->text(), "Save && Restart") << "never Save & Start while it runs";
        EXPECT_FALSE(dialog.save_and_start_button()->isEnabled()) << "nothing that runs changed yet";
        EXPECT_TRUE(dialog.save_button()->isDefault());
        dialog.local_port_field()->setValue(moved);
        EXPECT_TRUE(test::wait_until([&] { return dialog.is_valid(); }));
        EXPECT_TRUE(dialog.save_and_start_button()->isEnabled());
        dialog.save_button()->click();
        return dialog.result();
    });
    Q_EMIT panel().edit_requested("steady");

    ASSERT_NE(saved("dev", "steady"), nullptr);
    EXPECT_EQ(saved("dev", "steady")->local_port, moved);
    EXPECT_EQ(state_of("steady"), S::RUNNING);
    EXPECT_EQ(controller_->tunnels()->session("steady")->local_port, steady_port_);
    EXPECT_EQ(test::exchange(steady_port_, "still here"), "still here");
    ASSERT_TRUE(panel().row_at("steady"));
    EXPECT_EQ(panel().row_at("steady")->definition.local_port, steady_port_);
    EXPECT_TRUE(panel().row_at("steady")->edited_while_running);
    const int row = *panel().visual_row_for("steady");
    EXPECT_EQ(panel().table()->item(row, ui::TunnelPanel::COLUMN_SOURCE)->text(), QString::number(steady_port_));

    // Save & Restart: the old listener goes, the tunnel comes back on the saved port.
    dialogs_.answer_modal([](QDialog& shown) {
        auto& dialog = dynamic_cast<ui::TunnelDialog&>(shown);
        EXPECT_TRUE(test::wait_until([&] { return dialog.save_and_start_button()->isEnabled(); }))
            << "the saved port differs from the one that runs";
        dialog.save_and_start_button()->click();
        return dialog.result();
    });
    Q_EMIT panel().edit_requested("steady");
    ASSERT_TRUE(test::wait_until(
        [&] {
            const sessions::ActiveSession* session = controller_->tunnels()->session("steady");
            return session && session->state == S::RUNNING && session->local_port == moved;
        },
        LONG_WAIT));
    EXPECT_EQ(test::exchange(moved, "moved"), "moved");
    EXPECT_TRUE(test::port_bindable(steady_port_));
    EXPECT_EQ(panel().row_at("steady")->definition.local_port, moved);
    EXPECT_FALSE(panel().row_at("steady")->edited_while_running);
}

TEST_F(TunnelDefinitionsFlow, AnImportTakesEffectAtOnceWhileARunningTunnelKeepsRunningUntilStopped)
{
    start_dev();
    ASSERT_TRUE(click_start("steady"));
    ASSERT_TRUE(reaches("steady", S::RUNNING));

    const fs::path chosen = dir_ / "imported.json";
    test::write_text(
        chosen, fmt::format(R"({{"version": 2, "last_profile": "dev", "profiles": {{"dev": {{"tunnels": [{}]}}}}}})",
                            tunnel_json("fresh", test::free_port())));
    dialogs_.choose_file(chosen);
    ASSERT_TRUE(test::part_of<app::SettingsCommands>(*controller_).import_config());

    EXPECT_EQ(saved("dev", "steady"), nullptr);
    EXPECT_NE(saved("dev", "fresh"), nullptr);
    ASSERT_TRUE(test::wait_until([&] { return panel().row_at("fresh").has_value(); }));
    EXPECT_EQ(state_of("steady"), S::RUNNING);
    EXPECT_EQ(test::exchange(steady_port_, "still here"), "still here");
    const std::optional<sessions::TunnelRow> running = panel().row_at("steady");
    ASSERT_TRUE(running) << "a running tunnel the import dropped stays in sight";
    EXPECT_FALSE(running->saved);
    EXPECT_EQ(running->definition.local_port, steady_port_);

    ASSERT_TRUE(click_stop("steady"));
    ASSERT_TRUE(reaches("steady", S::IDLE));
    EXPECT_TRUE(test::wait_until([&] { return !panel().row_at("steady"); }));
    EXPECT_EQ(core::config::load(controller_->paths().config_file()).config, controller_->config());
}

// A running tunnel that an import dropped is no one's to restart: when it fails it goes, with no restart waiting
// for a definition that is not there.
TEST_F(TunnelDefinitionsFlow, ATunnelAnImportDroppedIsNotRestartedWhenItFails)
{
    control_timings_.restart_base_delay = 1500ms;
    start_dev(R"({"restart_failed_tunnels": true})");
    ASSERT_TRUE(click_start("steady"));
    ASSERT_TRUE(reaches("steady", S::RUNNING));
    const fs::path chosen = dir_ / "imported.json";
    test::write_text(chosen, fmt::format(R"({{"version": 2, "last_profile": "dev",
                                              "preferences": {{"restart_failed_tunnels": true}},
                                              "profiles": {{"dev": {{"tunnels": [{}]}}}}}})",
                                         tunnel_json("fresh", test::free_port())));
    dialogs_.choose_file(chosen);
    ASSERT_TRUE(test::part_of<app::SettingsCommands>(*controller_).import_config());
    ASSERT_TRUE(controller_->config().preferences.restart_failed_tunnels);
    ASSERT_TRUE(panel().row_at("steady")) << "still running, still in sight";

    const sessions::ActiveSession* session = controller_->tunnels()->session("steady");
    ASSERT_TRUE(session != nullptr && session->process);
    ASSERT_EQ(::kill(static_cast<pid_t>(-*session->process), SIGKILL), 0);
    ASSERT_TRUE(reaches("steady", S::FAILED));
    EXPECT_FALSE(test::part_of<app::RestartPolicy>(*controller_).pending("steady"));
    EXPECT_TRUE(test::wait_until([&] { return !panel().row_at("steady"); })) << "nothing left to show or restart";
}

TEST_F(TunnelDefinitionsFlow, ARunningTunnelStaysAndAFailedOneGoesWithItsPendingRestart)
{
    control_timings_.restart_base_delay = 1500ms;
    start_dev(R"({"restart_failed_tunnels": true})");
    ASSERT_TRUE(click_start("steady"));
    ASSERT_TRUE(reaches("steady", S::RUNNING));

    Q_EMIT panel().remove_requested("steady");
    EXPECT_TRUE(activity_has(QStringLiteral("Stop the tunnel before removing it.")));
    EXPECT_NE(saved("dev", "steady"), nullptr);
    EXPECT_EQ(state_of("steady"), S::RUNNING);

    {
        const test::ScopedEnv dies("FAKE_AWS_EXIT_AFTER_MS", "200");
        const test::ScopedEnv code("FAKE_AWS_EXIT_CODE", "1");
        ASSERT_TRUE(click_start("flaky"));
        ASSERT_TRUE(test::wait_until([&] { return test::part_of<app::RestartPolicy>(*controller_).pending("flaky"); },
                                     LONG_WAIT));
    }
    Q_EMIT panel().remove_requested("flaky");
    EXPECT_EQ(saved("dev", "flaky"), nullptr);
    EXPECT_FALSE(test::part_of<app::RestartPolicy>(*controller_).pending("flaky"));
    EXPECT_EQ(panel().tunnel_ids(), std::vector<std::string>{"steady"});
    QTest::qWait(2000);
    EXPECT_NE(state_of("flaky"), S::STARTING) << "no restart of a removed tunnel";
    EXPECT_NE(state_of("flaky"), S::RUNNING);
}

TEST_F(TunnelDefinitionsFlow, TaggingARunningTunnelOfAnotherProfileStoresTheTagInItsProfile)
{
    start_dev();
    ASSERT_TRUE(click_start("steady"));
    ASSERT_TRUE(reaches("steady", S::RUNNING));
    view().select_profile("auditor");
    ASSERT_TRUE(test::wait_until([&] { return view().instances()->context().profile == "auditor"; }));

    Q_EMIT panel().environment_changed("steady", "prod");
    ASSERT_NE(saved("dev", "steady"), nullptr);
    EXPECT_EQ(saved("dev", "steady")->environment, core::Environment::PROD);
    EXPECT_EQ(saved("auditor", "steady"), nullptr);
}

// One tunnel goes through the whole chain, and each step builds on the state left by the one
// before.
TEST_F(TunnelDefinitionsFlow, ATunnelFromAnInstanceRowToAnRdsEndpointThenEditedAndDuplicated)
{
    start_dev();
    const int local_port = test::free_port();
    // Filled by the handler and checked after it. The handler returns a value, and fatal ASSERT_
    // checks work only in functions returning void.
    std::vector<std::string> offered;
    dialogs_.answer_modal([&](QDialog& dialog_widget) {
        auto& dialog = dynamic_cast<ui::TunnelDialog&>(dialog_widget);
        EXPECT_EQ(dialog.windowTitle(), "New tunnel");
        EXPECT_EQ(dialog.result_definition().target_instance, "i-0aaaaaaaaaaaaaa01") << "the row's instance";
        EXPECT_EQ(dialog.kind(), core::RemoteKind::RDS);
        // The scenario's endpoints (a cluster with its reader endpoint, an instance), listed in the profile's region.
        EXPECT_TRUE(test::wait_until([&] { return dialog.host_field()->count() == 3; }, LONG_WAIT));
        QComboBox& host = *dialog.host_field();
        for (int i = 0; i < host.count(); ++i)
        {
            offered.push_back(host.itemText(i).toStdString());
        }
        const int orders = host.findText(QStringLiteral("orders.cluster-"), Qt::MatchStartsWith);
        EXPECT_GE(orders, 0);
        // Key presses go through the combo box's own input handling, which setCurrentIndex would
        // bypass. The bound ends the loop if a key does not move the selection: with three entries
        // there are at most four presses.
        for (int step = 0; step < host.count() + 1 && host.currentIndex() != orders; ++step)
        {
            QTest::keyClick(&host, orders > host.currentIndex() ? Qt::Key_Down : Qt::Key_Up);
        }
        EXPECT_EQ(dialog.remote_port_field()->value(), 5432) << "the endpoint's port";
        test::type_into(dialog.name_field(), "orders");
        dialog.local_port_field()->setValue(local_port);
        EXPECT_TRUE(test::wait_until([&] { return dialog.save_and_start_button()->isEnabled(); }));
        test::click(dialog.save_and_start_button());
        return dialog.result();
    });
    const std::vector<std::string> ids = view().instances()->visible_ids();
    // If the id is not listed, find returns the end and the row is one past the last; cellWidget
    // then gives null and the check below stops the test.
    const auto row = static_cast<int>(std::find(ids.begin(), ids.end(), "i-0aaaaaaaaaaaaaa01") - ids.begin());
    ui::HoverTable& table = *view().instances()->table();
    QWidget* cell = table.cellWidget(row, ui::InstanceList::COLUMN_ACTIONS);
    ASSERT_NE(cell, nullptr);
    ASSERT_TRUE(test::click(cell->findChild<QPushButton*>("tunnelButton")));
    ASSERT_EQ(offered.size(), 3U) << "the cluster, its readers, and the instance";
    EXPECT_THAT(offered, ::testing::Each(::testing::HasSubstr(".rds.amazonaws.com:")));

    const core::ProfileConfig& dev = *controller_->config().profiles.find("dev");
    // The two from start_dev plus the new one, which is appended and so is back().
    ASSERT_EQ(dev.tunnels.size(), 3U);
    // A copy, because the edit and the duplication below change the list it comes from.
    const core::TunnelDef made = dev.tunnels.back();
    EXPECT_EQ(made.name, "orders");
    EXPECT_EQ(made.local_port, local_port);
    EXPECT_EQ(made.remote_port, 5432);
    ASSERT_TRUE(made.remote_host);
    EXPECT_EQ(made.remote_host->rfind("orders.cluster-", 0), 0U) << *made.remote_host;
    ASSERT_TRUE(reaches(made.id, S::RUNNING));
    EXPECT_EQ(test::exchange(local_port, "to the database"), "to the database");

    // Edit: a new name and an environment; the row follows and config.json holds them.
    dialogs_.answer_modal([&](QDialog& dialog_widget) {
        auto& dialog = dynamic_cast<ui::TunnelDialog&>(dialog_widget);
        EXPECT_EQ(dialog.windowTitle(), "Edit tunnel");
        // The running tunnel's own listener holds the port; that must not block the edit.
        EXPECT_TRUE(test::wait_until([&] { return dialog.save_button()->isEnabled(); }));
        EXPECT_EQ(dialog.port_status_label()->text(), "✓ held by this tunnel");
        dialog.name_field()->setText("orders-primary");
        dialog.environment_field()->setCurrentIndex(dialog.environment_field()->findText("Staging"));
        EXPECT_TRUE(test::wait_until([&] { return dialog.save_button()->isEnabled(); }));
        test::click(dialog.save_button());
        return dialog.result();
    });
    Q_EMIT panel().edit_requested(QString::fromStdString(made.id));
    const auto row_now = panel().row_at(made.id);
    ASSERT_TRUE(row_now);
    EXPECT_EQ(row_now->definition.name, "orders-primary");
    EXPECT_EQ(row_now->definition.environment, core::Environment::STAGING);
    const core::Json file = core::parse_json_text(test::read_text(dir_ / "support/config.json"));
    // Read from disk, not from memory. Index 2 is the third tunnel, so the edit also kept its
    // place in the list.
    const core::Json& stored = file["profiles"]["dev"]["tunnels"][2];
    EXPECT_EQ(stored["name"], "orders-primary");
    EXPECT_EQ(stored["environment"], "staging");
    EXPECT_EQ(state_of(made.id), S::RUNNING) << "an edit never touches the running tunnel";

    // Duplicate: the copy gets a local port no tunnel uses and that is free.
    dialogs_.answer_modal([&](QDialog& dialog_widget) {
        auto& dialog = dynamic_cast<ui::TunnelDialog&>(dialog_widget);
        EXPECT_TRUE(test::wait_until([&] { return dialog.save_button()->isEnabled(); }));
        test::click(dialog.save_button());
        return dialog.result();
    });
    Q_EMIT panel().duplicate_requested(QString::fromStdString(made.id));
    const core::ProfileConfig& after = *controller_->config().profiles.find("dev");
    ASSERT_EQ(after.tunnels.size(), 4U);
    const core::TunnelDef& copy = after.tunnels.back();
    EXPECT_EQ(copy.name, "orders-primary copy");
    EXPECT_NE(copy.id, made.id);
    // The saved tunnels count even when they are not running: the port of "flaky" is free to bind
    // and still must not be given out again.
    for (const core::TunnelDef& other : std::vector<core::TunnelDef>(after.tunnels.begin(), after.tunnels.end() - 1))
    {
        EXPECT_NE(copy.local_port, other.local_port) << other.name;
    }
    // Still free because the copy was saved without being started.
    EXPECT_TRUE(test::port_bindable(static_cast<int>(copy.local_port)));
}

} // namespace
} // namespace velmora::app
