#pragma once

#include "core/ui_state.h"
#include "ui/widgets/hover_table.h"

#include <QObject>

#include <functional>
#include <set>

class QTableWidget;
class QTimer;

namespace velmora::ui
{

inline constexpr int WIDTH_SAVE_DELAY_MS = 500;

// The saved-width columns of one table: restores them, tells a user's drag (saved once the dragging has
// paused) from the table's own sizing, and remembers which columns a restore set so the one-time fit
// leaves them alone.
class ColumnWidthKeeper : public QObject
{
    Q_OBJECT

public:
    ColumnWidthKeeper(QTableWidget& table, ColumnNames names, int save_delay_ms = WIDTH_SAVE_DELAY_MS);

    core::ColumnWidths widths() const;
    // Applies the usable saved widths; restoring is not a drag, so nothing is announced.
    void restore(const core::ColumnWidths& saved);
    const std::set<int>& restored() const { return restored_; }
    // Runs `change` with the sizing guard on: width changes it makes are the widget's own, not a drag.
    void guarded(const std::function<void()>& change);
    // Announces a pending save at once (at quit, so a drag just before it is not lost).
    void flush();
    bool save_pending() const;

Q_SIGNALS:
    void widths_changed();

private:
    void on_section_resized(int column);

    QTableWidget& table_;
    ColumnNames names_;
    std::set<int> restored_;
    bool guard_ = false;
    QTimer* timer_ = nullptr;
};

} // namespace velmora::ui
