/*
 * Shows a window-modal sheet of actions for one instance or one tunnel and turns clicks into
 * signals; the work itself is left to whoever connects to them. ActionSheet supplies the frame:
 * add_actions_section() has to run before add(), because it makes the grid and the Close button. A
 * clicked action goes through run(), which closes the sheet and then emits, while the environment
 * picker emits with the sheet still open. InstanceSheet is fixed once built. TunnelSheet keeps its
 * latest row in row_, and refresh() brings texts, enabled states and visibility in line with it.
 */
#include "ui/action_sheet.h"

#include "sessions/qt_text.h"
#include "ui/theme.h"
#include "ui/tunnel_cells.h"

#include <QButtonGroup>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <utility>

namespace velmora::ui
{

namespace
{

constexpr int GRID_SPACING = 14;       // px, both directions
constexpr int PRIMARY_GAP = 8;         // px below the primary action
constexpr int SECTION_GAP = 6;         // px above each section and the footer
constexpr int GLYPH_FONT_PX = 13;      // px
constexpr int SAME_LINE_PX = 8;        // px: centres closer than this count as one row or column
constexpr qreal GLYPH_PIXEL_RATIO = 2; // sharp on high-density screens, scaled down elsewhere
constexpr const char* WHITE = "#ffffff";

// The text is stored as the button's "role" property, by which place() recognises a primary
// action. A plain action gets an empty string.
QString role_text(ActionRole role)
{
    switch (role)
    {
    case ActionRole::PRIMARY:
        return QStringLiteral("primary");
    case ActionRole::DANGER:
        return QStringLiteral("danger");
    case ActionRole::PLAIN:
        break;
    }
    return {};
}

// Reads the theme's tokens at the time of the call, so an icon already made keeps its colours
// until set_glyph runs again.
QColor glyph_color(ActionRole role)
{
    switch (role)
    {
    case ActionRole::PRIMARY:
        return QColor(WHITE);
    case ActionRole::DANGER:
        return token_color(current_tokens().prod);
    case ActionRole::PLAIN:
        break;
    }
    return token_color(current_tokens().muted);
}

// "Online", "Offline", "Unknown".
QString reachability_word(aws::Reachability reachability)
{
    // Lowering the whole word first gives the same result whatever case to_text uses.
    const QString text = qt_text(aws::to_text(reachability)).toLower();
    return text.left(1).toUpper() + text.mid(1);
}

bool is_arrow(int key)
{
    return key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
}

bool is_return(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// The empty string stands for "no environment" throughout the picker: as the button's key, as its
// "env" property and as the value emitted.
QString environment_value(const std::optional<core::Environment>& environment)
{
    return environment ? qt_text(core::to_text(*environment)) : QString();
}

// Two overlapping rounded squares, the back one showing only where the front one does not cover it.
void draw_copy_symbol(QPainter& painter, const QColor& color)
{
    constexpr qreal side = 8.5;
    constexpr qreal pen_width = 1.4;
    constexpr qreal radius = 1.6;
    const QRectF back(3.0, 2.5, side, side);
    const QRectF front(back.translated(3.0, 3.0));
    QPen pen(color, pen_width);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(front, radius, radius);
    QPainterPath uncovered;
    uncovered.addRect(QRectF(0, 0, GLYPH_SIZE, GLYPH_SIZE));
    QPainterPath covered;
    // The outline reaches half the pen's width, 0.7, beyond the front square's edge. Widening the
    // covered area by the full 1.4 leaves a gap of about 0.7 between the two squares.
    covered.addRoundedRect(front.adjusted(-pen_width, -pen_width, pen_width, pen_width), radius, radius);
    painter.setClipPath(uncovered.subtracted(covered));
    painter.drawRoundedRect(back, radius, radius);
    // The clip would otherwise still apply to whatever is painted next with this painter.
    painter.setClipping(false);
}

} // namespace

QString foreign_profile_tip(const QString& profile)
{
    return QStringLiteral("Switch to the %1 profile to edit this tunnel").arg(profile);
}

namespace
{

// The program a copied command runs; empty for the browser.
QString client_name(core::ConnectionClient client)
{
    switch (client)
    {
    case core::ConnectionClient::PSQL:
        return QStringLiteral("psql");
    case core::ConnectionClient::MYSQL:
        return QStringLiteral("mysql");
    case core::ConnectionClient::REDIS_CLI:
        return QStringLiteral("redis-cli");
    case core::ConnectionClient::BROWSER:
        break;
    }
    return {};
}

} // namespace

QString connection_action_text(core::ConnectionClient client)
{
    return client == core::ConnectionClient::BROWSER ? QStringLiteral("Open in browser")
                                                     : QStringLiteral("Copy %1 command").arg(client_name(client));
}

QString connection_palette_title(core::ConnectionClient client, const QString& tunnel_name)
{
    // Passing both values to one arg() call fills them in a single pass, so a tunnel name that
    // itself contains "%1" or "%2" is left as it is.
    return client == core::ConnectionClient::BROWSER
               ? QStringLiteral("Open %1 in browser").arg(tunnel_name)
               : QStringLiteral("Copy %1 command for %2").arg(client_name(client), tunnel_name);
}

QIcon glyph_icon(const QString& glyph, const QColor& color)
{
    // The pixmap has twice GLYPH_SIZE device pixels each way. With the ratio set on it, the
    // painter still works in GLYPH_SIZE units, which the coordinates below and in draw_copy_symbol
    // rely on.
    QPixmap pixmap(QSize(GLYPH_SIZE, GLYPH_SIZE) * GLYPH_PIXEL_RATIO);
    pixmap.setDevicePixelRatio(GLYPH_PIXEL_RATIO);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // COPY_GLYPH serves as a marker here: it is drawn as a shape and not as text, so its look
    // doesn't depend on the fonts installed.
    if (glyph == QString::fromUtf8(COPY_GLYPH))
    {
        draw_copy_symbol(painter, color);
        // Painting ends before the pixmap is handed to the icon, so the icon gets the finished
        // image.
        painter.end();
        return QIcon(pixmap);
    }
    QFont font = painter.font();
    font.setPixelSize(GLYPH_FONT_PX);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(0, 0, GLYPH_SIZE, GLYPH_SIZE), Qt::AlignCenter, glyph);
    painter.end();
    return QIcon(pixmap);
}

// ---- ActionSheet ----

ActionSheet::ActionSheet(const QString& title, QWidget* parent) : QDialog(parent)
{
#ifdef Q_OS_MACOS
    setWindowFlags(Qt::Sheet);
#else
    // No native sheets here: a window-modal dialog over the main window.
    setWindowFlags(Qt::Dialog);
#endif
    setWindowModality(Qt::WindowModal);
    // The sheet deletes itself after closing, so it has to be created with new, and a pointer kept
    // to it must be able to notice its end.
    setAttribute(Qt::WA_DeleteOnClose);
    // Has the style sheet's background painted for this widget.
    setAttribute(Qt::WA_StyledBackground);
    setObjectName("actionSheet");
    setMinimumWidth(SHEET_WIDTH);
    build_ui(title);
}

// Lays out only the title and subtitle. Sections, picker, grid and footer are appended to body_
// later, so the order of those calls is the order on screen.
void ActionSheet::build_ui(const QString& title)
{
    setWindowTitle(title);
    body_ = new QVBoxLayout(this);
    body_->setContentsMargins(18, 16, 18, 16);
    body_->setSpacing(6);

    title_ = new QLabel(title);
    title_->setObjectName("sheetTitle");
    // Names come from the user or the account: as plain text, characters such as "<" are shown and
    // not read as markup.
    title_->setTextFormat(Qt::PlainText);
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body_->addWidget(title_);

    subtitle_ = new QLabel;
    subtitle_->setObjectName("sheetSubtitle");
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setWordWrap(true);
    subtitle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body_->addWidget(subtitle_);
}

void ActionSheet::add_section(const QString& text)
{
    body_->addSpacing(SECTION_GAP);
    auto* label = new QLabel(text.toUpper());
    label->setObjectName("sheetSection");
    label->setTextFormat(Qt::PlainText);
    body_->addWidget(label);
}

// Call it once, after whatever belongs above the actions: the footer is appended here too, so a
// widget added to the body later would land below Close.
void ActionSheet::add_actions_section()
{
    add_section("Actions");
    grid_ = new QGridLayout;
    grid_->setHorizontalSpacing(GRID_SPACING);
    grid_->setVerticalSpacing(GRID_SPACING);
    // Equal stretch keeps the two columns equally wide where the buttons' own widths allow it.
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 1);
    body_->addLayout(grid_);

