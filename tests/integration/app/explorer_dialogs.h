#pragma once

// The explorer's answers to the application's modal questions, chosen per step by intent (accept, reject, close)
// rather than by a button's text, so one answer fits whichever question the step happens to raise. What a step
// did not use is dropped when it ends; a question nobody scripted is closed, the cautious answer to every
// question the application asks.

#include "ui/dialogs.h"

#include <QDialog>
#include <QString>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app::explore
{

enum class Answer
{
    ACCEPT, // Yes, OK, Start, Save: the button that goes ahead
    REJECT, // Cancel, No
    CLOSE,  // the box closed without a button
};

// "accept", "reject", "close"; absent for another word.
std::optional<Answer> answer_from_text(const std::string& text);
std::string to_text(Answer answer);

class ExplorerDialogs final : public ui::Dialogs
{
public:
    struct Asked
    {
        QString title;
        QString text;
        Answer answer = Answer::CLOSE; // what the explorer meant to answer
        bool went_ahead = false;       // a button that goes ahead was clicked
    };

    // Every question until the end of the step gets this answer.
    void answer_questions(Answer answer) { answer_ = answer; }
    // The next question with this title gets this answer instead, once.
    void answer_next(const QString& title, Answer answer) { titled_.push_back({title, answer}); }
    void choose_file(std::optional<std::filesystem::path> path) { files_.push_back(std::move(path)); }
    void answer_modal(std::function<int(QDialog&)> answer) { modals_.push_back(std::move(answer)); }
    void end_step();

    const std::vector<Asked>& asked() const { return asked_; }
    // The titles of the modal dialogs run, in order.
    const std::vector<QString>& modal_titles() const { return modal_titles_; }
    int busy_open() const { return *busy_open_; }
    bool in_modal() const { return modal_depth_ > 0; }

    std::optional<std::size_t> ask(QWidget* parent, const ui::MessageRequest& request) override;
    std::optional<std::filesystem::path> save_file_name(QWidget* parent, const ui::FileRequest& request) override;
    std::optional<std::filesystem::path> open_file_name(QWidget* parent, const ui::FileRequest& request) override;
    std::optional<QString> get_text(QWidget* parent, const ui::TextRequest& request) override;
    int run_modal(QDialog& dialog) override;
    std::unique_ptr<ui::BusyIndicator> show_busy(QWidget* parent, const QString& label) override;

private:
    std::optional<std::filesystem::path> next_file();

    Answer answer_ = Answer::CLOSE;
    std::vector<std::pair<QString, Answer>> titled_;
    std::deque<std::optional<std::filesystem::path>> files_;
    std::deque<std::function<int(QDialog&)>> modals_;
    std::vector<Asked> asked_;
    std::vector<QString> modal_titles_;
    std::shared_ptr<int> busy_open_ = std::make_shared<int>(0);
    int modal_depth_ = 0;
};

} // namespace velmora::app::explore
