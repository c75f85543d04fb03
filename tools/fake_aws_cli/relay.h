#pragma once

#include "core/process.h"
#include "session.h"

#include <optional>

namespace velmora::fake
{

using Fd = core::UniqueFd;

// A listening socket on 127.0.0.1:port (0: ephemeral) and the port it got; absent with errno set on failure.
struct Listener
{
    Fd socket;
    int port = 0;
};
std::optional<Listener> listen_on_loopback(int port);

// Serves one accepted client on threads of its own: bytes both ways to `target`, or echoed back
// when there is no target. The threads block every signal, so signals stay with the main loop.
void serve_connection(Fd client, const std::optional<RelayTarget>& target);

// From now on no relay moves another byte, nor passes an end of stream on: every connection, open or yet to
// come, stays open and silent, as when the session behind a plugin has dropped without a word.
void stall_relays();

} // namespace velmora::fake