    body_->addSpacing(SECTION_GAP);
    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    close_ = new QPushButton("Close");
    close_->setObjectName("sheetClose");
    // Keeps Close from becoming the dialog's default button when it gets the focus; keyPressEvent
    // looks for exactly this setting to let such a button answer Return.
    close_->setAutoDefault(false);
    close_->setDefault(false);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(close_);
    body_->addLayout(footer);
}

// The order of the calls is the reading order, the Tab order and the order in which showEvent
// looks for a first focus. The returned button belongs to the sheet and is meant for extras such
// as a tooltip. The key is what button() finds it by, so it has to be unique within a sheet.
QPushButton* ActionSheet::add(const QString& key, const QString& text, const QString& glyph,
                              std::function<void()> action, ActionRole role)
{
    auto* button = new QPushButton(text);
    button->setObjectName("sheetAction");
    button->setProperty("role", role_text(role));
    button->setProperty("action_key", key);
    set_glyph(button, glyph, role);
    button->setIconSize(QSize(GLYPH_SIZE, GLYPH_SIZE));
    button->installEventFilter(this);
    // Applies the style now, after the name and role it may depend on are set, so that place()
    // gets the final size hint.
    button->ensurePolished();

    // Comes before the Tab order is set, because adding the button to the grid makes it a child of
    // the sheet and setTabOrder works only within one window.
    place(button);
    if (buttons_.empty())
    {
        // The first action is the one Return runs while the focus is on no other button that can
        // become the default.
        button->setDefault(true);
    }
    else
    {
        setTabOrder(buttons_.back().second, button);
    }
    // Repeated for each new button, so Close stays last: after adding A and B the chain is A, B,
    // Close.
    setTabOrder(button, close_);
    buttons_.emplace_back(key, button);

    connect(button, &QPushButton::clicked, this, [this, run_action = std::move(action)] { run(run_action); });
    return button;
}

