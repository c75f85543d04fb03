/*
 * Checks how the process that holds a TCP port is found, from plain text parsing up to a live
 * socket. The first two tests hand fixed text to the parsers of the kernel's socket table and of
 * lsof's field output, so they need no real port. The last one opens a loopback listener in the
 * test process and expects the lookup through /proc to name that process.
 */
#include "core/port_holder.h"

#include "core/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace velmora::core
{
namespace
{

TEST(PortHolder, ListeningInodesAreTakenFromTheTablesListenRowsOfThatPortOnly)
{
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:3C38 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 "
        "10 0\n"
        "   1: 0100007F:3C38 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 5151 1 0 20 4 30 "
        "10 -1\n"
        "   2: 00000000:1538 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 6161 1 0 100 0 0 "
        "10 0\n"
        "   3: garbage\n";
    // The table writes ports in hexadecimal: 0x3C38 = 3*4096 + 12*256 + 3*16 + 8 = 15416. Row 1
    // has the same local port but state 01 instead of 0A, so its inode 5151 must stay out.
    EXPECT_EQ(listening_inodes(table, 15416), std::vector<unsigned long>{4242})
        << "0x3C38, listening, not the connection";
    EXPECT_EQ(listening_inodes(table, 5432), std::vector<unsigned long>{6161});
    EXPECT_TRUE(listening_inodes(table, 80).empty());
    EXPECT_TRUE(listening_inodes("", 80).empty());
}

TEST(PortHolder, LsofsFieldsNameTheFirstProcessAndTheTextSaysWhoHoldsIt)
{
    EXPECT_EQ(parse_lsof_fields("p4121\ncpostgres\nf7\np99\ncother\n"), (PortHolder{4121, "postgres"}));
    EXPECT_EQ(parse_lsof_fields(""), std::nullopt);
    EXPECT_EQ(parse_lsof_fields("pnot-a-pid\n"), std::nullopt);
    EXPECT_EQ(describe(PortHolder{4121, "postgres"}), "postgres (pid 4121)");
    EXPECT_EQ(describe(PortHolder{4121, ""}), "pid 4121");
    EXPECT_EQ(describe(PortHolder{}), "a process of another user");
}

TEST(PortHolder, FindsThisProcessListeningOnAPortAndNothingOnAFreeOne)
{
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so bind lets the kernel pick a free one and getsockname reads it
    // back.
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    EXPECT_EQ(find_port_holder_in_proc(port), std::nullopt) << "bound but not listening holds nothing";

    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const std::optional<PortHolder> holder = find_port_holder_in_proc(port);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, ::getpid());
    // The kernel cuts this name to 15 characters, so the expected value is read from there too.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(holder->name, name);
}

} // namespace
} // namespace velmora::core
