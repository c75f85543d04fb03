/*
 * Moves a running application between a forced light or dark look and the look it had at the
 * start. The constructor takes a snapshot of the environment variable and the palette, and use()
 * either overrides both or puts the snapshot back. An AppearanceSwitch therefore has to exist
 * before anything else forces an appearance, or the forced one becomes the state it returns to.
 */
#include "appearance.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>

#include <cstdlib>
#include <optional>

namespace velmora::gallery
{
namespace
{

// Close to what a desktop in dark mode hands a Qt application.
QPalette dark_palette()
{
    QPalette palette;
    const QColor window(0x26, 0x26, 0x26);
    const QColor text(0xe6, 0xe6, 0xe6);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    palette.setColor(QPalette::AlternateBase, QColor(0x2a, 0x2a, 0x2a));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4a));
    palette.setColor(QPalette::Midlight, QColor(0x3f, 0x3f, 0x3f));
    palette.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x30));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, QColor(0x3b, 0x82, 0xf6));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, QColor(0x2b, 0x2b, 0x2b));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x8b, 0x8f, 0x94));
    palette.setColor(QPalette::Link, QColor(0x7a, 0xa7, 0xff));
    // The calls without a colour group write every group, so the disabled greys have to come after
    // them or they would be overwritten.
    const QColor disabled(0x6a, 0x6a, 0x6a);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return palette;
}

} // namespace

AppearanceSwitch::AppearanceSwitch(QApplication& app) : app_(app), platform_palette_(app.palette())
{
    if (const char* text = std::getenv(ui::APPEARANCE_ENV))
    {
        // Copied, because a later qputenv() may invalidate the pointer getenv() returned. An unset
        // variable leaves setting_ absent, which differs from one set to an empty text.
        setting_ = QByteArray(text);
    }
}

void AppearanceSwitch::use(std::optional<ui::Appearance> appearance)
{
    if (appearance)
    {
        qputenv(ui::APPEARANCE_ENV, *appearance == ui::Appearance::DARK_MODE ? "dark" : "light");
        // Light takes the style's standard palette, since the remembered platform palette may
        // itself be dark.
        app_.setPalette(*appearance == ui::Appearance::DARK_MODE ? dark_palette() : app_.style()->standardPalette());
    }
    else
    {
        if (setting_)
        {
            qputenv(ui::APPEARANCE_ENV, *setting_);
        }
        else
        {
            // Removed rather than set to an empty text, so the environment ends up as it was
            // found.
            qunsetenv(ui::APPEARANCE_ENV);
        }
        app_.setPalette(platform_palette_);
    }
    // A palette equal to the one before sends no change event, so the theme is asked directly as well.
    if (auto* watcher = app_.findChild<ui::ThemeWatcher*>())
    {
        watcher->refresh();
    }
}

} // namespace velmora::gallery
