#pragma once

// The one compile-time switch between the two desktops the application runs on.

namespace velmora::core
{

enum class Platform
{
    MACOS,
    LINUX,
};

#if defined(__APPLE__)
inline constexpr Platform HOST_PLATFORM = Platform::MACOS;
#else
inline constexpr Platform HOST_PLATFORM = Platform::LINUX;
#endif

} // namespace velmora::core
