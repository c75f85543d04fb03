#pragma once

#include <QSize>
#include <QString>

#include <functional>
#include <vector>

class QImage;
class QWidget;

namespace velmora::gallery
{

// One state of one widget, built fresh each time so that it picks up the appearance in force.
struct Shot
{
    QString state;                          // a file-name part: lower case, words joined by '_'
    std::function<QWidget*()> build;        // the widget in that state, with realistic data
    std::function<void(QWidget&)> settle{}; // runs once the widget is shown and laid out (hover, popups ...)
    QSize size{};                           // the canvas size; empty: whatever the widget asks for
};

struct Page
{
    QString name;  // a file-name part, as Shot::state
    QString title; // shown in the browser
    std::vector<Shot> shots;
};

// Every page in registration order. Pages register themselves from their own source files in pages/
// (one PageRegistration object each), so adding a page touches no other file.
const std::vector<Page>& pages();

struct PageRegistration
{
    explicit PageRegistration(std::function<Page()> make);
};

// The widget above a small caption in the faint colour: for what a screenshot cannot show (tooltips,
// accessible names).
QWidget* with_caption(QWidget* widget, const QString& caption);

// The shot on a window-coloured canvas with a margin, not yet shown; the caller owns it.
QWidget* build_canvas(const Shot& shot);
// Once the canvas is shown: lets layouts settle, then runs the shot's own settle step.
void settle(QWidget& canvas, const Shot& shot);
// The shot shown on its own canvas and rendered to an image.
QImage render(const Shot& shot);

} // namespace velmora::gallery