// cells_ counts half rows, two to a row. A primary action at cell 0 takes row 0 and moves the
// count to 2; the next two actions get row 1, columns 0 and 1. A primary action has to start at an
// even count, since at an odd one it would cover the button to its left. Both sheets add theirs
// first.
void ActionSheet::place(QPushButton* button)
{
    const int row = cells_ / 2;
    if (button->property("role").toString() == role_text(ActionRole::PRIMARY))
    {
        grid_->addWidget(button, row, 0, 1, 2, Qt::AlignTop);
        // The row is made 8 px taller than the button, and the top alignment leaves that space
        // below it as the gap.
        grid_->setRowMinimumHeight(row, button->sizeHint().height() + PRIMARY_GAP);
        cells_ += 2;
    }
    else
    {
        grid_->addWidget(button, row, cells_ % 2);
        cells_ += 1;
    }
    placed_.push_back(button);
}

// Packs the visible actions again so that hidden ones leave no holes. Call it after changing a
// button's visibility; the order of buttons_ is kept.
void ActionSheet::relayout()
{
    std::vector<QPushButton*> shown;
    for (const auto& [key, button] : buttons_)
    {
        // isHidden() tells whether the button itself was hidden. isVisible() would be false for
        // all of them until the sheet is shown, and refresh() already runs in the constructor.
        if (!button->isHidden())
        {
            shown.push_back(button);
        }
    }
    // Most refreshes change no visibility, and then the layout is left alone.
    if (shown == placed_)
    {
        return;
    }
    for (QPushButton* button : placed_)
    {
        grid_->removeWidget(button);
    }
    for (int row = 0; row < grid_->rowCount(); ++row)
    {
        // A minimum height belongs to the grid's row, not to the button, and would stay behind
        // after the removal. place() sets it again for a primary action.
        grid_->setRowMinimumHeight(row, 0);
    }
    placed_.clear();
    cells_ = 0;
    for (QPushButton* button : shown)
    {
        place(button);
    }
    // The arrows go by the buttons' places: those must be the new ones before the next key arrives.
    layout()->activate();
}

