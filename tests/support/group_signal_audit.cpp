#include "support/group_signal_audit.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace velmora::test
{
namespace
{

std::mutex g_mutex;
std::vector<GroupSignal>* g_signals = nullptr;

void record(pid_t group, int signal_number)
{
    const std::lock_guard lock(g_mutex);
    if (g_signals == nullptr)
    {
        return;
    }
    // WNOWAIT: the look must not take the zombie it asks about.
    siginfo_t info = {};
    const bool held = ::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    g_signals->push_back({group, signal_number, held});
}

} // namespace

GroupSignalAudit::GroupSignalAudit()
{
    const std::lock_guard lock(g_mutex);
    if (g_signals != nullptr)
    {
        throw std::logic_error("one group-signal audit at a time");
    }
    g_signals = new std::vector<GroupSignal>();
}

GroupSignalAudit::~GroupSignalAudit()
{
    const std::lock_guard lock(g_mutex);
    delete g_signals;
    g_signals = nullptr;
}

std::vector<GroupSignal> GroupSignalAudit::signals() const
{
    const std::lock_guard lock(g_mutex);
    return *g_signals;
}

} // namespace velmora::test

// Takes the place of the C library's kill() in the executable this file is part of.
extern "C" int kill(pid_t pid, int signal_number) noexcept
{
    using Kill = int (*)(pid_t, int);
    static const auto real = reinterpret_cast<Kill>(::dlsym(RTLD_NEXT, "kill"));
    if (pid < -1)
    {
        const int saved = errno;
        velmora::test::record(-pid, signal_number);
        errno = saved;
    }
    return real(pid, signal_number);
}
