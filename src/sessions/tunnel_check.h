#pragma once

// An end-to-end check of a running tunnel: a bound local port only says the plugin listens, so the check
// connects through it and asks the destination something small, within a timeout.

#include "core/check_kind.h"
#include "core/enum_text.h"
#include "core/unique_fd.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QSocketNotifier;
class QTimer;

namespace velmora::sessions
{

// The kinds and their texts are the configuration's own.
using core::check_kind_from_text;
using core::CHECK_KIND_TEXTS;
using core::CheckKind;
using core::resolve_check;
using core::to_text;

enum class CheckOutcome
{
    ANSWERED,       // the destination answered (an error reply counts: it proves the path)
    NO_ANSWER,      // nothing within the timeout: a stalled session, or a destination that never speaks
    CLOSED,         // the far side closed before answering, as the plugin does when the destination refuses
    CONNECT_FAILED, // the local connect failed: nothing listens on the port
    NOT_CHECKED,    // CheckKind::NONE
};

inline constexpr core::EnumTexts<CheckOutcome, 5> CHECK_OUTCOME_TEXTS{{
    {CheckOutcome::ANSWERED, "answered"},
    {CheckOutcome::NO_ANSWER, "no answer"},
    {CheckOutcome::CLOSED, "closed"},
    {CheckOutcome::CONNECT_FAILED, "connect failed"},
    {CheckOutcome::NOT_CHECKED, "not checked"},
}};

inline std::string_view to_text(CheckOutcome outcome)
{
    return core::text_of(CHECK_OUTCOME_TEXTS, outcome);
}

struct CheckResult
{
    CheckKind kind = CheckKind::NONE;
    CheckOutcome outcome = CheckOutcome::NOT_CHECKED;
    std::string detail; // one short line for the log
    std::chrono::milliseconds elapsed{0};

    bool answered() const { return outcome == CheckOutcome::ANSWERED; }
};

// What the check sends once connected; empty for the kinds whose server speaks first (or never).
std::string_view check_request(CheckKind kind);

// Whether `received` (everything read so far) is an answer for `kind`; if so, a short description of it.
// TCP and NONE never recognise one: TCP succeeds only at the timeout.
std::optional<std::string> recognise_answer(CheckKind kind, std::string_view received);

// One check of one port: connect to 127.0.0.1:{port}, send the kind's request, wait for its answer, close at
// once. Nothing blocks: the connect completes under a socket notifier, a single-shot timer bounds the whole.
// Pass a resolved kind; an unresolved AUTO is checked as TCP.
//
// finished comes exactly once per start(), always from the event loop (never from inside start()). Deleting
// the check cancels it silently. Delete it with deleteLater() from a finished handler.
class TunnelCheck : public QObject
{
    Q_OBJECT

public:
    TunnelCheck(CheckKind kind, std::int64_t local_port, std::chrono::milliseconds timeout, QObject* parent = nullptr);
    ~TunnelCheck() override;
    TunnelCheck(const TunnelCheck&) = delete;
    TunnelCheck& operator=(const TunnelCheck&) = delete;

    // A second call is ignored.
    void start();

    CheckKind kind() const { return kind_; }
    std::int64_t local_port() const { return port_; }
    // Present once finished has been emitted.
    const std::optional<CheckResult>& result() const { return result_; }

Q_SIGNALS:
    void finished(const velmora::sessions::CheckResult& result);

private:
    void connect_socket();
    void on_writable();
    void on_readable();
    void on_timeout();
    void on_connected();
    void send_pending();
    // From inside start() the outcome is queued for the event loop.
    void finish(CheckOutcome outcome, std::string detail);
    void release_socket();

    const CheckKind kind_;
    const std::int64_t port_;
    const std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point started_at_;
    bool started_ = false;
    bool starting_ = false;
    bool finish_queued_ = false;
    bool connected_ = false;
    core::UniqueFd socket_;
    QSocketNotifier* read_notifier_ = nullptr;
    QSocketNotifier* write_notifier_ = nullptr;
    QTimer* timer_ = nullptr;
    std::string pending_; // request bytes not yet sent
    std::string received_;
    std::optional<CheckResult> result_;
};

} // namespace velmora::sessions
