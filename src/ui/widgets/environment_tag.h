#pragma once

#include "core/config.h"
#include "ui/theme_tokens.h"

#include <QPixmap>
#include <QSize>

namespace velmora::ui
{

inline constexpr QSize TAG_SIZE{58, 18}; // logical px

// The tunnel's environment as a small outlined tag: "PROD" in the prod colour, the others muted. Drawn at
// twice the resolution so it stays sharp on a high-density screen.
QPixmap environment_tag(core::Environment environment, const TokenTable& tokens);

} // namespace velmora::ui