// Puts two pixmaps in one icon, and Qt picks by the button's enabled state. The glyph can
// therefore be changed before or after setEnabled, as refresh() does for the toggle.
void ActionSheet::set_glyph(QPushButton* button, const QString& glyph, ActionRole role)
{
    QIcon icon = glyph_icon(glyph, glyph_color(role));
    // A disabled action's glyph takes the colour of its disabled text, not a greyed copy of the enabled one.
    const TokenTable& tokens = current_tokens();
    const QColor disabled = token_color(role == ActionRole::PRIMARY ? tokens.muted : tokens.faint);
    icon.addPixmap(glyph_icon(glyph, disabled).pixmap(QSize(GLYPH_SIZE, GLYPH_SIZE), GLYPH_PIXEL_RATIO),
                   QIcon::Disabled);
    button->setIcon(icon);
}

void ActionSheet::set_subtitle(const QString& text)
{
    subtitle_->setText(text);
}

// Finds hidden and disabled actions too. An unknown key gives null, which refresh() and
// show_connection() don't test for, so the keys they use must match those added in the
// constructor.
QPushButton* ActionSheet::button(const QString& key) const
{
    for (const auto& [name, button] : buttons_)
    {
        if (name == key)
        {
            return button;
        }
    }
    return nullptr;
}

void ActionSheet::run(const std::function<void()>& action)
{
    // Closed before the action, so a dialog it opens never stacks on the sheet; deletion waits for the event
    // loop, but a slot of the closing may still have removed the sheet.
    const std::function<void()> keep = action;
    // `action` belongs to the button's connection and would go with it, hence the copy above. This
    // pointer turns null if accept() led to the sheet's deletion; the action is then dropped,
    // since the actions emit signals of the sheet.
    const QPointer<ActionSheet> self(this);
    accept();
    if (self && keep)
    {
        keep();
    }
}

void ActionSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Return on a fresh sheet runs its first action; the picker above it must not take the focus.
    for (const auto& [key, button] : buttons_)
    {
        // For a stopping tunnel of the current profile the toggle and the endpoint copy are
        // disabled and the connect action is hidden, so "edit" gets the focus.
        if (button->isEnabled() && !button->isHidden())
        {
            button->setFocus(Qt::ActiveWindowFocusReason);
            break;
        }
    }
}

