#pragma once

#include "ui/theme.h"

#include <QByteArray>
#include <QPalette>

#include <optional>

class QApplication;

namespace velmora::gallery
{

// Puts the application in an appearance as a system in it would: VELMORA_APPEARANCE for the theme, and a
// matching platform palette for the native widgets the style sheet leaves alone.
class AppearanceSwitch
{
public:
    // Remembers the platform palette and VELMORA_APPEARANCE as they are now.
    explicit AppearanceSwitch(QApplication& app);

    // Absent: back to what the system reports.
    void use(std::optional<ui::Appearance> appearance);

private:
    QApplication& app_;
    QPalette platform_palette_;
    std::optional<QByteArray> setting_;
};

} // namespace velmora::gallery
