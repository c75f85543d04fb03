/*
 * Implements the application's modal dialogs with Qt widgets and turns their results into
 * optionals, where an absent value means the user backed out. Message boxes, input boxes and
 * dialogs given to `run_modal` are widened through `title_fit_width` so that their titles fit.
 * Busy indicators work differently: they return at once and stay up for as long as the caller
 * keeps the handle.
 */
#include "ui/dialogs.h"

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>

#include <algorithm>

namespace velmora::ui
{

namespace
{

// Qt's file pickers answer an empty name on cancel, which becomes an absent path here.
// `encodeName` gives the bytes Qt itself uses for file names, so non-ASCII names reach the same
// file.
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
    // A range of 0 to 0 makes the bar show activity without a percentage.
    ProgressBusyIndicator(QWidget* parent, const QString& label)
        : dialog_(new QProgressDialog(label, QString(), 0, 0, parent))
    {
        dialog_->setObjectName(QStringLiteral("busyIndicator"));
        dialog_->setCancelButton(nullptr);
        dialog_->setWindowModality(Qt::WindowModal);
        // Without this Qt would hold the dialog back for a few seconds to see whether the work is
        // short.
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
            // `close` takes the dialog off the screen now; its deletion waits for the event loop,
            // so events still in progress can finish with it.
            dialog_->close();
            dialog_->deleteLater();
        }
    }

    ProgressBusyIndicator(const ProgressBusyIndicator&) = delete;
    ProgressBusyIndicator& operator=(const ProgressBusyIndicator&) = delete;

private:
    // The parent widget can delete the dialog first, which sets this pointer to null.
    QPointer<QProgressDialog> dialog_;
};

void fit_title(QDialog& dialog)
{
    // This can raise the minimum but not lower it: a dialog with a minimum of 600 whose title
    // needs 420 stays at 600.
    dialog.setMinimumWidth(std::max(dialog.minimumWidth(), title_fit_width(dialog, dialog.windowTitle())));
}

} // namespace

int title_fit_width(const QWidget& window, const QString& title)
{
    QFont font = window.font();
    font.setBold(true); // most title bars draw it bold
    // A title 200 px wide in bold gives 350 with the allowance of 150.
    return QFontMetrics(font).horizontalAdvance(title) + TITLE_BAR_ALLOWANCE;
}

void Dialogs::inform(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    // The answer is dropped, since pressing OK and closing the box mean the same here.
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
    std::vector<QPushButton*> added;
    added.reserve(buttons.size());
    // `added` keeps the order of `buttons`, so a position in one is valid in the other. For a
    // standard button the request's text and role are ignored.
    for (const MessageButton& button : buttons)
    {
        added.push_back(button.standard != QMessageBox::NoButton ? box.addButton(button.standard)
                                                                 : box.addButton(button.text, button.role));
    }
    // An index past the end is ignored and Qt picks the default: with two buttons, 2 has no
    // effect.
    if (request.default_button && *request.default_button < added.size())
    {
        box.setDefaultButton(added[*request.default_button]);
    }
    // A message box sizes itself to its text whatever its minimum width; a spacer across its grid holds it open.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    {
        // The spacer goes in a new row after the last one, spans all columns and asks for no
        // height. The grid takes ownership of it.
        grid->addItem(
            new QSpacerItem(title_fit_width(box, request.title), 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
            grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
    // Escape may still count as a click, because Qt can treat a lone button or a Cancel button as
    // the escape button.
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
    QInputDialog input(parent);
    input.setWindowTitle(request.title);
    input.setLabelText(request.label);
    input.setTextValue(request.text);
    // Its layout fixes its size to its contents: the field is what is widened.
    if (auto* field = input.findChild<QLineEdit*>())
    {
        // The field sits between the layout's margins, so they come off the target: 350 px with
        // margins of 11 gives a field of 328.
        field->setMinimumWidth(title_fit_width(input, request.title) -
                               2 * input.style()->pixelMetric(QStyle::PM_LayoutLeftMargin));
    }
    // Accepting an empty field returns an empty string, which callers can tell apart from a
    // cancel.
    if (input.exec() != QDialog::Accepted)
    {
        return std::nullopt;
    }
    return input.textValue();
}

int QtDialogs::run_modal(QDialog& dialog)
{
    fit_title(dialog);
    return dialog.exec();
}

std::unique_ptr<BusyIndicator> QtDialogs::show_busy(QWidget* parent, const QString& label)
{
    // The caller must hold the returned handle while the work runs; discarding it closes the
    // dialog at once.
    return std::make_unique<ProgressBusyIndicator>(parent, label);
}

} // namespace velmora::ui
