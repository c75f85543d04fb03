/*
 * Shrinks and regrows one table column as the viewport is resized. A preferred width is recorded
 * first; until then resizes change nothing. Each viewport resize then recomputes the width from
 * that preference and the space the other visible columns leave, while a drag of the column
 * replaces the preference.
 */
#include "ui/widgets/narrow_fit.h"

#include "ui/widgets/column_width_keeper.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableWidget>

#include <algorithm>

namespace velmora::ui
{

NarrowFit::NarrowFit(QTableWidget& table, int flexible_column, int minimum_width, ColumnWidthKeeper& keeper,
                     int stretch_minimum)
    : QObject(&table), table_(table), column_(flexible_column), minimum_(minimum_width), keeper_(keeper),
      stretch_minimum_(stretch_minimum > 0 ? stretch_minimum : table.horizontalHeader()->minimumSectionSize())
{
    table.viewport()->installEventFilter(this);
    connect(table.horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int size) {
        // A drag (or any change but ours) sets the width to come back to.
        if (column == column_ && !adjusting_ && preferred_ > 0)
        {
            preferred_ = size;
        }
    });
}

void NarrowFit::remember_width()
{
    // Taken before apply, which may narrow the column at once.
    preferred_ = table_.columnWidth(column_);
    apply();
}

void NarrowFit::apply()
{
    if (preferred_ <= 0)
    {
        return;
    }
    QHeaderView& header = *table_.horizontalHeader();
    const auto others = [&] {
        int sum = 0;
        for (int column = 0; column < table_.columnCount(); ++column)
        {
            if (column == column_ || header.isSectionHidden(column))
            {
                continue;
            }
            // A stretching column can shrink to what it keeps; the rest keep their widths.
            sum += header.sectionResizeMode(column) == QHeaderView::Stretch ? stretch_minimum_
                                                                            : table_.columnWidth(column);
        }
        return sum;
    };
    const int viewport = table_.viewport()->width();
    if (droppable_)
    {
        const bool fits = viewport - others() >= minimum_;
        // Equal means the header is in the wrong state: hidden though the column fits, or shown
        // though it does not.
        if (header.isSectionHidden(column_) == fits)
        {
            header.setSectionHidden(column_, !fits);
        }
        if (!fits)
        {
            return;
        }
    }
    // With a preference of 250, a minimum of 100 and others taking 450, a 600 px viewport gives
    // 150, an 800 px one 250, and a 520 px one 100, so the table scrolls.
    const int width = std::min(preferred_, std::max(minimum_, viewport - others()));
    // The header signals the resize during the call; without this flag the narrowed width would
    // overwrite the preference.
    adjusting_ = true;
    keeper_.guarded([&] { table_.setColumnWidth(column_, width); });
    adjusting_ = false;
}

bool NarrowFit::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize)
    {
        apply();
    }
    return QObject::eventFilter(watched, event);
}

} // namespace velmora::ui
