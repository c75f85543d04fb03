#include "app/app_controller.h"

#include "app/all_profiles.h"
#include "app/control_requests.h"
#include "app/controller_common.h"
#include "app/current_profile.h"
#include "app/environment_check.h"
#include "app/instance_commands.h"
#include "app/inventory_flow.h"
#include "app/settings_commands.h"
#include "app/sign_in_flow.h"
#include "app/signal_bridge.h"
#include "app/single_instance.h"
#include "app/tunnel_definitions.h"
#include "app/tunnel_starter.h"
#include "app/tunnel_views.h"
#include "app/view_state_keeper.h"

#include "core/errors.h"
#include "core/port_holder.h"
#include "core/version.h"
#include "sessions/manager.h"
#include "sessions/terminal.h"
#include "ui/desktop_notifications.h"
#include "ui/dialogs.h"
#include "ui/instance_list.h"
#include "ui/main_window.h"
#include "ui/setup_view.h"
#include "ui/theme.h"
#include "ui/tray.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/banner.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QNetworkInformation>
#include <QTimer>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>
#include <stdexcept>
#include <utility>

namespace velmora::app
{

namespace
{

#if defined(__APPLE__)
QString icon_path()
{
    return QString::fromStdString((resources_dir() / "AppIcon.icns").string());
}
#else
// Desktops find the icon by the application's id in the icon theme once installed; a build tree has the
// rendered sizes in the sources.
QIcon desktop_icon()
{
    QIcon icon = QIcon::fromTheme(QString::fromUtf8(core::APP_ID));
    if (!icon.isNull())
    {
        return icon;
    }
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
    {
        icon.addFile(QStringLiteral(VELMORA_RESOURCES_DIR "/icons/hicolor/%1x%1/apps/%2.png")
                         .arg(size)
                         .arg(QString::fromUtf8(core::APP_ID)));
    }
    return icon;
}
#endif

Services complete(Services services)
{
    if (const std::vector<std::string> missing = services.missing(); !missing.empty())
    {
        throw std::invalid_argument(
            fmt::format("AppController needs every service; missing: {}", fmt::join(missing, ", ")));
    }
    return services;
}

// The support folder is checked (and made private) before any file in it is read.
core::Paths ensured(core::Paths paths)
{
    paths.ensure();
    return paths;
}

void set_up_application()
{
    QCoreApplication::setApplicationName(QString::fromUtf8(core::APP_NAME));
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(core::APP_NAME));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(core::PROGRAM_VERSION));
    QCoreApplication::setOrganizationName(QString::fromUtf8(core::ORG_NAME));
    ui::apply(*qApp);
    QCoreApplication::setOrganizationDomain(QString::fromUtf8(core::ORG_DOMAIN));
#if defined(__APPLE__)
    if (const QString icon = icon_path(); QFileInfo::exists(icon))
    {
        QApplication::setWindowIcon(QIcon(icon));
    }
#else
    // Ties the windows to the desktop entry (Wayland and the status-notifier tray go by it).
    QGuiApplication::setDesktopFileName(QString::fromUtf8(core::APP_ID));
    QApplication::setWindowIcon(desktop_icon());
#endif
}

} // namespace

struct AppController::OwnedApplication
{
    explicit OwnedApplication(std::vector<std::string> arguments) : argv(std::move(arguments))
    {
        for (auto& arg : argv)
        {
            pointers.push_back(arg.data());
        }
        argc = static_cast<int>(pointers.size());
        pointers.push_back(nullptr);
        app = std::make_unique<QApplication>(argc, pointers.data());
    }

    std::vector<std::string> argv;
    int argc = 0;
    std::vector<char*> pointers;
    std::unique_ptr<QApplication> app;
};

