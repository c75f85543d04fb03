#pragma once

#include "core/paths.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

class QProcess;
class QTimer;

namespace velmora::app
{

inline constexpr std::chrono::milliseconds SIGN_IN_TIMEOUT_MS{300000};
// After SIGTERM to the sign-in's group, how long before SIGKILL.
inline constexpr std::chrono::milliseconds SIGN_IN_KILL_WAIT_MS{2000};

// What the CLI asks the user to do in the browser, as far as its output has told.
struct SignInPrompt
{
    QString url;
    QString code;

    bool operator==(const SignInPrompt&) const = default;
};

// Reads one (already redacted) output line of `aws sso login` into the prompt: the first https address, and
// a user code of the form ABCD-EFGH. Answers whether the prompt changed.
bool read_sign_in_line(const QString& line, SignInPrompt& prompt);

struct SignInSettings
{
    std::chrono::milliseconds timeout = SIGN_IN_TIMEOUT_MS;
    bool no_browser = false;
    std::chrono::milliseconds kill_wait = SIGN_IN_KILL_WAIT_MS;
};

// One `aws sso login --profile NAME` at a time, as a child in a session of its own (the CLI may start a
// browser helper, which Cancel must end too), from an argument vector. Every output line is redacted before
// anyone hears of it, and none is logged. Main thread.
class SsoLogin : public QObject
{
    Q_OBJECT

public:
    explicit SsoLogin(QObject* parent = nullptr);
    ~SsoLogin() override;
    SsoLogin(const SsoLogin&) = delete;
    SsoLogin& operator=(const SsoLogin&) = delete;

    // False, with nothing started, while one runs.
    bool start(const std::filesystem::path& aws, const std::string& profile, const SignInSettings& settings);
    // Ends the child's whole group; `cancelled` follows once it has gone.
    void cancel();

    bool running() const { return process_ != nullptr; }
    const std::optional<std::string>& profile() const { return profile_; }
    const SignInPrompt& prompt() const { return prompt_; }
    // The child's pid while it runs, else 0.
    qint64 pid() const;

Q_SIGNALS:
    void prompt_changed(const QString& profile);
    void output_line(const QString& profile, const QString& line);
    void succeeded(const QString& profile);
    // `reason`: what the CLI said last (redacted), or why it was stopped.
    void failed(const QString& profile, const QString& reason);
    void cancelled(const QString& profile);

private:
    void read_output();
    void on_finished(int exit_code, bool crashed);
    void end_group(const QString& why);

    QProcess* process_ = nullptr;
    QTimer* timeout_ = nullptr;
    QTimer* kill_timer_ = nullptr;
    std::optional<std::string> profile_;
    SignInPrompt prompt_;
    QString last_line_;
    QString stop_reason_;
    bool cancelling_ = false;
    QByteArray partial_;
};

} // namespace velmora::app
