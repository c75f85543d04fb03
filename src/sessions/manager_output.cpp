// The tunnel manager's reading of its children's output: pipes to lines, lines to log and state.

#include "sessions/manager.h"
#include "sessions/manager_internal.h"

#include "core/log.h"
#include "core/text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora::sessions
{

using manager_internal::discard_timer;

QSocketNotifier* TunnelManager::watch(const std::string& tunnel_id, int fd)
{
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this,
            [this, tunnel_id, notifier] { on_readable(tunnel_id, notifier); });
    return notifier;
}

void TunnelManager::on_readable(const std::string& tunnel_id, QSocketNotifier* notifier)
{
    ProcessRecord* entry = record(tunnel_id);
    if (entry == nullptr)
    {
        return;
    }
    // A notification queued for an earlier run of this tunnel, or for a notifier already let go, finds none.
    const auto pipe = std::find_if(entry->pipes.begin(), entry->pipes.end(),
                                   [notifier](const OutputPipe& p) { return p.notifier == notifier; });
    if (pipe != entry->pipes.end())
    {
        read_into(tunnel_id, *pipe, PIPE_READ_BYTES);
    }
}

bool TunnelManager::read_into(const std::string& tunnel_id, OutputPipe& pipe, std::size_t limit)
{
    if (!pipe.fd.valid())
    {
        return false;
    }
    read_buffer_.resize(std::max(read_buffer_.size(), limit));
    const ssize_t n = ::read(pipe.fd.get(), read_buffer_.data(), limit);
    if (n <= 0)
    {
        if ((n == 0 || (errno != EAGAIN && errno != EINTR)) && pipe.notifier)
        {
            // End of stream (or a broken pipe): a read notifier would fire on it without pause until the
            // exit poll notices the end, so it is switched off now.
            pipe.notifier->setEnabled(false);
        }
        return false;
    }
    pipe.partial.append(read_buffer_.data(), static_cast<std::size_t>(n));
    const std::size_t last_feed = pipe.partial.rfind('\n');
    if (last_feed == std::string::npos)
    {
        return true;
    }
    // Lines leave the record before any is handled: a slot connected to our signals may stop tunnels, so
    // `pipe` is not touched again.
    const std::string complete = pipe.partial.substr(0, last_feed + 1);
    pipe.partial.erase(0, last_feed + 1);
    std::size_t start = 0;
    while (start < complete.size())
    {
        const std::size_t feed = complete.find('\n', start);
        handle_line(tunnel_id, std::string_view(complete).substr(start, feed - start));
        start = feed + 1;
    }
    return true;
}

void TunnelManager::handle_line(const std::string& tunnel_id, std::string_view raw_line)
{
    ActiveSession* session = sessions_.find(tunnel_id);
    if (session == nullptr)
    {
        return;
    }
    const std::string line = core::decode_utf8_lossy(raw_line);
    session->log_buffer.append(core::redact(line));
    Q_EMIT log_updated(qt_text(tunnel_id));

    if (auto id = parse_session_id(line))
    {
        session->aws_session_id = std::move(id);
    }
    if (session->state == SessionState::STARTING && is_running_marker(line))
    {
        session->state = SessionState::RUNNING;
        if (ProcessRecord* entry = record(tunnel_id))
        {
            discard_timer(entry->watchdog);
        }
        Q_EMIT state_changed(qt_text(tunnel_id));
    }
}

} // namespace velmora::sessions
