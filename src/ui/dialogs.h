#pragma once

// Every modal question, message box, input box, file picker and busy indicator the application shows goes
// through `Dialogs`, so the controller and the views can be driven in tests without a modal loop.

#include <QMessageBox>
#include <QString>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QDialog;
class QWidget;

namespace velmora::ui
{

// Room a window manager's title bar takes beside the title: its buttons, an icon and margins (px).
inline constexpr int TITLE_BAR_ALLOWANCE = 150;

// The width at which `window`'s title bar shows `title` whole; every dialog is at least this wide, so no title
// reads "Start a productio…".
int title_fit_width(const QWidget& window, const QString& title);

// One button of a message box: a standard one (the platform gives its text and role) or one of our own.
struct MessageButton
{
    QMessageBox::StandardButton standard = QMessageBox::NoButton;
    QString text{};
    QMessageBox::ButtonRole role = QMessageBox::InvalidRole;

    static MessageButton of(QMessageBox::StandardButton button) { return {button, {}, QMessageBox::InvalidRole}; }
    static MessageButton custom(QString label, QMessageBox::ButtonRole button_role)
    {
        return {QMessageBox::NoButton, std::move(label), button_role};
    }

    bool operator==(const MessageButton&) const = default;
};

struct MessageRequest
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title{};
    QString text{};
    QString informative_text{};
    // In the order given; none means a single OK button.
    std::vector<MessageButton> buttons{};
    // Index into `buttons`.
    std::optional<std::size_t> default_button{};

    bool operator==(const MessageRequest&) const = default;
};

struct FileRequest
{
    QString title{};
    // A directory to start in or, when saving, a suggested file name; empty leaves it to the dialog.
    QString start{};
    QString filter{};

    bool operator==(const FileRequest&) const = default;
};

struct TextRequest
{
    QString title{};
    QString label{};
    QString text{};

    bool operator==(const TextRequest&) const = default;
};

// A modal "please wait" over a window; it closes when the handle is destroyed.
class BusyIndicator
{
public:
    BusyIndicator() = default;
    virtual ~BusyIndicator() = default;
    BusyIndicator(const BusyIndicator&) = delete;
    BusyIndicator& operator=(const BusyIndicator&) = delete;
};

class Dialogs
{
public:
    Dialogs() = default;
    virtual ~Dialogs() = default;
    Dialogs(const Dialogs&) = delete;
    Dialogs& operator=(const Dialogs&) = delete;

    // The index of the button clicked (0 for the lone OK of a box without buttons); absent when the box was
    // closed without one.
    virtual std::optional<std::size_t> ask(QWidget* parent, const MessageRequest& request) = 0;
    // Absent when cancelled.
    virtual std::optional<std::filesystem::path> save_file_name(QWidget* parent, const FileRequest& request) = 0;
    virtual std::optional<std::filesystem::path> open_file_name(QWidget* parent, const FileRequest& request) = 0;
    virtual std::optional<QString> get_text(QWidget* parent, const TextRequest& request) = 0;
    // Runs one of the application's own dialogs modally; answers its result (QDialog::Accepted, ...).
    virtual int run_modal(QDialog& dialog) = 0;
    // Shown at once, with no cancel button and no progress, modal to `parent`.
    virtual std::unique_ptr<BusyIndicator> show_busy(QWidget* parent, const QString& label) = 0;

    // A message with a single OK button.
    void inform(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
};

// The real dialogs: QMessageBox, QFileDialog, QInputDialog and QProgressDialog.
class QtDialogs final : public Dialogs
{
public:
    std::optional<std::size_t> ask(QWidget* parent, const MessageRequest& request) override;
    std::optional<std::filesystem::path> save_file_name(QWidget* parent, const FileRequest& request) override;
    std::optional<std::filesystem::path> open_file_name(QWidget* parent, const FileRequest& request) override;
    std::optional<QString> get_text(QWidget* parent, const TextRequest& request) override;
    int run_modal(QDialog& dialog) override;
    std::unique_ptr<BusyIndicator> show_busy(QWidget* parent, const QString& label) override;
};

} // namespace velmora::ui
