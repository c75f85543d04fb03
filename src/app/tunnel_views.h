#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace velmora::sessions
{
class TunnelManager;
} // namespace velmora::sessions

namespace velmora::ui
{
class MainView;
class TrayController;
} // namespace velmora::ui

namespace velmora::app
{

class SavedConfig;
class TunnelStarter;

// What the tunnels look like on screen: the rows of the tunnel panel and the tray, kept in step with the tunnel
// manager, and each state change and output line on the Activity page.
class TunnelViews : public QObject
{
    Q_OBJECT

public:
    TunnelViews(const SavedConfig& config, const TunnelStarter& starter, sessions::TunnelManager& tunnels,
                ui::MainView& view, ui::TrayController& tray, QObject* parent = nullptr);

    // refresh_tunnel_panel: every row again, to the panel and the tray.
    void refresh();
    // The name of the first definition with that id in any profile; absent when none.
    std::optional<std::string> display_name(const std::string& tunnel_id) const;
    // From now on the views are left as they are (the application is closing).
    void shut() { closed_ = true; }

private:
    void on_state_changed(const std::string& tunnel_id);
    void on_log_updated(const std::string& tunnel_id);
    void on_checked(const std::string& tunnel_id);

    const SavedConfig& config_;
    const TunnelStarter& starter_;
    sessions::TunnelManager& tunnels_;
    QPointer<ui::MainView> view_;
    QPointer<ui::TrayController> tray_;
    bool closed_ = false;
};

} // namespace velmora::app
