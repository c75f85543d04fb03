/*
 * Works out the sort that follows a header click and mirrors a sort on the header's indicator.
 */
#include "ui/widgets/header_sort.h"

#include <QHeaderView>

namespace velmora::ui
{

HeaderSort next_header_sort(const HeaderSort& current, int clicked, bool sortable)
{
    if (!sortable)
    {
        return current;
    }
    if (current.column != clicked)
    {
        // Also taken from the unsorted state, since an empty optional equals no column.
        return {clicked, false};
    }
    if (!current.descending)
    {
        return {clicked, true};
    }
    // Three clicks on column 2 give ascending, descending, then this empty sort.
    return {};
}

void show_header_sort(QHeaderView& header, const HeaderSort& sort)
{
    if (sort.column)
    {
        header.setSortIndicator(*sort.column, sort.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
        header.setSortIndicatorShown(true);
    }
    else
    {
        header.setSortIndicatorShown(false);
    }
}

} // namespace velmora::ui