AppController::AppController(std::vector<std::string> argv, std::optional<core::Paths> given_paths, Services services,
                             ui::Dialogs& dialogs)
    : services_(complete(std::move(services))), dialogs_(dialogs),
      paths_(ensured(given_paths ? *given_paths : core::Paths::resolve())), config_(paths_, services_.now)
{
    if (QCoreApplication::instance() == nullptr)
    {
        owned_app_ = std::make_unique<OwnedApplication>(std::move(argv));
    }
    set_up_application();

    view_state_ = new ViewStateKeeper(paths_, services_.now, this);
    window_ = new ui::MainWindow(dialogs_);
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    // The environment check is pending from the start: the setup page, without the main view's status labels.
    window_->show_setup();
    terminal_ = services_.make_terminal_launcher(
        paths_.tmp_dir(), window_, sessions::normalize(config_.get().preferences.terminal, sessions::HOST_PLATFORM));
    terminal_->sweep_on_start();
    // Builds no runtime file: the orphan scan must still find the previous run's entries.
    tunnels_ = services_.make_tunnel_manager(paths_.runtime_file(), window_);
    tray_ = new ui::TrayController(window_, {.tray_available = services_.tray_available});
    notifier_ = new ui::Notifier(ui::NOTIFICATION_INTERVAL_MS, {}, this);
    notifications_ = new ui::DesktopNotifications(
        {.desktop = services_.notify_desktop,
         .tray =
             [this](const ui::Notification& n) { return tray_ && tray_->show_message(n.title, n.body, n.warning); }},
        this);

    const ControlTimings timings;
    profile_ = new CurrentProfile([this](const std::string& name) { config_.remember_profile(name); }, this);
    environment_ = new EnvironmentCheck(work_, services_.check_environment, config_, *window_, *profile_, this);
    const auto preflight = [this]() -> const std::optional<core::PreflightResult>& {
        return environment_->preflight();
    };
    const InventoryCacheUse cache{.cache = std::make_shared<const core::InventoryCache>(paths_.inventory_dir()),
                                  .now = services_.now};
    inventory_ =
        new InventoryFlow(work_, services_.load_inventory, config_, *profile_, *window_, *view_state_, cache, this);
    all_ = new AllProfiles(work_, services_.load_inventory, config_, *profile_, *window_, *view_state_, cache, this);
    restarts_ = new RestartPolicy(
        timings.restarts(),
        [this](const std::string& id, std::string line) { tunnels_->add_notice(id, std::move(line)); }, this);
    starter_ = new TunnelStarter(
        {.work = work_,
         .check_credentials = services_.check_tunnel_credentials,
         .dialogs = dialogs_,
         .dialog_parent = window_.data(),
         .config = config_,
         .profiles = *profile_,
         .tunnels = *tunnels_,
         .restarts = *restarts_,
         .view_state = *view_state_,
         .preflight = preflight,
         .show_problem = [this](const core::TarnlinkError& error,
                                const std::string& profile) { sign_in_->show_problem(error, profile); },
         .toast = [this](const QString& text, bool error) { window_->show_toast(text, error); },
         .session_credentials = services_.session_credentials},
        this);
    control_ = new ControlRequests(
        {.tunnels = [this] { return starter_->list_all(); },
         .checks = [this](const core::TunnelDef& def) { return starter_->checks(def); },
         .start =
             [this](const std::string& id, const std::string& profile, bool allow_production,
                    std::function<void(bool)> settled, std::function<void(const std::string&)> refused) {
                 starter_->start_from_script(id, profile, allow_production, std::move(settled), std::move(refused));
             },
         .stop = [this](const std::string& id) { starter_->stop(id); },
         .check_now = [this](const std::string& id) { tunnels_->check_now(id); },
         .instances =
             [this](const std::optional<std::string>& profile) { return inventory_->last_instances(profile); }},
        this);
    views_ = new TunnelViews(
        config_, *starter_, *tunnels_, *window_->main_view(), *tray_, work_,
        [](std::int64_t port) -> std::optional<std::string> {
            const std::optional<core::PortHolder> holder = core::find_port_holder(port);
            return holder ? std::optional<std::string>(core::describe(*holder)) : std::nullopt;
        },
        this);
    definitions_ = new TunnelDefinitions({.work = work_,
                                          .list_endpoints = services_.list_endpoints,
                                          .dialogs = dialogs_,
                                          .window = *window_,
                                          .config = config_,
                                          .profiles = *profile_,
                                          .tunnels = *tunnels_,
                                          .starter = *starter_,
                                          .restarts = *restarts_},
                                         this);
    settings_ = new SettingsCommands(config_, paths_, dialogs_, *window_, services_.set_start_at_login, this);
    config_.set_failure_report([this](const std::string& message) { settings_->report_save_failure(message); });
    instances_ = new InstanceCommands({.config = config_,
                                       .profiles = *profile_,
                                       .preflight = preflight,
                                       .window = *window_,
                                       .dialogs = dialogs_,
                                       .terminal = *terminal_,
                                       .view_state = *view_state_,
                                       .paths = paths_},
                                      this);
    orphans_ = new OrphanGuard({.work = work_,
                                .scan = services_.scan_orphans,
                                .signal = services_.signal_orphan,
                                .dialogs = dialogs_,
                                .dialog_parent = window_.data(),
                                .runtime_file = paths_.runtime_file(),
                                .quitting = [this] { return quit_->decided(); }},
                               timings.orphan_sigterm_wait, this);
    sign_in_watcher_ = new SignInWatcher(
        work_, services_.scan_sign_ins, services_.now,
        [this](const std::vector<std::string>& profiles) { return starter_->running_count(profiles); },
        timings.sign_in_watch, this);
    sign_in_ = new SignInFlow(
        {.work = work_,
         .window = *window_,
         .dialogs = dialogs_,
         .config = config_,
         .profiles = *profile_,
         .watcher = *sign_in_watcher_,
         .preflight = preflight,
         .sign_in_with_mfa = services_.sign_in_with_mfa,
         // A banner that is not the sign-in's own: a failed load's Retry, or All profiles' Details.
         .refresh_inventory =
             [this] {
                 if (!profile_->all())
                 {
                     inventory_->refresh();
                 }
                 else if (!all_->failures().empty())
                 {
                     all_->show_details();
                 }
                 else
                 {
                     all_->refresh_all();
                 }
             },
         .reload_after_sign_in = [this] { inventory_->reload_after_sign_in(); },
         .resume_tunnels = [this](const std::vector<std::string>& profiles) { starter_->resume(profiles); },
         .set_up_profile =
             [this](const std::string& profile, bool sso) {
                 instances_->set_up_profile(profile,
                                            sso ? sessions::ProfileSetupKind::SSO : sessions::ProfileSetupKind::STATIC);
             },
         .reload_profiles = [this] { environment_->refresh(); },
         .notify_expiry =
             [this](const QString& label, int minutes) {
                 if (!quit_->decided())
                 {
                     notifier_->sign_in_expiring(label.toStdString(), std::chrono::minutes(minutes));
                 }
             },
         .now = services_.now},
        this);
    inventory_->set_problem_handler([this](const core::TarnlinkError& error, const std::string& profile) {
        sign_in_->show_problem(error, profile);
    });
    quit_ = new QuitFlow({.tunnels = *tunnels_,
                          .dialogs = dialogs_,
                          .dialog_parent = window_.data(),
                          .ask_first = [this] { return config_.get().preferences.confirm_quit_with_active_sessions; },
                          .display_name = [this](const std::string& id) { return views_->display_name(id); },
                          .keep_running = [this] { return keeps_running_in_tray(); }},
                         timings.quit(), this);

    // Restarts first: a failure schedules its restart before the views show it.
    wire_restarts();
    wire_views();
    wire_profile_switch();
    wire_inventory();
    wire_all_profiles();
    wire_tunnels();
    wire_definitions();
    wire_settings();
    wire_tray();
    wire_control();
    wire_notifications();
    wire_sign_in();
    wire_quit();
    apply_tray_preferences();
}

