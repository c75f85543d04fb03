#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

class QAction;
class QSignalSpy;
class QWidget;

namespace velmora::test
{

// Long enough for a loaded CI machine, short enough that a hang fails fast.
inline constexpr std::chrono::milliseconds DEFAULT_WAIT{5000};

// The one descendant of root with that object name and type. Records a test failure, and answers null,
// when there is none; records one when the name is ambiguous.
template <typename T = QWidget> T* find_child(const QObject& root, const QString& object_name)
{
    const QList<T*> found = root.findChildren<T*>(object_name);
    if (found.isEmpty())
    {
        ADD_FAILURE() << "no child named \"" << object_name.toStdString() << "\"";
        return nullptr;
    }
    if (found.size() > 1)
    {
        ADD_FAILURE() << found.size() << " children named \"" << object_name.toStdString() << "\"";
    }
    return found.front();
}

// A left click in the middle of the widget; false (and a failure) for a null widget.
bool click(QWidget* widget);
bool click_child(const QObject& root, const QString& object_name);

// Key clicks of each character, as a user would type them.
bool type_into(QWidget* widget, const QString& text);

// The action under root whose object name, or text without its '&' mnemonic, is the name.
QAction* find_action(const QObject& root, const QString& name);
// Triggers that action as its menu item would: false (and a failure) when missing or disabled.
bool trigger_action(const QObject& root, const QString& name);

// Runs the event loop until the spy has seen count signals in all, or the time is up.
bool wait_for_signal(QSignalSpy& spy, int count = 1, std::chrono::milliseconds timeout = DEFAULT_WAIT);
// Runs the event loop until the condition holds, or the time is up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = DEFAULT_WAIT);

} // namespace velmora::test
