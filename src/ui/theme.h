#pragma once

#include "ui/theme_tokens.h"

#include <QColor>
#include <QObject>
#include <QString>

#include <optional>
#include <string_view>

class QApplication;
class QEvent;
class QPalette;

namespace velmora::ui
{

enum class Appearance
{
    LIGHT_MODE,
    DARK_MODE,
};

// "light" or "dark" forces that appearance whatever the system reports (screenshots, tests, a system that
// reports wrongly).
inline constexpr const char* APPEARANCE_ENV = "VELMORA_APPEARANCE";
// The dynamic property that marks an application object as already themed.
inline constexpr const char* THEMED_PROPERTY = "velmora_themed";

// The appearance a VELMORA_APPEARANCE value forces: "light" or "dark", any case, surrounding blanks ignored.
std::optional<Appearance> forced_appearance(std::string_view value);
// Dark when the window colour is darker than the text drawn on it.
Appearance palette_appearance(const QPalette& palette);
// VELMORA_APPEARANCE first; then the colour-scheme hint (Qt 6.5 and later: dark only when reported dark)
// or, on older Qt, the application palette.
Appearance system_appearance();

const TokenTable& tokens_for(Appearance appearance);
// DARK when the system reports the dark appearance, LIGHT otherwise. Cheap enough to call while painting.
const TokenTable& current_tokens();

// A palette in the table's colours, for the widgets the style sheet leaves to the platform.
QPalette token_palette(const TokenTable& tokens);

// The application style sheet with every token reference filled from the table.
QString stylesheet(const TokenTable& tokens);

// A token's colour text as a colour for painting; invalid for text that is neither "#rrggbb" nor
// "rgba(r,g,b,a)".
QColor token_color(std::string_view text);

// Keeps the application's style sheet in step with the system appearance. apply() creates one per
// application object; tests may create and destroy their own.
class ThemeWatcher : public QObject
{
    Q_OBJECT

public:
    // Styles the application at once; the watcher is a child of the application object.
    explicit ThemeWatcher(QApplication& app);

    Appearance appearance() const { return applied_; }
    // Sets the style sheet again when the system appearance differs from the one applied.
    void refresh();

Q_SIGNALS:
    // The style sheet now follows the other table; colours baked into rows and sheets need a rebuild.
    void appearance_changed(velmora::ui::Appearance appearance);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_sheet(Appearance appearance);

    QApplication& app_;
    Appearance applied_ = Appearance::LIGHT_MODE;
};

// Styles the application now and on every appearance change. A second call on the same application object
// does nothing. Call it before any window exists so that size hints include the style.
void apply(QApplication& app);

} // namespace velmora::ui
