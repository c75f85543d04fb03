/*
 * Turns tunnel failures and expiring sign-ins into short notices and limits how often each subject
 * is heard of. An event method builds its text with a free function and hands it to pass() with a
 * key made of a prefix and an id. pass() checks the enabled flag and when that key last went out,
 * then emits the notice. A failure and a give-up of one tunnel share a key, so either holds back
 * the other.
 */
#include "ui/notifier.h"

#include <utility>

namespace velmora::ui
{

namespace
{

// A notification is read at a glance: a reason's first line, and not all of a long one.
constexpr qsizetype REASON_CHARS = 160;

QString short_reason(const QString& reason)
{
    // The first trim drops leading blank lines, which would otherwise make the first line empty;
    // the second drops what is left at its end, such as a carriage return.
    QString line = reason.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    if (line.size() > REASON_CHARS)
    {
        // One place is kept for the ellipsis: 161 characters become 159 plus "…", 160 in all.
        line = line.left(REASON_CHARS - 1).trimmed() + QStringLiteral("…");
    }
    return line;
}

} // namespace

Notification failure_notification(const QString& name, const QString& reason)
{
    const QString why = short_reason(reason);
    return {QStringLiteral("Tunnel %1 failed").arg(name),
            why.isEmpty() ? QStringLiteral("It stopped without saying why.") : why, true};
}

Notification gave_up_notification(const QString& name, int attempts, const QString& reason)
{
    const QString tries = attempts == 1 ? QStringLiteral("1 restart") : QStringLiteral("%1 restarts").arg(attempts);
    const QString why = short_reason(reason);
    return {QStringLiteral("Gave up restarting %1").arg(name),
            why.isEmpty() ? QStringLiteral("Still failing after %1.").arg(tries)
                          : QStringLiteral("Still failing after %1: %2").arg(tries, why),
            true};
}

Notification sign_in_notification(const QString& profile, std::chrono::minutes left)
{
    const QString when = left.count() <= 0   ? QStringLiteral("now")
                         : left.count() == 1 ? QStringLiteral("in 1 minute")
                                             : QStringLiteral("in %1 minutes").arg(left.count());
    // Both values are filled in one pass, so a "%1" in a profile name stays as text.
    return {QStringLiteral("Sign-in for %1 expires %2").arg(profile, when),
            QStringLiteral("Its tunnels stop working then. Sign in again to keep them running."), false};
}

Notifier::Notifier(std::chrono::milliseconds interval, Clock now, QObject* parent)
    : QObject(parent), interval_(interval), now_(std::move(now))
{
    if (!now_)
    {
        now_ = [] { return std::chrono::steady_clock::now(); };
    }
}

bool Notifier::tunnel_failed(const std::string& tunnel_id, const QString& name, const QString& reason)
{
    return pass("tunnel:" + tunnel_id, failure_notification(name, reason));
}

bool Notifier::gave_up_restarting(const std::string& tunnel_id, const QString& name, int attempts,
                                  const QString& reason)
{
    return pass("tunnel:" + tunnel_id, gave_up_notification(name, attempts, reason));
}

bool Notifier::sign_in_expiring(const std::string& profile, std::chrono::minutes left)
{
    return pass("sign-in:" + profile, sign_in_notification(QString::fromStdString(profile), left));
}

bool Notifier::pass(const std::string& key, const Notification& notification)
{
    if (!enabled_)
    {
        return false;
    }
    // With a 60 s interval, a notice shown at 0 s blocks one at 59 s and lets one at 60 s through.
    const std::chrono::steady_clock::time_point now = now_();
    // Only what went out starts the interval: a flapping tunnel is heard of once a minute, not never.
    if (const auto last = last_shown_.find(key); last != last_shown_.end() && now - last->second < interval_)
    {
        return false;
    }
    // Stamped before emitting, so a slot that reports the same key again at once is held back.
    last_shown_[key] = now;
    Q_EMIT notified(notification);
    return true;
}

} // namespace velmora::ui
