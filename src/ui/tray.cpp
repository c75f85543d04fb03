#include "ui/tray.h"

#include "core/log.h"
#include "sessions/qt_text.h"

#include <QAction>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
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
    if (running <= 0)
    {
        return {};
    }
    return running > BADGE_MAX_COUNT ? QStringLiteral("9+") : QString::number(running);
}

QImage draw_tray_icon(int running, bool failed)
{
    QImage image(TRAY_ICON_SIZE, TRAY_ICON_SIZE, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgb(failed ? TRAY_FAILED_COLOR : TRAY_BASE_COLOR));
    const int disc = TRAY_ICON_SIZE - 2 * TRAY_DISC_INSET;
    painter.drawEllipse(QRect(TRAY_DISC_INSET, TRAY_DISC_INSET, disc, disc));

    if (const QString text = badge_text(running); !text.isEmpty())
    {
        const int corner = TRAY_ICON_SIZE - TRAY_BADGE_DIAMETER;
        const QRect badge(corner, corner, TRAY_BADGE_DIAMETER, TRAY_BADGE_DIAMETER);
        painter.setBrush(QColor::fromRgb(TRAY_BADGE_COLOR));
        painter.drawEllipse(badge);
        QFont font = painter.font();
        font.setPixelSize(TRAY_BADGE_FONT_PX);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, text);
    }
    painter.end();
    return image;
}

TrayController::TrayController(QObject* parent, TraySettings settings)
    : QObject(parent), settings_(std::move(settings)), menu_(std::make_unique<QMenu>())
{
    if (!settings_.tray_available)
    {
        settings_.tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    menu_->setObjectName("trayMenu");
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip(QStringLiteral("Velmora"));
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

TrayController::~TrayController()
{
    // The icon goes before the menu it points at.
    delete tray_;
    tray_ = nullptr;
}

void TrayController::show()
{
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

void TrayController::rebuild_menu()
{
    menu_->clear();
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
        const QString name = row.other_profile
                                 ? QStringLiteral("%1 (%2)").arg(qt_text(row.definition.name), qt_text(row.profile))
                                 : qt_text(row.definition.name);
        auto* submenu = new QMenu(QStringLiteral("%1 — %2").arg(name, tray_state_label(row.state())), menu_.get());
        menu_->addMenu(submenu);
        submenus_.emplace_back(submenu);
        QAction* item = submenu->addAction(qt_text(row.toggle_label()));
        item->setEnabled(row.can_toggle());
        // Decided when the menu is built: the item says Stop or Start, and does what it says.
        const QString id = qt_text(row.definition.id);
        if (row.is_active())
        {
            connect(item, &QAction::triggered, this, [this, id] { Q_EMIT stop_requested(id); });
        }
        else
        {
            connect(item, &QAction::triggered, this, [this, id] { Q_EMIT start_requested(id); });
        }
    }
    menu_->addSeparator();
    connect(menu_->addAction(SHOW_WINDOW_TEXT), &QAction::triggered, this, [this] { Q_EMIT show_window_requested(); });
    menu_->addSeparator();
    connect(menu_->addAction(QUIT_TEXT), &QAction::triggered, this, [this] { Q_EMIT quit_requested(); });
}

void TrayController::redraw_icon()
{
    const int running = static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const sessions::TunnelRow& row) {
        return row.state() == sessions::SessionState::RUNNING;
    }));
    const bool failed =
        std::any_of(rows_.begin(), rows_.end(), [](const sessions::TunnelRow& row) { return row.failing(); });
    icon_image_ = draw_tray_icon(running, failed);
    tray_->setIcon(QIcon(QPixmap::fromImage(icon_image_)));
}

} // namespace velmora::ui
