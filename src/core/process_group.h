#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::core
{

// How a child ended. Both absent when something else reaped it (a catch-all SIGCHLD handler, say).
struct ChildExit
{
    std::optional<int> exit_code; // absent when a signal ended it
    std::optional<int> signal;    // the signal that ended it

    bool operator==(const ChildExit&) const = default;
};

// Sends `signal_number` to the process group `pgid`, best-effort: a group that is gone or not ours is
// ignored, and so is an id of 1 or less or beyond pid_t (0, -1 and negatives would address our own group,
// every process we may signal, or a single process). Never throws.
//
// A group id is safe to signal only while something holds it: the group's leader itself, unreaped, or a
// member still alive. Once the leader of one of our children is reaped and its group is empty, the id can
// be handed to a new group, so signal before reaping (reap_group_if_ended, kill_and_reap do).
void signal_group(std::int64_t pgid, int signal_number) noexcept;

// How the child `pid` ended, found without reaping it: its zombie goes on holding its process and group
// id until reap_child, so its group can still be signalled safely. Absent while it runs. A child that is
// not (or no longer) ours reads as ended with both fields absent.
std::optional<ChildExit> peek_child_exit(int pid) noexcept;

// Waits for the child `pid` to end and reaps it. Retries when interrupted; never throws.
ChildExit reap_child(int pid) noexcept;

// When the child `pid` has ended: SIGKILL to whatever is left of its group (a descendant still holding a
// port or a pipe), then the reap. Absent, and nothing signalled, while it runs.
std::optional<ChildExit> reap_group_if_ended(int pid) noexcept;

// SIGKILL to the group of the child `pid`, then reap_group_if_ended once it has ended. Without `limit`
// waits as long as that takes; with it, gives up after about that long, answers absent and leaves the
// child unreaped. A child that is no longer ours is not signalled at all.
std::optional<ChildExit> kill_and_reap(int pid, std::optional<std::chrono::milliseconds> limit = std::nullopt) noexcept;

// Owns a spawned child until its owner has reaped it: on destruction, unless released, kill_and_reap.
class ChildGuard
{
public:
    explicit ChildGuard(int pid) : pid_(pid) {}
    ~ChildGuard();
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    void release() { pid_ = -1; }

private:
    int pid_;
};

} // namespace velmora::core
