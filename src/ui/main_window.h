#pragma once

#include "ui/main_view.h"
#include "ui/setup_view.h"

#include <QKeySequence>
#include <QMainWindow>
#include <QSize>

#include <functional>
#include <map>

class QAction;
class QLabel;
class QMenu;
class QStackedWidget;

namespace velmora::ui
{

class Dialogs;
class Toast;

inline constexpr const char* WINDOW_TITLE = "Velmora";
inline constexpr QSize DEFAULT_SIZE{960, 640};
inline constexpr QSize MINIMUM_SIZE{720, 480};
inline constexpr const char* SHORTCUT_HINT = "⌘K commands · ⌘F filter · ↵ actions";
inline constexpr const char* STARTING_STATUS = "Starting…";

// The single top-level window: the setup page until the environment check passes, then the main view. Every
// application shortcut but the in-widget keys is a menu action here, enabled only where it applies.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Answers true when the window may close.
    using CloseHandler = std::function<bool()>;

    // `dialogs` must outlive the window.
    explicit MainWindow(Dialogs& dialogs, QWidget* parent = nullptr, MainViewSettings settings = {});

    void show_setup();
    void show_main();
    bool showing_setup() const;
    // Stays in the status bar until the next call; empty clears it.
    void set_status(const QString& message);
    QString status() const;
    void show_toast(const QString& message, bool error = false);
    Toast* toast() const;
    void set_close_handler(CloseHandler handler) { close_handler_ = std::move(handler); }
    // Re-evaluates which actions apply, and the toggle's text and the edit item's tooltip.
    void update_actions();

    SetupView* setup_view() const { return setup_view_; }
    MainView* main_view() const { return main_view_; }
    QLabel* hint_label() const { return hint_; }
    QLabel* version_label() const { return version_; }

    // Velmora
    QAction* about_action = nullptr;
    QAction* preferences_action = nullptr;
    QAction* export_action = nullptr;
    QAction* import_action = nullptr;
    QAction* quit_action = nullptr;
    // Profile
    QAction* add_static_profile_action = nullptr;
    QAction* add_sso_profile_action = nullptr;
    // View
    QAction* refresh_action = nullptr;
    // Every profile listed again in the background, from whichever profile is shown.
    QAction* refresh_all_action = nullptr;
    std::map<Page, QAction*> page_actions;
    QAction* palette_action = nullptr;
    QAction* find_action = nullptr;
    // Instance
    QAction* launch_action = nullptr;
    QAction* instance_tunnel_action = nullptr;
    QAction* favorite_action = nullptr;
    QAction* copy_instance_id_action = nullptr;
    QAction* add_instance_action = nullptr;
    // Tunnel
    QAction* tunnel_toggle_action = nullptr;
    QAction* copy_endpoint_action = nullptr;
    QAction* new_tunnel_action = nullptr;
    QAction* edit_tunnel_action = nullptr;
    QAction* remove_tunnel_action = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    QAction* add_action(QMenu* menu, const QString& object_name, const QString& text,
                        const QKeySequence& keys = QKeySequence());
    void build_menus();
    void build_application_menu();
    void build_profile_menu();
    void build_view_menu();
    void build_instance_menu();
    void build_tunnel_menu();
    void build_status_bar();
    // A palette command per menu item the view's own commands do not reach, for those enabled now.
    std::vector<Command> menu_commands() const;
    void set_chrome_visible(bool visible);

    QStackedWidget* pages_ = nullptr;
    SetupView* setup_view_ = nullptr;
    MainView* main_view_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* version_ = nullptr;
    CloseHandler close_handler_;
};

} // namespace velmora::ui
