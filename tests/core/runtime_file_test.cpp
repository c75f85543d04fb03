#include "core/runtime_file.h"
#include "core/runtime_record.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono;
using test::read_text;
using test::TempDir;
using test::write_text;

LocalDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0)
{
    return LocalDateTime{local_days{year{y} / mo / d}.time_since_epoch()} + hours(h) + minutes(mi) + seconds(s) +
           microseconds(us);
}

RuntimeEntry entry(std::int64_t pid, std::string profile, int port, std::optional<LocalDateTime> started = {})
{
    return RuntimeEntry{pid, std::move(profile), port, started};
}

class RuntimeFileTest : public ::testing::Test
{
protected:
    fs::path file() const { return dir_ / "state" / "runtime.json"; }
    RuntimeEntries read_member(const std::string& member_json) const
    {
        write_text(file(), R"({"version": 1, "tunnels": {"t": )" + member_json + "}}");
        return read_runtime_file(file());
    }

private:
    TempDir dir_;
};

TEST_F(RuntimeFileTest, WritesTheDocumentInItsExactLayout)
{
    write_runtime_file(file(),
                       {{"db-\xC3\xA9", entry(4242, "prod \xE2\x9C\x93", 15432, at(2026, 12, 15, 4, 50, 32, 123456))},
                        {"cache", entry(7, "dev", 0, at(2026, 12, 15, 4, 50, 32))},
                        {"web", entry(8, "", 8080)}});
    EXPECT_EQ(read_text(file()), R"({
  "version": 1,
  "tunnels": {
    "db-\u00e9": {
      "pid": 4242,
      "profile": "prod \u2713",
      "local_port": 15432,
      "started_at": "2026-12-15T04:50:32.123456"
    },
    "cache": {
      "pid": 7,
      "profile": "dev",
      "local_port": 0,
      "started_at": "2026-12-15T04:50:32"
    },
    "web": {
      "pid": 8,
      "profile": "",
      "local_port": 8080,
      "started_at": null
    }
  }
}
)");
    EXPECT_FALSE(fs::exists(fs::path(file()).concat(".tmp")));
}

TEST_F(RuntimeFileTest, ReadsBackWhatItWroteInFileOrder)
{
    const RuntimeEntries entries = {{"zeta", entry(30, "a", 1, at(2024, 2, 29, 23, 59, 59, 1))},
                                    {"alpha", entry(10, "b", 2)},
                                    {"mid", entry(20, "c", 3, at(1999, 1, 1, 0, 0, 0))}};
    write_runtime_file(file(), entries);
    EXPECT_EQ(read_runtime_file(file()), entries);
}

TEST_F(RuntimeFileTest, EmptySetIsWrittenAsAnEmptyObjectAndReadsAsNoEntries)
{
    write_runtime_file(file(), {{"old", entry(1234, "p", 1)}});
    write_runtime_file(file(), {});
    EXPECT_EQ(read_text(file()), "{\n  \"version\": 1,\n  \"tunnels\": {}\n}\n");
    EXPECT_TRUE(read_runtime_file(file()).empty());
}

TEST_F(RuntimeFileTest, DamagedOrMisshapenFilesReadAsNoEntries)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> content; // absent: no file at all
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt},
        {"empty file", ""},
        {"not JSON", "{\"tunnels\": {"},
        {"invalid UTF-8", "{\"tunnels\": {\"\xff\": {\"pid\": 1}}}"},
        {"null", "null"},
        {"array", R"([{"tunnels": {"t": {"pid": 1}}}])"},
        {"number", "1"},
        {"object without tunnels", R"({"version": 1})"},
        {"tunnels is an array", R"({"tunnels": [{"pid": 1}]})"},
        {"tunnels is null", R"({"tunnels": null})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        if (c.content)
        {
            write_text(file(), *c.content);
        }
        EXPECT_TRUE(read_runtime_file(file()).empty());
    }
}

TEST_F(RuntimeFileTest, DirectoryInPlaceOfTheFileReadsAsNoEntries)
{
    fs::create_directories(file());
    EXPECT_TRUE(read_runtime_file(file()).empty());
}

