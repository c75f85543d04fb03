// history.json: any text reads as some history (never throws), every kept entry has a timestamp that
// parses, and a history saves to text that reads back as the same history.

#include "fuzz_support.h"

#include "core/history.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(fuzz::as_text(data, size));
    const core::History history = core::history::parse(text);
    const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56);
    for (const auto& [profile, entries] : history)
    {
        fuzz::check(!entries.empty() && entries.size() <= core::RECENT_LIMIT, "a profile keeps too many or no entries");
        for (const core::RecentAccess& entry : entries)
        {
            fuzz::check(!entry.instance_id.empty(), "an entry without an instance id");
            fuzz::check(entry.accessed_at().has_value(), "an entry whose time does not parse");
            (void)core::format_ago(entry.at, now);
        }
        (void)core::record_access(entries, entries.front().instance_id, core::AccessKind::TUNNEL, std::nullopt, now);
    }
    const std::string saved = core::history::to_text(history);
    fuzz::check(core::history::parse(saved) == history, "a saved history reads back as another history");
    // The timestamp reader on its own, with whatever the input holds.
    if (const auto moment = core::parse_iso_timestamp(text))
    {
        const std::string formatted = core::format_iso_timestamp(*moment);
        fuzz::check(core::parse_iso_timestamp(formatted) == moment, "a formatted timestamp reads as another moment");
    }
    return 0;
}
