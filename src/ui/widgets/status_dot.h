#pragma once

#include "sessions/tunnel.h"
#include "ui/theme_tokens.h"

#include <QLabel>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ui
{

struct StatusDotLook
{
    sessions::SessionState state;
    std::string_view colour; // fixed, whatever the appearance
    std::string_view label;
};

inline constexpr std::array<StatusDotLook, 5> STATUS_DOT_LOOKS = {{
    {sessions::SessionState::RUNNING, LIGHT.ok, "Running"},
    {sessions::SessionState::STARTING, LIGHT.warn, "Starting"},
    {sessions::SessionState::STOPPING, LIGHT.warn, "Stopping"},
    {sessions::SessionState::IDLE, LIGHT.idle, "Stopped"},
    {sessions::SessionState::FAILED, LIGHT.prod, "Failed"},
}};

const StatusDotLook& status_dot_look(sessions::SessionState state);

// A tunnel's live session state as a coloured dot; the word is in its tooltip and accessible name, and a
// failed dot's tooltip says why it failed. A production tunnel's dot has a red edge on its left. Static:
// nothing runs while it is shown.
class StatusDot : public QLabel
{
    Q_OBJECT

public:
    static constexpr int GLYPH_PIXELS = 14;
    static constexpr int EDGE_WIDTH = 3; // px

    explicit StatusDot(QWidget* parent = nullptr);

    // The error is kept only for FAILED.
    void set_state(sessions::SessionState state, const std::optional<std::string>& error = std::nullopt);
    sessions::SessionState state() const { return state_; }
    QString label() const;
    const std::optional<QString>& error() const { return error_; }

    void set_prod_edge(bool on);
    bool prod_edge() const { return prod_edge_; }

protected:
    // Paints the dot and the edge itself: rows reuse their dots as tunnels move through a table, and a style
    // sheet of its own would polish the dot again on every change.
    void paintEvent(QPaintEvent* event) override;

private:
    sessions::SessionState state_ = sessions::SessionState::IDLE;
    std::optional<QString> error_;
    bool prod_edge_ = false;
};

} // namespace velmora::ui