AppController::~AppController()
{
    signals_.reset();
    delete window_.data();
    // The owners go while the application object they were made under (perhaps our own) still exists.
    qDeleteAll(findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly));
}

void AppController::set_control_timings(const ControlTimings& timings)
{
    restarts_->set_settings(timings.restarts());
    orphans_->set_sigterm_wait(timings.orphan_sigterm_wait);
    quit_->set_timings(timings.quit());
    check_interval_override_ = timings.tunnel_check_interval;
    apply_check_interval();
    notifier_->set_interval(timings.notification_interval);
    sign_in_watcher_->set_settings(timings.sign_in_watch);
}

void AppController::wire_sign_in()
{
    ui::MainView& view = *window_->main_view();
    connect(view.banner(), &ui::Banner::action_requested, sign_in_, &SignInFlow::on_banner_action);
    connect(&view, &ui::MainView::sign_in_requested, sign_in_,
            [this](const QString& profile) { sign_in_->sign_in(profile.toStdString()); });
    // The cache and the files are followed once there are profiles to follow them for.
    connect(environment_, &EnvironmentCheck::passed, sign_in_watcher_, [this] {
        if (!sign_in_watcher_->started())
        {
            sign_in_watcher_->start();
        }
    });
    connect(profile_, &CurrentProfile::changed, sign_in_, &SignInFlow::show_expiry_of_current);
}

