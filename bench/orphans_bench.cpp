// The start-up orphan scan over a crashed run's 20 tunnels: one `ps` per live entry.

#include "loopback.h"

#include "core/process.h"
#include "core/runtime_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using namespace velmora::core;
using velmora::bench::loopback;

constexpr int TUNNELS = 20;

int free_port()
{
    return velmora::bench::bind_loopback(false).second;
}

bool accepts_connections(int port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Stand-in tunnels left running as a crash would leave them: session leaders with tunnel command lines.
class CrashedRun
{
public:
    CrashedRun()
    {
        EnvMap env = process_environment();
        env["FAKE_AWS_INLINE"] = "1"; // one process per tunnel is enough for the scan
        for (int i = 0; i < TUNNELS; ++i)
        {
            const int port = free_port();
            const std::vector<std::string> argv = {std::string(VELMORA_FAKE_BIN_DIR) + "/aws",
                                                   "ssm",
                                                   "start-session",
                                                   "--target",
                                                   "i-0123456789abcdef0",
                                                   "--profile",
                                                   "bench",
                                                   "--document-name",
                                                   "AWS-StartPortForwardingSession",
                                                   "--parameters",
                                                   R"({"portNumber": ["5432"], "localPortNumber": [")" +
                                                       std::to_string(port) + R"("]})"};
            const SpawnedProcess child =
                spawn_process(argv, env, {.output = ChildOutput::DEV_NULL, .group = ChildGroup::NEW_SESSION});
            entries_.push_back({"tunnel-" + std::to_string(i), RuntimeEntry{child.pid, "bench", port, std::nullopt}});
        }
        for (const auto& [id, entry] : entries_)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!accepts_connections(entry.local_port) && std::chrono::steady_clock::now() < deadline)
            {
                const timespec pause = {0, 5'000'000};
                ::nanosleep(&pause, nullptr);
            }
        }
    }
    ~CrashedRun()
    {
        for (const auto& [id, entry] : entries_)
        {
            kill_orphan_group(entry.pid, SIGKILL);
            ::waitpid(static_cast<pid_t>(entry.pid), nullptr, 0);
        }
    }
    CrashedRun(const CrashedRun&) = delete;
    CrashedRun& operator=(const CrashedRun&) = delete;

    const RuntimeEntries& entries() const { return entries_; }

private:
    RuntimeEntries entries_;
};

void BM_ScanForTwentyLiveOrphans(benchmark::State& state)
{
    const CrashedRun run;
    for (auto _ : state)
    {
        const auto orphans = scan_for_orphans(run.entries());
        if (orphans.size() != TUNNELS)
        {
            state.SkipWithError("not every stand-in tunnel was recognised as an orphan");
            break;
        }
        benchmark::DoNotOptimize(orphans);
    }
}
BENCHMARK(BM_ScanForTwentyLiveOrphans)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadRuntimeFileOfTwentyEntries(benchmark::State& state)
{
    const auto path = std::filesystem::temp_directory_path() / ("velmora-bench-runtime-" + std::to_string(::getpid()));
    RuntimeEntries entries;
    for (int i = 0; i < TUNNELS; ++i)
    {
        entries.push_back({"tunnel-" + std::to_string(i), RuntimeEntry{10000 + i, "bench", 15000 + i, std::nullopt}});
    }
    write_runtime_file(path, entries);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(read_runtime_file(path));
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_ReadRuntimeFileOfTwentyEntries)->Unit(benchmark::kMicrosecond);

} // namespace
