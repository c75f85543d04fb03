#pragma once

#include "sessions/tunnel_rows.h"

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace velmora::ui
{

inline constexpr int TRAY_ICON_SIZE = 22; // px, square: the size inspected and shown in the gallery
// The sizes the icon is drawn at; panels pick the one that fits (16 to 24 px on most, more on high density).
inline constexpr std::array<int, 6> TRAY_ICON_SIZES = {16, 22, 24, 32, 44, 48};
inline constexpr int TRAY_DISC_INSET = 2; // px on every side, of the disc drawn where the application icon is missing
inline constexpr QRgb TRAY_BASE_COLOR = 0xff5a5a5a;
inline constexpr QRgb TRAY_FAILED_COLOR = 0xffcf222e; // the failing badge
inline constexpr QRgb TRAY_BADGE_COLOR = 0xff1a7f37;  // the running count's badge
// Rims each badge, parting it from the icon under it and from a dark panel; on a light panel the fill does.
inline constexpr QRgb TRAY_BADGE_RIM_COLOR = 0xffffffff;

inline constexpr const char* NO_TUNNELS_DEFINED = "No tunnels defined";
inline constexpr const char* SHOW_WINDOW_TEXT = "Show Window";
inline constexpr const char* QUIT_TEXT = "Quit";
inline constexpr const char* COPY_ADDRESS_TEXT = "Copy Address";
inline constexpr const char* TRAY_TOOLTIP_TITLE = "Velmora";
// Names beyond these in one line of the tooltip are counted, not listed.
inline constexpr int TRAY_TOOLTIP_NAMES = 5;

// "Running", "Starting", "Stopping", "Stopped", "Failed".
QString tray_state_label(sessions::SessionState state);
// The count for the badge: empty for none, "9+" from ten on.
QString badge_text(int running);

// What the badge says, from the rows: a failure outranks the running count, which the tooltip still gives.
struct TrayState
{
    int running = 0;
    bool failing = false;
};
TrayState tray_state(const std::vector<sessions::TunnelRow>& rows);

// The application icon at `size` px with the state's badge in its bottom-right corner: red with "!" while any
// tunnel is failing, else green with the running count, else none. A null `base` draws a grey disc instead.
QImage draw_tray_icon(const QIcon& base, int size, TrayState state);
// The same at every size of TRAY_ICON_SIZES.
QIcon tray_icon_for(const QIcon& base, TrayState state);

// A row's menu entry: "{name} — {state} · port {local port}"; another profile's row names the profile.
QString tray_entry_title(const sessions::TunnelRow& row);
// "Velmora", then a line naming the running tunnels and one naming the failing ones (those that have any).
QString tray_tooltip(const std::vector<sessions::TunnelRow>& rows);

struct TraySettings
{
    // Whether the desktop shows tray icons; a bare X server does not.
    std::function<bool()> tray_available;
    // The application's icon under the badge; null: the application's window icon.
    QIcon app_icon{};
};

// The menu-bar icon over the application's own tunnels: one submenu per row with its state and port, its
// Start / Stop item and Copy Address, then Show Window and Quit. It only emits requests (the address goes to
// the clipboard itself).
class TrayController : public QObject
{
    Q_OBJECT

public:
    explicit TrayController(QObject* parent = nullptr, TraySettings settings = {});
    ~TrayController() override;

    // Shows the icon; without a system tray the application runs without one, which is logged once.
    void show();
    // Stores the rows, rebuilds the menu and the tooltip, and redraws the icon.
    void set_rows(std::vector<sessions::TunnelRow> rows);
    // A balloon from the icon, where it shows (the desktop's notification where the platform routes it so).
    bool show_message(const QString& title, const QString& body, bool warning);

    // The icon at TRAY_ICON_SIZE.
    QImage icon() const { return icon_image_; }
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* tray_icon() const { return tray_; }
    QString tooltip() const;
    const std::vector<sessions::TunnelRow>& rows() const { return rows_; }
    bool shown() const { return shown_; }

Q_SIGNALS:
    void start_requested(const QString& tunnel_id);
    void stop_requested(const QString& tunnel_id);
    void show_window_requested();
    void quit_requested();

private:
    void rebuild_menu();
    void redraw_icon();

    TraySettings settings_;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    // The submenus of the current menu; the old ones are deleted later, since a rebuild may come from the very
    // item the user chose in one of them.
    std::vector<QPointer<QMenu>> submenus_;
    std::vector<sessions::TunnelRow> rows_;
    QImage icon_image_;
    bool shown_ = false;
    bool unavailable_logged_ = false;
};

} // namespace velmora::ui