void AppController::apply_check_interval()
{
    const std::optional<std::chrono::seconds> preferred = config_.get().preferences.tunnel_check_interval();
    tunnels_->set_check_interval(preferred && check_interval_override_
                                     ? check_interval_override_
                                     : std::optional<std::chrono::milliseconds>(preferred));
}

void AppController::wire_views()
{
    view_state_->attach(*window_->main_view(), [this]() -> std::optional<std::string> {
        const std::optional<aws::Profile> current = profile_->current();
        return current ? std::optional<std::string>(current->name) : std::nullopt;
    });
    ui::SetupView& setup = *window_->setup_view();
    connect(&setup, &ui::SetupView::recheck_requested, environment_, &EnvironmentCheck::refresh);
    connect(&setup, &ui::SetupView::reveal_config_requested, settings_, &SettingsCommands::reveal_config);
    connect(&setup, &ui::SetupView::add_static_profile_requested, instances_,
            [this] { instances_->add_profile(sessions::ProfileSetupKind::STATIC); });
    connect(&setup, &ui::SetupView::add_sso_profile_requested, instances_,
            [this] { instances_->add_profile(sessions::ProfileSetupKind::SSO); });
    connect(window_->add_static_profile_action, &QAction::triggered, instances_,
            [this] { instances_->add_profile(sessions::ProfileSetupKind::STATIC); });
    connect(window_->add_sso_profile_action, &QAction::triggered, instances_,
            [this] { instances_->add_profile(sessions::ProfileSetupKind::SSO); });

    ui::InstanceList& list = *window_->main_view()->instances();
    connect(&list, &ui::InstanceList::add_requested, instances_, &InstanceCommands::add_instance);
    connect(&list, &ui::InstanceList::remove_requested, instances_,
            [this](const QString& id) { instances_->remove_instance(id.toStdString()); });
    connect(&list, &ui::InstanceList::launch_requested, instances_,
            [this](const QString& id) { instances_->launch_shell(id.toStdString()); });
    connect(instances_, &InstanceCommands::instances_changed, inventory_, &InventoryFlow::refresh);
}

void AppController::wire_profile_switch()
{
    ui::MainView& view = *window_->main_view();
    // The selector follows the current profile; a choice in it goes back through the current profile, which
    // then already holds it.
    connect(&view, &ui::MainView::profile_changed, profile_,
            [this](const QString& name) { profile_->select(name.toStdString()); });
    connect(profile_, &CurrentProfile::changed, this, [this, &view](const QString& name) {
        std::vector<std::string> names;
        for (const aws::Profile& profile : profile_->profiles())
        {
            names.push_back(profile.name);
        }
        if (view.profile_names() != names)
        {
            view.set_profiles(profile_->profiles(), name.toStdString());
        }
        else
        {
            view.select_profile(name.toStdString());
        }
        inventory_->load_profile();
        views_->refresh();
    });
}

void AppController::wire_inventory()
{
    ui::MainView& view = *window_->main_view();
    connect(&view, &ui::MainView::refresh_requested, inventory_,
            [this] { profile_->all() ? all_->refresh_all() : inventory_->refresh(); });
    connect(environment_, &EnvironmentCheck::passed, inventory_, &InventoryFlow::start_auto_refresh);
    connect(environment_, &EnvironmentCheck::failing, inventory_, &InventoryFlow::stop_auto_refresh);
    connect(inventory_, &InventoryFlow::autostart_due, starter_,
            [this](const QString& profile, bool checked) { starter_->autostart(profile.toStdString(), checked); });
}

