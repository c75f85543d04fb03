#pragma once

#include <optional>

class QHeaderView;

namespace velmora::ui
{

// The sort a header click has chosen: a column and a direction, or none (the rows' own order).
struct HeaderSort
{
    std::optional<int> column;
    bool descending = false;

    bool operator==(const HeaderSort&) const = default;
};

// The three-state cycle of a header click: another sortable column starts ascending, a second click on the
// same column descends, a third removes the sort. A click on a column that does not sort changes nothing.
HeaderSort next_header_sort(const HeaderSort& current, int clicked, bool sortable);

// Shows the sort on the header, and hides the indicator while unsorted. The header flips its own indicator
// on every click, so the tables set it again after each one.
void show_header_sort(QHeaderView& header, const HeaderSort& sort);

} // namespace velmora::ui
