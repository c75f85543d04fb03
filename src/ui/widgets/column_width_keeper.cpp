/*
 * Header resizes start a single-shot timer, and widths_changed goes out when it expires, so a
 * burst of resizes ends in one signal. Resizes made inside guarded(), as in restore(), leave the
 * timer alone. The signal carries no widths; widths() reads the current ones from the table.
 */
#include "ui/widgets/column_width_keeper.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QTimer>

namespace velmora::ui
{

ColumnWidthKeeper::ColumnWidthKeeper(QTableWidget& table, ColumnNames names, int save_delay_ms)
    : QObject(&table), table_(table), names_(std::move(names)), timer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    timer_->setInterval(save_delay_ms);
    connect(timer_, &QTimer::timeout, this, &ColumnWidthKeeper::widths_changed);
    connect(table.horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column, int, int) { on_section_resized(column); });
}

core::ColumnWidths ColumnWidthKeeper::widths() const
{
    return column_widths(table_, names_);
}

void ColumnWidthKeeper::restore(const core::ColumnWidths& saved)
{
    guarded([&] {
        const std::set<int> set = restore_column_widths(table_, names_, saved);
        restored_.insert(set.begin(), set.end());
    });
}

void ColumnWidthKeeper::guarded(const std::function<void()>& change)
{
    const bool was = guard_;
    guard_ = true;
    change();
    // Puts back the earlier value, not false, so a nested call does not lift the outer guard.
    guard_ = was;
}

void ColumnWidthKeeper::flush()
{
    if (timer_->isActive())
    {
        timer_->stop();
        Q_EMIT widths_changed();
    }
}

bool ColumnWidthKeeper::save_pending() const
{
    return timer_->isActive();
}

void ColumnWidthKeeper::on_section_resized(int column)
{
    if (guard_ || !names_.contains(column))
    {
        return;
    }
    // Restarts a running timer: with 500 ms, resizes at 0 and 300 signal once, at 800.
    timer_->start();
}

} // namespace velmora::ui
