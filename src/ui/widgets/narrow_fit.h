#pragma once

#include <QObject>

class QTableWidget;

namespace velmora::ui
{

class ColumnWidthKeeper;

// The narrowest a flexible column gets before the table scrolls sideways after all.
inline constexpr int NARROW_MINIMUM_WIDTH = 100; // px

// Keeps a table's columns inside its viewport when the window gets narrow: one flexible column gives up
// width (down to a minimum) before the table would scroll sideways and hide the row buttons, and takes it
// back, up to the width it was fitted or dragged to, when there is room again. Its own changes are made
// under the keeper's sizing guard, so they are never saved as a drag.
class NarrowFit : public QObject
{
    Q_OBJECT

public:
    // `stretch_minimum`: what a stretching column keeps before the flexible one gives way (0: the header's
    // minimum section size).
    NarrowFit(QTableWidget& table, int flexible_column, int minimum_width, ColumnWidthKeeper& keeper,
              int stretch_minimum = 0);

    // The flexible column is hidden while even its minimum would not fit beside the others.
    void set_droppable() { droppable_ = true; }
    // The flexible column's width now is the one to return to (after a fit or a restore).
    void remember_width();
    // Gives the flexible column the width that fits the viewport now.
    void apply();
    int preferred_width() const { return preferred_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTableWidget& table_;
    int column_;
    int minimum_;
    ColumnWidthKeeper& keeper_;
    int stretch_minimum_;
    int preferred_ = 0; // 0: nothing fitted yet
    bool droppable_ = false;
    bool adjusting_ = false;
};

} // namespace velmora::ui
