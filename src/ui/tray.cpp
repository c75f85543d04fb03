/*
 * Turns a list of tunnel rows into a tray icon with a badge, a tooltip and a menu. Free functions
 * derive the texts and pictures from their arguments; the controller owns the Qt objects and feeds
 * them the results. set_rows stores the rows first, then rebuilds the menu and redraws the icon
 * from that one copy, so they agree. Menu choices leave as signals, apart from the copied address,
 * which goes straight to the clipboard. The icon stays hidden until show finds a system tray.
 */
#include "ui/tray.h"

#include "core/log.h"
#include "sessions/qt_text.h"

#include <QAction>
#include <QClipboard>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::ui
{

namespace
{

auto log()
{
    static const auto logger = core::logger("tarnlink.ui.tray");
    return logger;
}

constexpr int BADGE_MAX_COUNT = 9; // above it the badge reads "9+"

} // namespace

QString tray_state_label(sessions::SessionState state)
{
    switch (state)
    {
    case sessions::SessionState::RUNNING:
        return QStringLiteral("Running");
    case sessions::SessionState::STARTING:
        return QStringLiteral("Starting");
    case sessions::SessionState::STOPPING:
        return QStringLiteral("Stopping");
    case sessions::SessionState::FAILED:
        return QStringLiteral("Failed");
    case sessions::SessionState::IDLE:
        break;
    }
    return QStringLiteral("Stopped");
}

QString badge_text(int running)
{
    // Negative counts are treated like zero, and the empty text makes draw_tray_icon leave the
    // badge out. 9 gives "9", 10 gives "9+".
    if (running <= 0)
    {
        return {};
    }
    return running > BADGE_MAX_COUNT ? QStringLiteral("9+") : QString::number(running);
}

TrayState tray_state(const std::vector<sessions::TunnelRow>& rows)
{
    TrayState state;
    for (const sessions::TunnelRow& row : rows)
    {
        // The two results are independent: a row that is both RUNNING and failing raises the count
        // and sets the flag.
        state.running += row.state() == sessions::SessionState::RUNNING ? 1 : 0;
        state.failing = state.failing || row.failing();
    }
    return state;
}

namespace
{

// The badge's fill diameter and the white rim around it, in whole pixels so that 16 px stays crisp.
struct BadgeGeometry
{
    int fill;
    int rim;
};

BadgeGeometry badge_geometry(int size)
{
    // The fill is 52% of the icon but at least 9 px. 16 gives 8.32, rounded to 8 and raised to 9,
    // with rim 1; 22 gives 11.44, so 11 with rim 1; 48 gives 24.96, so 25 with rim 2.
    return {std::max(9, static_cast<int>(std::lround(size * 0.52))), size >= 32 ? 2 : 1};
}

// A disc (or, for two characters, a pill) at the bottom-right corner, rim included; answers the fill's rectangle.
QRectF draw_badge_shape(QPainter& painter, int size, QRgb colour, qreal fill_width)
{
    // The right edge is fixed, so a wider fill grows to the left. At 22 px with a fill width of 11
    // the outer square runs from 9 to 22 and the returned fill from 10 to 21. The painter is left
    // without a pen, which callers rely on or must undo.
    const BadgeGeometry g = badge_geometry(size);
    const qreal outer_height = g.fill + 2.0 * g.rim;
    const qreal outer_width = fill_width + 2.0 * g.rim;
    const QRectF outer(size - outer_width, size - outer_height, outer_width, outer_height);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgb(TRAY_BADGE_RIM_COLOR));
    painter.drawRoundedRect(outer, outer_height / 2, outer_height / 2);
    const QRectF fill = outer.adjusted(g.rim, g.rim, -g.rim, -g.rim);
    painter.setBrush(QColor::fromRgb(colour));
    painter.drawRoundedRect(fill, fill.height() / 2, fill.height() / 2);
    return fill;
}

void draw_failing_badge(QPainter& painter, int size)
{
    const BadgeGeometry g = badge_geometry(size);
    const QRectF fill = draw_badge_shape(painter, size, TRAY_FAILED_COLOR, g.fill);
    // "!" as shapes: a glyph this small would blur into a blob.
    const qreal bar = std::max(1.6, fill.width() * 0.2);
    // At 22 px the fill runs from 10 to 21: the bar is 2.2 px wide and spans y 11.98 to 16.6, the
    // dot 17.48 to 19.68. Neither gets an outline, because draw_badge_shape switched the pen off.
    const qreal x = fill.center().x() - bar / 2;
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(x, fill.top() + fill.height() * 0.18, bar, fill.height() * 0.42), bar / 3, bar / 3);
    painter.drawEllipse(QRectF(x, fill.top() + fill.height() * 0.68, bar, bar));
}

