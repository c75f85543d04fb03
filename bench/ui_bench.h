#pragma once

// What every UI benchmark shares: the real widgets on the offscreen platform, driven up to the frame a user
// would see.

#include <QApplication>
#include <QEvent>

namespace velmora::bench
{

inline constexpr int PAGE_WIDTH = 1100;
inline constexpr int PAGE_HEIGHT = 720;

// A change made ready to paint: layouts settled and replaced row widgets deleted, as the event loop does
// before the next frame, without painting it.
inline void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Everything the event loop does up to and including the next frame: posted events, then painting what
// became dirty.
inline void next_frame()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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
