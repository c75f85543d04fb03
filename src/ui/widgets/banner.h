#pragma once

#include "core/enum_text.h"

#include <QFrame>
#include <QString>

#include <array>
#include <optional>
#include <string_view>

class QLabel;
class QPushButton;

namespace velmora::ui
{

enum class BannerLevel
{
    INFO,
    WARNING,
    ERROR,
};

// Title case, as the accessible name reads it.
inline constexpr core::EnumTexts<BannerLevel, 3> BANNER_LEVEL_TEXTS{{
    {BannerLevel::INFO, "Info"},
    {BannerLevel::WARNING, "Warning"},
    {BannerLevel::ERROR, "Error"},
}};

// Background of the whole banner.
inline constexpr core::EnumTexts<BannerLevel, 3> BANNER_LEVEL_TINTS{{
    {BannerLevel::INFO, "rgba(106,115,125,0.12)"},
    {BannerLevel::WARNING, "rgba(138,109,31,0.14)"},
    {BannerLevel::ERROR, "rgba(191,54,54,0.14)"},
}};

inline std::string_view to_text(BannerLevel level)
{
    return core::text_of(BANNER_LEVEL_TEXTS, level);
}

inline std::string_view tint(BannerLevel level)
{
    return core::text_of(BANNER_LEVEL_TINTS, level);
}

// An inline, dismissible strip above the pages for conditions that last until something changes. It can
// show a command that fixes the problem, with a Copy button, but never runs it.
class Banner : public QFrame
{
    Q_OBJECT

public:
    explicit Banner(QWidget* parent = nullptr);

    // Replaces everything shown at once and makes the banner visible.
    void show_message(const QString& text, BannerLevel level = BannerLevel::WARNING,
                      const std::optional<QString>& command = std::nullopt,
                      const std::optional<QString>& action_label = std::nullopt);
    // Forgets text, command and action and hides the banner; emits nothing.
    void clear();

    const QString& message() const { return message_; }
    const std::optional<QString>& command() const { return command_; }
    const std::optional<QString>& action_label() const { return action_label_; }
    BannerLevel level() const { return level_; }
    bool showing() const { return showing_; }

Q_SIGNALS:
    void action_requested();
    void dismissed();

private:
    void build_ui();
    void copy_command();
    void copy_details();

    QLabel* message_label_ = nullptr;
    QPushButton* copy_details_button_ = nullptr;
    QPushButton* action_button_ = nullptr;
    QPushButton* dismiss_button_ = nullptr;
    QLabel* command_label_ = nullptr;
    QPushButton* copy_command_button_ = nullptr;

    QString message_;
    std::optional<QString> command_;
    std::optional<QString> action_label_;
    BannerLevel level_ = BannerLevel::WARNING;
    bool showing_ = false;
};

} // namespace velmora::ui
