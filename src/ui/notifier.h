#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace velmora::ui
{

// A desktop notice is about one tunnel (or one profile's sign-in) at most this often.
inline constexpr std::chrono::milliseconds NOTIFICATION_INTERVAL_MS{60000};

struct Notification
{
    QString title;
    QString body;
    bool warning = true;

    bool operator==(const Notification&) const = default;
};

// The texts: short, naming the tunnel (or profile) and saying why.
Notification failure_notification(const QString& name, const QString& reason);
Notification gave_up_notification(const QString& name, int attempts, const QString& reason);
Notification sign_in_notification(const QString& profile, std::chrono::minutes left);

// Decides which desktop notifications go out: none while they are turned off, and at most one per tunnel (and
// per profile's sign-in) an interval, whatever it is about; what passes is emitted as `notified` for the
// desktop to show. Main thread.
class Notifier : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `now`: empty for the steady clock.
    explicit Notifier(std::chrono::milliseconds interval = NOTIFICATION_INTERVAL_MS, Clock now = {},
                      QObject* parent = nullptr);

    // The preference; off, nothing is shown and nothing counts towards the interval.
    void set_enabled(bool enabled) { enabled_ = enabled; }
    bool enabled() const { return enabled_; }
    void set_interval(std::chrono::milliseconds interval) { interval_ = interval; }

    // Each answers whether its notification went out.
    bool tunnel_failed(const std::string& tunnel_id, const QString& name, const QString& reason);
    bool gave_up_restarting(const std::string& tunnel_id, const QString& name, int attempts, const QString& reason);
    // For the sign-in watcher: the profile's sign-in runs out in `left`.
    bool sign_in_expiring(const std::string& profile, std::chrono::minutes left);

Q_SIGNALS:
    void notified(const velmora::ui::Notification& notification);

private:
    bool pass(const std::string& key, const Notification& notification);

    std::chrono::milliseconds interval_;
    Clock now_;
    bool enabled_ = true;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_shown_;
};

} // namespace velmora::ui

Q_DECLARE_METATYPE(velmora::ui::Notification)
