#pragma once

#include "core/platform.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which process listens on a local TCP port, so a taken port's failure can name it. Blocking (it reads /proc or
// starts lsof): for a pool thread.
namespace velmora::core
{

struct PortHolder
{
    std::optional<long> pid; // absent: a listener we may not look into (another user's)
    std::string name;        // the program's name, empty with the pid

    bool operator==(const PortHolder&) const = default;
};

// "postgres (pid 4121)", or "a process of another user".
std::string describe(const PortHolder& holder);

// The inodes of the sockets listening on `port` in a /proc/net/tcp or tcp6 table's text.
std::vector<unsigned long> listening_inodes(std::string_view table, std::int64_t port);

// The holder on Linux, found through `proc` (/proc: its net/tcp tables, then each process's fd links).
std::optional<PortHolder> find_port_holder_in_proc(std::int64_t port, const std::filesystem::path& proc = "/proc");

// What `lsof -nP -iTCP:{port} -sTCP:LISTEN -Fpc` printed, read: its first process.
std::optional<PortHolder> parse_lsof_fields(std::string_view output);

// On this platform: /proc on Linux, lsof on macOS. Absent when nothing is found to listen there.
std::optional<PortHolder> find_port_holder(std::int64_t port, Platform platform = HOST_PLATFORM);

} // namespace velmora::core
