#include "app/app_controller.h"
#include "app/controller_common.h"

#include "app/signal_bridge.h"
#include "app/single_instance.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/version.h"
#include "ui/dialogs.h"
#include "ui/instance_list.h"
#include "ui/main_window.h"
#include "ui/setup_view.h"
#include "ui/theme.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/banner.h"
#include "ui/workers.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QIcon>
#include <QTimer>
#include <QUrl>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>
#include <stdexcept>
#include <utility>

namespace velmora::app
{

namespace
{

core::ColumnWidths stored_widths(const core::UIState& state, const std::string& table)
{
    const auto found = state.column_widths.find(table);
    return found == state.column_widths.end() ? core::ColumnWidths{} : found->second;
}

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

void require_complete(const Services& services)
{
    if (const std::vector<std::string> missing = services.missing(); !missing.empty())
    {
        throw std::invalid_argument(
            fmt::format("AppController needs every service; missing: {}", fmt::join(missing, ", ")));
    }
}

} // namespace

std::filesystem::path resources_dir()
{
    // Installed layouts first (beside the program, or the prefix's share folder), then the source tree.
    const std::filesystem::path program(QCoreApplication::applicationDirPath().toStdString());
    for (const std::filesystem::path& installed : {program / "resources", program / ".." / "share" / "velmora"})
    {
        if (std::filesystem::is_directory(installed))
        {
            return installed;
        }
    }
    return VELMORA_RESOURCES_DIR;
}

AppController::AppController(std::vector<std::string> argv, std::optional<core::Paths> given_paths, Services services,
                             ui::Dialogs& dialogs)
    : services_(std::move(services)), dialogs_(dialogs), paths_(given_paths ? *given_paths : core::Paths::resolve()),
      config_store_(paths_.config_file(), services_.now), argv_(std::move(argv)),
      open_url_([](const QUrl& url) { return QDesktopServices::openUrl(url); })
{
    require_complete(services_);
    paths_.ensure();

    if (QCoreApplication::instance() == nullptr)
    {
        for (auto& arg : argv_)
        {
            app_argv_.push_back(arg.data());
        }
        app_argc_ = static_cast<int>(app_argv_.size());
        app_argv_.push_back(nullptr);
        owned_app_ = std::make_unique<QApplication>(app_argc_, app_argv_.data());
    }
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

    const core::LoadResult loaded = config_store_.load();
    config_ = loaded.config;
    if (loaded.recovered_from)
    {
        log()->warn("config.json was unreadable ({}); moved to {} and started from defaults",
                    loaded.reason.value_or(""), loaded.recovered_from->string());
    }
    else if (loaded.reason)
    {
        log()->warn("config.json was unreadable ({}) and could not be moved aside; it stays as it is, the app "
                    "started from defaults, and nothing is saved over it until it has been moved",
                    *loaded.reason);
    }
    history_ = core::history::load(paths_.history_file());
    ui_state_ = core::ui_state::load(paths_.ui_state_file());

    window_ = new ui::MainWindow(dialogs_);
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    // The environment check is pending from the start: the setup page, without the main view's status labels.
    window_->show_setup();
    wire_views();

    terminal_ = services_.make_terminal_launcher(
        paths_.tmp_dir(), window_, sessions::normalize(config_.preferences.terminal, sessions::HOST_PLATFORM));
    connect(terminal_, &sessions::TerminalLauncher::launched, this, &AppController::on_shell_launched);
    connect(terminal_, &sessions::TerminalLauncher::failed, this, &AppController::on_shell_failed);
    terminal_->sweep_on_start();
    // Builds no runtime file: the orphan scan must still find the previous run's entries.
    tunnels_ = services_.make_tunnel_manager(paths_.runtime_file(), window_);
    // Before the views' own listeners: a failure schedules its restart before the rows show it.
    wire_restarts();
    wire_tunnels();
    build_tray();
    connect(window_->about_action, &QAction::triggered, this, &AppController::open_about);
    connect(window_->preferences_action, &QAction::triggered, this, &AppController::open_preferences);
    // Through the window's close, so the Quit item asks the same question as the title-bar button.
    connect(window_->quit_action, &QAction::triggered, window_, &QWidget::close);
    window_->set_close_handler([this] { return confirm_quit(); });

    auto_refresh_ = new QTimer(window_);
    auto_refresh_->setInterval(auto_refresh_interval_ms(config_.preferences));
    connect(auto_refresh_, &QTimer::timeout, this, &AppController::refresh_inventory);
    // A later start on the same folder asks for this window instead of running beside it.
    const auto* instance_server = new InstanceServer(paths_, this);
    connect(instance_server, &InstanceServer::show_requested, this, &AppController::show_window);

    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppController::shutdown);
    install_signal_handling();
}

