#include "core/log.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using velmora::core::redact;

// What session-manager-plugin and our own modules log while a tunnel runs.
const std::vector<std::string>& tunnel_lines()
{
    static const std::vector<std::string> lines = {
        "Starting session with SessionId: user-0a1b2c3d4e5f6a7b8",
        "Port 15432 opened for sessionId user-0a1b2c3d4e5f. Waiting for connections...",
        "Connection accepted for session [user-0a1b2c3d4e5f]",
        "tunnel db-prod local 15432 -> i-0123456789abcdef0:5432 state=connected attempt=1",
        "Exiting session with sessionId: user-0a1b2c3d4e5f.",
        "profile prod region eu-west-1 credentials from AKIAIOSFODNN7EXAMPLE expire 2026-12-15T05:50:32Z",
    };
    return lines;
}

void run(benchmark::State& state, const std::vector<std::string>& lines)
{
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        for (const std::string& line : lines)
        {
            benchmark::DoNotOptimize(redact(line));
            bytes += line.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RedactTunnelLines(benchmark::State& state)
{
    run(state, tunnel_lines());
}
BENCHMARK(BM_RedactTunnelLines);

void BM_RedactLineWithSecret(benchmark::State& state)
{
    run(state, {R"({"AccessKeyId": "ASIAIOSFODNN7EXAMPLE", "SessionToken": "IQoJb3JpZ2luX2VjEDQaCXVzLWVhc3QtMSJH", )"
                R"("Expiration": "2026-12-15T05:50:32Z"})"});
}
BENCHMARK(BM_RedactLineWithSecret);

// A long opaque blob: the scan must stay linear in the line length.
void BM_RedactLongBlob(benchmark::State& state)
{
    std::string blob = "payload ";
    while (blob.size() < 16 * 1024)
    {
        blob += "tokenAbC0123456789/+xyz_";
    }
    run(state, {blob});
}
BENCHMARK(BM_RedactLongBlob);

} // namespace
