// The tray icon in each of its states, at its own size and enlarged, and its menu with tunnels in every state.

#include "gallery.h"

#include "sessions/qt_text.h"
#include "ui/theme.h"
#include "ui/tray.h"

#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>

#include <vector>

namespace velmora::gallery
{
namespace
{

using sessions::SessionState;
using sessions::TunnelRow;

// Scales both sides, so a 22 px icon becomes 88 px. The caption in icons() spells out the factor
// and has to change with it.
constexpr int ENLARGED = 4;

QLabel* caption(const QString& text)
{
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(qt_text(ui::current_tokens().muted)));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Gives each state a grid column: the enlarged icon on top, the actual one below it, then the
// label.
QWidget* icons()
{
    struct State
    {
        const char* label;
        int running;
        bool failed;
    };
    // Covers no number, one and two digits, and a failure both with and without tunnels still
    // running.
    const std::vector<State> states = {
        {"none running", 0, false}, {"1 running", 1, false}, {"3 running", 3, false},
        {"12 running", 12, false},  {"failed", 0, true},     {"failed, 2 running", 2, true},
    };
    auto* box = new QWidget;
    auto* grid = new QGridLayout(box);
    grid->setHorizontalSpacing(28);
    grid->setVerticalSpacing(10);
    for (int column = 0; column < static_cast<int>(states.size()); ++column)
    {
        const State& state = states[static_cast<std::size_t>(column)];
        const QImage image = ui::draw_tray_icon(state.running, state.failed);
        auto* actual = new QLabel;
        actual->setPixmap(QPixmap::fromImage(image));
        actual->setAlignment(Qt::AlignCenter);
        auto* large = new QLabel;
        // Both sizes come from one drawn image. QImage::scaled does not smooth by default, so each
        // pixel turns into a plain 4×4 block and can be inspected.
        large->setPixmap(QPixmap::fromImage(image.scaled(image.size() * ENLARGED)));
        large->setAlignment(Qt::AlignCenter);
        grid->addWidget(large, 0, column);
        grid->addWidget(actual, 1, column);
        grid->addWidget(caption(state.label), 2, column);
    }
    return with_caption(box, "Top: enlarged 4×. Middle: actual 22 px. The colours are fixed in both appearances.");
}

// Without a state the row keeps no session, which stands for a tunnel that is saved but not
// started. The ports are the same in every row.
TunnelRow row(std::string id, std::string name, std::optional<SessionState> state, std::string profile = "dev-admin")
{
    TunnelRow made;
    made.definition.id = std::move(id);
    made.definition.name = std::move(name);
    made.definition.local_port = 15432;
    made.definition.remote_port = 5432;
    made.profile = std::move(profile);
    if (state)
    {
        sessions::ActiveSession session;
        // The session carries the id of its definition as its key, so the two halves of the row
        // agree.
        session.key = made.definition.id;
        session.state = *state;
        made.session = session;
    }
    return made;
}

// A menu is a popup window of its own: shown here as the picture it paints.
QLabel* picture_of(QMenu& menu)
{
    // A menu that was never shown has not been styled or sized yet. Both are done before grab, so
    // the picture has the size the menu needs with its styled fonts and paddings.
    menu.ensurePolished();
    menu.adjustSize();
    auto* label = new QLabel;
    label->setPixmap(menu.grab());
    label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    return label;
}

// Hands the rows to a controller first, then pictures the menu it holds in grid column 0 and its
// submenus to the right.
QWidget* menu(std::vector<TunnelRow> rows)
{
    // Kept alive by the widget that shows its pictures.
    auto* box = new QWidget;
    auto* tray = new ui::TrayController(box);
    tray->set_rows(std::move(rows));
    auto* layout = new QGridLayout(box);
    layout->setHorizontalSpacing(16);
    layout->addWidget(picture_of(*tray->menu()), 0, 0, Qt::AlignTop);
    int column = 1;
    for (QAction* action : tray->menu()->actions())
    {
        // Actions without a submenu are passed over and use up no column. Columns 1 to 3 can be
        // filled, so at most three submenus are pictured, in the order of the actions.
        if (QMenu* submenu = action->menu(); submenu != nullptr && column < 4)
        {
            auto* stack = new QWidget;
            auto* inner = new QGridLayout(stack);
            inner->setContentsMargins(0, 0, 0, 0);
            inner->addWidget(caption(submenu->title()), 0, 0);
            inner->addWidget(picture_of(*submenu), 1, 0, Qt::AlignTop);
            layout->addWidget(stack, 0, column++, Qt::AlignTop);
        }
    }
    // Here `column` is one past the last picture, 1 if there were no submenus. That empty column
    // takes the spare width and keeps the pictures to the left.
    layout->setColumnStretch(column, 1);
    return with_caption(box, "Left: the menu. Right: the submenus of its first rows.");
}

// One row for each of four session states, one with no session, and a last one that belongs to
// another profile than the default of row().
std::vector<TunnelRow> every_state()
{
    return {
        row("t-orders", "orders-db", SessionState::RUNNING),
        row("t-reports", "reports-db", SessionState::FAILED),
        row("t-grafana", "grafana", SessionState::STOPPING),
        row("t-cache", "sessions-cache", SessionState::STARTING),
        row("t-billing", "billing-replica", std::nullopt),
        row("t-audit", "audit-db (prod-admin)", SessionState::RUNNING, "prod-admin"),
    };
}

// menu() takes rows, so lambdas supply them, and the rows are made only when a shot is built.
const PageRegistration tray_page([] {
    return Page{"tray",
                "Tray icon",
                {
                    {"icons", [] { return icons(); }},
                    {"menu", [] { return menu(every_state()); }},
                    {"menu_empty", [] { return menu({}); }},
                }};
});

} // namespace
} // namespace velmora::gallery