TEST_F(RuntimeFileTest, ReadsEachMemberByItsOwnRules)
{
    struct Case
    {
        std::string member;
        std::optional<RuntimeEntry> expected; // absent: the member is skipped
    };
    const auto started = at(2026, 12, 15, 4, 50, 32, 500000);
    // Deep enough that writing its text by recursion would overflow the stack.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::vector<Case> cases = {
        {R"({"pid": 5, "profile": "p", "local_port": 15432, "started_at": "2026-12-15T04:50:32.5"})",
         entry(5, "p", 15432, started)},
        {R"({"pid": "5", "profile": "p"})", std::nullopt},
        {R"({"pid": 5.0})", std::nullopt},
        {R"({"pid": 5.5})", std::nullopt},
        {R"({"pid": true})", std::nullopt},
        {R"({"pid": null})", std::nullopt},
        {R"({"profile": "no pid"})", std::nullopt},
        {R"([5, "p"])", std::nullopt},
        {R"("5")", std::nullopt},
        {R"({"pid": 5})", entry(5, "", 0)},
        {R"({"pid": 5, "profile": 12})", entry(5, "12", 0)},
        {R"({"pid": 5, "profile": null})", entry(5, "None", 0)},
        {R"({"pid": 5, "profile": false})", entry(5, "False", 0)},
        {R"({"pid": 5, "local_port": "15432"})", entry(5, "", 0)},
        {R"({"pid": 5, "local_port": 15432.0})", entry(5, "", 0)},
        {R"({"pid": 5, "local_port": true})", entry(5, "", 0)},
        {R"({"pid": 5, "started_at": "yesterday"})", entry(5, "", 0)},
        {R"({"pid": 5, "started_at": 20261215})", entry(5, "", 0)},
        {R"({"pid": 5, "started_at": null})", entry(5, "", 0)},
        {R"({"pid": 99999999999})", entry(99999999999, "", 0)},
        {R"({"pid": 5, "profile": ["a", {"b": 1.5}]})", entry(5, R"(["a",{"b":1.5}])", 0)},
        {R"({"pid": 5, "profile": )" + deep + "}", entry(5, deep, 0)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.member.substr(0, 80));
        const RuntimeEntries read = read_member(c.member);
        if (c.expected)
        {
            ASSERT_EQ(read.size(), 1U);
            EXPECT_EQ(read.front().first, "t");
            EXPECT_EQ(read.front().second, *c.expected);
        }
        else
        {
            EXPECT_TRUE(read.empty());
        }
    }
}

TEST_F(RuntimeFileTest, SkipsBadMembersButKeepsTheirNeighbours)
{
    write_text(file(), R"({"tunnels": {"a": {"pid": 1}, "b": {"pid": "x"}, "c": 7, "d": {"pid": 4}}})");
    const RuntimeEntries read = read_runtime_file(file());
    ASSERT_EQ(read.size(), 2U);
    EXPECT_EQ(read[0].first, "a");
    EXPECT_EQ(read[1].first, "d");
}

TEST_F(RuntimeFileTest, WriteFailureReachesTheCaller)
{
    write_text(file().parent_path() / "blocker", "a file, not a directory");
    EXPECT_THROW(write_runtime_file(file().parent_path() / "blocker" / "runtime.json", {}), fs::filesystem_error);
}

TEST(LocalDateTimeText, FormatsWithMicrosecondsOnlyWhenThereAreAny)
{
    EXPECT_EQ(format_local_date_time(at(2026, 12, 15, 4, 50, 32, 123456)), "2026-12-15T04:50:32.123456");
    EXPECT_EQ(format_local_date_time(at(2026, 12, 15, 4, 50, 32, 7)), "2026-12-15T04:50:32.000007");
    EXPECT_EQ(format_local_date_time(at(2026, 12, 15, 4, 50, 32)), "2026-12-15T04:50:32");
    EXPECT_EQ(format_local_date_time(at(987, 1, 2, 0, 0, 0)), "0987-01-02T00:00:00");
}

TEST(LocalDateTimeText, ParsesIsoDateTimesAndRejectsAnythingElse)
{
    struct Case
    {
        const char* text;
        std::optional<LocalDateTime> expected;
    };
    const std::vector<Case> cases = {
        {"2026-12-15T04:50:32.123456", at(2026, 12, 15, 4, 50, 32, 123456)},
        {"2026-12-15T04:50:32", at(2026, 12, 15, 4, 50, 32)},
        {"2026-12-15 04:50:32.1", at(2026, 12, 15, 4, 50, 32, 100000)},
        {"2026-12-15T04:50", at(2026, 12, 15, 4, 50, 0)},
        {"2026-12-15", at(2026, 12, 15, 0, 0, 0)},
        {"2024-02-29T00:00:00", at(2024, 2, 29, 0, 0, 0)},
        {"2023-02-29T00:00:00", std::nullopt},
        {"2026-13-01T00:00:00", std::nullopt},
        {"2026-12-15T24:00:00", std::nullopt},
        {"2026-12-15T04:60:00", std::nullopt},
        {"2026-12-15T04:50:32.", std::nullopt},
        {"2026-12-15T04:50:32.1234567", std::nullopt},
        {"2026-12-15T04:50:32+01:00", std::nullopt},
        {"2026-12-15T04:50:32Z", std::nullopt},
        {"2026-12-15T", std::nullopt},
        {"26-12-15", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_local_date_time(c.text), c.expected);
    }
}