void AppController::wire_all_profiles()
{
    ui::MainView& view = *window_->main_view();
    connect(&view, &ui::MainView::all_profiles_requested, profile_, &CurrentProfile::select_all);
    connect(profile_, &CurrentProfile::all_selected, all_, [this, &view] {
        view.select_all_profiles();
        all_->show();
        views_->refresh();
    });
    // Under every profile, the auto-refresh lists all of them.
    connect(inventory_->auto_refresh_timer(), &QTimer::timeout, all_, [this] {
        if (profile_->all())
        {
            all_->refresh_all();
        }
    });
    connect(&view, &ui::MainView::refresh_all_requested, all_, [this] {
        const std::optional<aws::Profile> current = profile_->current();
        if (current)
        {
            inventory_->refresh();
        }
        all_->refresh_all(current ? std::optional<std::string>(current->name) : std::nullopt);
    });
    view.set_everywhere([this] { return all_->everywhere(); });
    view.set_every_tunnel([this] { return starter_->list_every(); });
    connect(&view, &ui::MainView::regions_requested, settings_, [this](const QString& name) {
        if (const std::optional<aws::Profile> profile = profile_->find(name.toStdString()))
        {
            settings_->choose_regions(profile->name, profile->region);
        }
    });
    connect(settings_, &SettingsCommands::regions_changed, inventory_, [this](const QString& name) {
        const std::optional<aws::Profile> current = profile_->current();
        if (current && current->name == name.toStdString())
        {
            inventory_->refresh();
        }
    });
    connect(&view, &ui::MainView::shell_elsewhere_requested, instances_,
            [this](const aws::Instance& row) { instances_->launch_shell_on(row); });
}

void AppController::wire_tunnels()
{
    ui::TunnelPanel& panel = *window_->main_view()->tunnels();
    connect(&panel, &ui::TunnelPanel::start_requested, starter_,
            [this](const QString& id) { starter_->start_from_user(id.toStdString()); });
    connect(&panel, &ui::TunnelPanel::stop_requested, starter_,
            [this](const QString& id) { starter_->stop(id.toStdString()); });
    // A new network (or the old one back) may have left every session behind: each tunnel is checked now. Where
    // the platform has no such notice, the checks' own interval finds it.
    QTimer::singleShot(0, tunnels_, [this] {
        if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        {
            const auto recheck = [this] { tunnels_->check_all_now(); };
            connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, tunnels_, recheck);
            connect(QNetworkInformation::instance(), &QNetworkInformation::transportMediumChanged, tunnels_, recheck);
        }
    });
    // The TerminateSession backstop for a tunnel that had to be killed. No closing check: force_stop_all at
    // shutdown asks for these too, and the shutdown wait lets them finish.
    connect(tunnels_, &sessions::TunnelManager::terminate_needed, this,
            [this](const QString& profile, const QString& region, const QString& session_id) {
                const std::string id = session_id.toStdString();
                log()->info("Requesting TerminateSession for {} (profile={})", id, profile.toStdString());
                work_.submit(
                    window_,
                    [terminate = services_.terminate_session, profile = profile.toStdString(),
                     region = region.isEmpty() ? std::nullopt : std::optional<std::string>(region.toStdString()),
                     id] { terminate(profile, region, id); },
                    [] {},
                    [id](const std::exception_ptr& failure) {
                        log()->warn("TerminateSession backstop failed for {}: {}", id, core::user_message(failure));
                    });
            });
}

void AppController::wire_restarts()
{
    restarts_->set_enabled(config_.get().preferences.restart_failed_tunnels);
    apply_check_interval();
    connect(tunnels_, &sessions::TunnelManager::failed, restarts_, [this](const QString& id) {
        // A tunnel that no profile saves any more (an import dropped it while it ran) has nothing to restart.
        if (starter_->owner(id.toStdString()))
        {
            restarts_->on_failed(id.toStdString());
        }
    });
    connect(tunnels_, &sessions::TunnelManager::running, restarts_,
            [this](const QString& id) { restarts_->on_running(id.toStdString()); });
    connect(tunnels_, &sessions::TunnelManager::stopped, restarts_,
            [this](const QString& id) { restarts_->on_stopped(id.toStdString()); });
    connect(restarts_, &RestartPolicy::restart_requested, starter_,
            [this](const QString& id) { starter_->restart_failed(id.toStdString()); });
    connect(starter_, &TunnelStarter::restart_settled, restarts_,
            [this](const QString& id) { restarts_->on_restart_settled(id.toStdString()); });
    // A restart that stopped waiting may take another profile's row out of the list.
    connect(restarts_, &RestartPolicy::pending_changed, views_, &TunnelViews::refresh);
}

