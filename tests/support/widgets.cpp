/*
 * Drives widgets with synthetic input and runs the event loop until the effects arrive. The
 * helpers that click, type or trigger record a test failure and answer false when their target is
 * missing, while find_action and the two waits just answer, leaving the verdict to the caller.
 */
#include "support/widgets.h"

#include <QAction>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

namespace velmora::test
{

bool click(QWidget* widget)
{
    if (widget == nullptr)
    {
        ADD_FAILURE() << "click on a missing widget";
        return false;
    }
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    return true;
}

bool click_child(const QObject& root, const QString& object_name)
{
    QWidget* widget = find_child<QWidget>(root, object_name);
    // find_child has already recorded the failure, so click must not report the null again.
    return widget != nullptr && click(widget);
}

bool type_into(QWidget* widget, const QString& text)
{
    if (widget == nullptr)
    {
        ADD_FAILURE() << "typing into a missing widget";
        return false;
    }
    QTest::keyClicks(widget, text);
    return true;
}

QAction* find_action(const QObject& root, const QString& name)
{
    for (QAction* action : root.findChildren<QAction*>())
    {
        // Text "&Copy" matches the name "Copy". The first match wins, whether by object name or by
        // text.
        if (action->objectName() == name || QString(action->text()).remove(u'&') == name)
        {
            return action;
        }
    }
    return nullptr;
}

bool trigger_action(const QObject& root, const QString& name)
{
    QAction* action = find_action(root, name);
    if (action == nullptr)
    {
        ADD_FAILURE() << "no action \"" << name.toStdString() << "\"";
        return false;
    }
    // Triggering a disabled action does nothing and says nothing, so it is reported here.
    if (!action->isEnabled())
    {
        ADD_FAILURE() << "action \"" << name.toStdString() << "\" is disabled";
        return false;
    }
    action->trigger();
    return true;
}

bool wait_for_signal(QSignalSpy& spy, int count, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (spy.count() < count)
    {
        // Each wait ends at the next signal, so it gets only the time left: with 5000 ms and a
        // signal after 1200, the next wait may take 3800. Signals seen before the call count too.
        const auto left = timeout.count() - clock.elapsed();
        if (left <= 0)
        {
            return false;
        }
        spy.wait(static_cast<int>(left));
    }
    return true;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

} // namespace velmora::test
