#pragma once

#include <QObject>

#include <functional>

class QTableWidget;

namespace velmora::ui
{

// Rows filled beyond each edge of the viewport. Rows are filled as the scroll happens, before the frame that
// shows them, so a wide margin would only make every rebuild build rows nobody sees.
inline constexpr int WINDOW_MARGIN_ROWS = 1;
// Rows stay filled this much further out than they are filled. A group header appearing above the view moves
// its bottom edge by up to a row and back again; without the slack that row's widgets would be built and
// thrown away each time.
inline constexpr int WINDOW_KEEP_ROWS = 1;

// Keeps items and cell widgets only for the rows of a table that are in view, and a few either side: rows
// are filled through callbacks as they scroll in and emptied as they scroll out, so a table of ten thousand
// rows holds a screenful of items and widgets, whatever its length.
class RowWindow : public QObject
{
    Q_OBJECT

public:
    struct Callbacks
    {
        std::function<void(int row)> fill_items;
        std::function<void(int row)> fill_widgets;
        // Rows the owner fills once per rebuild and that are never emptied (group headers).
        std::function<bool(int row)> pinned = [](int) { return false; };
    };

    RowWindow(QTableWidget& table, Callbacks callbacks, int margin_rows = WINDOW_MARGIN_ROWS);

    // Empties every filled row: their records are about to change. Call sync() once the table has its new
    // row count.
    void reset();
    // Fills the rows now in view, and empties those that left it by more than WINDOW_KEEP_ROWS.
    void sync();
    // Builds a filled row again from its callbacks (its record changed); a row out of view is left alone.
    void refill(int row);
    // The table was cut to `count` rows (setRowCount), which deleted the items and widgets of the rows cut.
    void truncated(int count);
    // While held, scrolling and resizing fill nothing: rows are changing meaning, and the table would
    // otherwise be filled from records half rewritten. Call sync() after.
    void hold(bool held) { held_ = held; }
    bool is_filled(int row) const { return row >= first_ && row < end_; }
    int first_filled() const { return first_; }
    int end_filled() const { return end_; }
    // Gives the first `count` rows their items (no widgets) while `measure` runs, for a column fit that
    // should see more rows than the viewport holds.
    void with_items_of_first(int count, const std::function<void()>& measure);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fill(int row);
    void empty(int row);

    QTableWidget& table_;
    Callbacks callbacks_;
    int margin_rows_;
    int first_ = 0; // filled rows: [first_, end_)
    int end_ = 0;
    bool held_ = false;
};

// Removes a cell's widget. The table only schedules its deletion, so it is hidden at once: a frame painted
// before the deletion runs would show it where it last stood.
void discard_cell_widget(QTableWidget& table, int row, int column);

} // namespace velmora::ui
