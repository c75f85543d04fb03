/*
 * Ends and reaps child processes together with their process groups, built on a waitid look that
 * leaves the zombie in place. That look sorts a child into running, ended or not ours, and the
 * group functions act on the answer. The order is fixed: look, signal the group, then reap,
 * because the unreaped leader keeps the group id from being reused. No state is kept here between
 * calls except the pid a ChildGuard holds.
 */
#include "core/process_group.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace velmora::core
{

namespace
{

// How often a bounded kill_and_reap looks for the end.
constexpr std::chrono::milliseconds REAP_SLICE_MS{2};

enum class Peek
{
    RUNNING,
    ENDED,    // a zombie of ours: its ids are still held
    NOT_OURS, // reaped by someone else, or never our child
};

Peek peek(int pid, ChildExit& end)
{
    if (pid <= 0)
    {
        return Peek::NOT_OURS;
    }
    for (;;)
    {
        siginfo_t info = {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        {
            // With WNOHANG, waitid also returns 0 when nothing has ended yet; si_pid then keeps
            // the zero set above, which differs from the positive pid.
            if (info.si_pid != pid)
            {
                return Peek::RUNNING;
            }
            if (info.si_code == CLD_EXITED)
            {
                end.exit_code = info.si_status;
            }
            else
            {
                // Only WEXITED was asked for, so what remains is death by signal, with or without
                // a core dump, and si_status holds the signal number.
                end.signal = info.si_status;
            }
            return Peek::ENDED;
        }
        if (errno != EINTR)
        {
            return Peek::NOT_OURS;
        }
    }
}

// Blocks until the child has ended (or is not ours), leaving it unreaped.
void await_end(int pid)
{
    siginfo_t info = {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR)
    {}
}

} // namespace

void signal_group(std::int64_t pgid, int signal_number) noexcept
{
    if (pgid <= 1 || pgid > std::numeric_limits<pid_t>::max())
    {
        return;
    }
    // ESRCH and EPERM alike: the group has gone, or the id is no longer one of ours.
    (void)::kill(-static_cast<pid_t>(pgid), signal_number);
}

std::optional<ChildExit> peek_child_exit(int pid) noexcept
{
    ChildExit end;
    if (peek(pid, end) == Peek::RUNNING)
    {
        return std::nullopt;
    }
    return end;
}

ChildExit reap_child(int pid) noexcept
{
    ChildExit end;
    if (pid <= 0)
    {
        return end;
    }
    int raw = 0;
    pid_t done = -1;
    while ((done = ::waitpid(pid, &raw, 0)) < 0 && errno == EINTR)
    {}
    if (done == pid)
    {
        if (WIFSIGNALED(raw))
        {
            end.signal = WTERMSIG(raw);
        }
        else if (WIFEXITED(raw))
        {
            end.exit_code = WEXITSTATUS(raw);
        }
    }
    return end;
}

std::optional<ChildExit> reap_group_if_ended(int pid) noexcept
{
    ChildExit end;
    switch (peek(pid, end))
    {
    case Peek::RUNNING:
        return std::nullopt;
    case Peek::NOT_OURS:
        return end;
    case Peek::ENDED:
        break;
    }
    // The zombie still pins the id here; after the reap the same number could name an unrelated
    // group.
    signal_group(pid, SIGKILL);
    (void)reap_child(pid);
    return end;
}

std::optional<ChildExit> kill_and_reap(int pid, std::optional<std::chrono::milliseconds> limit) noexcept
{
    ChildExit gone;
    if (peek(pid, gone) == Peek::NOT_OURS)
    {
        return gone;
    }
    signal_group(pid, SIGKILL);
    // Without a limit this deadline is already due, but the loop never reads it.
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds::zero());
    for (;;)
    {
        if (auto end = reap_group_if_ended(pid))
        {
            return end;
        }
        if (!limit)
        {
            // If the child is reaped elsewhere meanwhile, this returns too, and the next pass
            // answers with both fields absent.
            await_end(pid);
            continue;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
        {
            return std::nullopt;
        }
        // At most 2 ms, so 5 ms left gives 2,000,000 ns, well inside the one-second bound of
        // tv_nsec.
        const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min<std::chrono::steady_clock::duration>(left, REAP_SLICE_MS));
        const struct timespec pause = {0, static_cast<long>(slice.count())};
        ::nanosleep(&pause, nullptr);
    }
}

ChildGuard::~ChildGuard()
{
    if (pid_ > 0)
    {
        (void)kill_and_reap(pid_);
    }
}

} // namespace velmora::core
