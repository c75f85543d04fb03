#pragma once

#include "core/history.h"
#include "core/paths.h"
#include "core/ui_state.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velmora::ui
{
class MainView;
} // namespace velmora::ui

namespace velmora::app
{

// What the window remembers between runs and shows per profile: column widths and favourites (ui-state.json),
// and the Recent list (history.json). Loads both files at construction; a damaged one never stops the start.
class ViewStateKeeper : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using SelectedProfile = std::function<std::optional<std::string>()>;

    ViewStateKeeper(const core::Paths& paths, Clock now, QObject* parent = nullptr);

    // Restores the saved column widths and keeps those the user sets from now on; `selected` says which
    // profile's Recent list the view shows.
    void attach(ui::MainView& view, SelectedProfile selected);
    // The Recent list and the favourites of `profile` on the instance list.
    void show_for(const std::string& profile);
    // Every profile's Recent list and favourites at once, for the rows of every profile.
    void show_for_all();
    // Stars or unstars an instance of the profile the instance list shows.
    void toggle_favorite(const std::string& instance_id);
    // Puts an instance on top of its profile's Recent list (a shell or a tunnel the user started).
    void record_access(const std::string& profile, const std::string& instance_id, core::AccessKind kind);
    void remember_widths(const std::string& table, const core::ColumnWidths& widths);
    // Column widths still waiting for their delay are saved now (at quit).
    void flush();

    const core::History& history() const { return history_; }
    const core::UIState& ui_state() const { return ui_state_; }

private:
    void save_ui_state();

    core::Paths paths_;
    Clock now_;
    core::History history_;
    core::UIState ui_state_;
    QPointer<ui::MainView> view_;
    SelectedProfile selected_;
};

} // namespace velmora::app