void ActionSheet::keyPressEvent(QKeyEvent* event)
{
    // Buttons that are never the default (Close, the picker) still answer Return when focused, instead of the
    // dialog passing it on to the first action.
    if (is_return(event->key()) && event->modifiers() == Qt::NoModifier)
    {
        // Action buttons keep autoDefault, which Qt turns on for push buttons in a dialog, so they
        // are not caught here and QDialog handles their Return.
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget()); focused != nullptr && !focused->autoDefault())
        {
            focused->click();
            event->accept();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

// add() installs this filter on the action buttons only, so arrows pressed on Close or in the
// picker keep Qt's usual handling.
bool ActionSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress)
    {
        const auto* key_event = static_cast<QKeyEvent*>(event);
        auto* from = qobject_cast<QPushButton*>(watched);
        if (from != nullptr && is_arrow(key_event->key()) && key_event->modifiers() == Qt::NoModifier)
        {
            if (QPushButton* next = neighbour(from, key_event->key()))
            {
                next->setFocus(Qt::TabFocusReason);
            }
            // The key is consumed even when there is no neighbour; otherwise the button's own
            // arrow handling could still move the focus somewhere else.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Picks the target from the buttons' places on screen, not from their index, so it holds for the
// wide primary action and after relayout() too. Returns null when nothing enabled and shown lies
// in that direction.
QPushButton* ActionSheet::neighbour(const QPushButton* from, int key) const
{
    const QRect origin = from->geometry();
    const bool horizontal = key == Qt::Key_Left || key == Qt::Key_Right;
    const bool forward = key == Qt::Key_Right || key == Qt::Key_Down;
    QPushButton* best = nullptr;
    std::pair<int, int> best_score{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
    for (const auto& [name, button] : buttons_)
    {
        // A hidden action keeps an old geometry: never a place for the arrows to go.
        if (button == from || !button->isEnabled() || button->isHidden())
        {
            continue;
        }
        const QRect rect = button->geometry();
        const QPoint delta = rect.center() - origin.center();
        // Distance between the centres in the direction of the key: positive means ahead,
        // whichever way the arrow points. `across` is the sideways offset without its sign.
        const int along = forward ? (horizontal ? delta.x() : delta.y()) : -(horizontal ? delta.x() : delta.y());
        const int across = std::abs(horizontal ? delta.y() : delta.x());
        // Left and Right stay in the row; Up and Down go to the nearest row, then the nearest column in it.
        const bool same_row = rect.top() < origin.bottom() && origin.top() < rect.bottom();
        // Buttons behind or level with the origin are out. Without the row test, Right could jump
        // to a button that lies further right but in another row.
        if (along < 1 || (horizontal && !same_row))
        {
            continue;
        }
        // A few pixels of rounding never decide: equal rows and columns keep the reading order.
        const std::pair<int, int> score{along / SAME_LINE_PX, across / SAME_LINE_PX};
        // The pair compares `along` first. A button 45 px below and 3 px aside scores {5, 0} and
        // beats one 45 px below and 200 px aside with {5, 25}. On a tie the strict comparison
        // keeps the button added first.
        if (score < best_score)
        {
            best_score = score;
            best = button;
        }
    }
    return best;
}

// ---- InstanceSheet ----

InstanceSheet::InstanceSheet(const aws::Instance& instance, bool favorite, const QString& start_session_command,
                             const QString& ssh_command, const QString& ssh_config_entry, QWidget* parent)
    : ActionSheet(qt_text(instance.display_name()), parent), instance_id_(qt_text(instance.instance_id))
{
    set_subtitle(QStringLiteral("%1 · %2").arg(instance_id_, reachability_word(instance.reachability())));
    add_actions_section();

    // Copied into the actions, so what they emit is fixed when the sheet is built.
    const QString id = instance_id_;
    add(
        "launch", SHELL_ACTION_TEXT, ">_", [this, id] { Q_EMIT launch_requested(id); }, ActionRole::PRIMARY)
        ->setToolTip("Open an interactive shell in Terminal");
    add("new_tunnel", "New tunnel from here…", "⇄", [this, id] { Q_EMIT tunnel_requested(id); });
    // Label and glyph show the state at opening. They need no update, because a click closes the
    // sheet.
    add("favorite", favorite ? "Remove from favorites" : "Add to favorites", favorite ? "★" : "☆",
        [this, id] { Q_EMIT favorite_toggled(id); });
    add("copy_id", "Copy instance ID", COPY_GLYPH, [this, id] { Q_EMIT copy_requested(id); });
    // This sheet doesn't touch the clipboard: the copy actions send their finished text with
    // copy_requested.
    add("copy_command", "Copy start-session command", COPY_GLYPH,
        [this, start_session_command] { Q_EMIT copy_requested(start_session_command); });
    add("copy_ssh", "Copy SSH command", COPY_GLYPH, [this, ssh_command] {
        Q_EMIT copy_requested(ssh_command);
    })->setToolTip("Uses AWS-StartSSHSession — paste and run in your own terminal");
    add("copy_ssh_config", "Copy SSH config entry", COPY_GLYPH, [this, ssh_config_entry] {
        Q_EMIT copy_requested(ssh_config_entry);
    })->setToolTip("A Host block for ~/.ssh/config, so that ssh, scp and editors reach this instance by name");
    // Only an instance marked as manual can be removed here; for others the action isn't created
    // at all, so button("remove") gives null.
    if (instance.is_manual())
    {
        add(
            "remove", "Remove", "✕", [this, id] { Q_EMIT remove_requested(id); }, ActionRole::DANGER);
    }
}

// ---- TunnelSheet ----

TunnelSheet::TunnelSheet(const sessions::TunnelRow& row, std::optional<std::string> current_profile, QWidget* parent)
    : ActionSheet(qt_text(row.definition.name), parent), tunnel_id_(qt_text(row.definition.id)),
      current_profile_(std::move(current_profile)), row_(row)
{
    // Added before the picker and the actions, so the reason appears directly below the subtitle.
    reason_ = new QLabel;
    reason_->setObjectName("sheetReason");
    reason_->setTextFormat(Qt::PlainText);
    reason_->setWordWrap(true);
    reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body()->addWidget(reason_);
    // Ticks once a second to renew the wait text. show_reason starts and stops it, so it runs only
    // while a failed tunnel has a restart time.
    countdown_ = new QTimer(this);
    countdown_->setInterval(1000);
    connect(countdown_, &QTimer::timeout, this, &TunnelSheet::show_reason);
    add_picker();
    add_actions_section();

    const QString id = tunnel_id_;
    // "Start" and its glyph are placeholders, as are the texts of "copy_endpoint", "connect" and
    // "use_port": refresh() at the end of the constructor sets them or hides the action.
    add(
        "toggle", "Start", START_GLYPH, [this, id] { Q_EMIT toggle_requested(id); }, ActionRole::PRIMARY);
    // The endpoint as it is when clicked: the bound port can change while the sheet is open.
    add("copy_endpoint", "Copy 127.0.0.1:port", COPY_GLYPH,
        [this] { Q_EMIT copy_requested(qt_text(row_.endpoint())); });
    add("connect", "Copy command", COPY_GLYPH, [this, id] { Q_EMIT connection_requested(id); });
    add("edit", "Edit…", "✎", [this, id] { Q_EMIT edit_requested(id); });
    add("duplicate", "Duplicate…", "⊕", [this, id] { Q_EMIT duplicate_requested(id); });
    add(
        "remove", "Remove…", "✕", [this, id] { Q_EMIT remove_requested(id); }, ActionRole::DANGER);
    // Sends stop_requested rather than toggle_requested: on a failed tunnel the toggle reads
    // "Retry" and would ask for the opposite.
    add("stop_retrying", "Stop retrying", STOP_GLYPH, [this, id] { Q_EMIT stop_requested(id); });
    add("use_port", "Use another port", START_GLYPH, [this, id] {
        // Reads the port from row_ at the click, so it is the one from the latest refresh. If
        // there is none by then, the sheet closes and nothing is emitted.
        if (row_.session && row_.session->suggested_port)
        {
            Q_EMIT use_port_requested(id, static_cast<int>(*row_.session->suggested_port));
        }
    });
    // Has to come last, since it looks up the actions by key and uses them at once.
    refresh(row);
}

// Runs on each refresh and each tick of the countdown. It reads only row_ and the clock, so the
// seconds go down without a new row from outside.
void TunnelSheet::show_reason()
{
    const bool failed = row_.state() == sessions::SessionState::FAILED;
    QString text;
    if (failed && row_.restart_wait)
    {
        // Becomes, for example, "Retrying in 18 s, attempt 3/6." once the first letter is raised
        // and the full stop added. The text always begins with a word, so index 0 exists.
        QString wait = qt_text(sessions::restart_wait_text(*row_.restart_wait, sessions::local_now()));
        wait[0] = wait[0].toUpper();
        text = wait + QStringLiteral(".");
    }
    // failure_reason() is empty unless the tunnel failed, so for any other state the text stays
    // empty and the label is hidden. With a wait as well, the error goes on a second line.
    if (const auto reason = row_.failure_reason())
    {
        text = (text.isEmpty() ? QString() : text + u'\n') + qt_text(*reason);
    }
    reason_->setText(text);
    reason_->setVisible(!text.isEmpty());
    if (failed && row_.restart_wait)
    {
        // Starting a running timer begins its second anew. Once the wait is over the text stays at
        // 0 s until a refresh brings another state or time.
        countdown_->start();
    }
    else
    {
        countdown_->stop();
    }
}

void TunnelSheet::add_picker()
{
    add_section("Environment");
    auto* frame = new QWidget;
    frame->setObjectName("envSeg");
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    picker_ = new QButtonGroup(this);
    // Checking one button unchecks the others, so refresh() needs to check only the saved one.
    picker_->setExclusive(true);
    for (const sessions::EnvironmentChoice& choice : sessions::ENVIRONMENT_CHOICES)
    {
        const QString label = qt_text(choice.label);
        const QString value = environment_value(choice.environment);
        auto* button = new QPushButton(label);
        button->setCheckable(true);
        // Keeps the picker from taking over the default role on focus; Return then reaches the
        // focused choice through keyPressEvent.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setProperty("env", value);
        button->setAccessibleName(QStringLiteral("Environment: %1").arg(label));
        picker_->addButton(button);
        layout->addWidget(button, 1);
        environment_buttons_.emplace_back(value, button);
        // Connected directly and not through run(), which would close the sheet.
        connect(button, &QPushButton::clicked, this, [this, value] { on_environment_picked(value); });
    }
    body()->addWidget(frame);
}

// An empty value is a valid key and finds the "None" button; null means that no choice has this
// value.
QPushButton* TunnelSheet::environment_button(const QString& value) const
{
    for (const auto& [env, button] : environment_buttons_)
    {
        if (env == value)
        {
            return button;
        }
    }
    return nullptr;
}

void TunnelSheet::on_environment_picked(const QString& value)
{
    // Clicking the environment already saved emits nothing, so it causes no needless save.
    if (value == environment_value(row_.definition.environment))
    {
        return;
    }
    // The sheet stays open: the controller saves the tag and the next refresh shows what was saved.
    Q_EMIT environment_changed(tunnel_id_, value);
}

// Takes over a new state of the same tunnel: tunnel_id_ and the ids held by the actions stay as
// constructed. row_ is set first because show_reason() and show_connection() read it, and
// relayout() comes last because it depends on the visibility set before it.
void TunnelSheet::refresh(const sessions::TunnelRow& row)
{
    row_ = row;
    const QString endpoint = qt_text(row.endpoint());
    const QString name = qt_text(row.definition.name);
    setWindowTitle(name);
    title_label()->setText(name);
    const std::string& destination =
        row.definition.remote_host ? *row.definition.remote_host : row.definition.target_instance;
    std::string subtitle = fmt::format("{} → {}:{} · {}", row.endpoint(), destination, row.definition.remote_port,
                                       sessions::state_name(row.state()));
    // `session` can be dereferenced here because a row without one reports IDLE.
    if (row.state() == sessions::SessionState::RUNNING && row.session->last_checked)
    {
        const auto since =
            std::chrono::duration_cast<std::chrono::seconds>(sessions::local_now() - *row.session->last_checked);
        subtitle += " · checked " + format_ago(since).toStdString();
    }
    if (row.edited_while_running)
    {
        subtitle += " · saved changes apply at its next start";
    }
    if (row.other_profile)
    {
        subtitle += " · profile " + row.profile;
    }
    set_subtitle(qt_text(subtitle));
    button("stop_retrying")->setVisible(row.restart_pending);
    show_reason();

    QPushButton* toggle = button("toggle");
    toggle->setText(qt_text(row.toggle_label()));
    // The glyph follows the same test as the label, so "Stop" has the stop glyph, and "Start" and
    // "Retry" share the start glyph.
    set_glyph(toggle, row.is_active() ? STOP_GLYPH : START_GLYPH, ActionRole::PRIMARY);
    toggle->setEnabled(row.can_toggle());

    const bool running = row.state() == sessions::SessionState::RUNNING;
    QPushButton* copy = button("copy_endpoint");
    copy->setText(QStringLiteral("Copy %1").arg(endpoint));
    // The label shows the endpoint in any state, but copying it is offered only while something
    // listens there; the tooltip says why it is disabled.
    copy->setEnabled(running);
    copy->setToolTip(running ? QString() : QStringLiteral("Start the tunnel first"));

    // Without a current profile nothing counts as own, so editing, duplicating and removing are
    // all disabled.
    const bool own = current_profile_ && *current_profile_ == row.profile;
    const QString foreign_tip = own ? QString() : foreign_profile_tip(qt_text(row.profile));
    for (const char* key : {"edit", "duplicate"})
    {
        button(key)->setEnabled(own);
        // Also clears the tip of an earlier refresh, since foreign_tip is empty for an own tunnel.
        button(key)->setToolTip(foreign_tip);
    }

    // Another profile's definition is not this profile's to remove, like it is not to edit.
    QPushButton* remove = button("remove");
    remove->setEnabled(own && !row.is_active());
    // When both reasons apply, the running tunnel is named first; the other profile is mentioned
    // once it has stopped.
    remove->setToolTip(row.is_active() ? QStringLiteral("Stop the tunnel before removing it") : foreign_tip);

    // A taken port: one click saves the free one offered and starts on it.
    const bool offer_port = row.state() == sessions::SessionState::FAILED && row.session->suggested_port && own;
    QPushButton* use_port = button("use_port");
    // Limited to the own profile because the offered port is saved into the definition.
    use_port->setVisible(offer_port);
    if (offer_port)
    {
        use_port->setText(QStringLiteral("Use port %1").arg(*row.session->suggested_port));
    }
    if (QPushButton* checked = environment_button(environment_value(row.definition.environment)))
    {
        // setChecked doesn't emit clicked, so showing the saved environment doesn't come back as a
        // pick in on_environment_picked.
        checked->setChecked(true);
    }
    show_connection();
    // After "stop_retrying", "use_port" and "connect" have been shown or hidden, so that the grid
    // is packed once with the final set.
    relayout();
}

// The action exists only while the tunnel runs, as connection_command() is empty otherwise. While
// hidden it keeps its old text and glyph, which are set again before it is laid out.
void TunnelSheet::show_connection()
{
    const std::optional<core::ConnectionCommand> connection = row_.connection_command();
    QPushButton* connect = button("connect");
    connect->setVisible(connection.has_value());
    if (!connection)
    {
        return;
    }
    connect->setText(connection_action_text(connection->client));
    const bool browse = connection->client == core::ConnectionClient::BROWSER;
    set_glyph(connect, QString::fromUtf8(browse ? BROWSE_GLYPH : COPY_GLYPH), ActionRole::PLAIN);
    // Lets the user read the command or address before using it.
    connect->setToolTip(qt_text(connection->text));
}

} // namespace velmora::ui
