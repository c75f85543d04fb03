#pragma once

#include <QFont>
#include <QList>
#include <QMargins>
#include <QMetaType>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>

#include <utility>

namespace velmora::ui
{

class HoverTable;

// One piece of a cell's second line.
struct Segment
{
    QString text;
    bool monospace = false;
    bool alert = false; // in the danger colour: why something failed

    bool operator==(const Segment&) const = default;
};
using Segments = QList<Segment>;

// A cell's muted second line: Segments, drawn in order under the cell text.
inline constexpr int SECONDARY_ROLE = Qt::UserRole + 10;
// A cell drawn as a reachability pill instead of its text: the aws::Reachability as an int. Lets a large
// table show the pill without a widget per row.
inline constexpr int PILL_ROLE = Qt::UserRole + 11;
// Between the first and the second line.
inline constexpr int LINE_GAP = 1; // px

// One segment as the second line draws it: the text after eliding, at x.
struct SegmentRun
{
    QString text;
    bool monospace = false;
    int x = 0;
    bool alert = false;

    bool operator==(const SegmentRun&) const = default;
};

// Lays the segments out from x = left within the usable width: monospace ones in the system fixed-width font
// at the size of the cell's font, each elided to the room left, and nothing after one that had to be cut.
QList<SegmentRun> second_line_runs(const Segments& segments, const QFont& font, int left, int usable);
// The width of the second line drawn in full.
int second_line_width(const Segments& segments, const QFont& font);

// Paints the hovered row's tint across every selectable cell, keeps a cell's own foreground (the star's gold)
// when selected, and draws two-line cells and pill cells.
class RowDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit RowDelegate(HoverTable* table);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Wide enough for the second line too, so fitting a column to its contents does not cut it.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Places a row's widget (its buttons, the status dot) where the base class would, without laying out the
    // empty cell under it each time.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    static constexpr int SELECTION_RING = 2; // px

private:
    void paint_cell(QPainter* painter, QStyleOptionViewItem& opt, const QModelIndex& index) const;
    void paint_selection_ring(QPainter& painter, const QRect& cell, int column) const;
    void paint_two_lines(QPainter& painter, const QRect& text_rect, const QStyleOptionViewItem& option,
                         const QString& text, const Segments& segments) const;

    // What the base class's placement of a widget over an empty cell depends on, but its position.
    struct EmptyCellPlace
    {
        QSize size;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        int font_height = 0;
        const QStyle* style = nullptr;

        bool operator==(const EmptyCellPlace&) const = default;
    };

    static constexpr qsizetype MAX_EMPTY_CELL_PLACES = 32;

    QPointer<HoverTable> table_;
    // The margins the base class leaves around a widget over an empty cell; a handful of cell sizes.
    mutable QList<std::pair<EmptyCellPlace, QMargins>> empty_cell_margins_;
};

} // namespace velmora::ui

Q_DECLARE_METATYPE(velmora::ui::Segment)