void AppController::wire_definitions()
{
    ui::MainView& view = *window_->main_view();
    ui::TunnelPanel& panel = *view.tunnels();
    connect(view.instances(), &ui::InstanceList::tunnel_requested, definitions_,
            [this](const QString& instance_id) { definitions_->open_dialog(instance_id.toStdString()); });
    connect(&panel, &ui::TunnelPanel::new_tunnel_requested, definitions_, [this] { definitions_->open_dialog(); });
    connect(&panel, &ui::TunnelPanel::edit_requested, definitions_,
            [this](const QString& id) { definitions_->open_dialog(std::nullopt, id.toStdString()); });
    connect(&panel, &ui::TunnelPanel::duplicate_requested, definitions_,
            [this](const QString& id) { definitions_->open_dialog(std::nullopt, std::nullopt, id.toStdString()); });
    connect(&panel, &ui::TunnelPanel::environment_changed, definitions_,
            [this](const QString& id, const QString& value) {
                definitions_->set_environment(id.toStdString(), value.toStdString());
            });
    connect(&panel, &ui::TunnelPanel::remove_requested, definitions_,
            [this](const QString& id) { definitions_->remove(id.toStdString()); });
    connect(&panel, &ui::TunnelPanel::use_port_requested, definitions_,
            [this](const QString& id, int port) { definitions_->use_port(id.toStdString(), port); });
    connect(definitions_, &TunnelDefinitions::changed, views_, &TunnelViews::refresh);
}

void AppController::wire_settings()
{
    connect(window_->about_action, &QAction::triggered, settings_, &SettingsCommands::open_about);
    connect(window_->preferences_action, &QAction::triggered, settings_, &SettingsCommands::open_preferences);
    connect(window_->export_action, &QAction::triggered, settings_, &SettingsCommands::export_config);
    connect(window_->import_action, &QAction::triggered, settings_, &SettingsCommands::import_config);
    connect(window_->main_view(), &ui::MainView::browse_requested, settings_, &SettingsCommands::open_in_browser);
    connect(settings_, &SettingsCommands::config_replaced, this, [this] {
        // Running tunnels keep running; a restart waiting for a tunnel the import dropped goes.
        for (const std::string& id : restarts_->pending_ids())
        {
            if (!views_->display_name(id))
            {
                restarts_->cancel(id);
            }
        }
        views_->refresh();
    });
    connect(settings_, &SettingsCommands::preferences_changed, this, [this] {
        const core::Preferences& preferences = config_.get().preferences;
        inventory_->set_interval_ms(auto_refresh_interval_ms(preferences));
        terminal_->set_emulator(sessions::normalize(preferences.terminal, sessions::HOST_PLATFORM));
        restarts_->set_enabled(preferences.restart_failed_tunnels);
        apply_check_interval();
        apply_tray_preferences();
        environment_->refresh_if_tools_changed();
    });
}

void AppController::wire_tray()
{
    connect(tray_, &ui::TrayController::show_window_requested, this, &AppController::show_window);
    connect(tray_, &ui::TrayController::start_requested, starter_,
            [this](const QString& id) { starter_->start_from_user(id.toStdString()); });
    connect(tray_, &ui::TrayController::stop_requested, starter_,
            [this](const QString& id) { starter_->stop(id.toStdString()); });
}

void AppController::wire_control()
{
    // A later start on the same folder asks for this window instead of running beside it; `velmora tunnel …`
    // asks on the same socket.
    auto* instance_server = new InstanceServer(paths_, this);
    connect(instance_server, &InstanceServer::show_requested, this, &AppController::show_window);
    instance_server->set_control_handler(
        [this](const std::string& line, ControlReplier reply) { control_->handle(line, std::move(reply)); });
    const auto changed = [this](const QString& id) { control_->on_tunnel_changed(id.toStdString()); };
    connect(tunnels_, &sessions::TunnelManager::state_changed, control_, changed);
    connect(tunnels_, &sessions::TunnelManager::checked, control_, changed);
    connect(quit_, &QuitFlow::quit_decided, control_, &ControlRequests::shut);
}

