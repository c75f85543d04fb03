// ui-state.json: any text reads as some state (never throws), widths stay in range, favourites hold no
// empty or repeated id, and a state saves to text that reads back as the same state, undamaged.

#include "fuzz_support.h"

#include "core/ui_state.h"

#include <algorithm>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(fuzz::as_text(data, size));
    const core::ui_state::ParsedUIState parsed = core::ui_state::parse(text);
    for (const auto& [table, widths] : parsed.state.column_widths)
    {
        fuzz::check(!widths.empty(), "a table without widths is kept");
        for (const auto& [column, width] : widths)
        {
            fuzz::check(width > 0 && width <= core::MAX_COLUMN_WIDTH, "a width out of range is kept");
        }
    }
    for (const auto& [profile, ids] : parsed.state.favorites)
    {
        fuzz::check(!ids.empty(), "a profile without favourites is kept");
        for (auto it = ids.begin(); it != ids.end(); ++it)
        {
            fuzz::check(!it->empty(), "an empty favourite is kept");
            fuzz::check(std::find(ids.begin(), it, *it) == it, "a favourite is kept twice");
        }
        const auto toggled = core::toggle_favorite(ids, ids.front());
        fuzz::check(core::toggle_favorite(toggled, ids.front()).size() == ids.size(),
                    "toggling twice changes the count");
    }
    const core::ui_state::ParsedUIState again = core::ui_state::parse(core::ui_state::to_text(parsed.state));
    fuzz::check(!again.damaged, "a saved state reads as damaged");
    fuzz::check(again.state == parsed.state, "a saved state reads back as another state");
    return 0;
}
