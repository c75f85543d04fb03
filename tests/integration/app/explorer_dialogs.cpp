/*
 * Answers the application's dialogs from a script, so that questions, file choosers and modal
 * dialogs need no person. A step queues its answers first; ask, next_file and run_modal consume
 * them as the application calls in, and end_step drops the rest. The records of questions and
 * modal titles are not cleared there, so a caller that wants one step's share notes their size
 * beforehand and reads on from it.
 */
#include "explorer_dialogs.h"

#include <algorithm>

namespace velmora::app::explore
{

namespace
{

// Counts itself in while it lives. The counter is shared, so an indicator that outlives the
// ExplorerDialogs still has an int to decrease; a copy would decrease it twice, hence no copying.
class Busy final : public ui::BusyIndicator
{
public:
    explicit Busy(std::shared_ptr<int> open) : open_(std::move(open)) { ++*open_; }
    ~Busy() override { --*open_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    std::shared_ptr<int> open_;
};

bool goes_ahead(const ui::MessageButton& button)
{
    switch (button.standard)
    {
    case QMessageBox::Yes:
    case QMessageBox::YesToAll:
    case QMessageBox::Ok:
    case QMessageBox::Save:
    case QMessageBox::Open:
    case QMessageBox::Apply:
        return true;
    // A custom button has no standard code and is judged by its role. Standard buttons in neither
    // list, such as Discard, match neither function.
    case QMessageBox::NoButton:
        return button.role == QMessageBox::AcceptRole || button.role == QMessageBox::YesRole ||
               button.role == QMessageBox::ApplyRole || button.role == QMessageBox::DestructiveRole;
    default:
        return false;
    }
}

bool holds_back(const ui::MessageButton& button)
{
    switch (button.standard)
    {
    case QMessageBox::Cancel:
    case QMessageBox::No:
    case QMessageBox::NoToAll:
    case QMessageBox::Close:
    case QMessageBox::Abort:
    case QMessageBox::Ignore:
        return true;
    case QMessageBox::NoButton:
        return button.role == QMessageBox::RejectRole || button.role == QMessageBox::NoRole;
    default:
        return false;
    }
}

} // namespace

std::optional<Answer> answer_from_text(const std::string& text)
{
    if (text == "accept")
    {
        return Answer::ACCEPT;
    }
    if (text == "reject")
    {
        return Answer::REJECT;
    }
    if (text == "close")
    {
        return Answer::CLOSE;
    }
    return std::nullopt;
}

std::string to_text(Answer answer)
{
    switch (answer)
    {
    case Answer::ACCEPT:
        return "accept";
    case Answer::REJECT:
        return "reject";
    case Answer::CLOSE:
        break;
    }
    return "close";
}

void ExplorerDialogs::end_step()
{
    answer_ = Answer::CLOSE;
    titled_.clear();
    files_.clear();
    modals_.clear();
}

std::optional<std::size_t> ExplorerDialogs::ask(QWidget* /*parent*/, const ui::MessageRequest& request)
{
    Answer answer = answer_;
    if (const auto titled = std::find_if(titled_.begin(), titled_.end(),
                                         [&](const auto& entry) { return entry.first == request.title; });
        titled != titled_.end())
    {
        answer = titled->second;
        titled_.erase(titled);
    }
    // Recorded before the early returns, so a closed question or one without a fitting button is
    // listed too, with went_ahead still false.
    asked_.push_back({request.title, request.text, answer});
    const std::vector<ui::MessageButton> buttons =
        request.buttons.empty() ? std::vector{ui::MessageButton::of(QMessageBox::Ok)} : request.buttons;
    if (answer == Answer::CLOSE)
    {
        return std::nullopt;
    }
    // The first fitting button wins: for Cancel, Yes, YesToAll an ACCEPT gives index 1 and a
    // REJECT index 0.
    const auto found = std::find_if(buttons.begin(), buttons.end(), answer == Answer::ACCEPT ? goes_ahead : holds_back);
    if (found == buttons.end())
    {
        return std::nullopt;
    }
    asked_.back().went_ahead = answer == Answer::ACCEPT;
    return static_cast<std::size_t>(found - buttons.begin());
}

std::optional<std::filesystem::path> ExplorerDialogs::next_file()
{
    if (files_.empty())
    {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> path = std::move(files_.front());
    files_.pop_front();
    return path;
}

std::optional<std::filesystem::path> ExplorerDialogs::save_file_name(QWidget* /*parent*/,
                                                                     const ui::FileRequest& /*request*/)
{
    return next_file();
}

std::optional<std::filesystem::path> ExplorerDialogs::open_file_name(QWidget* /*parent*/,
                                                                     const ui::FileRequest& /*request*/)
{
    return next_file();
}

std::optional<QString> ExplorerDialogs::get_text(QWidget* /*parent*/, const ui::TextRequest& /*request*/)
{
    return std::nullopt;
}

int ExplorerDialogs::run_modal(QDialog& dialog)
{
    modal_titles_.push_back(dialog.windowTitle());
    std::function<int(QDialog&)> answer;
    if (!modals_.empty())
    {
        // Taken off the queue before it runs, so a dialog opened from inside the answer gets the
        // next entry.
        answer = std::move(modals_.front());
        modals_.pop_front();
    }
    // A depth, not a flag: in_modal stays true until the outermost of nested dialogs returns.
    ++modal_depth_;
    const int result = answer ? answer(dialog) : QDialog::Rejected;
    --modal_depth_;
    // The dialog may never have been executed, so its own result is set to match the returned one.
    dialog.setResult(result);
    return result;
}

std::unique_ptr<ui::BusyIndicator> ExplorerDialogs::show_busy(QWidget* /*parent*/, const QString& /*label*/)
{
    return std::make_unique<Busy>(busy_open_);
}

} // namespace velmora::app::explore
