/*
 * Turns Unix signals into Qt signals through a pipe. The handler writes the signal number as one
 * byte, a socket notifier wakes the event loop, and drain emits signal_received there, where
 * ordinary code may run. The pipe and the earlier handlers are process-wide, so one bridge can
 * exist at a time.
 */
#include "app/signal_bridge.h"

#include "core/process_platform.h"

#include <QSocketNotifier>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>

namespace velmora::app
{

namespace
{

// Written only from signal context; read only on the main thread.
volatile sig_atomic_t g_write_fd = -1;
// A negative read end means that no bridge is installed; the constructor tests it and the
// destructor restores it.
std::array<int, 2> g_pipe{-1, -1};
std::map<int, struct sigaction> g_previous;

extern "C" void on_signal(int number)
{
    // write may change errno, and the interrupted code may be about to read it, so it is put back
    // at the end.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    if (g_write_fd >= 0)
    {
        // A full pipe just means a wake-up is already pending.
        (void)!::write(g_write_fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

SignalBridge::SignalBridge(std::initializer_list<int> signals, QObject* parent) : QObject(parent), signals_(signals)
{
    if (g_pipe[0] >= 0)
    {
        throw std::logic_error("a signal bridge is already installed");
    }
    if (const int error = core::platform::open_pipe(g_pipe, true); error != 0)
    {
        throw std::system_error(error, std::generic_category(), "cannot create the signal pipe");
    }
    // Set before the handlers are installed, so that the first signal already finds the pipe.
    g_write_fd = g_pipe[1];
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalBridge::drain);
    for (const int number : signals_)
    {
        struct sigaction action
        {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction previous
        {};
        ::sigaction(number, &action, &previous);
        g_previous[number] = previous;
    }
}

SignalBridge::~SignalBridge()
{
    // The old handlers return first; after that no new signal reaches on_signal while the pipe is
    // being closed.
    for (const auto& [number, previous] : g_previous)
    {
        ::sigaction(number, &previous, nullptr);
    }
    g_previous.clear();
    g_write_fd = -1;
    // The notifier watches the read end, so it goes before that descriptor is closed.
    delete notifier_;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe = {-1, -1};
}

void SignalBridge::drain()
{
    std::array<unsigned char, 64> bytes{};
    for (;;)
    {
        // The loop ends only when read yields nothing, so the read end must not block. Two pending
        // bytes, 15 and 2, give two emissions in that order.
        const ssize_t n = ::read(g_pipe[0], bytes.data(), bytes.size());
        if (n <= 0)
        {
            return;
        }
        for (ssize_t i = 0; i < n; ++i)
        {
            Q_EMIT signal_received(bytes[static_cast<std::size_t>(i)]);
        }
    }
}

} // namespace velmora::app
