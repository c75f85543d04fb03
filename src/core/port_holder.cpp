/*
 * Finds out which process listens on a local TCP port and puts the answer into words. On Linux the
 * kernel's socket tables give the inodes of the listening sockets, and the descriptor links of the
 * processes are then searched for those inodes; elsewhere the output of lsof is parsed. Callers
 * must tell three results apart: no value when no listener was found or the lookup failed, a
 * holder without a pid when the owner could not be determined, and a holder with a pid.
 */
#include "core/port_holder.h"

#include "core/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

// A file that cannot be opened reads as empty text, so a missing tcp6 table adds no rows and a
// process that has just ended gets an empty name.
std::string read_all(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed_line(std::string text)
{
    if (const auto end = text.find('\n'); end != std::string::npos)
    {
        text.erase(end);
    }
    return text;
}

} // namespace

std::string describe(const PortHolder& holder)
{
    if (!holder.pid)
    {
        return "a process of another user";
    }
    // The name can be empty even with a pid, when comm could not be read or lsof printed no
    // command.
    return holder.name.empty() ? fmt::format("pid {}", *holder.pid)
                               : fmt::format("{} (pid {})", holder.name, *holder.pid);
}

std::vector<unsigned long> listening_inodes(std::string_view table, std::int64_t port)
{
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
    std::vector<unsigned long> inodes;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string queues;
        std::string timer;
        std::string retransmits;
        std::string uid;
        std::string timeout;
        unsigned long inode = 0;
        // Fields are split at white space and the paired columns (tx:rx, tr:tm) count as one each,
        // which makes the inode the tenth. A shorter row is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        {
            continue;
        }
        // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 0x1F90, port 8080.
        // The address is not compared, so a listener on any local address counts.
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") // 0A: LISTEN
        {
            continue;
        }
        unsigned long local_port = 0;
        try
        {
            local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
        }
        catch (const std::exception&)
        {
            continue;
        }
        if (static_cast<std::int64_t>(local_port) == port && inode != 0)
        {
            inodes.push_back(inode);
        }
    }
    return inodes;
}

std::optional<PortHolder> find_port_holder_in_proc(std::int64_t port, const fs::path& proc)
{
    std::vector<unsigned long> inodes;
    // IPv4 and IPv6 sockets stand in separate tables, and a server may listen in either or both.
    for (const char* table : {"net/tcp", "net/tcp6"})
    {
        for (const unsigned long inode : listening_inodes(read_all(proc / table), port))
        {
            inodes.push_back(inode);
        }
    }
    if (inodes.empty())
    {
        return std::nullopt;
    }
    std::vector<std::string> links;
    for (const unsigned long inode : inodes)
    {
        // The text a socket's descriptor link reads as: inode 12345 becomes "socket:[12345]".
        links.push_back(fmt::format("socket:[{}]", inode));
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc, ec))
    {
        const std::string pid_text = entry.path().filename().string();
        // Process folders have purely numeric names; entries such as "net" or "self" are passed
        // over.
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos)
        {
            continue;
        }
        std::error_code fd_ec;
        // A folder that may not be opened sets fd_ec and gives an empty loop, so the search goes
        // on with the next process.
        for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec))
        {
            std::error_code link_ec;
            const fs::path target = fs::read_symlink(fd.path(), link_ec);
            if (!link_ec && std::find(links.begin(), links.end(), target.string()) != links.end())
            {
                // The first match ends the search, so of several processes sharing one socket, as
                // after a fork, only one is named.
                return PortHolder{std::stol(pid_text), trimmed_line(read_all(entry.path() / "comm"))};
            }
        }
    }
    // Listening, but in a process whose descriptors we may not read.
    return PortHolder{};
}

// Each line starts with a letter for its field: "p4121" then "cpostgres" gives pid 4121 and name
// "postgres". Lines with other letters, such as those for descriptors, are ignored.
std::optional<PortHolder> parse_lsof_fields(std::string_view output)
{
    std::optional<PortHolder> holder;
    std::istringstream lines{std::string(output)};
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.size() < 2)
        {
            continue;
        }
        if (line[0] == 'p')
        {
            if (holder)
            {
                break; // the first process is the one named
            }
            try
            {
                holder = PortHolder{std::stol(line.substr(1)), {}};
            }
            catch (const std::exception&)
            {
                return std::nullopt;
            }
        }
        else if (line[0] == 'c' && holder)
        {
            holder->name = line.substr(1);
        }
    }
    return holder;
}

std::optional<PortHolder> find_port_holder(std::int64_t port, Platform platform)
{
    if (platform == Platform::LINUX)
    {
        return find_port_holder_in_proc(port);
    }
    try
    {
        const ProcessResult result = run_process(
            {"/usr/sbin/lsof", "-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-Fpc"}, std::chrono::seconds(3));
        // The exit status is not consulted: lsof reports failure when nothing matches, and its
        // empty output already parses to no holder.
        return parse_lsof_fields(result.out);
    }
    catch (const ProcessError&)
    {
        return std::nullopt;
    }
}

} // namespace velmora::core
