/*
 * Runs one `aws sso login` child at a time and turns its merged output into signals. start()
 * clears the state of the last run and spawns; read_output() cuts the bytes into redacted lines
 * and hands them to read_sign_in_line(); on_finished() is where a run ends, with the timers
 * stopped, the child let go and one of cancelled, succeeded or failed emitted. cancel() and the
 * timeout only signal the process group through end_group() and leave the verdict to the child's
 * exit.
 */
#include "app/sso_login.h"

#include "app/controller_common.h"

#include "core/process_group.h"
#include "core/redact.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace velmora::app
{

// The code must fill its line apart from white space, so a sentence that merely contains ABCD-1234
// is not taken for one. A later code replaces an earlier one, while the first address stays.
bool read_sign_in_line(const QString& line, SignInPrompt& prompt)
{
    static const QRegularExpression URL(QStringLiteral(R"((https://\S+))"));
    static const QRegularExpression CODE(QStringLiteral(R"(^\s*([A-Z0-9]{4}-[A-Z0-9]{4})\s*$)"));
    const SignInPrompt before = prompt;
    if (const QRegularExpressionMatch found = CODE.match(line); found.hasMatch())
    {
        prompt.code = found.captured(1);
    }
    else if (const QRegularExpressionMatch address = URL.match(line); address.hasMatch() && prompt.url.isEmpty())
    {
        prompt.url = address.captured(1);
    }
    return prompt != before;
}

SsoLogin::SsoLogin(QObject* parent) : QObject(parent), timeout_(new QTimer(this)), kill_timer_(new QTimer(this))
{
    timeout_->setSingleShot(true);
    kill_timer_->setSingleShot(true);
    connect(timeout_, &QTimer::timeout, this, [this] { end_group(QStringLiteral("It did not finish in time.")); });
    connect(kill_timer_, &QTimer::timeout, this, [this] {
        // The child may have gone since SIGTERM; processId() is then 0, which is not its group.
        if (process_ && process_->state() != QProcess::NotRunning)
        {
            core::signal_group(process_->processId(), SIGKILL);
        }
    });
}

SsoLogin::~SsoLogin()
{
    // SIGKILL at once, without the SIGTERM of end_group(): kill_timer_ goes with this object, so
    // no second step could follow.
    if (process_ && process_->state() != QProcess::NotRunning)
    {
        // Nobody waits for this sign-in any more; nothing of it may outlive us (QProcess reaps the leader).
        core::signal_group(process_->processId(), SIGKILL);
    }
}

qint64 SsoLogin::pid() const
{
    return process_ ? process_->processId() : 0;
}

bool SsoLogin::start(const std::filesystem::path& aws, const std::string& profile, const SignInSettings& settings)
{
    if (running())
    {
        return false;
    }
    profile_ = profile;
    prompt_ = {};
    last_line_.clear();
    stop_reason_.clear();
    partial_.clear();
    cancelling_ = false;
    auto* process = new QProcess(this);
    process_ = process;
    process->setProgram(QString::fromStdString(aws.string()));
    QStringList arguments{QStringLiteral("sso"), QStringLiteral("login"), QStringLiteral("--profile"), qt(profile)};
    if (settings.no_browser)
    {
        arguments.append(QStringLiteral("--no-browser"));
    }
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::MergedChannels);
    // A CLI that reads from standard input gets end of file instead of waiting for an answer
    // nobody can type.
    process->setStandardInputFile(QProcess::nullDevice());
    // Its own session: Cancel signals the group, which takes a browser helper the CLI started with it.
    process->setChildProcessModifier([] { ::setsid(); });
    connect(process, &QProcess::readyReadStandardOutput, this, &SsoLogin::read_output);
    connect(process, &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { on_finished(code, status == QProcess::CrashExit); });
    // QProcess emits no finished for a program that never started, so this path calls
    // on_finished() itself. A crash is left to finished, which reports it as CrashExit.
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
        {
            stop_reason_ = QStringLiteral("The AWS CLI could not be started.");
            on_finished(-1, true);
        }
    });
    log()->info("Signing in to profile {} through the AWS CLI", profile);
    // Armed before the spawn, so that an on_finished() called from within start() finds the timer
    // running and stops it.
    timeout_->start(settings.timeout);
    kill_timer_->setInterval(settings.kill_wait);
    process->start();
    return true;
}

void SsoLogin::cancel()
{
    if (!running())
    {
        return;
    }
    // Set before the signal: on_finished() asks for it first, so a CLI that answers SIGTERM with
    // exit code 0 still counts as cancelled.
    cancelling_ = true;
    end_group(QStringLiteral("The sign-in was cancelled."));
}

void SsoLogin::end_group(const QString& why)
{
    if (!process_ || process_->state() == QProcess::NotRunning)
    {
        return;
    }
    stop_reason_ = why;
    // While the child is unreaped its group id is ours to signal.
    core::signal_group(process_->processId(), SIGTERM);
    kill_timer_->start();
}

void SsoLogin::read_output()
{
    if (!process_)
    {
        return;
    }
    partial_ += process_->readAllStandardOutput();
    // Only whole lines are taken; "ab\ncd" yields "ab" and leaves "cd" in partial_ for the next
    // read.
    for (qsizetype end = partial_.indexOf('\n'); end >= 0; end = partial_.indexOf('\n'))
    {
        const QByteArray raw = partial_.left(end);
        partial_.remove(0, end + 1);
        // Redacted before anything else sees it; the address and code survive as what the user must type.
        const QString line = qt(core::redact(raw.toStdString())).trimmed();
        if (line.isEmpty())
        {
            continue;
        }
        last_line_ = line;
        Q_EMIT output_line(qt(*profile_), line);
        if (read_sign_in_line(line, prompt_))
        {
            Q_EMIT prompt_changed(qt(*profile_));
        }
    }
}

void SsoLogin::on_finished(int exit_code, bool crashed)
{
    if (!process_)
    {
        return;
    }
    // Drains what came in since the last read. A last line without a newline is then ended by
    // hand, so it can still become the reason given by failed.
    read_output();
    if (!partial_.isEmpty())
    {
        partial_.append('\n');
        read_output();
    }
    timeout_->stop();
    kill_timer_->stop();
    process_->deleteLater();
    // Cleared before the signals below, so a slot finds running() false and can start the next
    // sign-in.
    process_ = nullptr;
    const QString profile = qt(profile_.value_or(std::string()));
    profile_.reset();
    log()->info("The sign-in of profile {} ended ({})", profile.toStdString(),
                crashed ? std::string("stopped") : "exit " + std::to_string(exit_code));
    if (cancelling_)
    {
        Q_EMIT cancelled(profile);
        return;
    }
    if (!crashed && exit_code == 0 && stop_reason_.isEmpty())
    {
        Q_EMIT succeeded(profile);
        return;
    }
    Q_EMIT failed(profile, !stop_reason_.isEmpty() ? stop_reason_ : last_line_);
}

} // namespace velmora::app
