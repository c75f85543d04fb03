/*
 * Chooses a light or dark appearance and colours the whole application to match, through one style
 * sheet built from rule templates and a token table. The choice comes from an environment variable
 * if it holds a known word, otherwise from Qt. The entry point gives the application a single
 * watcher, which installs the first sheet and then listens for palette, theme and colour-scheme
 * changes. Each trigger works out the appearance again, and the sheet is rebuilt and a signal sent
 * only if it differs from the one last applied. The palette is replaced only when a forced
 * appearance disagrees with it.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QStyleHints>
#include <QtGlobal>

#include <array>
#include <cctype>
#include <cstdlib>
#include <string>

namespace velmora::ui
{
namespace
{

// One block of the style sheet before its colours are filled in. Both views point at string
// literals in the table below, so they stay valid for the whole run.
struct Rule
{
    // Copied into the sheet as written: a {key} placed here would not be replaced, since only the
    // properties pass through fill().
    std::string_view selector;
    // Declarations without the enclosing braces, which stylesheet() adds. A {key} in them must
    // name a token, or it reaches Qt's parser unreplaced.
    std::string_view properties;
};

// The order matters where selectors overlap: later rules win at equal specificity.
constexpr std::array RULES = std::to_array<Rule>({
    {"#sidebar", "background: {side}; border-right: 1px solid {line};"},
    {"#sideHeading", "color: {faint}; font-size: 11px; font-weight: 600; padding: 12px 10px 4px 10px;"},
    {"#navList, #sideList", "background: transparent; border: none; outline: 0; color: {muted};"},
    {"#navList::item, #sideList::item", "padding: 6px 10px; border-radius: 7px;"},
    {"#navList::item:hover, #sideList::item:hover", "background: {row_hover}; color: {text};"},
    {"#navList::item:selected", "background: {accent_soft}; color: {text};"},
    {"#sideList", "font-size: 12px;"},
    {"#sideEmpty", "color: {faint}; font-size: 12px; padding: 2px 10px;"},
    {"#dialogHint", "color: {muted};"},
    // The small dialogs' fields: without a frame a dark field would vanish into the dialog.
    {"QDialog QLineEdit", "border: 1px solid {line}; border-radius: 4px; padding: 3px 6px; background: {panel};"},
    {"QDialog QLineEdit:focus", "border-color: {accent};"},
    // The same frame for the dialogs' typed-into drop-downs and the tunnel dialog's port fields (which show no
    // step buttons: a styled spin box would lose its arrows); their own line edit stays bare.
    {"QDialog QComboBox:editable, #remotePort, #localPort",
     "border: 1px solid {line}; border-radius: 4px; padding: 2px 4px; background: {panel};"},
    {"QDialog QComboBox:editable:focus, #remotePort:focus, #localPort:focus", "border-color: {accent};"},
    {"QDialog QComboBox QLineEdit, #remotePort QLineEdit, #localPort QLineEdit",
     "border: none; padding: 0px; background: transparent;"},
    // The native indicators draw in the window colour and vanish on the dark window; the checked box keeps its
    // native tick, which reads in both appearances.
    {"QDialog QRadioButton::indicator, QDialog QCheckBox::indicator:unchecked",
     "width: 12px; height: 12px; border: 1px solid {separator}; background: {panel};"},
    {"QDialog QRadioButton::indicator", "border-radius: 7px;"},
    {"QDialog QCheckBox::indicator:unchecked", "border-radius: 3px;"},
    {"QDialog QRadioButton::indicator:checked",
     "border-color: {accent}; background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5, "
     "stop: 0 #ffffff, stop: 0.4 #ffffff, stop: 0.5 {accent}, stop: 1 {accent});"},
    {"QDialog QRadioButton::indicator:disabled, QDialog QCheckBox::indicator:unchecked:disabled",
     "border-color: {line}; background: {win};"},
    {"QDialog QRadioButton::indicator:checked:disabled",
     "border-color: {line}; background: qradialgradient(cx: 0.5, "
     "cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 {faint}, stop: 0.4 {faint}, stop: 0.5 {win}, stop: 1 {win});"},
    // The Activity page's "Show times" box, for the same reason.
    {"#activityTimes::indicator:unchecked",
     "width: 12px; height: 12px; border: 1px solid {separator}; background: {panel}; border-radius: 3px;"},
    {"#portStatus[verdict=\"checking\"]", "color: {muted};"},
    {"#portStatus[verdict=\"free\"]", "color: {ok};"},
    {"#portStatus[verdict=\"taken\"]", "color: {prod};"},
    {"#headerBar", "background: {win}; border-bottom: 1px solid {line};"},
    {"#identity", "color: {muted}; font-size: 12px;"},
    {"#region", "color: {muted};"},
    {"#jumpButton", "background: {panel}; border: 1px solid {line}; border-radius: 7px; padding: 4px 10px; "
                    "color: {muted}; text-align: left; min-width: 200px;"},
    {"#jumpButton:hover", "color: {text};"},
    {"#pageStack", "background: {win};"},
    {"#pageTitle", "font-size: 15px; font-weight: 600; color: {text};"},
    {"QTableWidget", "background: {win}; alternate-background-color: {win}; color: {text}; border: none; "
                     "gridline-color: transparent; selection-background-color: {accent_soft}; "
                     "selection-color: {text};"},
    {"QTableWidget::item", "border-bottom: 1px solid {line}; padding: 0px 8px;"},
    {"QHeaderView::section", "background: {win}; color: {muted}; font-size: 12px; font-weight: 500; border: none; "
                             "border-bottom: 1px solid {line}; border-right: 1px solid {separator}; "
                             "padding: 6px 8px;"},
    {"QHeaderView::section:last", "border-right: none;"},
    {"#shellButton", "background: {accent}; color: #ffffff; font-weight: 600; border: 1px solid {accent}; "
                     "border-radius: 6px; padding: 3px 12px;"},
    {"#shellButton:disabled", "background: {accent_soft}; color: {muted}; border-color: {accent_soft};"},
    // The filled button hides the style's focus frame; a keyboard user must still see where Space goes.
    {"#shellButton:focus", "border-color: {text};"},
    {"#activityView QPlainTextEdit", "background: {panel}; color: {text}; border: 1px solid {line}; "
                                     "border-radius: 7px;"},
    {"QStatusBar", "background: {side}; color: {muted}; border-top: 1px solid {line};"},
    {"QStatusBar QLabel", "color: {muted};"},
    {"#shortcutHint", "color: {faint}; padding-right: 12px;"},
    {"#segmented QPushButton", "background: {panel}; color: {muted}; border: 1px solid {line}; border-radius: 6px; "
                               "padding: 3px 10px;"},
    {"#segmented QPushButton:checked", "background: {accent_soft}; color: {text}; border-color: {accent};"},
    {"#segmented QPushButton:disabled", "color: {faint};"},
    {"#actionSheet", "background: {win};"},
    {"#sheetTitle", "font-size: 15px; font-weight: 600; color: {text};"},
    {"#sheetSubtitle", "color: {muted}; font-size: 12px;"},
    {"#sheetReason", "color: {prod}; font-size: 12px;"},
    {"#sheetSection", "color: {faint}; font-size: 11px; font-weight: 600; padding-top: 6px;"},
    {"#sheetAction", "text-align: left; padding: 8px 10px; color: {text}; background: {panel}; "
                     "border: 1px solid {line}; border-radius: 8px;"},
    {"#sheetAction:hover", "background: {row_hover};"},
    {"#sheetAction:disabled", "color: {faint}; background: {win};"},
    {"#sheetAction[role=\"primary\"]", "text-align: center; font-weight: 600; color: #ffffff; background: {accent}; "
                                       "border-color: {accent};"},
    // White on the soft accent cannot be read: a disabled primary action reads like the disabled Shell button.
    {"#sheetAction[role=\"primary\"]:disabled",
     "background: {accent_soft}; border-color: {accent_soft}; color: {muted};"},
    {"#sheetAction[role=\"danger\"]", "color: {prod};"},
    {"#sheetAction[role=\"danger\"]:disabled", "color: {faint};"},
    {"#envSeg QPushButton", "background: {panel}; color: {muted}; border: 1px solid {line}; border-radius: 7px; "
                            "padding: 5px 0px; font-size: 12px;"},
    {"#envSeg QPushButton[env=\"prod\"]:checked", "color: {prod}; border-color: {prod}; background: {prod_soft};"},
    {"#envSeg QPushButton[env=\"staging\"]:checked", "color: {staging}; border-color: {staging}; "
                                                     "background: {staging_soft};"},
    {"#envSeg QPushButton[env=\"dev\"]:checked", "color: {dev}; border-color: {dev}; background: {dev_soft};"},
    {"#envSeg QPushButton[env=\"local\"]:checked", "color: {idle}; border-color: {idle}; background: {idle_soft};"},
    {"#envSeg QPushButton[env=\"\"]:checked", "color: {text}; border-color: {text}; background: {row_hover};"},
    {"#palette", "background: {win}; border: 1px solid {line}; border-radius: 12px;"},
    {"#paletteInput", "background: transparent; border: none; border-bottom: 1px solid {line}; padding: 12px 14px; "
                      "font-size: 15px; color: {text};"},
    {"#paletteList", "background: transparent; border: none; color: {text}; padding: 6px;"},
    {"#paletteList::item", "padding: 6px 10px; border-radius: 7px;"},
    {"#paletteList::item:selected", "background: {accent}; color: #ffffff;"},
    {"#paletteFooter", "color: {faint}; font-size: 11px; padding: 6px 12px; border-top: 1px solid {line};"},
    {"#paletteEmpty", "color: {muted}; background: transparent;"},
    // The native frame of a label vanishes on the dark window colour; the box must read in both appearances.
    {"#checkCommand", "background: {panel}; color: {text}; border: 1px solid {line}; border-radius: 6px;"},
});

// Only lowercase ASCII letters and the underscore count, so {accent_soft} is a placeholder, while
// a key with a digit or a capital would be left in the text as it stands.
bool is_key_char(char c)
{
    return (c >= 'a' && c <= 'z') || c == '_';
}

// Replaces "{key}" by the token's value; braces of rule blocks never enclose a bare key, so they pass through.
std::string fill(std::string_view text, const TokenTable& tokens)
{
    std::string out;
    // The 64 spare bytes are only a guess at how much the values outgrow their placeholders; a
    // longer result still grows the string as usual.
    out.reserve(text.size() + 64);
    std::size_t i = 0;
    while (i < text.size())
    {
        if (text[i] == '{')
        {
            // Looks ahead for the end of a key without moving i, so a failed match can still copy
            // the brace. For "{side};" with i = 0, end stops at 5, the key is the 4 characters
            // from index 1, and scanning resumes at 6, on the semicolon.
            std::size_t end = i + 1;
            while (end < text.size() && is_key_char(text[end]))
            {
                ++end;
            }
            // The closing brace must follow the key directly, and the last test turns away an
            // empty "{}". The bounds check comes first because the scan may have run to the end of
            // the text.
            if (end < text.size() && text[end] == '}' && end > i + 1)
            {
                if (const auto value = token_value(tokens, text.substr(i + 1, end - i - 1)))
                {
                    // The value goes straight to the output and is not scanned again, so a token
                    // whose value contained a placeholder would not be expanded.
                    out += *value;
                    i = end + 1;
                    continue;
                }
            }
        }
        // Also reached for a brace that opens no known key: only the brace is copied here, and the
        // characters after it follow one by one, so an unknown {key} comes out unchanged.
        out += text[i];
        ++i;
    }
    return out;
}

// Trims by narrowing the view and copies only what is left, so the caller's text is untouched. The
// casts to unsigned char matter because the <cctype> functions are undefined for negative values,
// which a plain char can hold for non-ASCII bytes.
std::string lower_trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
    {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
    {
        text.remove_suffix(1);
    }
    std::string out(text);
    for (char& c : out)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace

// Case and surrounding blanks do not matter: " Dark " gives the dark mode. Anything else, the
// empty string included, gives no value, which callers take as "not forced".
std::optional<Appearance> forced_appearance(std::string_view value)
{
    const std::string text = lower_trimmed(value);
    if (text == "light")
    {
        return Appearance::LIGHT_MODE;
    }
    if (text == "dark")
    {
        return Appearance::DARK_MODE;
    }
    return std::nullopt;
}

// Judges a palette by contrast rather than by a fixed threshold: a window of lightness 40 under
// text of 220 is dark, 240 under 0 is light. Equal values count as light.
Appearance palette_appearance(const QPalette& palette)
{
    const int window = palette.color(QPalette::Window).lightness();
    const int text = palette.color(QPalette::WindowText).lightness();
    return window < text ? Appearance::DARK_MODE : Appearance::LIGHT_MODE;
}

// Asks the sources in order of precedence, and reads them anew on every call, so the answer may
// change while the application runs.
Appearance system_appearance()
{
    if (const char* value = std::getenv(APPEARANCE_ENV))
    {
        // An unrecognised word does not stop the search; it falls through to what the platform
        // reports.
        if (const auto forced = forced_appearance(value))
        {
            return *forced;
        }
    }
    // Style hints and the palette belong to a GUI application. With no application object, or only
    // a core one, the cast gives null and light is the default.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
    {
        return Appearance::LIGHT_MODE;
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // Qt can also report an unknown scheme, and that counts as light here.
    return QGuiApplication::styleHints()->colorScheme() == Qt::ColorScheme::Dark ? Appearance::DARK_MODE
                                                                                 : Appearance::LIGHT_MODE;
#else
    // No colour-scheme hint before Qt 6.5: the platform's palette is the best report there is.
    return palette_appearance(QGuiApplication::palette());
#endif
}

const TokenTable& tokens_for(Appearance appearance)
{
    return appearance == Appearance::DARK_MODE ? DARK : LIGHT;
}

// Follows system_appearance() and not the watcher's applied_, so between a system change and the
// next refresh it can already differ from the sheet on screen.
const TokenTable& current_tokens()
{
    return tokens_for(system_appearance());
}

QString stylesheet(const TokenTable& tokens)
{
    std::string sheet;
    // Keeps the table's order, on which the overlapping selectors depend. Each entry becomes one
    // line, such as "#dialogHint { color: ...; }" with the token's value in place of {muted}.
    for (const auto& rule : RULES)
    {
        sheet += rule.selector;
        sheet += " { ";
        sheet += fill(rule.properties, tokens);
        sheet += " }\n";
    }
    return QString::fromStdString(sheet);
}

// Reads the two notations handled below, "#rrggbb" and "rgba(r, g, b, a)". Other text gives an
// invalid QColor, which a caller can tell by isValid().
QColor token_color(std::string_view text)
{
    const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
    // Seven characters means the short form "#fff" and the eight-digit form with alpha are both
    // turned away.
    if (value.size() == 7 && value.startsWith(u'#'))
    {
        bool ok = false;
        const uint rgb = value.mid(1).toUInt(&ok, 16);
        // This QColor constructor ignores the alpha bits of the number, so the colour is opaque
        // although the top byte is zero.
        return ok ? QColor(QRgb(rgb)) : QColor();
    }
    if (value.startsWith(u"rgba(") && value.endsWith(u')'))
    {
        // Drops the 5 characters of "rgba(" and the closing bracket, 6 in all. "rgba(10, 20, 30,
        // 0.5)" is 21 long, so 15 characters from index 5 remain, and they split into 4 parts.
        const QStringList parts = value.mid(5, value.size() - 6).split(u',');
        if (parts.size() != 4)
        {
            return {};
        }
        std::array<int, 3> channels{};
        for (std::size_t i = 0; i < channels.size(); ++i)
        {
            bool ok = false;
            channels[i] = parts[static_cast<qsizetype>(i)].trimmed().toInt(&ok);
            if (!ok || channels[i] < 0 || channels[i] > 255)
            {
                return {};
            }
        }
        bool ok = false;
        const double alpha = parts[3].trimmed().toDouble(&ok);
        // Alpha is a fraction, unlike the channels: 0.5 is accepted, 128 is not.
        if (!ok || alpha < 0.0 || alpha > 1.0)
        {
            return {};
        }
        QColor color(channels[0], channels[1], channels[2]);
        color.setAlphaF(static_cast<float>(alpha));
        return color;
    }
    return {};
}

// Builds a full palette from the same tokens as the sheet, so widgets that no rule names still
// match the styled ones.
QPalette token_palette(const TokenTable& tokens)
{
    QPalette palette;
    const QColor win = token_color(tokens.win);
    const QColor text = token_color(tokens.text);
    const QColor panel = token_color(tokens.panel);
    const QColor faint = token_color(tokens.faint);
    palette.setColor(QPalette::Window, win);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, win);
    palette.setColor(QPalette::AlternateBase, token_color(tokens.side));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, panel);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, panel);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, token_color(tokens.muted));
    palette.setColor(QPalette::Highlight, token_color(tokens.accent));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, token_color(tokens.accent));
    // The bevel roles of a native style, derived from the control colour.
    palette.setColor(QPalette::Light, panel.lighter(130));
    // lighter() and darker() scale the brightness by a percentage: from a panel value of 60, Light
    // gets 78, Midlight 69 and Dark 40. Midlight thus stays between the panel and Light.
    palette.setColor(QPalette::Midlight, panel.lighter(115));
    palette.setColor(QPalette::Mid, token_color(tokens.line));
    palette.setColor(QPalette::Dark, panel.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    // Must come after the calls above: setColor() without a group writes all colour groups, and
    // would overwrite these disabled entries with the normal text colour.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    {
        palette.setColor(QPalette::Disabled, role, faint);
    }
    return palette;
}

// The application is the parent and so deletes the watcher. The first sheet is set before the
// filter is installed, so applied_ holds a real value by the time an event can lead to refresh().
ThemeWatcher::ThemeWatcher(QApplication& app) : QObject(&app), app_(app)
{
    set_sheet(system_appearance());
    // Palette and theme changes come on every Qt version; the colour-scheme hint only from Qt 6.5.
    app_.installEventFilter(this);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this, [this] { refresh(); });
#endif
}

// One system change may arrive by several routes, and a theme change once for each window. The
// comparison with applied_ lets the first call do the work and the rest return at once.
void ThemeWatcher::refresh()
{
    const Appearance now = system_appearance();
    if (now == applied_)
    {
        return;
    }
    set_sheet(now);
    // Sent after the new sheet is in place, so a receiver that restyles itself works on top of it.
    Q_EMIT appearance_changed(now);
}

// Only observes: the base implementation returns false, so the event still reaches its target.
bool ThemeWatcher::eventFilter(QObject* watched, QEvent* event)
{
    // An application filter sees every object's events; the application's own palette change is enough,
    // while the theme change is sent to windows only.
    const auto type = event->type();
    if ((type == QEvent::ApplicationPaletteChange && watched == &app_) || type == QEvent::ThemeChange)
    {
        refresh();
    }
    return QObject::eventFilter(watched, event);
}

void ThemeWatcher::set_sheet(Appearance appearance)
{
    // Recorded before the application is touched, because setting the sheet or palette can send
    // events back through eventFilter(). The nested refresh() then finds nothing changed and the
    // recursion ends.
    applied_ = appearance;
    app_.setStyleSheet(stylesheet(tokens_for(appearance)));
    // The style sheet colours only the named surfaces; everything else (plain pages, fields, buttons) draws
    // with the platform palette, which a forced appearance does not change. Only then is the palette set.
    const char* forced = std::getenv(APPEARANCE_ENV);
    // The null test must stay first, since a string_view cannot be built from a null pointer. With
    // "dark" forced on a light desktop the palettes disagree and the token palette is set; on a
    // desktop already dark the native one is kept.
    if (forced != nullptr && forced_appearance(forced) && palette_appearance(app_.palette()) != appearance)
    {
        app_.setPalette(token_palette(tokens_for(appearance)));
    }
}

// May be called repeatedly: a property on the application marks it as done, and an unset property
// reads as false. A second watcher would filter every event twice.
void apply(QApplication& app)
{
    if (app.property(THEMED_PROPERTY).toBool())
    {
        return;
    }
    app.setProperty(THEMED_PROPERTY, true);
    // No pointer is kept because the constructor hands the watcher to the application as its
    // child.
    new ThemeWatcher(app);
}

} // namespace velmora::ui
