#include "ui/widgets/row_delegate.h"

#include "aws/model/instance.h"
#include "ui/theme.h"
#include "ui/widgets/hover_table.h"
#include "ui/widgets/pill_painter.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace velmora::ui
{
namespace
{

int half_rounded_down(int value)
{
    // Integer division rounds towards zero, so negatives need their own branch: -3 gives -(4 / 2)
    // = -2, where -3 / 2 would give -1.
    return value >= 0 ? value / 2 : -((1 - value) / 2);
}

// The system fixed-width font at the size of the cell's font, whether that size was given in points or
// (through the style sheet) in pixels.
QFont monospace_like(const QFont& font)
{
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Qt answers -1 for the unit a font's size was not given in, so the size is copied in the unit
    // that was used.
    if (font.pointSizeF() > 0)
    {
        mono.setPointSizeF(font.pointSizeF());
    }
    else if (font.pixelSize() > 0)
    {
        mono.setPixelSize(font.pixelSize());
    }
    return mono;
}

} // namespace

QList<SegmentRun> second_line_runs(const Segments& segments, const QFont& font, int left, int usable)
{
    const QFont mono = monospace_like(font);
    QList<SegmentRun> runs;
    int x = left;
    for (const auto& segment : segments)
    {
        const QFontMetrics metrics(segment.monospace ? mono : font);
        const QString shown = metrics.elidedText(segment.text, Qt::ElideRight, left + usable - x);
        runs.append({shown, segment.monospace, x, segment.alert});
        x += metrics.horizontalAdvance(shown);
        // Text after a cut-off segment would read as if it belonged to it.
        if (shown != segment.text)
        {
            break;
        }
    }
    return runs;
}

int second_line_width(const Segments& segments, const QFont& font)
{
    const QFont mono = monospace_like(font);
    int width = 0;
    for (const auto& segment : segments)
    {
        // Measures the full text, not an elided one, so the result is the width at which nothing
        // is cut.
        width += QFontMetrics(segment.monospace ? mono : font).horizontalAdvance(segment.text);
    }
    return width;
}

RowDelegate::RowDelegate(HoverTable* table) : QStyledItemDelegate(table), table_(table) {}

void RowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The tables show the selection as a ring round the row, so the style's focus rectangle on one cell would
    // only be noise.
    opt.state &= ~QStyle::State_HasFocus;
    paint_cell(painter, opt, index);
    if (opt.state.testFlag(QStyle::State_Selected) && table_ != nullptr)
    {
        paint_selection_ring(*painter, opt.rect, index.column());
    }
}

void RowDelegate::paint_cell(QPainter* painter, QStyleOptionViewItem& opt, const QModelIndex& index) const
{
    const QWidget* widget = opt.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();

    // A cell without an item reports itself selectable, so the tint also shows behind cell widgets.
    if (table_ && index.row() == table_->hover_row() && index.flags().testFlag(Qt::ItemIsSelectable))
    {
        painter->fillRect(opt.rect, token_color(current_tokens().row_hover));
    }

    const QVariant foreground = index.data(Qt::ForegroundRole);
    if (foreground.isValid() && foreground.canConvert<QBrush>())
    {
        const auto brush = foreground.value<QBrush>();
        opt.palette.setBrush(QPalette::Text, brush);
        opt.palette.setBrush(QPalette::HighlightedText, brush);
    }

    const QVariant pill = index.data(PILL_ROLE);
    const auto segments = index.data(SECONDARY_ROLE).value<Segments>();
    if (!pill.isValid() && segments.isEmpty())
    {
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        return;
    }

    const QRect text_rect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
    const QString text = opt.text;
    opt.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    if (pill.isValid())
    {
        paint_pill(*painter, text_rect, static_cast<aws::Reachability>(pill.toInt()), opt.font,
                   opt.palette.color(QPalette::Text));
        return;
    }
    paint_two_lines(*painter, text_rect, opt, text, segments);
}

