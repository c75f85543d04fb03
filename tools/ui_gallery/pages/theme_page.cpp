// The style sheet on stand-ins of the surfaces it names, and the token table in force.

#include "gallery.h"

#include "ui/theme.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

namespace velmora::gallery
{
namespace
{

// Passes the length explicitly because a string_view need not end in a null byte; the bytes are
// read as UTF-8.
QString qstring(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The object name is what a `#name` selector in the style sheet matches, so a changed name here
// silently drops the label out of its rule. The label has no parent until a layout takes it.
QLabel* named_label(const QString& text, const char* name)
{
    auto* label = new QLabel(text);
    label->setObjectName(name);
    return label;
}

QPushButton* named_button(const QString& text, const char* name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    return button;
}

// Lays out one swatch, key and value per entry of TOKEN_KEYS. The colours are formatted into
// strings while the page is built, so a theme change afterwards does not reach a table that
// already exists.
QWidget* tokens()
{
    const auto& table = ui::current_tokens();
    auto* box = new QWidget;
    auto* grid = new QGridLayout(box);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    constexpr int ROWS = 11;
    for (std::size_t i = 0; i < ui::TOKEN_KEYS.size(); ++i)
    {
        // The second half of each entry is a pointer to member, so `table.*member` reads the very
        // field the key stands for and a new entry in TOKEN_KEYS appears here without further
        // code.
        const auto& [key, member] = ui::TOKEN_KEYS[i];
        // Fills downwards, then starts a new block of four grid columns. Entry 15 gives row 15 %
        // 11 = 4 and column 15 / 11 * 4 = 4. The division has to come first: 15 * 4 / 11 would
        // give 5 and break the blocks apart.
        const int row = static_cast<int>(i) % ROWS;
        const int column = static_cast<int>(i) / ROWS * 4;
        auto* chip = new QFrame;
        chip->setObjectName("chip");
        chip->setFixedSize(40, 22);
        // The border takes the line token, so a swatch whose colour equals the page behind it can
        // still be made out.
        chip->setStyleSheet(QStringLiteral("#chip { background: %1; border: 1px solid %2; border-radius: 4px; }")
                                .arg(qstring(table.*member), qstring(table.line)));
        grid->addWidget(chip, row, column);
        auto* name = new QLabel(qstring(key));
        name->setStyleSheet(QStringLiteral("color: %1;").arg(qstring(table.text)));
        grid->addWidget(name, row, column + 1);
        auto* value = new QLabel(qstring(table.*member));
        value->setFont(mono);
        value->setStyleSheet(QStringLiteral("color: %1;").arg(qstring(table.muted)));
        grid->addWidget(value, row, column + 2);
        // The fourth column of a block holds no widget; its minimum width is the gap to the next
        // block.
        grid->setColumnMinimumWidth(column + 3, 24);
    }
    return box;
}

QWidget* sidebar()
{
    auto* bar = new QFrame;
    bar->setObjectName("sidebar");
    bar->setFixedWidth(220);
    auto* layout = new QVBoxLayout(bar);
    layout->setContentsMargins(8, 12, 8, 12);
    layout->setSpacing(2);
    auto* nav = new QListWidget;
    nav->setObjectName("navList");
    nav->addItems({"Instances", "Tunnels", "Activity"});
    nav->setCurrentRow(0);
    nav->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    nav->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Must follow addItems, since sizeHintForRow gives -1 for a row that does not exist. With a
    // hint of 30 the height is 30 * 3 + 16 = 106. The 3 is the number of items, and with both
    // scroll bars off nothing would hint at a row that no longer fits.
    nav->setFixedHeight(nav->sizeHintForRow(0) * 3 + 16);
    layout->addWidget(nav);
    layout->addWidget(named_label("RUNNING TUNNELS", "sideHeading"));
    auto* running = new QListWidget;
    running->setObjectName("sideList");
    running->addItems({"orders-db  127.0.0.1:5432", "sessions-cache  127.0.0.1:6379"});
    // Sized like the list above, after its items are in; the 2 has to follow their number.
    running->setFixedHeight(running->sizeHintForRow(0) * 2 + 8);
    // Takes the list out of the tab order and keeps clicks from focusing it.
    running->setFocusPolicy(Qt::NoFocus);
    running->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(running);
    layout->addWidget(named_label("FAVORITES", "sideHeading"));
    auto* empty = named_label("Star an instance to pin it here", "sideEmpty");
    // The bar is fixed at 220 with margins of 8 on either side, which leaves 204 for the text;
    // wrapping lets it break there.
    empty->setWordWrap(true);
    layout->addWidget(empty);
    // Takes the spare height, so the lists and headings stay packed at the top.
    layout->addStretch(1);
    return bar;
}

QWidget* header_bar()
{
    auto* header = new QFrame;
    header->setObjectName("headerBar");
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(14, 8, 14, 8);
    layout->setSpacing(10);
    auto* profiles = new QComboBox;
    profiles->addItems({"dev-admin", "prod-readonly"});
    layout->addWidget(profiles);
    layout->addWidget(named_label("eu-west-1", "region"));
    // The only item with a stretch factor: it takes the spare width and so pushes the jump button
    // to the right edge.
    layout->addWidget(named_label("arn:aws:sts::123456789012:assumed-role/DevAdmin/ana", "identity"), 1);
    layout->addWidget(named_button("Jump to anything…   ⌘K", "jumpButton"));
    return header;
}

// Puts the sidebar next to a column of header and page, with the status bar under both. Margins
// and spacing between these parts are zero so that their backgrounds and borders meet as they
// would in one window.
QWidget* surfaces()
{
    auto* root = new QWidget;
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    body->addWidget(sidebar());

    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    column->addWidget(header_bar());
    auto* page = new QWidget;
    page->setObjectName("pageStack");
    // Has the style paint this plain container's background, which is how a background from the
    // style sheet gets drawn on it.
    page->setAttribute(Qt::WA_StyledBackground);
    auto* content = new QVBoxLayout(page);
    content->setContentsMargins(16, 12, 16, 12);
    content->setSpacing(8);
    content->addWidget(named_label("Instances", "pageTitle"));
    auto* segmented = new QWidget;
    segmented->setObjectName("segmented");
    auto* segments = new QHBoxLayout(segmented);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(4);
    for (const char* text : {"All", "Favorites", "Recent", "Online"})
    {
        auto* button = new QPushButton(text);
        button->setCheckable(true);
        // The QString compares the characters; `text == "All"` would compare two pointers. No
        // button group joins the segments, so exactly one is checked only because this line says
        // so.
        button->setChecked(QString(text) == "All");
        segments->addWidget(button);
    }
    auto* disabled_segment = new QPushButton("Disabled");
    disabled_segment->setEnabled(false);
    segments->addWidget(disabled_segment);
    segments->addStretch(1);
    content->addWidget(segmented);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(named_button("Shell", "shellButton"));
    // Shares its object name with the button before it, so the same rule is seen enabled and
    // disabled. The Tunnel button that follows has no name and shows the general button look.
    auto* opening = named_button("Opening…", "shellButton");
    opening->setEnabled(false);
    buttons->addWidget(opening);
    buttons->addWidget(new QPushButton("Tunnel"));
    buttons->addStretch(1);
    content->addLayout(buttons);
    content->addStretch(1);
    column->addWidget(page, 1);
    body->addLayout(column, 1);
    outer->addLayout(body, 1);

    auto* status = new QStatusBar;
    status->addWidget(new QLabel("12 instances · 2 tunnels running"));
    status->addPermanentWidget(named_label("⌘K  Jump to anything", "shortcutHint"));
    outer->addWidget(status);
    return root;
}

// The role becomes a dynamic property that attribute selectors can match. A null role leaves it
// unset, so the button is matched by its object name alone. It is set before the button is first
// shown, because a property changed after styling does not restyle a widget by itself.
QPushButton* sheet_action(const QString& text, const char* role = nullptr, bool enabled = true)
{
    auto* button = named_button(text, "sheetAction");
    if (role != nullptr)
    {
        button->setProperty("role", role);
    }
    button->setEnabled(enabled);
    return button;
}

// Shows the primary, plain and danger actions each enabled and disabled, then the environment
// buttons checked and one unchecked.
QWidget* sheet()
{
    auto* sheet = new QFrame;
    sheet->setObjectName("actionSheet");
    sheet->setFixedWidth(420);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(6);
    layout->addWidget(named_label("web-1", "sheetTitle"));
    layout->addWidget(named_label("i-0a1b2c3d4e5f60718 · eu-west-1 · Online", "sheetSubtitle"));
    layout->addWidget(named_label("CONNECT", "sheetSection"));
    layout->addWidget(sheet_action("Open shell", "primary"));
    layout->addWidget(sheet_action("Open shell (disabled)", "primary", false));
    layout->addWidget(sheet_action("New tunnel via this instance…"));
    layout->addWidget(sheet_action("Copy ssh command (disabled)", nullptr, false));
    layout->addWidget(named_label("MANAGE", "sheetSection"));
    layout->addWidget(sheet_action("Remove from list", "danger"));
    layout->addWidget(sheet_action("Remove from list (disabled)", "danger", false));
    layout->addWidget(named_label("ENVIRONMENT (every button checked)", "sheetSection"));
    auto* env = new QWidget;
    env->setObjectName("envSeg");
    auto* envs = new QHBoxLayout(env);
    envs->setContentsMargins(0, 0, 0, 0);
    envs->setSpacing(4);
    for (const auto& [text, value] : {std::pair{"Prod", "prod"}, std::pair{"Staging", "staging"},
                                      std::pair{"Dev", "dev"}, std::pair{"Local", "local"}, std::pair{"None", ""}})
    {
        auto* button = new QPushButton(text);
        button->setCheckable(true);
        // Has to come after setCheckable, as a button that is not checkable ignores setChecked.
        // The buttons are in no exclusive group, so all five stay checked side by side.
        button->setChecked(true);
        button->setProperty("env", QString(value));
        envs->addWidget(button);
    }
    layout->addWidget(env);
    // A second container under the same object name, so that rules written for buttons inside
    // `#envSeg` reach the unchecked button too. Qt does not require object names to be unique.
    auto* unchecked = new QWidget;
    unchecked->setObjectName("envSeg");
    auto* plain = new QHBoxLayout(unchecked);
    plain->setContentsMargins(0, 0, 0, 0);
    auto* button = new QPushButton("Prod (unchecked)");
    button->setCheckable(true);
    button->setProperty("env", "prod");
    plain->addWidget(button);
    layout->addWidget(unchecked);
    return sheet;
}

QWidget* palette()
{
    auto* frame = new QFrame;
    frame->setObjectName("palette");
    frame->setFixedWidth(560);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* input = new QLineEdit("web");
    input->setObjectName("paletteInput");
    layout->addWidget(input);
    auto* list = new QListWidget;
    list->setObjectName("paletteList");
    list->addItems(
        {"Open shell on web-1", "Open shell on web-2", "Start tunnel orders-db", "Copy instance ID of web-1"});
    list->setCurrentRow(0);
    // Four rows for the four items, measured once they are in the list; a change in their number
    // needs a change here.
    list->setFixedHeight(list->sizeHintForRow(0) * 4 + 16);
    layout->addWidget(list);
    layout->addWidget(named_label("↑↓ to move · ⏎ to run · esc to close", "paletteFooter"));
    return frame;
}

QWidget* activity()
{
    auto* view = new QWidget;
    view->setObjectName("activityView");
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* text = new QPlainTextEdit;
    text->setReadOnly(true);
    text->setPlainText("14:02:11  Tunnel orders-db starting (127.0.0.1:5432 → orders.cluster-c1x.eu-west-1.rds"
                       ".amazonaws.com:5432)\n"
                       "14:02:13  [orders-db] Port 5432 opened for sessionId ana-0f1e2d3c4b5a69788.\n"
                       "14:02:13  Tunnel orders-db running\n"
                       "14:05:40  Opened a shell on web-1 (i-0a1b2c3d4e5f60718) in Terminal.\n");
    layout->addWidget(text);
    return view;
}

// Initialised at program start, before a QApplication normally exists, so the shots hold the
// functions that build the widgets and not widgets. Only surfaces and activity ask for a size of
// their own.
const PageRegistration theme_page([] {
    return Page{"theme",
                "Theme",
                {
                    {"tokens", tokens, {}, {}},
                    {"surfaces", surfaces, {}, QSize(900, 360)},
                    {"sheet", sheet, {}, {}},
                    {"palette", palette, {}, {}},
                    {"activity", activity, {}, QSize(640, 180)},
                }};
});

} // namespace
} // namespace velmora::gallery