TEST(LooksLikeOurTunnel, NeedsSsmStartSessionAndTheQuotedPort)
{
    const std::string tunnel = R"(/usr/local/bin/aws ssm start-session --target i-0123456789abcdef0 --profile dev )"
                               R"(--document-name AWS-StartPortForwardingSession --parameters )"
                               R"({"portNumber": ["5432"], "localPortNumber": ["15432"]})";
    struct Case
    {
        const char* name;
        std::string command_line;
        int port;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"our tunnel on its port", tunnel, 15432, true},
        {"recorded port is the remote port", tunnel, 5432, true},
        {"another port", tunnel, 15433, false},
        {"port digits only inside a longer number", tunnel, 1543, false},
        {"no start-session", R"(aws ssm describe-sessions "15432")", 15432, false},
        {"no ssm", R"(start-session "15432")", 15432, false},
        {"port unquoted", "aws ssm start-session --parameters localPortNumber=15432", 15432, false},
        {"unrelated program", "/bin/sleep 30", 15432, false},
        {"empty", "", 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(looks_like_our_tunnel(c.command_line, c.port), c.expected);
    }
}

TEST(ScanForOrphans, KeepsLiveEntriesThatStillLookLikeOurTunnelsInEntryOrder)
{
    const RuntimeEntries entries = {
        {"dead", entry(100, "p", 1001)},       {"orphan-b", entry(200, "p", 2002)},
        {"reused-pid", entry(300, "p", 3003)}, {"gone-before-ps", entry(400, "p", 4004)},
        {"orphan-a", entry(500, "q", 5005)},
    };
    const std::map<std::int64_t, std::string> command_lines = {
        {200, R"(aws ssm start-session --parameters {"portNumber": ["22"], "localPortNumber": ["2002"]})"},
        {300, "/usr/bin/vim notes.txt"},
        {500, R"(aws ssm start-session --parameters {"portNumber": ["5005"], "localPortNumber": ["6006"]})"},
    };
    std::vector<std::int64_t> looked_up;
    const auto orphans = scan_for_orphans(
        entries, [](std::int64_t pid) { return pid != 100; },
        [&](std::int64_t pid) -> std::optional<std::string> {
            looked_up.push_back(pid);
            const auto it = command_lines.find(pid);
            return it == command_lines.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    EXPECT_EQ(orphans, (std::vector<OrphanEntry>{{"orphan-b", entries[1].second}, {"orphan-a", entries[4].second}}));
    EXPECT_EQ(looked_up, (std::vector<std::int64_t>{200, 300, 400, 500})) << "no lookup for a dead process";
}

TEST(ScanForOrphans, SkipsAnEntryWhosePidNamesNoProcessAndOffersTheRest)
{
    const std::int64_t bad_pids[] = {0, -1, -std::int64_t{::getpid()}, std::int64_t{1} << 40};
    const std::string live = R"(aws ssm start-session --parameters {"localPortNumber": ["5432"]})";
    for (const std::int64_t pid : bad_pids)
    {
        SCOPED_TRACE(pid);
        const test::LogCapture log("tarnlink.core.runtime_file");
        const RuntimeEntries entries = {{"bad", entry(pid, "p", 5432)}, {"db", entry(::getpid(), "p", 5432)}};
        const auto orphans = scan_for_orphans(entries, {}, [&](std::int64_t) { return live; });
        EXPECT_EQ(orphans, (std::vector<OrphanEntry>{{"db", entries[1].second}}));
        EXPECT_EQ(
            log.messages(spdlog::level::warn),
            std::vector<std::string>{fmt::format("Skipping runtime entry bad: {} is not a valid process id", pid)});
    }
}

TEST(ScanForOrphans, LivenessFailureFailsTheWholeScan)
{
    const RuntimeEntries entries = {{"db", entry(100, "p", 1)}};
    EXPECT_THROW(
        scan_for_orphans(entries, [](std::int64_t) -> bool { throw std::system_error(EIO, std::generic_category()); }),
        std::system_error);
}

TEST(IsProcessAlive, TellsLiveFromGoneProcesses)
{
    EXPECT_TRUE(is_process_alive(::getpid()));
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(is_process_alive(child));
    if (::geteuid() != 0)
    {
        EXPECT_TRUE(is_process_alive(1)) << "another user's process exists although we may not signal it";
    }
}

TEST(IsProcessAlive, RefusesIdsThatWouldAddressProcessGroups)
{
    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, -std::int64_t{::getpid()}, std::int64_t{1} << 40})
    {
        SCOPED_TRACE(pid);
        EXPECT_THROW(is_process_alive(pid), std::out_of_range);
    }
}