// The tint alone is too faint to find on a light table: a ring in a colour that stands out from the table
// marks the row, in the accent while the keys go to the table.
void RowDelegate::paint_selection_ring(QPainter& painter, const QRect& cell, int column) const
{
    const QColor color = token_color(table_->hasFocus() ? current_tokens().accent : current_tokens().muted);
    const QHeaderView* header = table_->horizontalHeader();
    const int visual = header->visualIndex(column);
    int first = 0;
    while (first < header->count() && header->isSectionHidden(header->logicalIndex(first)))
    {
        ++first;
    }
    int last = header->count() - 1;
    while (last > first && header->isSectionHidden(header->logicalIndex(last)))
    {
        --last;
    }
    painter.fillRect(QRect(cell.left(), cell.top(), cell.width(), SELECTION_RING), color);
    painter.fillRect(QRect(cell.left(), cell.bottom() - SELECTION_RING + 1, cell.width(), SELECTION_RING), color);
    if (visual == first)
    {
        painter.fillRect(QRect(cell.left(), cell.top(), SELECTION_RING, cell.height()), color);
    }
    if (visual == last)
    {
        painter.fillRect(QRect(cell.right() - SELECTION_RING + 1, cell.top(), SELECTION_RING, cell.height()), color);
    }
}

void RowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const
{
    // A widget with a size of its own ends up elsewhere than the margins say.
    const bool any_size =
        editor->minimumSize() == QSize(0, 0) && editor->maximumSize() == QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (!any_size || index.data(Qt::DisplayRole).isValid() || index.data(Qt::DecorationRole).isValid() ||
        index.data(Qt::CheckStateRole).isValid())
    {
        // Size limits, text, an icon or a check box all affect the base class's layout, so such
        // cells bypass the cache.
        QStyledItemDelegate::updateEditorGeometry(editor, option, index);
        return;
    }
    // The base class lays the cell's text out to place the widget: for an empty cell always with the same
    // margins, and the larger part of laying out a table whose rows moved when done for every widget.
    const EmptyCellPlace place{option.rect.size(), option.direction, option.fontMetrics.height(), editor->style()};
    const auto known = std::find_if(empty_cell_margins_.cbegin(), empty_cell_margins_.cend(),
                                    [&](const auto& entry) { return entry.first == place; });
    if (known != empty_cell_margins_.cend())
    {
        editor->setGeometry(option.rect.marginsRemoved(known->second));
        return;
    }
    QStyledItemDelegate::updateEditorGeometry(editor, option, index);
    const QRect placed = editor->geometry();
    if (empty_cell_margins_.size() >= MAX_EMPTY_CELL_PLACES)
    {
        // Dropping everything costs one base layout for each place seen again, and keeps the
        // linear search above short.
        empty_cell_margins_.clear(); // columns dragged to many widths
    }
    // A cell at left 100 whose widget was placed at 103 stores a left margin of 3, so a like cell
    // at 500 puts its widget at 503.
    empty_cell_margins_.append(
        {place, QMargins(placed.left() - option.rect.left(), placed.top() - option.rect.top(),
                         option.rect.right() - placed.right(), option.rect.bottom() - placed.bottom())});
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const auto segments = index.data(SECONDARY_ROLE).value<Segments>();
    if (segments.isEmpty())
    {
        return size;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const int first = QFontMetrics(opt.font).horizontalAdvance(opt.text);
    const int second = second_line_width(segments, opt.font);
    if (second > first)
    {
        // Only the difference is added, because the base size already covers the first line and
        // its padding: lines of 80 and 120 px add 40. No height is added, so the row height has to
        // leave room for the second line.
        size.rwidth() += second - first;
    }
    return size;
}

void RowDelegate::paint_two_lines(QPainter& painter, const QRect& text_rect, const QStyleOptionViewItem& option,
                                  const QString& text, const Segments& segments) const
{
    const QFontMetrics metrics(option.font);
    const int line_height = metrics.height();
    const int top = text_rect.top() + half_rounded_down(text_rect.height() - (2 * line_height + LINE_GAP));
    const int left = text_rect.left() + 2;
    const int usable = text_rect.width() - 4;

    painter.save();
    painter.setFont(option.font);
    painter.setPen(option.palette.color(QPalette::Text));
    painter.drawText(left, top + metrics.ascent(), metrics.elidedText(text, Qt::ElideRight, usable));

    const int baseline = top + line_height + LINE_GAP + metrics.ascent();
    const QFont mono = monospace_like(option.font);
    for (const auto& run : second_line_runs(segments, option.font, left, usable))
    {
        painter.setPen(token_color(run.alert ? current_tokens().prod : current_tokens().muted));
        painter.setFont(run.monospace ? mono : option.font);
        painter.drawText(run.x, baseline, run.text);
    }
    painter.restore();
}

} // namespace velmora::ui
