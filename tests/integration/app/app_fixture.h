#pragma once

// The real controller and window on the offscreen platform, with the real services against the fake AWS
// endpoint and the stand-in tools, over a home of their own.

#include "fake_aws_server.h"
#include "support/controller_parts.h"

#include "../fake_cli.h"
#include "app/app_controller.h"
#include "app/services.h"
#include "core/json_text.h"
#include "sessions/manager.h"
#include "sessions/terminal.h"
#include "support/fake_dialogs.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/widgets.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/tunnel_panel.h"

#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app::flow
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The key pairs must match AWS_CREDENTIALS, or the server cannot tell which identity is calling.
// The fault is tied to the auditor's key, so the same call still works for dev.
inline const char* SCENARIO = R"({
  "identities": [
    {"access_key_id": "AKIAFAKEFLOWDEV00001", "secret_access_key": "dev-secret",
     "arn": "arn:aws:iam::111122223333:user/dev", "account": "111122223333"},
    {"access_key_id": "AKIAFAKEFLOWAUDIT001", "secret_access_key": "audit-secret",
     "arn": "arn:aws:iam::111122223333:user/auditor", "account": "111122223333"}
  ],
  "instances": [
    {"id": "i-0aaaaaaaaaaaaaa01", "name": "web-1", "private_ip": "10.0.0.11"},
    {"id": "i-0aaaaaaaaaaaaaa02", "name": "api-1", "private_ip": "10.0.0.12"}
  ],
  "rds": {"clusters": [{"id": "orders", "engine": "aurora-postgresql", "port": 5432,
                        "members": [{"id": "orders-a", "writer": true}]}],
          "instances": [{"id": "legacy-billing", "engine": "mysql"}]},
  "faults": [{"operation": "ec2:DescribeInstances", "kind": "deny", "access_key_id": "AKIAFAKEFLOWAUDIT001"}]
})";

// The profile sso-old has no keys in the credentials file and depends on the cached token. The
// session name "old" also decides the name of that cache file, so renaming it means changing
// sha1_of_old() too.
inline const char* AWS_CONFIG =
    "[profile dev]\nregion = eu-west-1\n"
    "[profile auditor]\nregion = eu-west-1\n"
    "[profile sso-old]\nsso_session = old\nsso_account_id = 210987654321\n"
    "sso_role_name = ReadOnly\nregion = eu-west-1\n"
    "[sso-session old]\nsso_start_url = https://old.awsapps.com/start\nsso_region = eu-west-1\n";

// Section names here are bare, while the config file writes "profile " before them; the AWS file
// formats differ in this.
inline const char* AWS_CREDENTIALS =
    "[dev]\naws_access_key_id = AKIAFAKEFLOWDEV00001\naws_secret_access_key = dev-secret\n"
    "[auditor]\naws_access_key_id = AKIAFAKEFLOWAUDIT001\naws_secret_access_key = audit-secret\n";