void draw_count_badge(QPainter& painter, int size, const QString& text)
{
    const BadgeGeometry g = badge_geometry(size);
    QFont font = painter.font();
    font.setPixelSize(std::max(7, static_cast<int>(std::lround(g.fill * 0.85))));
    font.setBold(true);
    // Measured before anything is drawn, because the text width decides the shape. At 22 px the
    // fill is 11 px high and the padding 3.3 px, so text wider than 7.7 px stretches the disc into
    // a pill.
    const qreal text_width = QFontMetricsF(font).horizontalAdvance(text);
    const QRectF fill =
        draw_badge_shape(painter, size, TRAY_BADGE_COLOR, std::max<qreal>(g.fill, text_width + g.fill * 0.3));
    // The pen is set after the shape is drawn: draw_badge_shape turns it off, and text drawn
    // without a pen does not appear.
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(fill, Qt::AlignCenter, text);
}

void draw_missing_icon(QPainter& painter, int size)
{
    // The inset is given for TRAY_ICON_SIZE and scales with the size: 2 px at 22, 1.45 rounded to
    // 1 at 16, 4.36 rounded to 4 at 48.
    const int inset =
        std::max(1, static_cast<int>(std::lround(size * TRAY_DISC_INSET / static_cast<double>(TRAY_ICON_SIZE))));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgb(TRAY_BASE_COLOR));
    painter.drawEllipse(QRect(inset, inset, size - 2 * inset, size - 2 * inset));
}

QString shown_name(const sessions::TunnelRow& row)
{
    return row.other_profile ? QStringLiteral("%1 (%2)").arg(qt_text(row.definition.name), qt_text(row.profile))
                             : qt_text(row.definition.name);
}

QString name_list(const QStringList& names)
{
    // Exactly five names are still listed in full; seven give the first five "and 2 more".
    if (names.size() <= TRAY_TOOLTIP_NAMES)
    {
        return names.join(QStringLiteral(", "));
    }
    return QStringLiteral("%1 and %2 more")
        .arg(names.mid(0, TRAY_TOOLTIP_NAMES).join(QStringLiteral(", ")))
        .arg(names.size() - TRAY_TOOLTIP_NAMES);
}

} // namespace

QImage draw_tray_icon(const QIcon& base, int size, TrayState state)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (base.isNull())
    {
        draw_missing_icon(painter, size);
    }
    else
    {
        // The ratio of 1.0 asks for plain pixels whatever the screen's scaling. QIcon may return a
        // smaller pixmap than requested, so it is stretched over the whole square.
        painter.drawPixmap(QRect(0, 0, size, size), base.pixmap(QSize(size, size), 1.0));
    }
    if (state.failing)
    {
        draw_failing_badge(painter, size);
    }
    else if (const QString text = badge_text(state.running); !text.isEmpty())
    {
        draw_count_badge(painter, size, text);
    }
    painter.end();
    return image;
}

QIcon tray_icon_for(const QIcon& base, TrayState state)
{
    QIcon icon;
    for (const int size : TRAY_ICON_SIZES)
    {
        icon.addPixmap(QPixmap::fromImage(draw_tray_icon(base, size, state)));
    }
    return icon;
}

QString tray_entry_title(const sessions::TunnelRow& row)
{
    return QStringLiteral("%1 — %2 · port %3")
        .arg(shown_name(row), tray_state_label(row.state()))
        .arg(row.local_port());
}

QString tray_tooltip(const std::vector<sessions::TunnelRow>& rows)
{
    QStringList running;
    QStringList failing;
    for (const sessions::TunnelRow& row : rows)
    {
        // Failure is tested first, so a failing row that is also RUNNING is named under Failed
        // alone. Rows that are starting, stopping or idle without failing are not named.
        if (row.failing())
        {
            failing.append(shown_name(row));
        }
        else if (row.state() == sessions::SessionState::RUNNING)
        {
            running.append(shown_name(row));
        }
    }
    QStringList lines{QString::fromUtf8(TRAY_TOOLTIP_TITLE)};
    if (running.isEmpty() && failing.isEmpty())
    {
        lines.append(QStringLiteral("No tunnels running"));
    }
    if (!running.isEmpty())
    {
        lines.append(QStringLiteral("Running: %1").arg(name_list(running)));
    }
    if (!failing.isEmpty())
    {
        lines.append(QStringLiteral("Failed: %1").arg(name_list(failing)));
    }
    return lines.join(QLatin1Char('\n'));
}

