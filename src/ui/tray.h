#pragma once

#include "sessions/tunnel_rows.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace velmora::ui
{

inline constexpr int TRAY_ICON_SIZE = 22;      // px, square
inline constexpr int TRAY_DISC_INSET = 2;      // px on every side
inline constexpr int TRAY_BADGE_DIAMETER = 13; // px, in the bottom-right corner
inline constexpr int TRAY_BADGE_FONT_PX = 9;
inline constexpr QRgb TRAY_BASE_COLOR = 0xff5a5a5a;
inline constexpr QRgb TRAY_FAILED_COLOR = 0xffcf222e;
inline constexpr QRgb TRAY_BADGE_COLOR = 0xff1a7f37;

inline constexpr const char* NO_TUNNELS_DEFINED = "No tunnels defined";
inline constexpr const char* SHOW_WINDOW_TEXT = "Show Window";
inline constexpr const char* QUIT_TEXT = "Quit";

// "Running", "Starting", "Stopping", "Stopped", "Failed".
QString tray_state_label(sessions::SessionState state);
// The count for the badge: empty for none, "9+" from ten on.
QString badge_text(int running);
// The tray's own drawing: a grey disc, red when any tunnel failed, with a green badge counting the running ones.
QImage draw_tray_icon(int running, bool failed);

struct TraySettings
{
    // Whether the desktop shows tray icons; a bare X server does not.
    std::function<bool()> tray_available;
};

// The menu-bar icon over the application's own tunnels: one submenu per row with its state and its Start / Stop
// item, then Show Window and Quit. It only emits requests.
class TrayController : public QObject
{
    Q_OBJECT

public:
    explicit TrayController(QObject* parent = nullptr, TraySettings settings = {});
    ~TrayController() override;

    // Shows the icon; without a system tray the application runs without one, which is logged once.
    void show();
    // Stores the rows, rebuilds the menu and redraws the icon.
    void set_rows(std::vector<sessions::TunnelRow> rows);

    QImage icon() const { return icon_image_; }
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* tray_icon() const { return tray_; }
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
