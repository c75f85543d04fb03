// One end-to-end check over a non-blocking socket, driven by the event loop of the thread the check lives on.

#include "sessions/tunnel_check.h"

#include "sessions/tunnel.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace velmora::sessions
{

namespace
{

// More than any answer needs; a chatty server cannot grow the buffer.
constexpr std::size_t RECEIVE_LIMIT_BYTES = 1024;
constexpr int MAX_READS_PER_NOTIFICATION = 16;

std::string system_text(int error)
{
    return std::generic_category().message(error);
}

} // namespace

TunnelCheck::TunnelCheck(CheckKind kind, std::int64_t local_port, std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), kind_(kind == CheckKind::AUTO ? CheckKind::TCP : kind), port_(local_port), timeout_(timeout)
{}

TunnelCheck::~TunnelCheck()
{
    // Cancelled silently: no finished, and the connection goes with the check.
    release_socket();
}

void TunnelCheck::start()
{
    if (started_)
    {
        return;
    }
    started_ = true;
    started_at_ = std::chrono::steady_clock::now();
    // An outcome known at once (NONE, a port out of range) still waits for the event loop: a caller's handler
    // never runs while the caller is still inside start().
    starting_ = true;
    if (kind_ == CheckKind::NONE)
    {
        finish(CheckOutcome::NOT_CHECKED, "not checked");
    }
    else
    {
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        // A coarse timer may fire 5 % early, and a check would call silence too soon.
        timer_->setTimerType(Qt::PreciseTimer);
        connect(timer_, &QTimer::timeout, this, &TunnelCheck::on_timeout);
        timer_->start(timeout_);
        connect_socket();
    }
    starting_ = false;
}

void TunnelCheck::connect_socket()
{
    if (port_ < 1 || port_ > MAX_PORT)
    {
        finish(CheckOutcome::CONNECT_FAILED, fmt::format("connect failed: port {} is out of range", port_));
        return;
    }
    socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_.valid())
    {
        finish(CheckOutcome::CONNECT_FAILED, "connect failed: no socket: " + system_text(errno));
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    {
        on_connected();
        return;
    }
    if (errno != EINPROGRESS)
    {
        finish(CheckOutcome::CONNECT_FAILED, "connect failed: " + system_text(errno));
        return;
    }
    // Writable once the connect has completed, either way.
    write_notifier_ = new QSocketNotifier(socket_.get(), QSocketNotifier::Write, this);
    connect(write_notifier_, &QSocketNotifier::activated, this, &TunnelCheck::on_writable);
}

void TunnelCheck::on_writable()
{
    if (result_ || !socket_.valid())
    {
        return;
    }
    if (connected_)
    {
        send_pending();
        return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    {
        error = errno;
    }
    if (error != 0)
    {
        finish(CheckOutcome::CONNECT_FAILED, "connect failed: " + system_text(error));
        return;
    }
    on_connected();
}

void TunnelCheck::on_connected()
{
    connected_ = true;
    if (write_notifier_ != nullptr)
    {
        write_notifier_->setEnabled(false);
    }
    read_notifier_ = new QSocketNotifier(socket_.get(), QSocketNotifier::Read, this);
    connect(read_notifier_, &QSocketNotifier::activated, this, &TunnelCheck::on_readable);
    pending_ = std::string(check_request(kind_));
    send_pending();
}

void TunnelCheck::send_pending()
{
    while (!pending_.empty())
    {
        const ssize_t sent = ::send(socket_.get(), pending_.data(), pending_.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
        {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            if (write_notifier_ == nullptr)
            {
                write_notifier_ = new QSocketNotifier(socket_.get(), QSocketNotifier::Write, this);
                connect(write_notifier_, &QSocketNotifier::activated, this, &TunnelCheck::on_writable);
            }
            write_notifier_->setEnabled(true);
            return;
        }
        if (sent < 0)
        {
            finish(CheckOutcome::CLOSED, "closed before answering: " + system_text(errno));
            return;
        }
        pending_.erase(0, static_cast<std::size_t>(sent));
    }
    if (write_notifier_ != nullptr)
    {
        write_notifier_->setEnabled(false);
    }
}

void TunnelCheck::on_readable()
{
    if (result_ || !socket_.valid())
    {
        return;
    }
    std::array<char, 512> buffer{};
    // A bounded number of reads per notification: a flood of data cannot hold the event loop.
    for (int reads = 0; reads < MAX_READS_PER_NOTIFICATION; ++reads)
    {
        const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            return;
        }
        if (n <= 0)
        {
            const std::string why = n == 0 ? "closed by the far side" : "reset by the far side: " + system_text(errno);
            if (received_.empty())
            {
                finish(CheckOutcome::CLOSED, why + " before answering");
            }
            else
            {
                // It spoke before it went: the path works, whatever the destination made of the request.
                finish(CheckOutcome::ANSWERED, fmt::format("answered {} bytes, then {}", received_.size(), why));
            }
            return;
        }
        if (kind_ == CheckKind::TCP)
        {
            continue; // only a close matters before the timeout
        }
        received_.append(buffer.data(), std::min(static_cast<std::size_t>(n), RECEIVE_LIMIT_BYTES - received_.size()));
        if (auto answer = recognise_answer(kind_, received_))
        {
            finish(CheckOutcome::ANSWERED, std::move(*answer));
            return;
        }
    }
}

void TunnelCheck::on_timeout()
{
    if (result_)
    {
        return;
    }
    if (kind_ == CheckKind::TCP && connected_)
    {
        finish(CheckOutcome::ANSWERED, fmt::format("connection held open for {} ms", timeout_.count()));
        return;
    }
    finish(CheckOutcome::NO_ANSWER, fmt::format("no answer within {} ms{}", timeout_.count(),
                                                connected_ ? "" : " (the connect did not complete)"));
}

void TunnelCheck::finish(CheckOutcome outcome, std::string detail)
{
    if (result_ || finish_queued_)
    {
        return;
    }
    release_socket();
    if (timer_ != nullptr)
    {
        timer_->stop();
    }
    if (starting_)
    {
        finish_queued_ = true;
        QTimer::singleShot(0, this, [this, outcome, text = std::move(detail)]() mutable {
            finish_queued_ = false;
            finish(outcome, std::move(text));
        });
        return;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at_);
    result_ = CheckResult{kind_, outcome, std::move(detail), elapsed};
    Q_EMIT finished(*result_);
}

void TunnelCheck::release_socket()
{
    // Notifiers go before their descriptor; deleteLater, since this may run inside one's own activation.
    for (QSocketNotifier** notifier : {&read_notifier_, &write_notifier_})
    {
        if (*notifier != nullptr)
        {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
    socket_.reset();
}

} // namespace velmora::sessions
