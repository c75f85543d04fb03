// The tray icon in each of its states at the sizes panels use, on a light and a dark panel and enlarged; its
// tooltip; and its menu with tunnels in every state.

#include "gallery.h"

#include "core/version.h"
#include "sessions/qt_text.h"
#include "ui/theme.h"
#include "ui/tray.h"

#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include <vector>

namespace velmora::gallery
{
namespace
{

using sessions::SessionState;
using sessions::TunnelRow;

// A whole number, so each icon pixel becomes a square block of 6 by 6: a 16 px icon is shown at 96
// px and a 22 px one at 132 px.
constexpr int ENLARGED = 6;
// The largest size here must stay 32 unless the strip height in panel_strip changes with it, and
// the column captions in icons() spell these sizes out by hand.
constexpr std::array<int, 4> PANEL_SIZES = {16, 22, 24, 32};

// Panels as desktops paint them: a light one (KDE Breeze, Xfce) and a dark one (GNOME, Breeze Dark).
struct Panel
{
    const char* name;
    // Laid out as 0xAARRGGBB; the alpha of ff makes the fill opaque, so the icon's soft edges
    // blend with the panel colour itself.
    QRgb colour;
};
constexpr std::array<Panel, 2> PANELS = {{{"light panel", 0xffeff0f1}, {"dark panel", 0xff1f1f1f}}};

// Registers one PNG per size under a single QIcon, which lets a request for a panel size find
// artwork made for it instead of a scaled picture.
QIcon app_icon()
{
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
    {
        // The first arg() replaces both %1 markers, so 16 gives the directory 16x16; the second
        // then fills %2 with the file name.
        icon.addFile(QStringLiteral(VELMORA_RESOURCES_DIR "/icons/hicolor/%1x%1/apps/%2.png")
                         .arg(size)
                         .arg(QString::fromUtf8(core::APP_ID)));
    }
    return icon;
}

QLabel* caption(const QString& text)
{
    auto* label = new QLabel(text);
    // The colour is read once, when the label is built, and is fixed in its style sheet from then
    // on.
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(qt_text(ui::current_tokens().muted)));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The icon at each panel size side by side on a strip of the panel's colour, as a panel shows it.
QLabel* panel_strip(const QIcon& base, ui::TrayState state, const Panel& panel)
{
    constexpr int GAP = 10;
    // Starts with the left gap, then each icon adds its own width and the gap after it: 10 + 26 +
    // 32 + 34 + 42 = 144 px.
    int width = GAP;
    for (const int size : PANEL_SIZES)
    {
        width += size + GAP;
    }
    // The tallest icon plus 6 px above and below, 44 px in all.
    QImage strip(width, 32 + 2 * 6, QImage::Format_ARGB32_Premultiplied);
    strip.fill(panel.colour);
    QPainter painter(&strip);
    int x = GAP;
    for (const int size : PANEL_SIZES)
    {
        // Centres each icon vertically: the 16 px one starts at y = 14, the 32 px one at y = 6.
        painter.drawImage(x, (strip.height() - size) / 2, ui::draw_tray_icon(base, size, state));
        x += size + GAP;
    }
    painter.end();
    auto* label = new QLabel;
    label->setPixmap(QPixmap::fromImage(strip));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// One size blown up pixel for pixel, on the panel's colour, to judge what the panel really draws.
QLabel* enlarged(const QIcon& base, ui::TrayState state, int size, const Panel& panel)
{
    QImage backed(size, size, QImage::Format_ARGB32_Premultiplied);
    backed.fill(panel.colour);
    QPainter painter(&backed);
    painter.drawImage(0, 0, ui::draw_tray_icon(base, size, state));
    painter.end();
    auto* label = new QLabel;
    // scaled() uses the fast transformation by default, which repeats pixels; smooth scaling would
    // blend neighbours and hide what is being judged.
    label->setPixmap(QPixmap::fromImage(backed.scaled(backed.size() * ENLARGED)));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Builds a grid with one row per state. Column 0 holds the state's label, columns 1 and 2 the
// strips, and columns 3 to 6 the enlarged icons: light at 16 and 22 px, then dark at 16 and 22 px.
QWidget* icons(const QIcon& base)
{
    struct State
    {
        const char* label;
        ui::TrayState state;
    };
    // Each state pairs a running count with a failing flag; 12 is there to try a badge of two
    // digits, and the last entry to try both at once.
    const std::vector<State> states = {
        {"none running", {0, false}}, {"1 running", {1, false}}, {"3 running", {3, false}},
        {"12 running", {12, false}},  {"failing", {0, true}},    {"failing, 2 running", {2, true}},
    };
    auto* box = new QWidget;
    auto* grid = new QGridLayout(box);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(6);
    int column = 1;
    for (const Panel& panel : PANELS)
    {
        grid->addWidget(caption(QStringLiteral("%1: 16, 22, 24, 32 px").arg(panel.name)), 0, column++);
    }
    // Must add headers in the same order as the loops below add icons, since both just count
    // columns upwards.
    for (const Panel& panel : PANELS)
    {
        grid->addWidget(caption(QStringLiteral("16 px ×%1").arg(ENLARGED)), 0, column++);
        grid->addWidget(caption(QStringLiteral("22 px ×%1").arg(ENLARGED)), 0, column++);
        Q_UNUSED(panel);
    }
    for (int row = 0; row < static_cast<int>(states.size()); ++row)
    {
        const State& state = states[static_cast<std::size_t>(row)];
        grid->addWidget(caption(state.label), row + 1, 0, Qt::AlignRight | Qt::AlignVCenter);
        // Back to the first picture column for every row; without this the pictures would drift to
        // the right of their headers.
        column = 1;
        for (const Panel& panel : PANELS)
        {
            grid->addWidget(panel_strip(base, state.state, panel), row + 1, column++);
        }
        for (const Panel& panel : PANELS)
        {
            grid->addWidget(enlarged(base, state.state, 16, panel), row + 1, column++);
            grid->addWidget(enlarged(base, state.state, 22, panel), row + 1, column++);
        }
    }
    return with_caption(box, "The application icon with its badge, drawn in fixed colours whatever the appearance; "
                             "the enlarged columns alternate light and dark panels.");
}

// Builds one menu row; a state of nullopt leaves the session unset, which stands for a tunnel that
// is not started.
TunnelRow row(std::string id, std::string name, std::optional<SessionState> state, std::int64_t port,
              std::string profile = "dev-admin")
{
    TunnelRow made;
    made.definition.id = std::move(id);
    made.definition.name = std::move(name);
    made.definition.local_port = port;
    made.definition.remote_port = 5432;
    made.profile = std::move(profile);
    // "dev-admin" plays the current profile, so a row given any other profile is marked as
    // belonging elsewhere.
    made.other_profile = made.profile != "dev-admin";
    if (state)
    {
        sessions::ActiveSession session;
        session.key = made.definition.id;
        session.state = *state;
        made.session = session;
    }
    return made;
}

// A menu is a popup window of its own: shown here as the picture it paints.
QLabel* picture_of(QMenu& menu)
{
    // The menu is never shown, so its style and size have to be settled by hand before grab()
    // paints it.
    menu.ensurePolished();
    menu.adjustSize();
    auto* label = new QLabel;
    label->setPixmap(menu.grab());
    label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    return label;
}

QWidget* menu(std::vector<TunnelRow> rows)
{
    // Kept alive by the widget that shows its pictures.
    auto* box = new QWidget;
    // The availability check answers false whatever the desktop offers, so the page does not
    // depend on a real tray.
    auto* tray = new ui::TrayController(box, {.tray_available = [] { return false; }, .app_icon = app_icon()});
    // Has to come before the pictures and the tooltip text are taken, as both are copies that
    // later rows would not update.
    tray->set_rows(std::move(rows));
    auto* layout = new QGridLayout(box);
    layout->setHorizontalSpacing(16);
    layout->addWidget(picture_of(*tray->menu()), 0, 0, 2, 1, Qt::AlignTop);
    int shown = 0;
    for (QAction* action : tray->menu()->actions())
    {
        // Entries without a submenu are skipped and do not count towards the limit of four.
        if (QMenu* submenu = action->menu(); submenu != nullptr && shown < 4)
        {
            auto* stack = new QWidget;
            auto* inner = new QGridLayout(stack);
            inner->setContentsMargins(0, 0, 0, 0);
            inner->addWidget(caption(submenu->title()), 0, 0, Qt::AlignLeft);
            inner->addWidget(picture_of(*submenu), 1, 0, Qt::AlignTop | Qt::AlignLeft);
            // Fills two columns beside the menu: submenus 0 to 3 land at (0,1), (0,2), (1,1) and
            // (1,2).
            layout->addWidget(stack, shown / 2, 1 + shown % 2, Qt::AlignTop);
            ++shown;
        }
    }
    // Column 3 holds nothing and takes the spare width, keeping the pictures together on the left.
    layout->setColumnStretch(3, 1);
    auto* tip = new QLabel(tray->tooltip());
    tip->setObjectName(QStringLiteral("trayTooltip"));
    tip->setFrameShape(QFrame::Box);
    tip->setMargin(6);
    layout->addWidget(caption(QStringLiteral("Tooltip:")), 2, 0, Qt::AlignLeft);
    layout->addWidget(tip, 3, 0, 1, 3, Qt::AlignLeft);
    return with_caption(box, "Left: the menu. Right: the submenus of its first rows. Below: the icon's tooltip.");
}

std::vector<TunnelRow> every_state()
{
    return {
        row("t-orders", "orders-db", SessionState::RUNNING, 15432),
        row("t-reports", "reports-db", SessionState::FAILED, 15433),
        row("t-grafana", "grafana", SessionState::STOPPING, 13000),
        row("t-cache", "sessions-cache", SessionState::STARTING, 16379),
        row("t-billing", "billing-replica", std::nullopt, 13306),
        row("t-audit", "audit-db", SessionState::RUNNING, 15434, "prod-admin"),
    };
}

// The icons are loaded inside the inner lambdas, so no picture is made until a shot is built; the
// shot with an empty QIcon shows what is drawn when there is no base icon.
const PageRegistration tray_page([] {
    return Page{"tray",
                "Tray icon",
                {
                    {"icons", [] { return icons(app_icon()); }},
                    {"icons_without_app_icon", [] { return icons(QIcon()); }},
                    {"menu", [] { return menu(every_state()); }},
                    {"menu_empty", [] { return menu({}); }},
                }};
});

} // namespace
} // namespace velmora::gallery
