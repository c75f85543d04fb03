#include "ui/main_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velmora::ui
{

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Velmora"));
    resize(1100, 720);
    pages_ = new QStackedWidget(this);
    setup_page_ = new QWidget(pages_);
    setup_page_->setObjectName(QStringLiteral("setupPage"));
    auto* layout = new QVBoxLayout(setup_page_);
    auto* title = new QLabel(QStringLiteral("Velmora"), setup_page_);
    QFont title_font = title->font();
    title_font.setPointSizeF(title_font.pointSizeF() * 1.8);
    title_font.setBold(true);
    title->setFont(title_font);
    setup_status_ = new QLabel(QStringLiteral("Checking your setup\u2026"), setup_page_);
    layout->addStretch(1);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(setup_status_, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    pages_->addWidget(setup_page_);
    setCentralWidget(pages_);
}

bool MainWindow::showing_setup_page() const
{
    return pages_->currentWidget() == setup_page_;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (close_handler_ && !close_handler_())
    {
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace velmora::ui
