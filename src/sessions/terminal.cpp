/*
 * Runs each hand-over as an attempt: open_script() builds a command for the chosen emulator, files
 * the process, its watchdog timer and the reporters in attempts_ under a fresh token, and starts
 * them. The callbacks carry only that token and look the attempt up again. Whichever outcome comes
 * first takes the attempt out through release(), so a later one finds nothing and cannot report
 * twice. Script files live on a separate track: a timer deletes each one after the cleanup delay
 * whatever the outcome was, and the two sweeps deal with files left in the scratch directory.
 */
#include "sessions/terminal.h"

#include "core/errors.h"
#include "core/log.h"
#include "sessions/qt_text.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <system_error>
#include <utility>

namespace velmora::sessions
{

namespace
{

std::shared_ptr<spdlog::logger> log()
{
    return core::logger("tarnlink.sessions.terminal");
}

QString q_path(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// Away from macOS the system's /usr/bin/open and /usr/bin/osascript are unrelated programs (on Debian, open is
// run-mailcap or openvt) that must not be handed a script; there they count as programs that cannot run.
bool runnable_here(const std::filesystem::path& program)
{
#if defined(__APPLE__)
    (void)program;
    return true;
#else
    return program != OPEN_BINARY && program != OSASCRIPT_BINARY;
#endif
}

// Rounds up, so that a short timeout is not shown as 0 seconds: 1500 ms gives (1500 + 999) / 1000
// = 2, while 2000 ms stays 2.
long long whole_seconds(std::chrono::milliseconds duration)
{
    return (duration.count() + 999) / 1000;
}

bool is_executable(const std::filesystem::path& path)
{
    std::error_code error;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::filesystem::path default_launch_helper()
{
    // applicationDirPath() needs an application object; without one the search starts from the
    // working directory.
    const std::filesystem::path dir =
        QCoreApplication::instance() != nullptr ? QCoreApplication::applicationDirPath().toStdString() : ".";
    const std::filesystem::path beside = dir / LAUNCH_HELPER_NAME;
    const std::filesystem::path installed = (dir / VELMORA_HELPER_FROM_BINDIR / LAUNCH_HELPER_NAME).lexically_normal();
    // The installed helper is chosen only if it can be executed and the one beside the program
    // cannot; in every other case the result is the path beside the program.
    return !is_executable(beside) && is_executable(installed) ? installed : beside;
}

TerminalLauncher::TerminalLauncher(std::filesystem::path scratch_dir, QObject* parent, EmulatorName emulator,
                                   LauncherSettings settings)
    : QObject(parent), scratch_dir_(std::move(scratch_dir)), emulator_(emulator), settings_(std::move(settings))
{}

TerminalLauncher::~TerminalLauncher() = default;

// True means only that the hand-over has begun; its outcome arrives later through a signal. Only
// writing the script can make this return false.
bool TerminalLauncher::launch(const ShellSpec& spec, const std::optional<core::EnvMap>& env)
{
    std::filesystem::path script;
    try
    {
        script = write_script(spec, scratch_dir_);
    }
    catch (const std::exception& error)
    {
        // The log gets the underlying cause when the error carries one, while the signal gets the
        // text meant for the user.
        const auto* known = dynamic_cast<const core::TarnlinkError*>(&error);
        log()->warn("Shell launch for {} refused: {}", quote_for_message(spec.instance_id),
                    known != nullptr ? known->cause() : core::user_message(error));
        // Emitted directly, so connected slots in this thread run before the caller sees the false
        // result. Outcomes of a started attempt come from the event loop instead.
        Q_EMIT failed(qt_text(spec.instance_id), qt_text(core::user_message(error)));
        return false;
    }
    log()->info("Launching a shell on {} (profile={} region={} document={}) via {}", spec.instance_id, spec.profile,
                spec.region && !spec.region->empty() ? quote_for_message(*spec.region) : "cli default",
                spec.document.value_or("SSM-SessionManagerRunShell"), script.filename().string());
    open_script(
        script, qt_text(spec.instance_id),
        [this](const QString& key, const QString& message) { Q_EMIT launched(key, message); },
        [this](const QString& key, const QString& message) { Q_EMIT failed(key, message); }, env);
    schedule_deletion(script);
    return true;
}

// The caller gives the file up: it is deleted after the cleanup delay, even if the hand-over
// fails.
void TerminalLauncher::launch_script(const std::filesystem::path& script, const QString& key, LaunchReporter on_success,
                                     LaunchReporter on_failure, const std::optional<core::EnvMap>& env)
{
    open_script(script, key, std::move(on_success), std::move(on_failure), env);
    schedule_deletion(script);
}

void TerminalLauncher::open_script(const std::filesystem::path& script, const QString& key, LaunchReporter on_success,
                                   LaunchReporter on_failure, const std::optional<core::EnvMap>& env)
{
    const Emulator& record = emulator_record(emulator_);
    // Starts as the configured emulator, but exec_arguments() may settle on another one. The
    // attempt keeps the final choice, so that messages and install hints name the emulator really
    // used.
    EmulatorName emulator = emulator_;
    std::filesystem::path program;
    QStringList arguments;
    bool found = true;
    if (record.launch_kind == LaunchKind::APPLESCRIPT)
    {
        program = settings_.osascript_binary;
        // The whole AppleScript travels as a single argument, with no shell in between that would
        // need quoting.
        arguments = {QStringLiteral("-e"), qt_text(render_iterm2_applescript(script))};
    }
    else if (record.launch_kind == LaunchKind::OPEN)
    {
        program = settings_.open_binary;
        arguments = {QStringLiteral("-a"), qt_text(record.open_app_name), q_path(script)};
    }
    else
    {
        program = settings_.launch_helper;
        auto exec = exec_arguments(script, env);
        // False only when no Linux emulator was found. The attempt is still registered below, so
        // that this failure takes the same route to the reporter as the others.
        found = exec.has_value();
        if (exec)
        {
            emulator = exec->first;
            arguments = std::move(exec->second);
        }
    }

    // Stays in our process group: nothing it leads to is ours to stop.
    auto* process = new QProcess(this);
    process->setProgram(q_path(program));
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    // Only standard output is discarded. Standard error stays readable, because on_finished() adds
    // it to the failure message.
    process->setStandardOutputFile(QProcess::nullDevice());
    if (env)
    {
        // setProcessEnvironment() replaces the whole environment, so the inherited one is the
        // starting point and the entries of `env` override it name by name.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : *env)
        {
            environment.insert(qt_text(name), qt_text(value));
        }
        process->setProcessEnvironment(environment);
    }

    auto* watchdog = new QTimer(this);
    watchdog->setSingleShot(true);
    watchdog->setInterval(settings_.open_timeout);

    // Tokens are not reused, so a late callback cannot hit a newer attempt, as it could with a
    // recycled process pointer.
    const std::uint64_t token = next_token_++;
    // Registered before anything starts, so that every callback finds its attempt.
    attempts_.emplace(token, Attempt{key, process, watchdog, emulator, q_path(program), std::move(on_success),
                                     std::move(on_failure), false});
    connect(watchdog, &QTimer::timeout, this, [this, token] { on_watchdog(token); });
    connect(process, &QProcess::finished, this, [this, token](int exit_code, QProcess::ExitStatus exit_status) {
        on_finished(token, exit_code, exit_status);
    });
    // Queued, so that a program that cannot start is reported from the event loop like every other outcome,
    // never from inside the call that asked for the launch.
    connect(
        process, &QProcess::errorOccurred, this,
        [this, token](QProcess::ProcessError error) { on_error(token, error); }, Qt::QueuedConnection);

    watchdog->start();
    if (!found)
    {
        QMetaObject::invokeMethod(
            this, [this, token] { fail_attempt(token, QString::fromUtf8(NO_EMULATOR_FOUND)); }, Qt::QueuedConnection);
    }
    else if (runnable_here(program))
    {
        process->start();
    }
    else
    {
        // Takes the path of a program that failed to start, so the user gets the same "Could not
        // run" message.
        QMetaObject::invokeMethod(
            this, [this, token] { on_error(token, QProcess::FailedToStart); }, Qt::QueuedConnection);
    }
}

std::optional<std::pair<EmulatorName, QStringList>>
TerminalLauncher::exec_arguments(const std::filesystem::path& script, const std::optional<core::EnvMap>& env) const
{
    // Looked up in the environment the emulator will get.
    core::EnvMap lookup = core::process_environment();
    // Same precedence as in open_script(): a PATH or TERMINAL in `env` wins over the process's
    // own, so the search sees what the started program will see.
    if (env)
    {
        for (const auto& [name, value] : *env)
        {
            lookup[name] = value;
        }
    }
    const std::optional<FoundEmulator> found = choose_linux_emulator(emulator_, lookup);
    if (!found)
    {
        log()->warn("No terminal emulator found on PATH for {}", to_text(emulator_));
        return std::nullopt;
    }
    if (found->name != emulator_)
    {
        log()->info("{} is not installed; using {}", to_text(emulator_), to_text(found->name));
    }
    const std::string helper = settings_.launch_helper.string();
    // The helper appears twice, first to start the emulator and then inside its window. With the
    // default grace the full command is: helper detach --grace-ms 700 -- emulator, its run
    // arguments, helper hold -- /bin/bash script. The first "--" ends the options of detach, the
    // second those of hold.
    QStringList arguments{QStringLiteral("detach"), QStringLiteral("--grace-ms"),
                          QString::number(settings_.launch_grace.count()), QStringLiteral("--")};
    for (const std::string& arg : emulator_argv(*found, {helper, "hold", "--", "/bin/bash", script.string()}))
    {
        arguments.append(qt_text(arg));
    }
    return std::pair{found->name, std::move(arguments)};
}

void TerminalLauncher::schedule_deletion(const std::filesystem::path& script)
{
    // Owned by the launcher: if that is destroyed first, the timer goes with it and the file is
    // left for a sweep.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(settings_.cleanup_delay);
    cleanup_timers_.insert(timer);
    // The script path is captured by value, since the caller's reference is long gone when the
    // timer fires.
    connect(timer, &QTimer::timeout, this, [this, timer, script] {
        std::error_code error;
        std::filesystem::remove(script, error);
        if (error && error != std::errc::no_such_file_or_directory)
        {
            log()->warn("Could not delete {}: {}", script.string(), error.message());
        }
        cleanup_timers_.erase(timer);
        // The timer is still emitting its own timeout here, so it must not be deleted on the spot.
        timer->deleteLater();
    });
    timer->start();
}

void TerminalLauncher::on_watchdog(std::uint64_t token)
{
    const auto it = attempts_.find(token);
    if (it == attempts_.end() || !it->second.process)
    {
        return;
    }
    // Set before the kill, because a killed process finishes as a crash and on_finished() could
    // not otherwise tell a timeout from a kill by someone else.
    it->second.timed_out = true;
    it->second.process->kill(); // the finished notification reports
}

void TerminalLauncher::on_finished(std::uint64_t token, int exit_code, QProcess::ExitStatus exit_status)
{
    const auto it = attempts_.find(token);
    // Read while the entry is still in the map; release() erases it and leaves `it` invalid.
    const bool timed_out = it != attempts_.end() && it->second.timed_out;
    const EmulatorName emulator = it != attempts_.end() ? it->second.emulator : EmulatorName::TERMINAL;
    const QString label = qt_text(emulator_record(emulator).display_label);

    // Taken out before any reporter runs, so a reporter may start another launch without
    // disturbing this attempt, which is now a local value.
    const std::optional<Attempt> attempt = release(token);
    if (!attempt)
    {
        return;
    }
    // The QPointer is null once the process object has been destroyed; nobody is told in that
    // case.
    if (!attempt->process)
    {
        log()->debug("Ignoring launch result for {} \xE2\x80\x94 the launcher is gone", attempt->key.toStdString());
        return;
    }
    // Checked ahead of the exit status: our own kill also ends in something other than NormalExit
    // and would get the wrong message.
    if (timed_out)
    {
        report_failure(*attempt, QStringLiteral("%1 did not respond within %2 seconds.")
                                     .arg(label)
                                     .arg(whole_seconds(settings_.open_timeout)));
        return;
    }
    if (exit_status != QProcess::NormalExit)
    {
        report_failure(*attempt, QStringLiteral("The launch process was killed before %1 answered.").arg(label));
        return;
    }
    if (exit_code != 0)
    {
        // Still readable after release(), which only schedules the process object for deletion.
        const QString detail = QString::fromUtf8(attempt->process->readAllStandardError()).trimmed();
        QString message = QStringLiteral("%1 could not be opened (exit code %2).").arg(label).arg(exit_code);
        if (!detail.isEmpty())
        {
            message += QLatin1Char(' ') + detail;
        }
        report_failure(*attempt, message);
        return;
    }
    log()->info("Handed {} to {}", attempt->key.toStdString(), label.toStdString());
    if (attempt->on_success)
    {
        attempt->on_success(attempt->key, QStringLiteral("Launched in %1").arg(qt_text(to_text(emulator))));
    }
}

void TerminalLauncher::on_error(std::uint64_t token, QProcess::ProcessError error)
{
    // Every other error is followed by a finished notification, which has the better message.
    if (error != QProcess::FailedToStart)
    {
        return;
    }
    const auto it = attempts_.find(token);
    // The error arrives through a queued connection, so the attempt may have been released in the
    // meantime.
    if (it == attempts_.end())
    {
        return;
    }
    // The message is built from the map entry before fail_attempt() removes it. Passing both
    // values to one arg() call keeps a "%2" inside the program path from being replaced.
    fail_attempt(
        token,
        QStringLiteral("Could not run %1 to open %2.").arg(it->second.program, qt_text(to_text(it->second.emulator))));
}

void TerminalLauncher::fail_attempt(std::uint64_t token, const QString& message)
{
    const std::optional<Attempt> attempt = release(token);
    if (attempt)
    {
        report_failure(*attempt, message);
    }
}

// The only place where an attempt leaves attempts_. The first caller gets it and later ones get
// nothing, which is what limits each attempt to one report. in_flight() therefore drops before the
// reporter is called.
std::optional<TerminalLauncher::Attempt> TerminalLauncher::release(std::uint64_t token)
{
    const auto it = attempts_.find(token);
    if (it == attempts_.end())
    {
        return std::nullopt;
    }
    Attempt attempt = std::move(it->second);
    attempts_.erase(it);
    if (attempt.watchdog)
    {
        // Stopped at once, since deleteLater() alone would let it fire before the event loop
        // deletes it.
        attempt.watchdog->stop();
        attempt.watchdog->deleteLater();
    }
    if (attempt.process)
    {
        // Often reached from the process's own finished signal, where deleting it directly would
        // destroy the sender during its emission.
        attempt.process->deleteLater();
    }
    return attempt;
}

void TerminalLauncher::report_failure(const Attempt& attempt, const QString& message)
{
    log()->warn("Launch for {} failed: {}", attempt.key.toStdString(), message.toStdString());
    if (attempt.on_failure)
    {
        // Every failure of an attempt passes through here, so the hint is added in one place; the
        // log line above goes without it.
        attempt.on_failure(attempt.key,
                           message + QLatin1Char(' ') + qt_text(emulator_record(attempt.emulator).install_hint));
    }
}

std::size_t TerminalLauncher::sweep_on_start()
{
    const std::size_t count = sweep_scripts(scratch_dir_);
    if (count > 0)
    {
        log()->info("Swept {} stale launcher script(s) at startup", count);
    }
    return count;
}

std::size_t TerminalLauncher::sweep_on_quit()
{
    // Scripts younger than the cleanup delay stay on disk after quitting, and the next
    // sweep_on_start() removes them.
    const std::size_t count = sweep_scripts(scratch_dir_, settings_.cleanup_delay);
    if (count > 0)
    {
        log()->info("Swept {} launcher script(s) at quit", count);
    }
    return count;
}

} // namespace velmora::sessions
