#pragma once

// Dialogs answered from a script instead of a modal loop. Every request is recorded; one with no answer
// queued is answered as if the user closed it (no button, cancelled, rejected), which is the cautious
// answer to every question the application asks.

#include "ui/dialogs.h"

#include <QDialog>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::test
{

class FakeDialogs final : public ui::Dialogs
{
public:
    FakeDialogs() = default;
    FakeDialogs(const FakeDialogs&) = delete;
    FakeDialogs& operator=(const FakeDialogs&) = delete;
    // A scripted answer nobody asked for means the question the test expected never came.
    ~FakeDialogs() override
    {
        const std::size_t unused = answers_.size() + files_.size() + texts_.size() + modals_.size();
        EXPECT_EQ(unused, 0U) << "scripted answers left unused: " << answers_.size() << " message, " << files_.size()
                              << " file, " << texts_.size() << " text, " << modals_.size() << " modal";
    }
    // Drops what is still queued (for a driver that answers questions that may not come).
    void forget_unused()
    {
        answers_.clear();
        files_.clear();
        texts_.clear();
        modals_.clear();
    }

    enum class FileKind
    {
        SAVE,
        OPEN,
    };

    struct FileAsked
    {
        FileKind kind;
        ui::FileRequest request;
    };

    struct ModalRun
    {
        QString object_name;
        QString class_name;
        QString window_title;
    };

    // Scripting, one answer per request of that kind, used in order.
    void click(const QString& button_text) { answers_.emplace_back(button_text); }
    void click(QMessageBox::StandardButton button) { answers_.emplace_back(button); }
    void close_message() { answers_.emplace_back(std::monostate{}); }
    // Runs while the next message box is open, before it answers: what happens behind a modal question.
    void while_asking(std::function<void()> what) { while_asking_ = std::move(what); }
    void choose_file(std::optional<std::filesystem::path> path) { files_.push_back(std::move(path)); }
    void enter_text(std::optional<QString> text) { texts_.push_back(std::move(text)); }
    // `answer` may fill in the dialog before it answers QDialog::Accepted, say.
    void answer_modal(std::function<int(QDialog&)> answer) { modals_.push_back(std::move(answer)); }
    void answer_modal(int result)
    {
        modals_.emplace_back([result](QDialog&) { return result; });
    }

    // What was asked, in order.
    const std::vector<ui::MessageRequest>& messages() const { return messages_; }
    const std::vector<FileAsked>& file_requests() const { return file_requests_; }
    const std::vector<ui::TextRequest>& text_requests() const { return text_requests_; }
    const std::vector<ModalRun>& modal_runs() const { return modal_runs_; }
    const std::vector<QString>& busy_labels() const { return busy_labels_; }
    // Busy indicators shown and not yet closed.
    int busy_open() const { return *busy_open_; }
    // The parent of every request but modal runs, in order.
    const std::vector<QWidget*>& parents() const { return parents_; }

    std::optional<std::size_t> ask(QWidget* parent, const ui::MessageRequest& request) override
    {
        parents_.push_back(parent);
        messages_.push_back(request);
        if (auto what = std::exchange(while_asking_, nullptr))
        {
            what();
        }
        if (answers_.empty())
        {
            return std::nullopt;
        }
        const Answer answer = std::move(answers_.front());
        answers_.pop_front();
        const std::vector<ui::MessageButton> buttons =
            request.buttons.empty() ? std::vector{ui::MessageButton::of(QMessageBox::Ok)} : request.buttons;
        if (std::holds_alternative<std::monostate>(answer))
        {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < buttons.size(); ++i)
        {
            const bool matches =
                std::holds_alternative<QString>(answer)
                    ? buttons[i].standard == QMessageBox::NoButton && buttons[i].text == std::get<QString>(answer)
                    : buttons[i].standard == std::get<QMessageBox::StandardButton>(answer);
            if (matches)
            {
                return i;
            }
        }
        ADD_FAILURE() << "the scripted button is not in the message box \"" << request.title.toStdString() << "\"";
        return std::nullopt;
    }

    std::optional<std::filesystem::path> save_file_name(QWidget* parent, const ui::FileRequest& request) override
    {
        return next_file(parent, FileKind::SAVE, request);
    }

    std::optional<std::filesystem::path> open_file_name(QWidget* parent, const ui::FileRequest& request) override
    {
        return next_file(parent, FileKind::OPEN, request);
    }

    std::optional<QString> get_text(QWidget* parent, const ui::TextRequest& request) override
    {
        parents_.push_back(parent);
        text_requests_.push_back(request);
        return next(texts_, std::optional<QString>());
    }

    int run_modal(QDialog& dialog) override
    {
        // Recorded before the answer runs, because the answer may change the title or open another
        // modal dialog, which then comes after this one in the list.
        modal_runs_.push_back(
            {dialog.objectName(), QString::fromLatin1(dialog.metaObject()->className()), dialog.windowTitle()});
        // Already off the queue when it is called, so a dialog opened from inside the answer gets
        // the next one. An empty function means that nothing was queued.
        const auto answer = next(modals_, std::function<int(QDialog&)>());
        const int result = answer ? answer(dialog) : QDialog::Rejected;
        // Keeps dialog.result() in step with the returned value for callers that read it from the
        // dialog. It does not emit the accepted or rejected signals.
        dialog.setResult(result);
        return result;
    }

    std::unique_ptr<ui::BusyIndicator> show_busy(QWidget* parent, const QString& label) override
    {
        parents_.push_back(parent);
        busy_labels_.push_back(label);
        return std::make_unique<Busy>(busy_open_);
    }

private:
    using Answer = std::variant<std::monostate, QString, QMessageBox::StandardButton>;

    // Counts itself in on construction and out on destruction, so after two are shown and one is
    // destroyed the count is 1. Copies are ruled out because a copy would be subtracted without
    // having been added.
    class Busy final : public ui::BusyIndicator
    {
    public:
        explicit Busy(std::shared_ptr<int> open) : open_(std::move(open)) { ++*open_; }
        ~Busy() override { --*open_; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        // Shared, so the counter still exists if an indicator outlives the dialogs object that
        // made it.
        std::shared_ptr<int> open_;
    };

    // T is deduced from both the queue and the fallback, so callers must pass the fallback in the
    // queue's exact element type; a bare std::nullopt would not compile.
    template <typename T> static T next(std::deque<T>& queue, T fallback)
    {
        if (queue.empty())
        {
            return fallback;
        }
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
    }

    std::optional<std::filesystem::path> next_file(QWidget* parent, FileKind kind, const ui::FileRequest& request)
    {
        parents_.push_back(parent);
        file_requests_.push_back({kind, request});
        return next(files_, std::optional<std::filesystem::path>());
    }

    std::deque<Answer> answers_;
    std::function<void()> while_asking_;
    std::deque<std::optional<std::filesystem::path>> files_;
    std::deque<std::optional<QString>> texts_;
    std::deque<std::function<int(QDialog&)>> modals_;

    std::vector<ui::MessageRequest> messages_;
    std::vector<FileAsked> file_requests_;
    std::vector<ui::TextRequest> text_requests_;
    std::vector<ModalRun> modal_runs_;
    std::vector<QString> busy_labels_;
    std::shared_ptr<int> busy_open_ = std::make_shared<int>(0);
    // Not owned, and possibly left behind by widgets already destroyed, so they serve for
    // comparing addresses.
    std::vector<QWidget*> parents_;
};

} // namespace velmora::test
