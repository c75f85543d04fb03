#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sessions
{
class TunnelManager;
} // namespace velmora::sessions

namespace velmora::ui
{
class MainView;
class TrayController;
class WorkRunner;
} // namespace velmora::ui

namespace velmora::sessions
{
struct TunnelRow;
} // namespace velmora::sessions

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
    // `find_holder` names who holds a local port (on the pool; see core::find_port_holder).
    using HolderLookup = std::function<std::optional<std::string>(std::int64_t port)>;

    TunnelViews(const SavedConfig& config, const TunnelStarter& starter, sessions::TunnelManager& tunnels,
                ui::MainView& view, ui::TrayController& tray, ui::WorkRunner& work, HolderLookup find_holder,
                QObject* parent = nullptr);

    // refresh_tunnel_panel: every row again, to the panel and the tray.
    void refresh();
    // The name of the first definition with that id in any profile; absent when none.
    std::optional<std::string> display_name(const std::string& tunnel_id) const;
    // From now on the views are left as they are (the application is closing).
    void shut() { closed_ = true; }

private:
    // The starter's rows, with who holds each taken port found so far.
    std::vector<sessions::TunnelRow> rows() const;
    void on_state_changed(const std::string& tunnel_id);
    void look_up_holder(const std::string& tunnel_id, std::int64_t port);
    void on_log_updated(const std::string& tunnel_id);
    void on_checked(const std::string& tunnel_id);

    const SavedConfig& config_;
    const TunnelStarter& starter_;
    sessions::TunnelManager& tunnels_;
    QPointer<ui::MainView> view_;
    QPointer<ui::TrayController> tray_;
    ui::WorkRunner& work_;
    HolderLookup find_holder_;
    std::map<std::string, std::string, std::less<>> holders_; // tunnel id to who holds its taken port
    bool closed_ = false;
};

} // namespace velmora::app
