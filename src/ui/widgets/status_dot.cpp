#include "ui/widgets/status_dot.h"

#include "sessions/qt_text.h"

#include <QStyle>

namespace velmora::ui
{
namespace
{

} // namespace

const StatusDotLook& status_dot_look(sessions::SessionState state)
{
    for (const auto& look : STATUS_DOT_LOOKS)
    {
        if (look.state == state)
        {
            return look;
        }
    }
    return STATUS_DOT_LOOKS.back();
}

StatusDot::StatusDot(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    // The own style sheet polishes the dot at once, so an object name given later (prodEdge) would not
    // reach the application's rules without this.
    connect(this, &QObject::objectNameChanged, this, [this] {
        style()->unpolish(this);
        style()->polish(this);
        update();
    });
    set_state(sessions::SessionState::IDLE);
}

void StatusDot::set_state(sessions::SessionState state, const std::optional<std::string>& error)
{
    state_ = state;
    error_.reset();
    if (state == sessions::SessionState::FAILED && error && !error->empty())
    {
        error_ = QString::fromStdString(*error);
    }
    const auto& look = status_dot_look(state);
    setText(QStringLiteral("●"));
    setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(qt_text(look.colour)));
    setAccessibleName(error_ ? QStringLiteral("Tunnel status: %1 — %2").arg(label(), *error_)
                             : QStringLiteral("Tunnel status: %1").arg(label()));
    setToolTip(error_.value_or(label()));
}

QString StatusDot::label() const
{
    return qt_text(status_dot_look(state_).label);
}

} // namespace velmora::ui
