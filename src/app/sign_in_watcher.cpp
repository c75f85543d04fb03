/*
 * Keeps the last known list of AWS sign-ins and tells others what changed in it. File and folder
 * events go through a debounce timer to a read on the pool, and on_scanned compares that result
 * with the stored list before replacing it and emitting signals. Each finished read also renews
 * the file watches and runs the expiry check, which a second timer repeats between reads. A read
 * asked for while one is under way is remembered and started afterwards, so two never overlap.
 * Once shut, late results are dropped.
 */
#include "app/sign_in_watcher.h"

#include "app/controller_common.h"

#include "core/errors.h"
#include "ui/workers.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <algorithm>

namespace velmora::app
{

namespace
{

// The folder itself when it exists, else the nearest one above it that does: the CLI creates the cache
// folder on its first sign-in, and that creation must be seen too.
QString existing_folder(const std::filesystem::path& folder)
{
    // Climbs one parent at a time: if only ~/.aws exists, asking for ~/.aws/sso/cache gives
    // ~/.aws. An empty path ends the loop at once and gives an empty string, which callers must
    // test for.
    QFileInfo info(QString::fromStdString(folder.string()));
    while (!info.exists() && !info.isRoot() && !info.filePath().isEmpty())
    {
        info = QFileInfo(info.absolutePath());
    }
    return info.exists() ? info.absoluteFilePath() : QString();
}

} // namespace

SignInWatcher::SignInWatcher(ui::WorkRunner& work, Scan scan, Clock now, Dependents dependents,
                             SignInWatchSettings settings, QObject* parent)
    : QObject(parent), work_(work), scan_(std::move(scan)), now_(std::move(now)), dependents_(std::move(dependents)),
      settings_(settings), files_(new QFileSystemWatcher(this)), debounce_(new QTimer(this)), check_(new QTimer(this))
{
    debounce_->setSingleShot(true);
    debounce_->setInterval(settings_.debounce);
    check_->setInterval(settings_.check_interval);
    connect(debounce_, &QTimer::timeout, this, &SignInWatcher::rescan_now);
    connect(check_, &QTimer::timeout, this, &SignInWatcher::check_expiry);
    // A file replaced by rename keeps its name in the list but the watch stays on the old file: it is dropped and
    // added again at once (watch() adds back what has gone after each read).
    connect(files_, &QFileSystemWatcher::fileChanged, this, [this](const QString& path) {
        files_->removePath(path);
        if (QFileInfo::exists(path))
        {
            files_->addPath(path);
        }
        rescan();
    });
    connect(files_, &QFileSystemWatcher::directoryChanged, this, &SignInWatcher::rescan);
}

void SignInWatcher::start()
{
    if (shut_)
    {
        return;
    }
    check_->start();
    rescan_now();
}

void SignInWatcher::rescan()
{
    if (!shut_)
    {
        // Starting a timer that already runs begins its wait again. With a debounce of 400 ms,
        // events at 0, 100 and 300 ms lead to one read at 700 ms.
        debounce_->start();
    }
}

void SignInWatcher::rescan_now()
{
    if (shut_)
    {
        return;
    }
    // This read covers whatever the pending debounce was waiting to read.
    debounce_->stop();
    if (scanning_)
    {
        // What changed during this read is read again after it.
        again_ = true;
        return;
    }
    scanning_ = true;
    // The job takes its own copy of scan_, so the pool touches no member of this object. After a
    // failure sign_ins_ and config_stamp_ stay as they were, and the next good read is compared
    // with the last good one.
    work_.submit(
        this, [scan = scan_] { return scan(); }, [this](aws::SignInScan scan) { on_scanned(std::move(scan)); },
        [this](const std::exception_ptr& failure) {
            scanning_ = false;
            log()->warn("Reading the sign-ins failed: {}", core::user_message(failure));
        });
}

void SignInWatcher::set_settings(const SignInWatchSettings& settings)
{
    settings_ = settings;
    // A debounce or check timer that is already running starts over with its new interval; the
    // warning lead takes effect at the next expiry check.
    debounce_->setInterval(settings_.debounce);
    check_->setInterval(settings_.check_interval);
}

void SignInWatcher::shut()
{
    shut_ = true;
    debounce_->stop();
    check_->stop();
}

std::optional<aws::SignIn> SignInWatcher::sign_in_of(const std::string& profile) const
{
    // Handed out as a copy because the next read replaces sign_ins_, which would leave a pointer
    // into it dangling.
    const aws::SignIn* found = aws::sign_in_of(sign_ins_, profile);
    return found != nullptr ? std::optional<aws::SignIn>(*found) : std::nullopt;
}

void SignInWatcher::on_scanned(aws::SignInScan scan)
{
    scanning_ = false;
    if (shut_)
    {
        return;
    }
    watch(scan);
    const auto now = now_();
    // On the first read there is nothing to compare with, so neither signed_in nor config_changed
    // is emitted; scanned and the expiry check still follow.
    const bool first = !scanned_once_;
    scanned_once_ = true;
    QStringList resumed;
    for (const aws::SignIn& fresh : scan.sign_ins)
    {
        if (first || !fresh.valid_at(now))
        {
            continue;
        }
        const auto old = std::find_if(sign_ins_.begin(), sign_ins_.end(),
                                      [&](const aws::SignIn& known) { return known.key == fresh.key; });
        // Three cases count as signed in: an unknown key, a known one that had run out, and one
        // that now ends later. At 9:00, an expiry moved from 10:00 to 18:00 is reported although
        // the old one still held; an unchanged 10:00 is not.
        if (old == sign_ins_.end() || !old->valid_at(now) || *old->expires_at < *fresh.expires_at)
        {
            for (const std::string& profile : fresh.profiles)
            {
                resumed.append(qt(profile));
            }
        }
    }
    const bool config_changed_now = !first && scan.config_stamp != config_stamp_;
    config_stamp_ = scan.config_stamp;
    // Stored before the signals go out, so that a slot calling sign_ins() or sign_in_of() sees the
    // new state. The comparison above needs the old list and must stay ahead of this.
    sign_ins_ = std::move(scan.sign_ins);
    if (!resumed.isEmpty())
    {
        log()->info("A sign-in became valid for {} profile(s)", resumed.size());
        Q_EMIT signed_in(resumed);
    }
    if (config_changed_now)
    {
        log()->info("The AWS configuration changed");
        Q_EMIT config_changed();
    }
    Q_EMIT scanned();
    check_expiry();
    // The flag is cleared before the new read starts, so a request arriving during that read can
    // set it again.
    if (std::exchange(again_, false))
    {
        rescan_now();
    }
}

void SignInWatcher::watch(const aws::SignInScan& scan)
{
    QStringList wanted;
    const QString cache = existing_folder(scan.sso_cache_dir);
    if (!cache.isEmpty())
    {
        wanted.append(cache);
    }
    // Tokens are listed only when the cache folder itself was found. If existing_folder climbed to
    // a parent, the JSON files there are not tokens.
    if (cache == QDir(QString::fromStdString(scan.sso_cache_dir.string())).absolutePath())
    {
        // A token rewritten in place changes no folder entry.
        for (const QFileInfo& token : QDir(cache).entryInfoList({QStringLiteral("*.json")}, QDir::Files))
        {
            wanted.append(token.absoluteFilePath());
        }
    }
    for (const std::filesystem::path& file : scan.config_files)
    {
        const QString folder = existing_folder(file.parent_path());
        if (!folder.isEmpty())
        {
            wanted.append(folder);
        }
        if (QFileInfo::exists(QString::fromStdString(file.string())))
        {
            wanted.append(QString::fromStdString(file.string()));
        }
    }
    const QStringList watching = files_->files() + files_->directories();
    QStringList missing;
    for (const QString& path : wanted)
    {
        // Files in the same folder put that folder into the list twice, hence the second test.
        // Paths already watched are left alone.
        if (!watching.contains(path) && !missing.contains(path))
        {
            missing.append(path);
        }
    }
    if (!missing.isEmpty())
    {
        files_->addPaths(missing);
    }
}

void SignInWatcher::check_expiry()
{
    if (shut_ || !scanned_once_)
    {
        return;
    }
    const auto now = now_();
    for (const aws::SignIn& sign_in : sign_ins_)
    {
        if (!sign_in.expires_at || !aws::api::expiry_warning_due(*sign_in.expires_at, now, settings_.warning_lead))
        {
            continue;
        }
        // Without a callback the count is 0, so no warning is given.
        const int dependents = dependents_ ? dependents_(sign_in.profiles) : 0;
        if (dependents == 0)
        {
            continue;
        }
        const auto warned = warned_.find(sign_in.key);
        // A renewed sign-in has another expiry and counts as first again when its own warning
        // falls due. The expiry is recorded only after the dependents test, so a sign-in no tunnel
        // used has not spent its first warning.
        const bool first = warned == warned_.end() || warned->second != *sign_in.expires_at;
        warned_[sign_in.key] = *sign_in.expires_at;
        Q_EMIT expiring(qt(sign_in.label), static_cast<int>(aws::api::minutes_left(*sign_in.expires_at, now).count()),
                        dependents, qt(sign_in.profiles.front()), first);
    }
}

} // namespace velmora::app