// The real controller and window over a home of their own. The tools are found through a folder of links
// on PATH, so a test can take the plugin away.
class AppFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::write_text(dir_ / "home/.aws/config", AWS_CONFIG);
        test::write_text(dir_ / "home/.aws/credentials", AWS_CREDENTIALS);
        // An SSO token that expired: its profile's sign-in has run out.
        test::write_text(dir_ / ("home/.aws/sso/cache/" + sha1_of_old() + ".json"),
                         R"({"startUrl": "https://old.awsapps.com/start", "region": "eu-west-1",
                             "accessToken": "old-token", "expiresAt": "2024-01-01T00:00:00Z"})");
        fs::create_directories(tools_);
        // Only aws is linked here. Until add_plugin() runs, the plugin is missing from this
        // folder.
        fs::create_symlink(test::fake_aws(), tools_ / "aws");
        // Started before the environment is set, because the server's address goes into
        // AWS_ENDPOINT_URL.
        server_.start();
        // tools_ comes first on PATH, so its aws wins over an installed one; the system folders
        // remain for ordinary commands such as sleep. TERMINAL names a script that a test has to
        // write itself if it opens a shell.
        env_.emplace(std::initializer_list<std::pair<std::string, std::string>>{
            {"HOME", (dir_ / "home").string()},
            {"AWS_CONFIG_FILE", (dir_ / "home/.aws/config").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "home/.aws/credentials").string()},
            {"AWS_ENDPOINT_URL", server_.endpoint_url()},
            {"PATH", tools_.string() + ":/usr/bin:/bin"},
            {"TERMINAL", (dir_ / "fake-terminal").string()},
        });
    }

    // The SHA-1 of "old", the name the token cache file takes after its sso-session.
    static std::string sha1_of_old() { return "c00dbbc9dadfbe1e232e93a729dd4752fade0abf"; }

    // Works before or after start(), but only once per test: create_symlink throws when the link
    // already exists.
    void add_plugin() { fs::create_symlink(test::fake_plugin(), tools_ / "session-manager-plugin"); }

    // `profiles` and `preferences` are the JSON of config.json's members of those names.
    void start(const std::string& last_profile = "dev", const std::string& profiles = "{}",
               const std::string& preferences = "{}")
    {
        test::write_text(dir_ / "support/config.json", R"({"version": 2, "last_profile": ")" + last_profile +
                                                           R"(", "preferences": )" + preferences + R"(, "profiles": )" +
                                                           profiles + "}");
        Services services = real_services();
        // The desktop is the test's: a tray when it says so, and notifications recorded, never shown.
        services.tray_available = [this] { return tray_available_; };
        services.notify_desktop = [this](const ui::Notification& n, const std::function<void(bool)>& done) {
            notified_.push_back(n.title + " | " + n.body);
            done(true);
        };
        if (clock_)
        {
            services.now = clock_;
        }
        services.make_tunnel_manager = [timings = tunnel_timings_](const fs::path& runtime_file, QObject* parent) {
            return new sessions::TunnelManager(runtime_file, parent, timings);
        };
        services.make_terminal_launcher = [](const fs::path& scratch, QObject* parent, sessions::EmulatorName name) {
            sessions::LauncherSettings settings;
            settings.launch_helper = VELMORA_LAUNCH_HELPER;
            settings.cleanup_delay = 60s;
            settings.launch_grace = 100ms;
            return new sessions::TerminalLauncher(scratch, parent, name, settings);
        };
        controller_ = std::make_unique<AppController>(std::vector<std::string>{"velmora"},
                                                      core::Paths(dir_ / "support"), std::move(services), dialogs_);
        controller_->set_control_timings(control_timings_);
        controller_->window()->show();
        // As run() does.
        test::part_of<app::EnvironmentCheck>(*controller_).refresh();
        test::part_of<app::OrphanGuard>(*controller_).check();
    }

    ui::MainWindow& window() { return *controller_->window(); }
    ui::MainView& view() { return *window().main_view(); }

    // A tunnel row's Start / Stop / Retry button, scrolled into view (only rows in view have their widgets).
    QPushButton* toggle_button(const std::string& tunnel_id)
    {
        ui::TunnelPanel& panel = *view().tunnels();
        const auto row = panel.visual_row_for(tunnel_id);
        if (!row)
        {
            return nullptr;
        }
        panel.table()->scrollTo(panel.table()->model()->index(*row, ui::TunnelPanel::COLUMN_ACTIONS));
        QWidget* cell = panel.table()->cellWidget(*row, ui::TunnelPanel::COLUMN_ACTIONS);
        return cell != nullptr ? cell->findChild<QPushButton*>("toggleButton") : nullptr;
    }

    // Clicks a tunnel row's button as a user would, on the Tunnels page, once the row shows `label`.
    bool click_toggle(const std::string& tunnel_id, const QString& label)
    {
        view().show_page(ui::Page::TUNNELS);
        QPushButton* button = nullptr;
        if (!test::wait_until([&] {
                button = toggle_button(tunnel_id);
                return button != nullptr && button->isEnabled() && button->text() == label;
            }))
        {
            ADD_FAILURE() << tunnel_id << " shows no enabled " << label.toStdString() << " button";
            return false;
        }
        return test::click(button);
    }
    bool click_start(const std::string& tunnel_id)
    {
        const std::optional<sessions::TunnelRow> row = view().tunnels()->row_at(tunnel_id);
        return click_toggle(tunnel_id, row && row->state() == sessions::SessionState::FAILED ? "Retry" : "Start");
    }
    bool click_stop(const std::string& tunnel_id) { return click_toggle(tunnel_id, "Stop"); }

    // Pass ids in ascending order, since only the shown ones are sorted. It waits until the setup
    // page is gone and loading has ended, so a half-loaded view does not count, and gives false if
    // that list does not appear in time.
    bool main_view_shows(const std::vector<std::string>& ids)
    {
        return test::wait_until([&] {
            if (window().showing_setup() || view().is_busy())
            {
                return false;
            }
            auto shown = view().instances()->visible_ids();
            std::sort(shown.begin(), shown.end());
            return shown == ids;
        });
    }

    // Fast enough for tests, slow enough that a stand-in honouring SIGINT always stops before SIGTERM.
    sessions::TunnelTimings tunnel_timings_{.startup_timeout_ms = 10s,
                                            .poll_interval_ms = 20ms,
                                            .sigint_wait_ms = 1500ms,
                                            .sigterm_wait_ms = 500ms,
                                            .health_poll_interval_ms = 100ms,
                                            .force_stop_wait_ms = 2s,
                                            .check_timeout_ms = 300ms};
    ControlTimings control_timings_{};
    // Set: the application's clock instead of the system's.
    std::function<std::chrono::system_clock::time_point()> clock_;
    bool tray_available_ = false;
    std::vector<QString> notified_;
    test::TempDir dir_;
    fs::path tools_ = dir_ / "tools";
    fake_aws::FakeAwsServer server_{core::parse_json_text(SCENARIO)};
    std::optional<test::ScopedEnv> env_;
    test::FakeDialogs dialogs_;
    std::unique_ptr<AppController> controller_;
};

} // namespace velmora::app::flow