void AppController::wire_views()
{
    ui::SetupView& setup = *window_->setup_view();
    connect(&setup, &ui::SetupView::recheck_requested, this, &AppController::refresh_environment);
    connect(&setup, &ui::SetupView::reveal_config_requested, this, &AppController::reveal_config);
    connect(&setup, &ui::SetupView::add_static_profile_requested, this,
            [this] { add_profile(sessions::ProfileSetupKind::STATIC); });
    connect(&setup, &ui::SetupView::add_sso_profile_requested, this,
            [this] { add_profile(sessions::ProfileSetupKind::SSO); });
    connect(window_->add_static_profile_action, &QAction::triggered, this,
            [this] { add_profile(sessions::ProfileSetupKind::STATIC); });
    connect(window_->add_sso_profile_action, &QAction::triggered, this,
            [this] { add_profile(sessions::ProfileSetupKind::SSO); });

    ui::MainView& view = *window_->main_view();
    connect(&view, &ui::MainView::profile_changed, this, &AppController::on_profile_changed);
    connect(&view, &ui::MainView::refresh_requested, this, &AppController::refresh_inventory);
    connect(view.banner(), &ui::Banner::action_requested, this, &AppController::refresh_inventory);

    ui::InstanceList& list = *view.instances();
    list.restore_column_widths(stored_widths(ui_state_, "instances"));
    connect(&list, &ui::InstanceList::add_requested, this, &AppController::add_instance);
    connect(&list, &ui::InstanceList::remove_requested, this,
            [this](const QString& id) { remove_instance(id.toStdString()); });
    connect(&list, &ui::InstanceList::launch_requested, this,
            [this](const QString& id) { launch_shell(id.toStdString()); });
    connect(&list, &ui::InstanceList::favorite_toggled, this,
            [this](const QString& id) { toggle_favorite(id.toStdString()); });
    connect(&list, &ui::InstanceList::column_widths_changed, this, [this] {
        if (window_)
        {
            remember_widths("instances", window_->main_view()->instances()->column_widths());
        }
    });
    wire_tunnel_definitions();
}

void AppController::wire_tunnels()
{
    ui::TunnelPanel& panel = *window_->main_view()->tunnels();
    panel.restore_column_widths(stored_widths(ui_state_, "tunnels"));
    connect(&panel, &ui::TunnelPanel::stop_requested, this,
            [this](const QString& id) { stop_tunnel(id.toStdString()); });
    connect(&panel, &ui::TunnelPanel::column_widths_changed, this, [this] {
        if (window_)
        {
            remember_widths("tunnels", window_->main_view()->tunnels()->column_widths());
        }
    });
    connect(&panel, &ui::TunnelPanel::start_requested, this,
            [this](const QString& id) { start_tunnel_from_user(id.toStdString()); });
    connect(tunnels_, &sessions::TunnelManager::state_changed, this, &AppController::on_tunnel_state_changed);
    connect(tunnels_, &sessions::TunnelManager::log_updated, this, &AppController::on_tunnel_log_updated);
    connect(tunnels_, &sessions::TunnelManager::terminate_needed, this, &AppController::on_terminate_needed);
}

bool AppController::save_config()
{
    std::string message;
    try
    {
        config_store_.save(config_);
        return true;
    }
    catch (const core::TarnlinkError& e)
    {
        message = e.message();
    }
    catch (const std::filesystem::filesystem_error& e)
    {
        message = core::describe_write_failure(paths_.config_file(), e.code()) +
                  ". Your change is kept while Velmora runs and saved with your next change.";
    }
    catch (const std::exception& e)
    {
        message = core::user_message(e);
    }
    log()->warn("config.json not saved: {}", message);
    report_save_failure(QString::fromStdString(message));
    return false;
}

AppController::~AppController()
{
    signals_.reset();
    delete window_.data();
}

void AppController::build_tray()
{
    tray_ = new ui::TrayController(window_);
    connect(tray_, &ui::TrayController::show_window_requested, this, &AppController::show_window);
    // Through the window's close, so quitting from the tray asks the same question as closing the window.
    connect(tray_, &ui::TrayController::quit_requested, this, [this] {
        if (window_)
        {
            window_->close();
        }
    });
    connect(tray_, &ui::TrayController::start_requested, this,
            [this](const QString& tunnel_id) { start_tunnel_from_user(tunnel_id.toStdString()); });
    connect(tray_, &ui::TrayController::stop_requested, this,
            [this](const QString& tunnel_id) { stop_tunnel(tunnel_id.toStdString()); });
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

void AppController::install_signal_handling()
{
    signals_ = std::make_unique<SignalBridge>(std::initializer_list<int>{SIGINT, SIGTERM});
    connect(signals_.get(), &SignalBridge::signal_received, this, &AppController::on_signal);
}

void AppController::on_signal(int number)
{
    log()->info("Received signal {}; quitting", number);
    begin_quit();
    // Not quit(): in Qt 6 that asks the windows to close, and the close handler would put the quit question
    // to someone who is not there. exit() leaves every event loop; shutdown then ends the tunnels.
    QCoreApplication::exit(0);
}

void AppController::set_control_timings(const ControlTimings& timings)
{
    timings_ = timings;
    restarts_->set_settings(timings.restarts());
}

int AppController::run()
{
    window_->show();
    // Without a system tray (a bare X server) the tray logs it once and the application runs without one.
    tray_->show();
    refresh_environment();
    // Whether or not the environment passes: an earlier run's tunnels can be orphaned either way. No spawn
    // can come before it reads the file, since a spawn waits for the environment and a credential check.
    check_for_orphans();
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
    if (auto_refresh_ != nullptr)
    {
        auto_refresh_->stop();
    }
    // A pending orphan kill is abandoned (no SIGKILL, the entry stays).
    for (auto& [id, timer] : orphan_timers_)
    {
        if (timer)
        {
            timer->stop();
        }
    }
    orphan_timers_.clear();
    restarts_->stop_for_good();
    if (window_)
    {
        window_->main_view()->instances()->flush_column_widths();
        window_->main_view()->tunnels()->flush_column_widths();
    }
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