std::atomic<int> usr1_count{0};

TEST(KillOrphanGroup, IgnoresGroupsThatAreGoneAndIdsThatWouldHitUs)
{
    struct sigaction count = {};
    struct sigaction previous = {};
    count.sa_handler = [](int) { ++usr1_count; };
    sigaction(SIGUSR1, &count, &previous);
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    kill_orphan_group(child, SIGUSR1);
    // 0 would be our own group and -pid our own process; both must be refused.
    kill_orphan_group(0, SIGUSR1);
    kill_orphan_group(-std::int64_t{::getpid()}, SIGUSR1);
    kill_orphan_group(std::int64_t{1} << 40, SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(usr1_count.load(), 0);
}

// ------------------------------------------------------------------------------------- shared by writers

TEST(RuntimeMerge, KeepsOtherWritersLiveEntriesAndReplacesOnlyTheWritersOwn)
{
    const RuntimeEntries recorded{{"app-db", entry(100, "prod", 15432)},
                                  {"app-gone", entry(200, "prod", 15433)},
                                  {"mine", entry(300, "dev", 15434)},
                                  {"probe-9", entry(400, "dev", 15435)},
                                  {"garbled", entry(0, "dev", 15436)}};
    const LivenessCheck alive = [](std::int64_t pid) {
        if (pid <= 0)
        {
            throw std::out_of_range("not a pid");
        }
        return pid != 200;
    };
    struct Case
    {
        const char* name;
        std::set<std::string> owned;
        RuntimeEntries entries;
        RuntimeEntries expected;
    };
    const std::vector<Case> cases{
        {"a new entry of ours",
         {"mine", "mine-2"},
         {{"mine", entry(300, "dev", 15434)}, {"mine-2", entry(301, "dev", 15437)}},
         {{"app-db", entry(100, "prod", 15432)},
          {"probe-9", entry(400, "dev", 15435)},
          {"mine", entry(300, "dev", 15434)},
          {"mine-2", entry(301, "dev", 15437)}}},
        {"our last entry gone",
         {"mine"},
         {},
         {{"app-db", entry(100, "prod", 15432)}, {"probe-9", entry(400, "dev", 15435)}}},
        {"a writer with nothing recorded yet",
         {},
         {},
         {{"app-db", entry(100, "prod", 15432)},
          {"mine", entry(300, "dev", 15434)},
          {"probe-9", entry(400, "dev", 15435)}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merged_runtime_entries(recorded, c.owned, c.entries, alive), c.expected);
    }
}

TEST(RuntimeMerge, WritersInThreadsNeverDropEachOthersEntries)
{
    constexpr int RECORDS_PER_WRITER = 100;
    TempDir dir;
    const fs::path path = dir / "runtime.json";
    const auto writer = [&](const std::string& name) {
        std::set<std::string> owned;
        for (int k = 0; k < RECORDS_PER_WRITER; ++k)
        {
            // Each record replaces the writer's previous tunnel with a new one; our own pid is alive.
            const std::string id = name + "-" + std::to_string(k);
            owned.insert(id);
            record_runtime_entries(path, owned, {{id, entry(::getpid(), name, 10000 + k)}});
        }
    };
    std::thread app(writer, "app");
    std::thread probe(writer, "probe");
    app.join();
    probe.join();

    std::set<std::string> ids;
    for (const auto& [id, recorded] : read_runtime_file(path))
    {
        ids.insert(id);
    }
    const std::string last = std::to_string(RECORDS_PER_WRITER - 1);
    EXPECT_EQ(ids, (std::set<std::string>{"app-" + last, "probe-" + last}));
}

} // namespace
} // namespace velmora::core
