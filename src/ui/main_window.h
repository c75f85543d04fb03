#pragma once

#include <QMainWindow>

#include <functional>

class QLabel;
class QStackedWidget;

namespace velmora::ui
{

// The single top-level window: a setup page until the environment check passes, then the main view.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Answers true when the window may close.
    using CloseHandler = std::function<bool()>;

    explicit MainWindow(QWidget* parent = nullptr);

    void set_close_handler(CloseHandler handler) { close_handler_ = std::move(handler); }
    QWidget* setup_page() const { return setup_page_; }
    bool showing_setup_page() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QStackedWidget* pages_ = nullptr;
    QWidget* setup_page_ = nullptr;
    QLabel* setup_status_ = nullptr;
    CloseHandler close_handler_;
};

} // namespace velmora::ui
