// The main view's overlays: the action sheets and the command palette, one open at a time, and the commands
// the palette offers.

#include "ui/main_view.h"
#include "ui/shortcut_text.h"

#include "sessions/qt_text.h"
#include "ui/action_sheet.h"

#include <QLineEdit>

#include <iterator>

namespace velmora::ui
{

// A hidden sheet counts as none even while sheet_ still points at it, so a non-null result means a
// sheet that is on screen now.
ActionSheet* MainView::sheet() const
{
    return sheet_ && sheet_->isVisible() ? sheet_.data() : nullptr;
}

CommandPalette* MainView::command_palette() const
{
    return palette_ && palette_->isVisible() ? palette_.data() : nullptr;
}

// MainWindow::update_actions() reads this to switch the menu actions off while an overlay has the
// user's attention.
bool MainView::modal_open() const
{
    return sheet() != nullptr || command_palette() != nullptr;
}

// Does nothing when no overlay is visible. Otherwise reject() ends the dialog, and its finished
// signal reaches context_changed through the connection made in open_overlay().
void MainView::close_overlays()
{
    if (ActionSheet* open = sheet())
    {
        open->reject();
    }
    close_palette();
}

void MainView::close_palette()
{
    if (CommandPalette* open = command_palette())
    {
        open->reject();
    }
}

// The caller stores the dialog in sheet_ or palette_ before calling this. Listeners to
// context_changed ask modal_open(), which looks at those two pointers and would otherwise miss the
// new overlay.
void MainView::open_overlay(QDialog* overlay)
{
    // The view is the context: a dialog finishing after the view is gone tells nobody.
    connect(overlay, &QDialog::finished, this, &MainView::context_changed);
    // Window-modal without a nested event loop.
    overlay->open();
    // Emitted after open(), because sheet() and command_palette() ignore a dialog that is not
    // visible yet.
    Q_EMIT context_changed();
}

// Returns null for an unknown id. The lookup comes before close_overlays(), so a failed request
// leaves an overlay that is already open as it was.
InstanceSheet* MainView::open_instance_sheet(const QString& instance_id)
{
    const std::optional<aws::Instance> instance = instances_->instance_by_id(instance_id.toStdString());
    if (!instance)
    {
        return nullptr;
    }
    // Must happen before sheet_ is overwritten: sheet() knows one pointer, so an older sheet still
    // on screen could no longer be found or closed through it.
    close_overlays();
    auto* opened = new InstanceSheet(*instance, instances_->favorites().count(instance->instance_id) > 0,
                                     instances_->start_session_command(*instance), instances_->ssh_command(*instance),
                                     instances_->ssh_config_entry(*instance), this);
    // Forwarded to the list's own signal, the same one the palette's "Shell:" commands emit, so a
    // launch takes one route wherever it was asked for.
    connect(opened, &InstanceSheet::launch_requested, instances_, &InstanceList::launch_requested);
    connect(opened, &InstanceSheet::tunnel_requested, instances_, &InstanceList::tunnel_requested);
    connect(opened, &InstanceSheet::favorite_toggled, instances_, &InstanceList::favorite_toggled);
    connect(opened, &InstanceSheet::remove_requested, instances_, &InstanceList::remove_requested);
    connect(opened, &ActionSheet::copy_requested, this, &MainView::copy_text);
    sheet_ = opened;
    open_overlay(opened);
    return opened;
}

// Same order as open_instance_sheet(): look up, close the old overlay, connect, store, then open.
// An unknown id returns null and closes nothing.
TunnelSheet* MainView::open_tunnel_sheet(const QString& tunnel_id)
{
    const std::optional<sessions::TunnelRow> row = tunnels_->row_at(tunnel_id.toStdString());
    if (!row)
    {
        return nullptr;
    }
    close_overlays();
    auto* opened = new TunnelSheet(*row, current_profile(), this);
    // Toggling and using the connection go through the view's own methods, which the palette
    // commands call too; both carry the tunnel's id rather than its row.
    connect(opened, &TunnelSheet::toggle_requested, this, &MainView::toggle_tunnel);
    connect(opened, &TunnelSheet::connection_requested, this, &MainView::use_connection);
    connect(opened, &TunnelSheet::stop_requested, tunnels_, &TunnelPanel::stop_requested);
    connect(opened, &TunnelSheet::use_port_requested, tunnels_, &TunnelPanel::use_port_requested);
    connect(opened, &TunnelSheet::edit_requested, tunnels_, &TunnelPanel::edit_requested);
    connect(opened, &TunnelSheet::duplicate_requested, tunnels_, &TunnelPanel::duplicate_requested);
    connect(opened, &TunnelSheet::environment_changed, tunnels_, &TunnelPanel::environment_changed);
    // The sheet's Remove asks first, like the menu item.
    connect(opened, &TunnelSheet::remove_requested, this, &MainView::remove_tunnel_asking);
    connect(opened, &ActionSheet::copy_requested, this, &MainView::copy_text);
    sheet_ = opened;
    open_overlay(opened);
    return opened;
}

// Brings an open tunnel sheet in line with the panel's current rows: it is refreshed while its
// tunnel is still listed and closed once the tunnel is gone. The cast gives null both when no
// sheet is open and when the open one is an instance sheet, so either case is left alone.
void MainView::follow_tunnel_sheet()
{
    auto* open = qobject_cast<TunnelSheet*>(sheet());
    if (open == nullptr)
    {
        return;
    }
    if (const auto row = tunnels_->row_at(open->tunnel_id().toStdString()))
    {
        open->refresh(*row);
    }
    else
    {
        open->reject();
    }
}

// Closes the sheet once its instance has left the list. Unlike follow_tunnel_sheet(), it does not
// pass new data to a sheet whose instance is still there.
void MainView::follow_instance_sheet()
{
    auto* open = qobject_cast<InstanceSheet*>(sheet());
    if (open != nullptr && !instances_->instance_by_id(open->instance_id().toStdString()))
    {
        open->reject();
    }
}

namespace
{

// Where the tunnel leads, "{remote host or target}:{remote port}", and the saved local port when the bound one
// differs: found by the palette though its row shows only the bound endpoint.
QString tunnel_keywords(const sessions::TunnelRow& row)
{
    // For remote host "db.internal", remote port 5432, saved local port 15432 and bound port 15433
    // the result is "db.internal:5432 15432". With the bound port also 15432 it is just
    // "db.internal:5432".
    const core::TunnelDef& definition = row.definition;
    const std::string& host = definition.remote_host ? *definition.remote_host : definition.target_instance;
    QString keywords = qt_text(host) + u':' + QString::number(definition.remote_port);
    if (definition.local_port != row.local_port())
    {
        keywords += u' ' + QString::number(definition.local_port);
    }
    return keywords;
}

} // namespace

// Looks the row up again by id instead of trusting what was offered, since the tunnel can stop or
// disappear between the offer and the click. A missing row and a row without a connection command
// both end in the same early return.
void MainView::use_connection(const QString& tunnel_id)
{
    const std::optional<sessions::TunnelRow> row = tunnels_->row_at(tunnel_id.toStdString());
    const std::optional<core::ConnectionCommand> connection = row ? row->connection_command() : std::nullopt;
    if (!connection)
    {
        return; // stopped since the sheet or the palette offered it
    }
    // A browser destination is handed on as a signal with the text to open; for any other client
    // the command text goes to copy_text().
    if (connection->client == core::ConnectionClient::BROWSER)
    {
        Q_EMIT browse_requested(qt_text(connection->text));
        return;
    }
    copy_text(qt_text(connection->text));
}

// One per running tunnel whose destination has a client command or a page, on the sheet's own path.
void MainView::add_connection_commands(std::vector<Command>& commands)
{
    for (const sessions::TunnelRow& row : tunnels_->rows())
    {
        if (const std::optional<core::ConnectionCommand> connection = row.connection_command())
        {
            const QString id = qt_text(row.definition.id);
            commands.push_back({connection_palette_title(connection->client, qt_text(row.definition.name)),
                                [this, id] { use_connection(id); },
                                {},
                                qt_text(connection->text)});
        }
    }
}

// Builds a snapshot for one opening of the palette; later changes do not alter it. The actions run
// after this method has returned, so they capture ids, names or whole values by copy and never a
// reference to a loop row. Commands are returned in the order of the blocks below, with the menu's
// own commands last.
std::vector<Command> MainView::palette_commands()
{
    std::vector<Command> commands;
    for (const sessions::TunnelRow& row : tunnels_->rows())
    {
        // A tunnel that cannot be toggled right now gets no start or stop entry, though
        // add_connection_commands() may still offer its connection.
        if (!row.can_toggle())
        {
            continue;
        }
        const QString id = qt_text(row.definition.id);
        const QString endpoint = qt_text(row.endpoint());
        // The parts read from the outside in: the profile if it is a foreign one, then the
        // environment if set, then the endpoint. With no current profile the owner is left out, as
        // there is nothing to compare it with.
        QString detail = row.definition.environment
                             ? qt_text(core::to_text(*row.definition.environment)) + QStringLiteral(" · ") + endpoint
                             : endpoint;
        // Another profile's tunnel says whose it is.
        if (const auto current = current_profile(); current && row.profile != *current)
        {
            detail = qt_text(row.profile) + QStringLiteral(" · ") + detail;
        }
        // The fields are filled by position: title, action, shortcut, detail and extra search
        // keywords. The empty braces in third place mean that the command has no shortcut.
        commands.push_back({qt_text(row.toggle_label()) + u' ' + qt_text(row.definition.name),
                            [this, id] { toggle_tunnel(id); },
                            {},
                            detail,
                            tunnel_keywords(row)});
    }
    add_connection_commands(commands);
    if (every_tunnel_)
    {
        // Another profile's idle tunnels, which the Tunnels page leaves out: started as from its own row.
        const std::vector<sessions::TunnelRow>& listed = tunnels_->rows();
        for (const sessions::TunnelRow& row : every_tunnel_())
        {
            // Three reasons to skip a row: it cannot be toggled, it is already active, or its id
            // is on the Tunnels page. Without the id check a listed idle tunnel would appear
            // twice, once from the first loop and once from here.
            if (!row.can_toggle() || sessions::is_active_state(row.state()) ||
                std::any_of(listed.begin(), listed.end(),
                            [&](const sessions::TunnelRow& shown) { return shown.definition.id == row.definition.id; }))
            {
                continue;
            }
            const QString id = qt_text(row.definition.id);
            // Active tunnels were skipped above, so the title can be a fixed "Start" and the
            // action can emit the start request without a toggle.
            commands.push_back({QStringLiteral("Start ") + qt_text(row.definition.name),
                                [this, id] { Q_EMIT tunnels_->start_requested(id); },
                                {},
                                qt_text(row.profile) + QStringLiteral(" · ") + qt_text(row.endpoint()),
                                tunnel_keywords(row)});
        }
    }
    for (const aws::Instance& instance : instances_->instances())
    {
        const QString id = qt_text(instance.instance_id);
        // Rows of every profile say whose they are.
        const QString detail = instance.profile ? QStringLiteral("%1 · %2 · %3")
                                                      .arg(qt_text(*instance.profile),
                                                           qt_text(instance.region.value_or("default region")), id)
                                                : id;
        commands.push_back({QStringLiteral("Shell: ") + qt_text(instance.display_name()),
                            [this, id] { Q_EMIT instances_->launch_requested(id); },
                            {},
                            detail});
    }
    // Every other profile's instances, as last listed: any machine of any account in a few keystrokes. Under
    // "All profiles" they are the rows on screen, listed above.
    if (everywhere_ && !showing_all_profiles())
    {
        const InstanceContext& shown = instances_->context();
        for (const aws::Instance& instance : everywhere_())
        {
            // Instances of the shown profile were offered by the loop above. One without a profile
            // cannot say whose it is, so it is skipped as well.
            if (!instance.profile || shown.profile == instance.profile)
            {
                continue;
            }
            // The action captures the whole instance, because the signal carries the instance and
            // not an id to be looked up in the list on the page.
            commands.push_back(
                {QStringLiteral("Shell: ") + qt_text(instance.display_name()),
                 [this, instance] { Q_EMIT shell_elsewhere_requested(instance); },
                 {},
                 QStringLiteral("%1 · %2 · %3")
                     .arg(qt_text(*instance.profile), qt_text(instance.region.value_or("default region")),
                          qt_text(instance.instance_id))});
        }
    }
    commands.push_back(
        {QStringLiteral("Refresh"), [this] { Q_EMIT refresh_requested(); }, shortcut_text(QStringLiteral("⌘R"))});
    commands.push_back({QStringLiteral("New tunnel…"), [this] { Q_EMIT tunnels_->new_tunnel_requested(); },
                        shortcut_text(QStringLiteral("⌘N"))});
    // The digit is the enumerator's value plus one, so the page with value 0 gets ⌘1. Reordering
    // the enumerators changes the digits shown here.
    for (const Page page : PAGES)
    {
        commands.push_back({QStringLiteral("Go to ") + qt_text(to_text(page)), [this, page] { show_page(page); },
                            shortcut_text(QStringLiteral("⌘%1").arg(static_cast<int>(page) + 1))});
    }
    const std::optional<std::string> selected = current_profile();
    for (const aws::Profile& profile : profiles_)
    {
        // Compares a string with an optional: with no current profile nothing matches, and every
        // profile is offered.
        if (profile.name == selected)
        {
            continue;
        }
        const std::string name = profile.name;
        // Through the selector, as the user's own choice goes.
        commands.push_back({QStringLiteral("Switch to profile ") + qt_text(name),
                            [this, name] { select_profile(name); },
                            {},
                            profile.region ? qt_text(*profile.region) : QString()});
    }
    // Unlike the switch commands, signing in is offered for the current profile too, as long as it
    // uses SSO.
    for (const aws::Profile& profile : profiles_)
    {
        if (profile.is_sso)
        {
            const QString name = qt_text(profile.name);
            commands.push_back({QStringLiteral("Sign in to ") + name,
                                [this, name] { Q_EMIT sign_in_requested(name); },
                                {},
                                QStringLiteral("aws sso login")});
        }
    }
    // The callback is optional and is skipped when unset. MainWindow supplies it, and its result
    // is a local vector, so the commands can be moved out of it.
    if (menu_commands_)
    {
        std::vector<Command> more = menu_commands_();
        commands.insert(commands.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return commands;
}

// The commands are gathered after the old overlay has closed and before the palette is shown. The
// window disables its actions while modal_open() is true, and its menu commands cover the enabled
// items, so gathering them at any other moment would lose entries.
CommandPalette* MainView::open_palette()
{
    close_overlays();
    auto* opened = new CommandPalette(palette_commands(), this);
    palette_ = opened;
    open_overlay(opened);
    // Comes after the palette has been opened, so that typing goes straight into its input field.
    opened->input()->setFocus(Qt::PopupFocusReason);
    return opened;
}

} // namespace velmora::ui
