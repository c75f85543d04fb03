#pragma once

// UTF-8 text of the engines as Qt text. Here because this is the lowest layer that links Qt; the views
// use it too.

#include <QString>

#include <string_view>

namespace velmora
{

inline QString qt_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace velmora
