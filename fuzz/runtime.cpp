// runtime.json: any text reads as some entries (never throws), and entries save to text that reads back
// as the same entries. The local date-time reader is checked against its writer on the way.

#include "fuzz_support.h"

#include "core/runtime_file.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(fuzz::as_text(data, size));
    const core::RuntimeEntries entries = core::parse_runtime_text(text);
    for (const auto& [tunnel_id, entry] : entries)
    {
        (void)core::looks_like_our_tunnel(text, entry.local_port);
        if (entry.started_at)
        {
            const std::string written = core::format_local_date_time(*entry.started_at);
            fuzz::check(core::parse_local_date_time(written) == entry.started_at,
                        "a written start time reads as another time");
        }
    }
    fuzz::check(core::parse_runtime_text(core::runtime_file_text(entries)) == entries,
                "saved entries read back as other entries");
    if (const auto moment = core::parse_local_date_time(text))
    {
        fuzz::check(core::parse_local_date_time(core::format_local_date_time(*moment)) == moment,
                    "a written date-time reads as another");
    }
    return 0;
}
