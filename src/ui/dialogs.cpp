/*
 * Puts each question to the user through a stock Qt dialog and turns the outcome into a plain
 * value: a button index, a path, a text, or nothing when the user backs out. inform() goes through
 * the virtual ask(), so a substitute for Dialogs receives simple messages too. The modal calls
 * return once the user has answered, while show_busy() returns at once and its handle keeps the
 * progress dialog alive.
 */
#include "ui/dialogs.h"

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>

#include <algorithm>

namespace velmora::ui
{

namespace
{

// Qt's file pickers answer a cancel with an empty string, which becomes nullopt here. Other names
// pass through QFile::encodeName, so the path holds the bytes Qt itself would use for that file.
std::optional<std::filesystem::path> chosen_path(const QString& name)
{
    if (name.isEmpty())
    {
        return std::nullopt;
    }
    return std::filesystem::path(QFile::encodeName(name).toStdString());
}

class ProgressBusyIndicator final : public BusyIndicator
{
public:
    // A range of 0 to 0 makes the bar a busy animation instead of a percentage.
    ProgressBusyIndicator(QWidget* parent, const QString& label)
        : dialog_(new QProgressDialog(label, QString(), 0, 0, parent))
    {
        dialog_->setObjectName(QStringLiteral("busyIndicator"));
        dialog_->setCancelButton(nullptr);
        dialog_->setWindowModality(Qt::WindowModal);
        // Without this, QProgressDialog waits a few seconds before it appears.
        dialog_->setMinimumDuration(0);
        dialog_->setAutoClose(false);
        dialog_->setAutoReset(false);
        dialog_->show();
    }

    ~ProgressBusyIndicator() override
    {
        // The parent window may already be gone, and with it the dialog.
        if (dialog_)
        {
            // close() takes the dialog off the screen now; the object itself is freed later, from
            // the event loop, after events in progress are done with it.
            dialog_->close();
            dialog_->deleteLater();
        }
    }

    ProgressBusyIndicator(const ProgressBusyIndicator&) = delete;
    ProgressBusyIndicator& operator=(const ProgressBusyIndicator&) = delete;

private:
    // Becomes null by itself when the parent deletes the dialog, which is what the destructor
    // tests.
    QPointer<QProgressDialog> dialog_;
};

} // namespace

void Dialogs::inform(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    ask(parent, MessageRequest{.icon = icon, .title = title, .text = text});
}

std::optional<std::size_t> QtDialogs::ask(QWidget* parent, const MessageRequest& request)
{
    QMessageBox box(request.icon, request.title, request.text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("messageBox"));
    // Texts carry names the user typed (a tunnel called "<b>db"), never markup.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(request.informative_text);
    const std::vector<MessageButton> buttons =
        request.buttons.empty() ? std::vector<MessageButton>{MessageButton::of(QMessageBox::Ok)} : request.buttons;
    // Kept in request order, because the box arranges its buttons by role and platform; the answer
    // is an index into this list.
    std::vector<QPushButton*> added;
    added.reserve(buttons.size());
    for (const MessageButton& button : buttons)
    {
        added.push_back(button.standard != QMessageBox::NoButton ? box.addButton(button.standard)
                                                                 : box.addButton(button.text, button.role));
    }
    // An index past the end is ignored: with two buttons, a default of 2 fails 2 < 2 and Qt
    // chooses.
    if (request.default_button && *request.default_button < added.size())
    {
        box.setDefaultButton(added[*request.default_button]);
    }
    box.exec();
    // Escape can still yield an index, as Qt reports its escape button as clicked if the box has
    // one, and a lone button counts as such.
    const auto clicked = std::find(added.begin(), added.end(), box.clickedButton());
    if (clicked == added.end())
    {
        return std::nullopt;
    }
    return static_cast<std::size_t>(clicked - added.begin());
}

std::optional<std::filesystem::path> QtDialogs::save_file_name(QWidget* parent, const FileRequest& request)
{
    return chosen_path(QFileDialog::getSaveFileName(parent, request.title, request.start, request.filter));
}

std::optional<std::filesystem::path> QtDialogs::open_file_name(QWidget* parent, const FileRequest& request)
{
    return chosen_path(QFileDialog::getOpenFileName(parent, request.title, request.start, request.filter));
}

std::optional<QString> QtDialogs::get_text(QWidget* parent, const TextRequest& request)
{
    // Tells an accepted empty text, which is returned as such, from a cancel.
    bool ok = false;
    QString text = QInputDialog::getText(parent, request.title, request.label, QLineEdit::Normal, request.text, &ok);
    if (!ok)
    {
        return std::nullopt;
    }
    return text;
}

int QtDialogs::run_modal(QDialog& dialog)
{
    return dialog.exec();
}

std::unique_ptr<BusyIndicator> QtDialogs::show_busy(QWidget* parent, const QString& label)
{
    return std::make_unique<ProgressBusyIndicator>(parent, label);
}

} // namespace velmora::ui
