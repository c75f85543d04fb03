/*
 * Stacks the setup page and the main view in one window, and keeps the status bar and the menu
 * actions in step with what is on screen. The main view reports changes through context_changed,
 * which leads to update_actions(); that method reads the page, the selection and any open overlay
 * afresh and enables actions to match. Switching between the two pages calls it directly. In the
 * other direction, the window lends the view its menu commands for the palette.
 */
#include "ui/main_window.h"
#include "ui/shortcut_text.h"

#include "core/version.h"
#include "sessions/qt_text.h"
#include "ui/action_sheet.h"
#include "ui/setup_view.h"
#include "ui/widgets/toast.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QStackedWidget>
#include <QStatusBar>

namespace velmora::ui
{

MainWindow::MainWindow(Dialogs& dialogs, QWidget* parent, MainViewSettings settings) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    resize(DEFAULT_SIZE);
    setMinimumSize(MINIMUM_SIZE);

    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("windowPages"));
    setup_view_ = new SetupView(pages_);
    main_view_ = new MainView(dialogs, pages_, std::move(settings));
    pages_->addWidget(setup_view_);
    pages_->addWidget(main_view_);
    pages_->setCurrentWidget(setup_view_);
    setCentralWidget(pages_);

    // The menus come first because update_actions() uses the action pointers without a null check,
    // and the first call follows at the end of this constructor.
    build_menus();
    build_status_bar();
    main_view_->set_menu_commands([this] { return menu_commands(); });
    connect(main_view_, &MainView::context_changed, this, &MainWindow::update_actions);
    update_actions();
}

void MainWindow::build_status_bar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("statusBar"));
    hint_ = new QLabel(shortcut_text(QString::fromUtf8(SHORTCUT_HINT)));
    hint_->setObjectName(QStringLiteral("shortcutHint"));
    hint_->setTextFormat(Qt::PlainText);
    bar->addPermanentWidget(hint_);
    bar->addPermanentWidget(main_view_->summary());
    version_ = new QLabel(QStringLiteral("v") + QString::fromUtf8(core::PROGRAM_VERSION));
    version_->setObjectName(QStringLiteral("version"));
    version_->setTextFormat(Qt::PlainText);
    bar->addPermanentWidget(version_);
    set_status(QString::fromUtf8(STARTING_STATUS));
}

// Overlays are closed after the switch, so none stays open over the setup page. update_actions()
// is still called directly, because close_overlays() emits nothing when no overlay was open.
void MainWindow::show_setup()
{
    pages_->setCurrentWidget(setup_view_);
    set_chrome_visible(false);
    main_view_->close_overlays();
    update_actions();
}

void MainWindow::show_main()
{
    pages_->setCurrentWidget(main_view_);
    set_chrome_visible(true);
    update_actions();
}

void MainWindow::set_chrome_visible(bool visible)
{
    hint_->setVisible(visible);
    main_view_->summary()->setVisible(visible);
}

bool MainWindow::showing_setup() const
{
    return pages_->currentWidget() == setup_view_;
}

void MainWindow::set_status(const QString& message)
{
    if (message.isEmpty())
    {
        statusBar()->clearMessage();
        return;
    }
    statusBar()->showMessage(message);
}

QString MainWindow::status() const
{
    return statusBar()->currentMessage();
}

void MainWindow::show_toast(const QString& message, bool error)
{
    main_view_->show_toast(message, error);
}

Toast* MainWindow::toast() const
{
    return main_view_->toast();
}

// Safe to repeat: it derives everything from the current state and keeps none of its own.
void MainWindow::update_actions()
{
    const bool usable = !showing_setup() && !main_view_->modal_open();
    const Page page = main_view_->current_page();
    for (const auto& [_, action] : page_actions)
    {
        action->setEnabled(usable);
    }
    palette_action->setEnabled(usable);
    find_action->setEnabled(usable);

    // The instance items need the Instances page and the tunnel items the Tunnels page, so of the two
    // actions sharing Ctrl+Return (and Shift+Ctrl+C) at most one is ever enabled.
    const bool instance = usable && page == Page::INSTANCES && main_view_->instances()->selected_instance_id();
    for (QAction* action : {launch_action, instance_tunnel_action, favorite_action, copy_instance_id_action})
    {
        action->setEnabled(instance);
    }
    add_instance_action->setEnabled(usable);

    // Stays empty off the Tunnels page, during setup and under an overlay, which switches off all
    // the row-based tunnel actions below at once.
    const std::optional<sessions::TunnelRow> row =
        usable && page == Page::TUNNELS ? main_view_->selected_tunnel_row() : std::nullopt;
    tunnel_toggle_action->setEnabled(row && row->can_toggle());
    tunnel_toggle_action->setText(qt_text(row ? row->toggle_label() : std::string("Start")) +
                                  QStringLiteral(" Tunnel"));
    copy_endpoint_action->setEnabled(row && row->state() == sessions::SessionState::RUNNING);
    const std::optional<std::string> profile = main_view_->current_profile();
    // Editing needs the row to belong to the current profile; with no current profile it is
    // refused. Stopping, copying and removing do not depend on the owner.
    const bool own = row && profile && row->profile == *profile;
    edit_tunnel_action->setEnabled(own);
    // The tooltip explains a refusal due to a foreign owner; without a selected row it is cleared.
    edit_tunnel_action->setToolTip(row && !own ? foreign_profile_tip(qt_text(row->profile)) : QString());
    remove_tunnel_action->setEnabled(row && !row->is_active());
    new_tunnel_action->setEnabled(usable);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Without a handler the window simply closes; a handler answering false keeps it open.
    if (close_handler_ && !close_handler_())
    {
        event->ignore();
        return;
    }
    event->accept();
}

bool MainWindow::event(QEvent* event)
{
    // A menu item passing under the pointer would otherwise wipe the status message with its empty tip.
    if (event->type() == QEvent::StatusTip)
    {
        // Returning true marks the event as handled, so QMainWindow never gets to show the tip.
        return true;
    }
    return QMainWindow::event(event);
}

} // namespace velmora::ui
