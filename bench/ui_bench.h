#pragma once

// What every UI benchmark shares: the real widgets on the offscreen platform, driven up to the frame a user
// would see.

#include <QApplication>
#include <QEvent>
#include <QPoint>
#include <QTableView>
#include <QWidget>

namespace velmora::bench
{

inline constexpr int PAGE_WIDTH = 1100;
inline constexpr int PAGE_HEIGHT = 720;

// A change made ready to paint: layouts settled, the tables' delayed item layouts run and replaced row widgets
// deleted, as the event loop does before the next frame, without painting it.
inline void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (QWidget* window : QApplication::topLevelWidgets())
    {
        for (QTableView* table : window->findChildren<QTableView*>())
        {
            // Runs the pending delayed item layout, which a zero-time timer would run before the frame.
            table->indexAt(QPoint());
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Everything the event loop does up to and including the next frame: posted events, then painting what
// became dirty.
inline void next_frame()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The event loop as it is between two user events: everything posted delivered, the frame painted and the
// queue of posted events emptied. A loop that only settles would let that queue grow with every change, and
// each new widget's events would then scan ever more entries, which the real event loop never lets happen.
inline void between_events()
{
    next_frame();
}

template <typename Page> void show_page(Page& page, int width = PAGE_WIDTH, int height = PAGE_HEIGHT)
{
    page.resize(width, height);
    page.show();
    for (int i = 0; i < 3; ++i)
    {
        QApplication::processEvents();
    }
}

} // namespace velmora::bench