TrayController::TrayController(QObject* parent, TraySettings settings)
    : QObject(parent), settings_(std::move(settings)), menu_(std::make_unique<QMenu>())
{
    // show calls this function without checking it, and calling an empty std::function throws.
    if (!settings_.tray_available)
    {
        settings_.tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    // Read once, here: a window icon set on the application later does not reach the tray.
    if (settings_.app_icon.isNull())
    {
        settings_.app_icon = QGuiApplication::windowIcon();
    }
    menu_->setObjectName("trayMenu");
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        {
            Q_EMIT show_window_requested();
        }
    });
    rebuild_menu();
    redraw_icon();
}

// tray_ is a child of this object, so left alone it would be deleted by the QObject base
// destructor, after menu_ had already been destroyed.
TrayController::~TrayController()
{
    // The icon goes before the menu it points at.
    delete tray_;
    tray_ = nullptr;
}

void TrayController::show()
{
    // Asked on each call, so a later call can still succeed once a tray has appeared. Until then
    // shown_ stays false and show_message returns false.
    if (!settings_.tray_available())
    {
        if (!unavailable_logged_)
        {
            unavailable_logged_ = true;
            log()->info("This desktop has no system tray; running without a tray icon");
        }
        return;
    }
    tray_->show();
    shown_ = true;
}

void TrayController::set_rows(std::vector<sessions::TunnelRow> rows)
{
    rows_ = std::move(rows);
    rebuild_menu();
    redraw_icon();
}

bool TrayController::show_message(const QString& title, const QString& body, bool warning)
{
    // Some trays take an icon but no messages (an X11 tray without a notification service behind it).
    if (!shown_ || !QSystemTrayIcon::supportsMessages())
    {
        return false;
    }
    tray_->showMessage(title, body, warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
    return true;
}

QString TrayController::tooltip() const
{
    return tray_->toolTip();
}

void TrayController::rebuild_menu()
{
    menu_->clear();
    // clear removes the entries but not the submenus, whose menu actions belong to the submenus
    // themselves. Without this loop each rebuild would leave another set behind as children of
    // menu_.
    for (const QPointer<QMenu>& old : submenus_)
    {
        if (old)
        {
            old->deleteLater();
        }
    }
    submenus_.clear();

    if (rows_.empty())
    {
        menu_->addAction(NO_TUNNELS_DEFINED)->setEnabled(false);
    }
    for (const sessions::TunnelRow& row : rows_)
    {
        auto* submenu = new QMenu(tray_entry_title(row), menu_.get());
        menu_->addMenu(submenu);
        submenus_.emplace_back(submenu);
        QAction* item = submenu->addAction(qt_text(row.toggle_label()));
        item->setEnabled(row.can_toggle());
        // Decided when the menu is built: the item says Stop or Start, and does what it says.
        const QString id = qt_text(row.definition.id);
        // The handlers hold a copy of the id; a reference to the row would dangle once set_rows
        // replaces rows_.
        if (row.is_active())
        {
            connect(item, &QAction::triggered, this, [this, id] { Q_EMIT stop_requested(id); });
        }
        else
        {
            connect(item, &QAction::triggered, this, [this, id] { Q_EMIT start_requested(id); });
        }
        // Only a running tunnel's port answers; the menu is rebuilt with every change of state or port.
        QAction* copy = submenu->addAction(QString::fromUtf8(COPY_ADDRESS_TEXT));
        copy->setEnabled(row.state() == sessions::SessionState::RUNNING);
        connect(copy, &QAction::triggered, this, [address = qt_text(row.endpoint())] {
            // Without a clipboard (no platform integration) the copy is skipped rather than failed.
            if (QClipboard* clipboard = QGuiApplication::clipboard())
            {
                clipboard->setText(address);
            }
        });
    }
    menu_->addSeparator();
    connect(menu_->addAction(SHOW_WINDOW_TEXT), &QAction::triggered, this, [this] { Q_EMIT show_window_requested(); });
    menu_->addSeparator();
    connect(menu_->addAction(QUIT_TEXT), &QAction::triggered, this, [this] { Q_EMIT quit_requested(); });
}

void TrayController::redraw_icon()
{
    // One state serves both the picture kept for icon() and the icon given to the tray, so the two
    // show the same badge.
    const TrayState state = tray_state(rows_);
    icon_image_ = draw_tray_icon(settings_.app_icon, TRAY_ICON_SIZE, state);
    tray_->setIcon(tray_icon_for(settings_.app_icon, state));
    tray_->setToolTip(tray_tooltip(rows_));
}

} // namespace velmora::ui
