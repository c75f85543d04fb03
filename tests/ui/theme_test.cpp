/*
 * Checks the colour tables, the style sheet built from them, and how the application picks and
 * changes its appearance. The plain tests call pure functions. The ThemeApplied tests work on the
 * one shared QApplication, steering it through the appearance variable and the palette, and then
 * read back the sheet, the palette or painted pixels. Since the sheet, palette, watcher and
 * property outlive a test body, the fixture undoes them afterwards.
 */
#include "ui/theme.h"

#include "support/scoped_env.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyle>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora::ui
{
namespace
{

// A QApplication must exist before the first call, since the cast result is dereferenced straight
// away.
QApplication& app()
{
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

QString qstring(std::string_view text)
{
    // A string_view need not end in a null character, so the length is passed along.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Leaves the shared application object as it found it: no watcher, no mark, no sheet, its own palette.
class ThemeApplied : public ::testing::Test
{
protected:
    // The palette is saved here, before the test body can replace it.
    ThemeApplied() : palette_(app().palette()) {}
    ~ThemeApplied() override
    {
        // The watchers go first: one still alive would answer the palette reset below by putting a
        // style sheet back.
        qDeleteAll(app().findChildren<ThemeWatcher*>());
        // Setting an invalid QVariant removes a dynamic property instead of storing an empty
        // value.
        app().setProperty(THEMED_PROPERTY, QVariant());
        app().setStyleSheet(QString());
        app().setPalette(palette_);
    }

private:
    QPalette palette_;
};

QPalette dark_palette()
{
    QPalette palette;
    // This differs on purpose from the window colour in DARK, #1e1e1e, so a test can tell a
    // palette left alone from one rebuilt out of the tokens.
    palette.setColor(QPalette::Window, QColor(0x26, 0x26, 0x26));
    palette.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    return palette;
}

QColor colour_at(QWidget& widget, QPoint at)
{
    // The point asked for must lie within 300 x 200. Showing the widget and running its events
    // lets the style and layout settle before the grab.
    widget.resize(300, 200);
    widget.show();
    QCoreApplication::processEvents();
    return widget.grab().toImage().pixelColor(at);
}

TEST(TokenTables, HoldTheSameTwentyTwoKeysAndOnlyWellFormedColours)
{
    const QRegularExpression hex("^#[0-9a-f]{6}$");
    // The pattern checks only the shape: 256 has three digits and would pass as a channel. The
    // validity check on token_color in the loop below catches such values.
    const QRegularExpression rgba(R"(^rgba\((\d{1,3}),(\d{1,3}),(\d{1,3}),(0\.\d+|0|1)\)$)");
    std::set<std::string_view> names;
    // Each key pairs a name with a pointer to a member, so one loop can read the same entry from
    // both tables.
    for (const auto& [name, member] : TOKEN_KEYS)
    {
        names.insert(name);
        for (const TokenTable* table : {&LIGHT, &DARK})
        {
            const QString value = qstring(table->*member);
            EXPECT_TRUE(hex.match(value).hasMatch() || rgba.match(value).hasMatch()) << name << " " << table->*member;
            EXPECT_TRUE(token_color(table->*member).isValid()) << name;
        }
    }
    // The set drops duplicates, so a name listed twice would leave fewer than 22 here.
    EXPECT_EQ(names.size(), 22U);
    EXPECT_EQ(LIGHT.win, "#ffffff");
    EXPECT_EQ(DARK.win, "#1e1e1e");
    EXPECT_EQ(DARK.idle_soft, "rgba(106,115,125,0.20)");
}

TEST(TokenColor, ReadsBothFormsAndRejectsAnythingElse)
{
    EXPECT_EQ(token_color("#e0a800"), QColor(0xe0, 0xa8, 0x00));
    const QColor soft = token_color("rgba(59,130,246,0.14)");
    EXPECT_EQ(soft.red(), 59);
    EXPECT_EQ(soft.blue(), 246);
    // The tolerance allows for alpha being rounded to 8 bits: 0.14 * 255 = 35.7 becomes 36, which
    // reads back as about 0.141.
    EXPECT_NEAR(soft.alphaF(), 0.14, 0.005);
    // QColor by itself would accept "#fff", so token_color has to be stricter than the class it
    // returns. Other entries are off by one detail, such as a channel of 256 or an alpha of 1.5.
    for (const char* bad : {"", "#fff", "#12345g", "ffffff", "rgb(1,2,3)", "rgba(1,2,3)", "rgba(256,0,0,0.5)",
                            "rgba(1,2,3,1.5)", "rgba(1,2,3,x)"})
    {
        EXPECT_FALSE(token_color(bad).isValid()) << bad;
    }
}

TEST(Stylesheet, FillsEveryTokenReferenceFromTheTable)
{
    // Only a brace directly followed by lower-case letters or underscores and a closing brace
    // counts as a reference. The opening brace of a rule is followed by a space and does not
    // match.
    const QRegularExpression reference(R"(\{[a-z_]+\})");
    for (const TokenTable* table : {&LIGHT, &DARK})
    {
        const QString sheet = stylesheet(*table);
        EXPECT_FALSE(reference.match(sheet).hasMatch()) << reference.match(sheet).captured().toStdString();
    }
    EXPECT_TRUE(stylesheet(DARK).contains("#headerBar { background: #1e1e1e;"));
    EXPECT_TRUE(stylesheet(DARK).contains("QTableWidget { background: #1e1e1e;"));
    EXPECT_TRUE(stylesheet(LIGHT).contains("#shellButton:disabled { background: rgba(59,130,246,0.14);"));
    // The dark window colour in the light sheet would mean a colour written into the template
    // instead of taken from the table.
    EXPECT_FALSE(stylesheet(LIGHT).contains("#1e1e1e"));
}

TEST(Stylesheet, KeepsTheRuleOrderWhereLaterRulesOverrideEarlierOnes)
{
    // Equal specificity: the later rule wins, so these pairs must not swap.
    const QString sheet = stylesheet(LIGHT);
    // indexOf finds the first match, so each text must be long enough to hit its own rule.
    // "#sideList {" alone would also match inside "#navList, #sideList {", hence the font size
    // after it.
    const std::vector<std::pair<const char*, const char*>> before = {
        {"#navList, #sideList {", "#sideList { font-size: 12px;"},
        {"#navList::item:hover", "#navList::item:selected"},
        {"QHeaderView::section {", "QHeaderView::section:last {"},
        {"#shellButton {", "#shellButton:disabled {"},
        {"#sheetAction:disabled {", "#sheetAction[role=\"primary\"] {"},
        {"#sheetAction[role=\"primary\"] {", "#sheetAction[role=\"primary\"]:disabled {"},
        {"#envSeg QPushButton {", "#envSeg QPushButton[env=\"prod\"]:checked {"},
        {"#sidebar {", "#paletteFooter {"},
    };
    for (const auto& [first, second] : before)
    {
        const auto a = sheet.indexOf(first);
        const auto b = sheet.indexOf(second);
        // A missing rule gives -1, which would count as coming before any real position, so both
        // must be found before they are compared.
        ASSERT_GE(a, 0) << first;
        ASSERT_GE(b, 0) << second;
        EXPECT_LT(a, b) << first << " / " << second;
    }
}

TEST(Appearance, IsForcedOnlyByTheTwoWords)
{
    EXPECT_EQ(forced_appearance("light"), Appearance::LIGHT_MODE);
    EXPECT_EQ(forced_appearance("dark"), Appearance::DARK_MODE);
    // Case and surrounding white space are ignored, but the whole word must match: "darker" forces
    // nothing.
    EXPECT_EQ(forced_appearance(" Dark\n"), Appearance::DARK_MODE);
    EXPECT_EQ(forced_appearance(""), std::nullopt);
    EXPECT_EQ(forced_appearance("auto"), std::nullopt);
    EXPECT_EQ(forced_appearance("darker"), std::nullopt);
}

TEST(Appearance, IsDarkWhenTheWindowIsDarkerThanItsText)
{
    EXPECT_EQ(palette_appearance(dark_palette()), Appearance::DARK_MODE);
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
    light.setColor(QPalette::WindowText, Qt::black);
    EXPECT_EQ(palette_appearance(light), Appearance::LIGHT_MODE);
}

TEST_F(ThemeApplied, CurrentTokensFollowTheForcedAppearance)
{
    {
        const test::ScopedEnv env(APPEARANCE_ENV, "dark");
        // Comparing addresses shows that current_tokens returns one of the two tables itself, not
        // a copy.
        EXPECT_EQ(&current_tokens(), &DARK);
    }
    {
        const test::ScopedEnv env(APPEARANCE_ENV, "light");
        // The dark palette pulls the other way, so this passes only if the forced appearance
        // outranks it.
        app().setPalette(dark_palette());
        EXPECT_EQ(&current_tokens(), &LIGHT);
    }
}

#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
TEST_F(ThemeApplied, DarkTableIsChosenWhenThePlatformPaletteIsDark)
{
    const test::ScopedEnv env(APPEARANCE_ENV, "");
    EXPECT_EQ(&current_tokens(), &LIGHT);
    // Only the palette changes between the two checks, so the choice has to be made afresh on each
    // call.
    app().setPalette(dark_palette());
    EXPECT_EQ(&current_tokens(), &DARK);
}
#endif

TEST_F(ThemeApplied, ApplyingTwiceInstallsOneSheetAndOneWatcher)
{
    const test::ScopedEnv env(APPEARANCE_ENV, "light");
    apply(app());
    apply(app());
    EXPECT_EQ(app().findChildren<ThemeWatcher*>().size(), 1);
    EXPECT_TRUE(app().property(THEMED_PROPERTY).toBool());
    EXPECT_EQ(app().styleSheet(), stylesheet(LIGHT));
}

TEST_F(ThemeApplied, AnAppearanceChangeRestylesWidgetsThatAlreadyExist)
{
    const test::ScopedEnv env(APPEARANCE_ENV, "light");
    apply(app());
    auto* watcher = app().findChild<ThemeWatcher*>();
    ASSERT_NE(watcher, nullptr);
    QSignalSpy changed(watcher, &ThemeWatcher::appearance_changed);

    // The object name is what makes the sheet's #sidebar rule apply to this plain frame.
    QFrame sidebar;
    sidebar.setObjectName("sidebar");
    QTableWidget table(0, 2);
    QStatusBar status;
    EXPECT_EQ(colour_at(sidebar, {10, 10}), token_color(LIGHT.side));
    // The table has no rows, so this point lies in the empty body below the header.
    EXPECT_EQ(colour_at(table, {150, 120}), token_color(LIGHT.win));
    EXPECT_EQ(colour_at(status, {150, 100}), token_color(LIGHT.side));

    ::setenv(APPEARANCE_ENV, "dark", 1);
    // The event goes to one widget only, yet the whole application must follow, including the
    // table and the status bar that never receive it.
    QEvent theme_change(QEvent::ThemeChange);
    QCoreApplication::sendEvent(&sidebar, &theme_change);
    EXPECT_EQ(app().styleSheet(), stylesheet(DARK));
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(watcher->appearance(), Appearance::DARK_MODE);
    EXPECT_EQ(colour_at(sidebar, {10, 10}), token_color(DARK.side));
    EXPECT_EQ(colour_at(table, {150, 120}), token_color(DARK.win));
    EXPECT_EQ(colour_at(status, {150, 100}), token_color(DARK.side));

    // Events that change nothing leave the sheet alone.
    QCoreApplication::sendEvent(&sidebar, &theme_change);
    // The variable still says dark and the watcher is already in DARK_MODE, so the second event
    // must not signal again.
    EXPECT_EQ(changed.size(), 1);
}

// The style sheet names only some surfaces: a plain page must not stay light under a forced dark appearance.
TEST_F(ThemeApplied, AForcedAppearanceOverALightPlatformPaletteRecoloursPlainWidgets)
{
    app().setPalette(app().style()->standardPalette());
    const test::ScopedEnv env(APPEARANCE_ENV, "dark");
    apply(app());
    QWidget page;
    // With this set the page fills itself from the palette, so the pixel shows whether the palette
    // changed and not just the sheet.
    page.setAutoFillBackground(true);
    EXPECT_EQ(colour_at(page, {150, 100}), token_color(DARK.win));
    EXPECT_EQ(app().palette().color(QPalette::WindowText), token_color(DARK.text));
}

TEST_F(ThemeApplied, AForcedAppearanceLeavesAMatchingPlatformPaletteAlone)
{
    app().setPalette(dark_palette());
    const test::ScopedEnv env(APPEARANCE_ENV, "dark");
    apply(app());
    // Still #262626: the platform is dark already, so its own shade is kept over the #1e1e1e of
    // DARK.
    EXPECT_EQ(app().palette().color(QPalette::Window), QColor(0x26, 0x26, 0x26));
}

#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
TEST_F(ThemeApplied, APlatformPaletteChangeRestylesTheApplication)
{
    const test::ScopedEnv env(APPEARANCE_ENV, "");
    apply(app());
    ASSERT_EQ(app().styleSheet(), stylesheet(LIGHT));
    const QPalette light = app().palette();
    app().setPalette(dark_palette());
    // No events are processed between the palette change and this check, so the restyling has to
    // happen within setPalette.
    EXPECT_EQ(app().styleSheet(), stylesheet(DARK));
    app().setPalette(light);
    EXPECT_EQ(app().styleSheet(), stylesheet(LIGHT));
}
#endif

TEST_F(ThemeApplied, EveryRuleParses)
{
    // The message handler is a plain function pointer, so its lambda can capture nothing and the
    // list must be static. Being static, it also survives a repeated run and has to be cleared.
    static QStringList warnings;
    warnings.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { warnings.append(message); });
    // The handler must be in place before the sheet is set, or complaints raised while setting it
    // would be missed.
    app().setStyleSheet(stylesheet(DARK));
    QFrame root;
    for (const char* name : {"sidebar", "headerBar", "palette", "actionSheet", "activityView"})
    {
        auto* child = new QLabel(name, &root);
        child->setObjectName(name);
    }
    new QTableWidget(1, 1, &root);
    root.show();
    QCoreApplication::processEvents();
    // The previous handler returns before the list is examined, so later messages no longer land
    // in it.
    qInstallMessageHandler(previous);
    for (const auto& message : warnings)
    {
        // Only messages that mention parsing count, so unrelated platform warnings cannot fail the
        // test.
        EXPECT_FALSE(message.contains("parse", Qt::CaseInsensitive)) << message.toStdString();
    }
}

} // namespace
} // namespace velmora::ui
