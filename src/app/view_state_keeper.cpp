/*
 * Keeps the access history and the UI state in memory, applies them to the instance list and the
 * tunnel panel, and writes the whole file back after a change. attach() connects the widgets to
 * this object; until then the methods that only draw return early, while record_access still
 * stores and saves. A failed save is logged and goes no further, so the running window keeps the
 * change even when the disk does not.
 */
#include "app/view_state_keeper.h"

#include "app/controller_common.h"

#include "core/errors.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/tunnel_panel.h"

namespace velmora::app
{

namespace
{

// A table with nothing stored gives empty widths rather than an error.
core::ColumnWidths stored_widths(const core::UIState& state, const std::string& table)
{
    const auto found = state.column_widths.find(table);
    return found == state.column_widths.end() ? core::ColumnWidths{} : found->second;
}

} // namespace

// Both files are read here, before a view is attached; later calls work on these copies and do not
// read the files again.
ViewStateKeeper::ViewStateKeeper(const core::Paths& paths, Clock now, QObject* parent)
    : QObject(parent), paths_(paths), now_(std::move(now)), history_(core::history::load(paths.history_file())),
      ui_state_(core::ui_state::load(paths.ui_state_file()))
{}

void ViewStateKeeper::attach(ui::MainView& view, SelectedProfile selected)
{
    view_ = &view;
    selected_ = std::move(selected);
    ui::InstanceList& list = *view.instances();
    ui::TunnelPanel& panel = *view.tunnels();
    // Restored before the signals are connected, so a change signal raised by restoring is not
    // written straight back to disk.
    list.restore_column_widths(stored_widths(ui_state_, "instances"));
    panel.restore_column_widths(stored_widths(ui_state_, "tunnels"));
    connect(&list, &ui::InstanceList::column_widths_changed, this,
            [this, &list] { remember_widths("instances", list.column_widths()); });
    connect(&panel, &ui::TunnelPanel::column_widths_changed, this,
            [this, &panel] { remember_widths("tunnels", panel.column_widths()); });
    connect(&list, &ui::InstanceList::favorite_toggled, this,
            [this](const QString& id) { toggle_favorite(id.toStdString()); });
}

void ViewStateKeeper::show_for(const std::string& profile)
{
    if (!view_)
    {
        return;
    }
    ui::InstanceList& list = *view_->instances();
    // A profile without entries gets an empty list, which clears what the profile shown before
    // left behind.
    const auto recent = history_.find(profile);
    list.set_recent(recent == history_.end() ? std::vector<core::RecentAccess>{} : recent->second);
    const auto favorites = ui_state_.favorites.find(profile);
    list.set_favorites(favorites == ui_state_.favorites.end() ? std::vector<std::string>{} : favorites->second);
}

void ViewStateKeeper::toggle_favorite(const std::string& instance_id)
{
    if (!view_)
    {
        return;
    }
    ui::InstanceList& list = *view_->instances();
    // Under every profile the row says whose it is.
    const std::optional<aws::Instance> row = list.instance_by_id(instance_id);
    // The row's own profile wins; the list's context is the fallback. With neither there is no key
    // to store the star under, and nothing changes.
    const std::optional<std::string> profile = row && row->profile ? row->profile : list.context().profile;
    if (!profile)
    {
        return;
    }
    const auto stored = ui_state_.favorites.find(*profile);
    std::vector<std::string> ids = core::toggle_favorite(
        stored == ui_state_.favorites.end() ? std::vector<std::string>{} : stored->second, instance_id);
    // Unstarring the last instance removes the profile's key, so no empty lists pile up in the
    // saved state.
    if (ids.empty())
    {
        ui_state_.favorites.erase(*profile);
    }
    else
    {
        ui_state_.favorites[*profile] = ids;
    }
    save_ui_state();
    // With one profile shown, its ids are the full set of stars. With every profile shown, passing
    // only these ids would wipe the stars of the others, so the merged lists are built again.
    if (list.context().profile)
    {
        list.set_favorites(ids);
    }
    else
    {
        show_for_all();
    }
}

void ViewStateKeeper::show_for_all()
{
    if (!view_)
    {
        return;
    }
    // Entries are joined profile by profile in the map's order; they are not sorted by time here.
    std::vector<core::RecentAccess> recent;
    for (const auto& [profile, entries] : history_)
    {
        recent.insert(recent.end(), entries.begin(), entries.end());
    }
    std::vector<std::string> favorites;
    for (const auto& [profile, ids] : ui_state_.favorites)
    {
        favorites.insert(favorites.end(), ids.begin(), ids.end());
    }
    view_->instances()->set_recent(std::move(recent));
    view_->instances()->set_favorites(favorites);
}

void ViewStateKeeper::record_access(const std::string& profile, const std::string& instance_id, core::AccessKind kind)
{
    if (profile.empty())
    {
        return;
    }
    // The label is looked up only while the list shows exactly this profile. In the view of every
    // profile the context holds none, the comparison fails and the label stays absent.
    std::optional<std::string> label;
    if (view_)
    {
        const ui::InstanceList& list = *view_->instances();
        if (list.context().profile == profile)
        {
            if (const auto listed = list.instance_by_id(instance_id))
            {
                label = listed->name && !listed->name->empty() ? listed->name : listed->label;
            }
        }
    }
    const auto current = history_.find(profile);
    std::vector<core::RecentAccess> entries =
        core::record_access(current == history_.end() ? std::vector<core::RecentAccess>{} : current->second,
                            instance_id, kind, label, now_());
    // Memory is updated before the save, so the entry counts for this run even if writing fails.
    // It is a copy, because `entries` is moved into the view below.
    history_[profile] = entries;
    try
    {
        core::history::save(history_, paths_.history_file());
    }
    catch (const std::exception& e)
    {
        // The shell or tunnel goes ahead; only Recent may miss it after a restart.
        log()->warn("Could not save history.json: {}", core::user_message(e));
    }
    // selected_ is empty until attach(), and calling an empty std::function throws, hence the test
    // before the call.
    if (view_ && selected_ && selected_() == profile)
    {
        view_->instances()->set_recent(std::move(entries));
    }
}

void ViewStateKeeper::remember_widths(const std::string& table, const core::ColumnWidths& widths)
{
    // Ordered maps hold const keys: replace the entry rather than assign over it.
    ui_state_.column_widths.erase(table);
    ui_state_.column_widths.emplace(table, core::ColumnWidths(widths));
    save_ui_state();
}

// Saves nothing directly: the widgets report their pending widths, and the connections made in
// attach() carry them to remember_widths. It has to run while the view still exists.
void ViewStateKeeper::flush()
{
    if (view_)
    {
        view_->instances()->flush_column_widths();
        view_->tunnels()->flush_column_widths();
    }
}

void ViewStateKeeper::save_ui_state()
{
    // The exception stops here, so callers carry on. The next save that works writes the whole
    // state, including what this one missed.
    try
    {
        core::ui_state::save(ui_state_, paths_.ui_state_file());
    }
    catch (const std::exception& e)
    {
        log()->warn("Could not save ui-state.json: {}", core::user_message(e));
    }
}

} // namespace velmora::app
