#pragma once

#include "core/enum_text.h"

#include <QFrame>
#include <QString>

#include <optional>
#include <string_view>

class QLabel;
class QPushButton;

namespace velmora::ui
{

enum class CheckState
{
    CHECKING,
    PASS,
    FAIL,
};

// The glyph and the label carry the state; no colour is ever applied, so the row reads the same to everyone.
inline constexpr core::EnumTexts<CheckState, 3> CHECK_STATE_GLYPHS{{
    {CheckState::CHECKING, "…"},
    {CheckState::PASS, "✓"},
    {CheckState::FAIL, "✗"},
}};

inline constexpr core::EnumTexts<CheckState, 3> CHECK_STATE_LABELS{{
    {CheckState::CHECKING, "Checking"},
    {CheckState::PASS, "OK"},
    {CheckState::FAIL, "Problem"},
}};

inline std::string_view glyph(CheckState state)
{
    return core::text_of(CHECK_STATE_GLYPHS, state);
}

inline std::string_view label(CheckState state)
{
    return core::text_of(CHECK_STATE_LABELS, state);
}

// One line of the setup checklist: a state glyph, a headline and, for a failure a command can fix, that
// command in a copyable box. A fix that is a web page rather than a command comes with a short note above it.
class CheckRow : public QFrame
{
    Q_OBJECT

public:
    explicit CheckRow(const QString& title, QWidget* parent = nullptr);

    // An empty command counts as none and hides the fix line; the note shows only with a command.
    void set_state(CheckState state, const QString& headline, const std::optional<QString>& fix_command = std::nullopt,
                   const std::optional<QString>& fix_note = std::nullopt);

    const QString& title() const { return title_; }
    CheckState state() const { return state_; }
    const QString& headline() const { return headline_; }
    const std::optional<QString>& fix_command() const { return fix_command_; }
    const std::optional<QString>& fix_note() const { return fix_note_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_ui();
    void copy_command() const;
    // A command wider than its box (a web address at the narrowest window) is shortened in the middle, with
    // the whole text as its tooltip; Copy always takes the whole text.
    void fit_command();

    QLabel* glyph_label_ = nullptr;
    QLabel* headline_label_ = nullptr;
    QWidget* fix_line_ = nullptr;
    QLabel* note_label_ = nullptr;
    QLabel* command_label_ = nullptr;
    QPushButton* copy_button_ = nullptr;

    QString title_;
    CheckState state_ = CheckState::CHECKING;
    QString headline_;
    std::optional<QString> fix_command_;
    std::optional<QString> fix_note_;
};

} // namespace velmora::ui
