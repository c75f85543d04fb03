#pragma once

#include "aws/model/instance.h"

#include <QLabel>

namespace velmora::ui
{

// An instance's reachability as a coloured glyph and a word: an inventory verdict, never a session state,
// so the state is always in the text as well as in the colour.
class ReachabilityPill : public QLabel
{
    Q_OBJECT

public:
    explicit ReachabilityPill(QWidget* parent = nullptr);

    void set_state(aws::Reachability state);
    aws::Reachability state() const { return state_; }
    QString label() const;

private:
    aws::Reachability state_ = aws::Reachability::UNKNOWN;
};

} // namespace velmora::ui