void AppController::wire_notifications()
{
    connect(notifier_, &ui::Notifier::notified, notifications_, &ui::DesktopNotifications::show);
    const auto name_of = [this](const std::string& id) { return qt(views_->display_name(id).value_or(id)); };
    // Connected after the restart policy: giving up is told before the failure that caused it, which the
    // notifier's interval then holds back. Nothing is told once the quit is decided.
    connect(tunnels_, &sessions::TunnelManager::failed, notifier_,
            [this, name_of](const QString& id, const QString& reason) {
                if (!quit_->decided())
                {
                    notifier_->tunnel_failed(id.toStdString(), name_of(id.toStdString()), reason);
                }
            });
    connect(restarts_, &RestartPolicy::gave_up, notifier_, [this, name_of](const QString& id, int attempts) {
        const sessions::ActiveSession* session = tunnels_->session(id.toStdString());
        const QString reason = session != nullptr && session->last_error ? qt(*session->last_error) : QString();
        if (!quit_->decided())
        {
            notifier_->gave_up_restarting(id.toStdString(), name_of(id.toStdString()), attempts, reason);
        }
    });
}

bool AppController::keeps_running_in_tray() const
{
    // Without a tray icon nothing could bring a hidden window back: closing it quits as it always did.
    return config_.get().preferences.keep_running_in_tray && tray_ && tray_->shown();
}

void AppController::apply_tray_preferences()
{
    notifier_->set_enabled(config_.get().preferences.desktop_notifications);
    // With the window hidden in the tray, a dialog without a parent closing must not end the application.
    QGuiApplication::setQuitOnLastWindowClosed(!keeps_running_in_tray());
}

void AppController::wire_quit()
{
    // The Quit items run the quit decision whatever the tray preference; the title bar's close hides the window
    // instead while the application keeps running in the tray.
    connect(window_->quit_action, &QAction::triggered, quit_, &QuitFlow::quit_requested);
    connect(tray_, &ui::TrayController::quit_requested, quit_, &QuitFlow::quit_requested);
    window_->set_close_handler([this] { return quit_->close_requested(); });
    connect(quit_, &QuitFlow::quit_decided, this, [this] {
        // From here on nothing starts: a pending restart would spawn a new aws while the quit waits.
        restarts_->stop_for_good();
        starter_->shut();
    });
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppController::shutdown);
    signals_ = std::make_unique<SignalBridge>(std::initializer_list<int>{SIGINT, SIGTERM});
    connect(signals_.get(), &SignalBridge::signal_received, this, [this](int number) {
        log()->info("Received signal {}; quitting", number);
        quit_->decide();
        // Not quit(): in Qt 6 that asks the windows to close, and the close handler would put the quit question
        // to someone who is not there. exit() leaves every event loop; shutdown then ends the tunnels.
        QCoreApplication::exit(0);
    });
}

void AppController::show_window()
{
    if (window_)
    {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
}

int AppController::run()
{
    // Without a system tray (a bare X server) the tray logs it once and the application runs without one.
    tray_->show();
    apply_tray_preferences();
    // At login the tray is where it waits; without a tray to come back through the window shows as always.
    if (!(started_at_login_ && keeps_running_in_tray()))
    {
        window_->show();
    }
    environment_->refresh_if_tools_changed();
    // Whether or not the environment passes: an earlier run's tunnels can be orphaned either way. No spawn
    // can come before it reads the file, since a spawn waits for the environment and a credential check.
    orphans_->check();
    return QCoreApplication::exec();
}

void AppController::shutdown()
{
    if (closing_)
    {
        return;
    }
    closing_ = true;
    ++shutdown_count_;
    // First: no result of these will be delivered, and a call that hangs would hold the pool, which the process
    // waits for at exit, and with it the one-app lock.
    services_.cancel_tasks();
    inventory_->shut();
    all_->shut();
    environment_->shut();
    // A pending orphan kill is abandoned (no SIGKILL, the entry stays).
    orphans_->shut();
    sign_in_watcher_->shut();
    sign_in_->shut();
    restarts_->stop_for_good();
    starter_->shut();
    definitions_->shut();
    instances_->shut();
    views_->shut();
    view_state_->flush();
    if (tunnels_)
    {
        tunnels_->force_stop_all();
    }
    // The TerminateSession backstops of the tunnels just killed get this wait to end their AWS sessions.
    if (!ui::WorkRunner::wait_for_pending(shutdown_wait_ms_))
    {
        log()->warn("Background work did not finish before shutdown");
    }
    services_.cancel_backstops();
    if (const std::size_t dropped = work_.discard_pending(); dropped > 0)
    {
        log()->info("Dropped {} undelivered result(s) at shutdown", dropped);
    }
    if (terminal_)
    {
        terminal_->sweep_on_quit();
    }
}

} // namespace velmora::app
