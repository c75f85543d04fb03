#pragma once

#include "core/enum_text.h"

#include <QFrame>
#include <QString>

#include <array>
#include <optional>
#include <string_view>

class QLabel;
class QTimer;

namespace velmora::ui
{

enum class ToastLevel
{
    INFO,
    ERROR,
};

// Title case, as the accessible name reads it.
inline constexpr core::EnumTexts<ToastLevel, 2> TOAST_LEVEL_TEXTS{{
    {ToastLevel::INFO, "Info"},
    {ToastLevel::ERROR, "Error"},
}};

// Background of the whole toast.
inline constexpr core::EnumTexts<ToastLevel, 2> TOAST_LEVEL_TINTS{{
    {ToastLevel::INFO, "rgba(40,44,52,0.92)"},
    {ToastLevel::ERROR, "rgba(150,36,36,0.94)"},
}};

inline std::string_view to_text(ToastLevel level)
{
    return core::text_of(TOAST_LEVEL_TEXTS, level);
}

inline std::string_view tint(ToastLevel level)
{
    return core::text_of(TOAST_LEVEL_TINTS, level);
}

inline constexpr int DEFAULT_DURATION_MS = 4000;
inline constexpr int ERROR_DURATION_MS = 8000;
inline constexpr int BOTTOM_MARGIN = 24; // px above the parent's bottom edge

// How long a toast stays when show_message is given no duration.
struct ToastDurations
{
    int info_ms = DEFAULT_DURATION_MS;
    int error_ms = ERROR_DURATION_MS;
};

// A short-lived message floating near the bottom of its parent. A child widget, not a window, so it never
// takes the keyboard focus from the terminal window a launch has just opened. A newer message replaces
// the current one; a click ends it.
class Toast : public QFrame
{
    Q_OBJECT

public:
    explicit Toast(QWidget* parent = nullptr, ToastDurations durations = {});

    // Replaces whatever is showing and (re)starts the full duration; absent: by level.
    void show_message(const QString& text, ToastLevel level = ToastLevel::INFO,
                      std::optional<int> duration_ms = std::nullopt);
    // Ends the toast now; does nothing while idle.
    void expire();
    // Centred over the parent, BOTTOM_MARGIN above its bottom edge; the parent calls it on every resize.
    void reposition();

    const QString& message() const { return message_; }
    ToastLevel level() const { return level_; }
    bool showing() const { return showing_; }
    // The duration the current message was given; -1 while idle.
    int duration_ms() const;

Q_SIGNALS:
    void expired();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void fit_to_contents();

    ToastDurations durations_;
    QLabel* label_ = nullptr;
    QTimer* timer_ = nullptr;
    QString message_;
    ToastLevel level_ = ToastLevel::INFO;
    bool showing_ = false;
};

} // namespace velmora::ui
