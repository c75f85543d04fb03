#pragma once

#include "aws/api/sign_in_expiry.h"
#include "aws/sign_ins.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QFileSystemWatcher;
class QTimer;

namespace velmora::ui
{
class WorkRunner;
} // namespace velmora::ui

namespace velmora::app
{

inline constexpr std::chrono::milliseconds SIGN_IN_DEBOUNCE_MS{400};
inline constexpr std::chrono::milliseconds SIGN_IN_CHECK_INTERVAL_MS{30000};

struct SignInWatchSettings
{
    // A burst of file events (the CLI writes, renames, writes again) is read once, this long after the last.
    std::chrono::milliseconds debounce = SIGN_IN_DEBOUNCE_MS;
    // How often the time left is looked at again.
    std::chrono::milliseconds check_interval = SIGN_IN_CHECK_INTERVAL_MS;
    std::chrono::minutes warning_lead = aws::api::EXPIRY_WARNING_LEAD;
};

// Follows the AWS CLI's token cache and the two shared files: a sign-in that becomes valid (from our own
// `aws sso login` or one in the user's terminal), a changed configuration, and a sign-in that running tunnels
// depend on nearing its end. Files are read on the pool; the clock is injected. Main thread.
class SignInWatcher : public QObject
{
    Q_OBJECT

public:
    using Scan = std::function<aws::SignInScan()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // How many running tunnels use one of these profiles.
    using Dependents = std::function<int(const std::vector<std::string>& profiles)>;

    SignInWatcher(ui::WorkRunner& work, Scan scan, Clock now, Dependents dependents, SignInWatchSettings settings,
                  QObject* parent = nullptr);

    // The first read, which tells nothing but sets what later ones are compared with, and the periodic check.
    void start();
    // Reads again after the debounce; rescan_now without it (our own sign-in just ended).
    void rescan();
    void rescan_now();
    void set_settings(const SignInWatchSettings& settings);
    void shut();

    const std::vector<aws::SignIn>& sign_ins() const { return sign_ins_; }
    std::optional<aws::SignIn> sign_in_of(const std::string& profile) const;
    bool started() const { return scanned_once_; }

Q_SIGNALS:
    // A sign-in is valid now that was not (or ends later than it did): every profile it serves.
    void signed_in(const QStringList& profiles);
    void config_changed();
    // `minutes` left of `label`'s sign-in, which `dependents` running tunnels use; `profile` signs it in again.
    // Told at every check while it lasts (the count goes down, and a banner cleared meanwhile comes back);
    // `first` only the first time for that sign-in.
    void expiring(const QString& label, int minutes, int dependents, const QString& profile, bool first);
    void scanned();

private:
    void on_scanned(aws::SignInScan scan);
    void watch(const aws::SignInScan& scan);
    void check_expiry();

    ui::WorkRunner& work_;
    Scan scan_;
    Clock now_;
    Dependents dependents_;
    SignInWatchSettings settings_;
    QFileSystemWatcher* files_ = nullptr;
    QTimer* debounce_ = nullptr;
    QTimer* check_ = nullptr;
    std::vector<aws::SignIn> sign_ins_;
    std::string config_stamp_;
    aws::SignInScan watched_;
    // The expiry each sign-in was first warned about.
    std::map<std::string, std::chrono::system_clock::time_point> warned_;
    bool scanned_once_ = false;
    bool scanning_ = false;
    bool again_ = false;
    bool shut_ = false;
};

} // namespace velmora::app
