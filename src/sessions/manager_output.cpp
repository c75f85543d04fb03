// The tunnel manager's reading of its children's output: pipes to lines, lines to log and state.

#include "sessions/manager.h"
#include "sessions/manager_internal.h"

#include "core/log.h"
#include "core/text.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace velmora::sessions
{

using manager_internal::discard_timer;
using manager_internal::log;

namespace
{

// How many bytes at the end of `text` are the start of a UTF-8 character whose remaining bytes are missing.
std::size_t torn_tail_bytes(std::string_view text)
{
    // A character is at most four bytes, so its lead byte is among the last three.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back)
    {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0U) == 0x80U)
        {
            continue; // a continuation byte: look further back for its lead
        }
        const std::size_t length = byte >= 0xF0U ? 4 : byte >= 0xE0U ? 3 : byte >= 0xC0U ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

} // namespace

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
    // Only the new bytes are searched for line feeds, and the partial line never outgrows the cap, so a
    // tool that writes without line feeds costs neither memory nor a rescan per read.
    // Lines leave the record before any is handled: a slot connected to our signals may stop tunnels, so
    // `pipe` is not touched again.
    const std::string_view chunk(read_buffer_.data(), static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t feed = chunk.find('\n', start);
        const std::string_view piece = chunk.substr(start, feed == std::string_view::npos ? feed : feed - start);
        const std::size_t room = MAX_OUTPUT_LINE_BYTES - pipe.partial.size();
        pipe.partial.append(piece.substr(0, room));
        pipe.cut = pipe.cut || piece.size() > room;
        if (feed == std::string_view::npos)
        {
            break;
        }
        if (pipe.cut)
        {
            pipe.partial.resize(pipe.partial.size() - torn_tail_bytes(pipe.partial));
            log()->warn("Tunnel {} wrote a line longer than {} bytes; only its start is kept", tunnel_id,
                        MAX_OUTPUT_LINE_BYTES);
        }
        lines.push_back(std::exchange(pipe.partial, {}));
        pipe.cut = false;
        start = feed + 1;
    }
    for (const std::string& line : lines)
    {
        handle_line(tunnel_id, line);
    }
    return true;
}

void TunnelManager::add_notice(const std::string& tunnel_id, std::string line)
{
    ActiveSession* session = sessions_.find(tunnel_id);
    if (session == nullptr)
    {
        return;
    }
    session->log_buffer.append(std::move(line));
    Q_EMIT log_updated(qt_text(tunnel_id));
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
        begin_checks(tunnel_id);
        announce(tunnel_id);
    }
    else if (session->state == SessionState::RUNNING && line.find(DESTINATION_REFUSED_LINE) != std::string::npos)
    {
        // Said for every connection the destination refuses: one is enough to know it is not there.
        if (const ProcessRecord* entry = record(tunnel_id); entry != nullptr && entry->check_timer)
        {
            fail_check(tunnel_id, fmt::format("The destination refused the connection through the tunnel — is {} "
                                              "listening?",
                                              entry->destination));
        }
    }
}

} // namespace velmora::sessions
