#pragma once

// Which process groups a test program signals, and whether each group's id was still held for us when it
// was. Compile group_signal_audit.cpp into a suite's own executable: it replaces kill() there and passes
// every call on unchanged.

#include <sys/types.h>

#include <vector>

namespace velmora::test
{

struct GroupSignal
{
    pid_t group = 0;
    int signal = 0;
    // The group's leader was an unreaped child of ours, so the id could not have gone to another group.
    bool leader_unreaped = false;
};

// Records each kill() sent to a process group while it exists. One at a time.
class GroupSignalAudit
{
public:
    GroupSignalAudit();
    ~GroupSignalAudit();
    GroupSignalAudit(const GroupSignalAudit&) = delete;
    GroupSignalAudit& operator=(const GroupSignalAudit&) = delete;

    std::vector<GroupSignal> signals() const;
};

} // namespace velmora::test
