#pragma once

// What the controller's source files share: its logger, the text conversion, and a message two commands show.

#include "core/log.h"

#include <QString>

#include <string>

namespace velmora::app
{

inline auto log()
{
    static const auto logger = core::logger("tarnlink.app");
    return logger;
}

inline QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

inline constexpr const char* AWS_NOT_LOCATED = "The AWS CLI has not been located yet.";

} // namespace velmora::app
