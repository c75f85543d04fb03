#pragma once

#include <QString>

namespace velmora::ui
{

// Shortcut texts are written with macOS's ⌘; on other systems the same shortcut is Ctrl.
inline QString shortcut_text(const QString& mac_text)
{
#if defined(__APPLE__)
    return mac_text;
#else
    QString text = mac_text;
    text.replace(QStringLiteral("⌘"), QStringLiteral("Ctrl+"));
    return text;
#endif
}

} // namespace velmora::ui
