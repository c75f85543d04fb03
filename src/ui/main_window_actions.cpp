// The window's menus: every application shortcut is one of these actions, so that the window can enable
// each only where it applies.

#include "ui/main_window.h"

#include "sessions/qt_text.h"
#include "ui/widgets/hover_table.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

namespace velmora::ui
{

// The window is the action's parent and so its owner; the menu only shows it. An empty key
// sequence leaves the action without a shortcut. A caller that wants another menu role must set it
// after this returns, as the role is reset here.
QAction* MainWindow::add_action(QMenu* menu, const QString& object_name, const QString& text, const QKeySequence& keys)
{
    auto* action = new QAction(text, this);
    action->setObjectName(object_name);
    action->setShortcut(keys);
    // Only the application items may move into the platform's application menu.
    action->setMenuRole(QAction::NoRole);
    menu->addAction(action);
    return action;
}

// The order of the calls is the order of the menus in the bar. The last three connect their
// actions to main_view_ or to the instance list and tunnel panel taken from it, so the view must
// exist before this runs.
void MainWindow::build_menus()
{
    build_application_menu();
    build_profile_menu();
    build_view_menu();
    build_instance_menu();
    build_tunnel_menu();
}

// Creates the actions and keeps them in members, but connects no slot to them. The roles set below
// replace the NoRole that add_action() gives; on macOS they move the items into the application
// menu, while elsewhere the items stay in this one.
void MainWindow::build_application_menu()
{
    QMenu* menu = menuBar()->addMenu(QStringLiteral("Velmora"));
    about_action = add_action(menu, QStringLiteral("aboutAction"), QStringLiteral("About Velmora"));
    about_action->setMenuRole(QAction::AboutRole);
    menu->addSeparator();
    // Linux has no standard Preferences key; Ctrl+, is what macOS binds, so the key is the same everywhere.
    QKeySequence preferences_keys(QKeySequence::Preferences);
    if (preferences_keys.isEmpty())
    {
        preferences_keys = QKeySequence(QStringLiteral("Ctrl+,"));
    }
    preferences_action =
        add_action(menu, QStringLiteral("preferencesAction"), QStringLiteral("Preferences…"), preferences_keys);
    preferences_action->setMenuRole(QAction::PreferencesRole);
    export_action = add_action(menu, QStringLiteral("exportAction"), QStringLiteral("Export Config…"));
    // This role moves an item that has no standard place, with its own text, into the macOS
    // application menu; export and import both need it.
    export_action->setMenuRole(QAction::ApplicationSpecificRole);
    import_action = add_action(menu, QStringLiteral("importAction"), QStringLiteral("Import Config…"));
    import_action->setMenuRole(QAction::ApplicationSpecificRole);
    menu->addSeparator();
    // Where the platform binds no standard Quit key, the sequence is empty and the item simply has
    // no shortcut.
    quit_action =
        add_action(menu, QStringLiteral("quitAction"), QStringLiteral("Quit"), QKeySequence(QKeySequence::Quit));
    quit_action->setMenuRole(QAction::QuitRole);
}

void MainWindow::build_profile_menu()
{
    QMenu* menu = menuBar()->addMenu(QStringLiteral("Profile"));
    add_static_profile_action =
        add_action(menu, QStringLiteral("addStaticProfileAction"), QStringLiteral("Add Profile (Static Keys)…"));
    add_static_profile_action->setToolTip(
        QStringLiteral("Runs aws configure --profile <name> in a terminal — the app never sees the keys"));
    add_sso_profile_action =
        add_action(menu, QStringLiteral("addSsoProfileAction"), QStringLiteral("Add Profile (SSO)…"));
    add_sso_profile_action->setToolTip(QStringLiteral("Runs aws configure sso --profile <name> in a terminal"));
    // A QMenu does not show its actions' tool tips unless told to, so without this the two texts
    // above would not appear in the menu.
    menu->setToolTipsVisible(true);
}

void MainWindow::build_view_menu()
{
    QMenu* menu = menuBar()->addMenu(QStringLiteral("View"));
    refresh_action = add_action(menu, QStringLiteral("refreshAction"), QStringLiteral("Refresh"),
                                QKeySequence(QStringLiteral("Ctrl+R")));
    connect(refresh_action, &QAction::triggered, main_view_, &MainView::refresh_requested);
    // Shift+Cmd+R on macOS, where Qt reads Ctrl as Cmd.
    refresh_all_action = add_action(menu, QStringLiteral("refreshAllAction"), QStringLiteral("Refresh All Profiles"),
                                    QKeySequence(QStringLiteral("Ctrl+Shift+R")));
    connect(refresh_all_action, &QAction::triggered, main_view_, &MainView::refresh_all_requested);
    menu->addSeparator();
    // The page's value gives its key: value 0 becomes Ctrl+1 and value 2 becomes Ctrl+3. This
    // works for values 0 to 8; 9 would give "Ctrl+10", which is not a single key. The label goes
    // into both the object name and the visible text, so renaming a page also changes the name its
    // action is found by.
    for (const Page page : PAGES)
    {
        const QString label = qt_text(to_text(page));
        QAction* action =
            add_action(menu, QStringLiteral("show%1Action").arg(label), QStringLiteral("Show %1").arg(label),
                       QKeySequence(QStringLiteral("Ctrl+%1").arg(static_cast<int>(page) + 1)));
        // `page` is captured by value because the loop variable is gone when the action fires.
        // Naming main_view_ as the context ends the connection when the view is destroyed.
        connect(action, &QAction::triggered, main_view_, [this, page] { main_view_->show_page(page); });
        page_actions[page] = action;
    }
    menu->addSeparator();
    palette_action = add_action(menu, QStringLiteral("paletteAction"), QStringLiteral("Go to…"),
                                QKeySequence(QStringLiteral("Ctrl+K")));
    connect(palette_action, &QAction::triggered, main_view_, &MainView::palette_requested);
    find_action = add_action(menu, QStringLiteral("findAction"), QStringLiteral("Filter"),
                             QKeySequence(QStringLiteral("Ctrl+F")));
    connect(find_action, &QAction::triggered, main_view_, &MainView::focus_filter);
}

void MainWindow::build_instance_menu()
{
    QMenu* menu = menuBar()->addMenu(QStringLiteral("Instance"));
    InstanceList* list = main_view_->instances();
    // Each acts on the selection of the moment it fires; with none it does nothing.
    const auto on_selected = [list](void (InstanceList::*signal)(const QString&)) {
        // The inner lambda copies both the list pointer and the signal pointer: `signal` is a
        // parameter of the outer call, which has long returned when the action fires.
        return [list, signal] {
            if (const auto id = list->selected_instance_id())
            {
                // The parentheses around list->*signal are required, since a call binds tighter
                // than ->*. Q_EMIT expands to nothing, so this is a plain call of the chosen
                // member with the id.
                Q_EMIT(list->*signal)(qt_text(*id));
            }
        };
    };
    // Start / Stop in the tunnel menu has the same Ctrl+Return. Qt treats a key shared by two
    // enabled actions as ambiguous and triggers neither, so at most one of the pair may be enabled
    // at a time.
    launch_action = add_action(menu, QStringLiteral("launchAction"), QStringLiteral("Open Shell"),
                               QKeySequence(QStringLiteral("Ctrl+Return")));
    connect(launch_action, &QAction::triggered, main_view_, &MainView::launch_selected);
    instance_tunnel_action = add_action(menu, QStringLiteral("instanceTunnelAction"),
                                        QStringLiteral("New Tunnel from Instance…"), QKeySequence("Ctrl+T"));
    // The list is the context object as well as the captured pointer, so the connection ends with
    // the list and the lambda cannot run on a destroyed one.
    connect(instance_tunnel_action, &QAction::triggered, list, on_selected(&InstanceList::tunnel_requested));
    favorite_action =
        add_action(menu, QStringLiteral("favoriteAction"), QStringLiteral("Toggle Favorite"), QKeySequence("Ctrl+D"));
    connect(favorite_action, &QAction::triggered, list, on_selected(&InstanceList::favorite_toggled));
    // Shares Shift+Ctrl+C with the tunnel menu's copy action, and both call copy_selected(). As
    // with Ctrl+Return, the two must not be enabled together.
    copy_instance_id_action = add_action(menu, QStringLiteral("copyInstanceIdAction"),
                                         QStringLiteral("Copy Instance ID"), QKeySequence("Shift+Ctrl+C"));
    connect(copy_instance_id_action, &QAction::triggered, main_view_, &MainView::copy_selected);
    menu->addSeparator();
    add_instance_action = add_action(menu, QStringLiteral("addInstanceAction"), QStringLiteral("Add Instance by ID…"),
                                     QKeySequence("Shift+Ctrl+N"));
    connect(add_instance_action, &QAction::triggered, list, &InstanceList::add_requested);
}

void MainWindow::build_tunnel_menu()
{
    QMenu* menu = menuBar()->addMenu(QStringLiteral("Tunnel"));
    TunnelPanel* panel = main_view_->tunnels();
    tunnel_toggle_action = add_action(menu, QStringLiteral("tunnelToggleAction"), QStringLiteral("Start / Stop"),
                                      QKeySequence(QStringLiteral("Ctrl+Return")));
    connect(tunnel_toggle_action, &QAction::triggered, main_view_, &MainView::toggle_selected_tunnel);
    copy_endpoint_action = add_action(menu, QStringLiteral("copyEndpointAction"), QStringLiteral("Copy 127.0.0.1:port"),
                                      QKeySequence("Shift+Ctrl+C"));
    connect(copy_endpoint_action, &QAction::triggered, main_view_, &MainView::copy_selected);
    menu->addSeparator();
    new_tunnel_action =
        add_action(menu, QStringLiteral("newTunnelAction"), QStringLiteral("New Tunnel…"), QKeySequence("Ctrl+N"));
    connect(new_tunnel_action, &QAction::triggered, panel, &TunnelPanel::new_tunnel_requested);
    edit_tunnel_action =
        add_action(menu, QStringLiteral("editTunnelAction"), QStringLiteral("Edit Tunnel…"), QKeySequence("Ctrl+E"));
    // The selection is read when the action fires, not when the menu is built; with no tunnel
    // selected nothing is emitted.
    connect(edit_tunnel_action, &QAction::triggered, panel, [panel] {
        if (const auto id = panel->selected_tunnel_id())
        {
            Q_EMIT panel->edit_requested(qt_text(*id));
        }
    });
    remove_tunnel_action = add_action(menu, QStringLiteral("removeTunnelAction"), QStringLiteral("Remove Tunnel…"),
                                      QKeySequence("Ctrl+Backspace"));
    // Delete too, as in any list of things. The keys work only while the focus is in the tunnel table: in a
    // text field they delete text.
    remove_tunnel_action->setShortcuts({QKeySequence(QStringLiteral("Ctrl+Backspace")), QKeySequence::Delete});
    // This context makes the keys depend on focus being in a widget that holds the action, or in a
    // child of it. That is why the action is also added to the table below: with the menu alone,
    // the keys would not work from the table.
    remove_tunnel_action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    panel->table()->addAction(remove_tunnel_action);
    connect(remove_tunnel_action, &QAction::triggered, main_view_, [this, panel] {
        if (const auto id = panel->selected_tunnel_id())
        {
            main_view_->remove_tunnel_asking(qt_text(*id));
        }
    });
    menu->setToolTipsVisible(true);
}

// Takes a snapshot for the palette: enabled states, selected names and shortcuts are those of this
// call, so a later change of selection needs a new list. The actions are used without a null
// check, so build_menus() must have run first.
std::vector<Command> MainWindow::menu_commands() const
{
    // Refresh, the pages, New Tunnel…, Open Shell and Start / Stop have the view's own commands (per instance and
    // per tunnel); Go to… is the palette itself.
    QString instance;
    if (const auto id = main_view_->instances()->selected_instance_id())
    {
        instance = qt_text(*id);
    }
    // With no tunnel selected the detail text stays empty, as it does for the instance above.
    const std::optional<sessions::TunnelRow> row = main_view_->selected_tunnel_row();
    const QString tunnel = row ? qt_text(row->definition.name) : QString();
    // The order here is the order of the returned commands. The second value is the detail shown
    // with a command, naming the instance or tunnel it would act on; items that depend on no
    // selection leave it empty.
    const std::vector<std::pair<QAction*, QString>> items = {
        {preferences_action, {}},
        {export_action, {}},
        {import_action, {}},
        {add_static_profile_action, {}},
        {add_sso_profile_action, {}},
        {add_instance_action, {}},
        {find_action, {}},
        {refresh_all_action, {}},
        {instance_tunnel_action, instance},
        {favorite_action, instance},
        {copy_instance_id_action, instance},
        {copy_endpoint_action, tunnel},
        {edit_tunnel_action, tunnel},
        {remove_tunnel_action, tunnel},
        {about_action, {}},
        {quit_action, {}},
    };
    std::vector<Command> commands;
    for (const auto& [action, detail] : items)
    {
        // Left out where the menu disables it: the item's own rules decide.
        if (!action->isEnabled())
        {
            continue;
        }
        // Triggering the action itself runs the same connections as choosing the menu item, so the
        // palette needs no second copy of that logic. The QPointer turns null if the action is
        // destroyed while the command is still held, and the command then does nothing. shortcut()
        // is the first key of the action, so Remove Tunnel… shows Ctrl+Backspace and not Delete,
        // written in the platform's own notation.
        commands.push_back({action->text(),
                            [action = QPointer<QAction>(action)] {
                                if (action)
                                {
                                    action->trigger();
                                }
                            },
                            action->shortcut().toString(QKeySequence::NativeText), detail});
    }
    return commands;
}

} // namespace velmora::ui
