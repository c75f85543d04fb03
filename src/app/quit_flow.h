#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace velmora::sessions
{
class TunnelManager;
} // namespace velmora::sessions

namespace velmora::ui
{
class Dialogs;
} // namespace velmora::ui

namespace velmora::app
{

inline constexpr std::chrono::milliseconds QUIT_POLL_INTERVAL_MS{100};
inline constexpr std::chrono::milliseconds QUIT_WAIT_LIMIT_MS{10000};

struct QuitTimings
{
    std::chrono::milliseconds poll_interval = QUIT_POLL_INTERVAL_MS;
    std::chrono::milliseconds wait_limit = QUIT_WAIT_LIMIT_MS;
};

// The quit decision: with tunnels active it asks (when the preference says so), then stops them all and waits
// a bounded time before forcing the rest. Once decided, nothing starts any more (decided). Closing the window
// asks it too, unless the application keeps running in the tray: then the window only hides.
class QuitFlow : public QObject
{
    Q_OBJECT

public:
    struct Parts
    {
        sessions::TunnelManager& tunnels;
        ui::Dialogs& dialogs;
        QPointer<QWidget> dialog_parent;
        std::function<bool()> ask_first; // the confirm-quit preference
        std::function<std::optional<std::string>(const std::string& tunnel_id)> display_name;
        // The keep-running-in-the-tray preference, where a tray icon shows to bring the window back.
        std::function<bool()> keep_running;
    };

    QuitFlow(Parts parts, QuitTimings timings, QObject* parent = nullptr);

    void set_timings(const QuitTimings& timings) { timings_ = timings; }
    // confirm_quit, the window's close handler: true when it may close (every tunnel stopped, if any were active).
    bool confirm();
    // The window's close handler: hides the window and answers false while the application keeps running in the
    // tray (tunnels run on), else confirm.
    bool close_requested();
    // Quit from a menu (the window's or the tray's): confirm whatever the tray preference; once it answers yes
    // the window closes and the application ends, the window hidden or not.
    void quit_requested();
    // A quit with nobody to ask (SIGINT, SIGTERM): decided at once.
    void decide();
    bool decided() const { return decided_; }

Q_SIGNALS:
    // The quit is decided: pending restarts and starts must go before the wait for the tunnels begins.
    void quit_decided();

private:
    void stop_all_and_wait();

    Parts parts_;
    QuitTimings timings_;
    bool decided_ = false;
    bool quitting_from_menu_ = false;
};

} // namespace velmora::app
