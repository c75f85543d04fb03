/*
 * Collects the gallery's pages and turns a shot into a canvas, either for a window or as an image.
 * PageRegistration objects store page makers during static initialisation, and the first call of
 * pages() runs them. A canvas goes through build_canvas(), being shown, and settle(), in that
 * order; render() does all of it and then grabs the picture.
 */
#include "gallery.h"

#include "sessions/qt_text.h"
#include "ui/theme.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace velmora::gallery
{
namespace
{

std::vector<std::function<Page()>>& makers()
{
    // A function-local static exists from its first use, so registrations work whichever source
    // file is initialised first.
    static std::vector<std::function<Page()>> list;
    return list;
}

void settle_events()
{
    // Layouts, polish and deferred updates need a few rounds of the event loop.
    for (int i = 0; i < 3; ++i)
    {
        QApplication::processEvents();
    }
}

} // namespace

const std::vector<Page>& pages()
{
    // Filled once, on the first call; a maker registered after that would not appear.
    static const std::vector<Page> all = [] {
        std::vector<Page> out;
        for (const auto& make : makers())
        {
            out.push_back(make());
        }
        // Registration follows link order, which nobody chose.
        std::stable_sort(out.begin(), out.end(), [](const Page& a, const Page& b) { return a.title < b.title; });
        return out;
    }();
    return all;
}

PageRegistration::PageRegistration(std::function<Page()> make)
{
    makers().push_back(std::move(make));
}

QWidget* with_caption(QWidget* widget, const QString& caption)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(widget);
    auto* label = new QLabel(caption);
    label->setObjectName("galleryCaption");
    // Keeps a caption with markup characters in it from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(qt_text(ui::current_tokens().faint)));
    layout->addWidget(label);
    return box;
}

QWidget* build_canvas(const Shot& shot)
{
    // Owned here until release(), so a build step that throws does not leak the canvas.
    auto canvas = std::make_unique<QWidget>();
    canvas->setObjectName("galleryCanvas");
    canvas->setAttribute(Qt::WA_StyledBackground);
    canvas->setStyleSheet(QStringLiteral("#galleryCanvas { background: %1; }").arg(qt_text(ui::current_tokens().win)));
    auto* layout = new QVBoxLayout(canvas.get());
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(shot.build());
    // A default QSize is -1 by -1 and so not valid, which selects the widget's own size.
    if (shot.size.isValid())
    {
        canvas->resize(shot.size);
    }
    else
    {
        canvas->adjustSize();
    }
    return canvas.release();
}

void settle(QWidget& canvas, const Shot& shot)
{
    settle_events();
    if (shot.settle)
    {
        shot.settle(canvas);
        // The shot's step may have caused new layout or repaint work, which has to finish before a
        // grab.
        settle_events();
    }
}

QImage render(const Shot& shot)
{
    std::unique_ptr<QWidget> canvas(build_canvas(shot));
    canvas->show();
    settle(*canvas, shot);
    return canvas->grab().toImage();
}

} // namespace velmora::gallery
