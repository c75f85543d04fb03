#pragma once

#include "sessions/tunnel_rows.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace velmora::app
{

inline constexpr std::chrono::milliseconds RESTART_BASE_DELAY_MS{5000};
inline constexpr std::chrono::milliseconds RESTART_MAX_DELAY_MS{300000};
inline constexpr int RESTART_MAX_ATTEMPTS = 6;

struct RestartSettings
{
    std::chrono::milliseconds base_delay = RESTART_BASE_DELAY_MS;
    std::chrono::milliseconds max_delay = RESTART_MAX_DELAY_MS;
    int max_attempts = RESTART_MAX_ATTEMPTS;
};

// The back-off before automatic restart number `attempt` (from 1): doubling from the base, capped.
std::chrono::milliseconds restart_delay(int attempt, const RestartSettings& settings);
// The line a tunnel's log gets when a restart is scheduled.
std::string restart_notice(std::chrono::milliseconds delay, int attempt, int max_attempts);

// Brings failed tunnels back: after each failure (while the preference is on) a restart after a doubling
// delay, up to a number of attempts; a run resets the count, a stop or removal cancels what waits. It listens
// to what the tunnel manager reports and asks for each restart through restart_requested, whichever profile
// the tunnel belongs to and whichever is selected. Lives on the main thread.
class RestartPolicy : public QObject
{
    Q_OBJECT

public:
    // `add_notice` puts a line in the tunnel's own log (the manager's add_notice).
    using Notice = std::function<void(const std::string& tunnel_id, std::string line)>;

    RestartPolicy(RestartSettings settings, Notice add_notice, QObject* parent = nullptr);

    void set_settings(const RestartSettings& settings) { settings_ = settings; }
    const RestartSettings& settings() const { return settings_; }
    // The "restart failed tunnels" preference; off, failures schedule nothing (what waits stays).
    void set_enabled(bool enabled) { enabled_ = enabled; }

    // What the manager reports.
    void on_failed(const std::string& tunnel_id);
    void on_running(const std::string& tunnel_id);
    void on_stopped(const std::string& tunnel_id);

    // A restart asked for has spawned its process or ended without one: it no longer waits.
    void on_restart_settled(const std::string& tunnel_id);
    // Drops a waiting restart and the attempt count (a stop by hand, a removal).
    void cancel(const std::string& tunnel_id);
    // Cancels everything and schedules nothing from now on: the application is quitting.
    void stop_for_good();

    // A restart waits for its time, or was asked for and has not settled yet.
    bool pending(const std::string& tunnel_id) const;
    std::vector<std::string> pending_ids() const;
    // Tunnels with restarts made since their last run (waiting or started): still failing until they run.
    std::vector<std::string> retried_ids() const;
    // When a waiting restart comes, and its attempt; absent when none waits.
    std::optional<sessions::RestartWait> waiting(const std::string& tunnel_id) const;

Q_SIGNALS:
    void restart_requested(const QString& tunnel_id);
    // A restart began waiting, or stopped waiting without being asked for (cancelled).
    void pending_changed(const QString& tunnel_id);

private:
    void fire(const std::string& tunnel_id);
    void drop_timer(const std::string& tunnel_id);

    RestartSettings settings_;
    Notice add_notice_;
    bool enabled_ = false;
    bool stopped_for_good_ = false;
    std::map<std::string, int, std::less<>> attempts_;
    std::map<std::string, QPointer<QTimer>, std::less<>> timers_;
    std::map<std::string, sessions::RestartWait, std::less<>> waits_;
    // Restarts asked for and not yet settled: still pending, so the tunnel stays listed as restarting.
    std::set<std::string, std::less<>> asked_;
};

} // namespace velmora::app
