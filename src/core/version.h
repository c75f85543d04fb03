#pragma once

namespace velmora::core
{

inline constexpr const char* PROGRAM_VERSION = "0.3.0";
inline constexpr const char* APP_NAME = "Velmora";
inline constexpr const char* ORG_NAME = "Velmora";
inline constexpr const char* ORG_DOMAIN = "velmora.app";
// The reverse-domain id: the macOS bundle identifier, and the name of the Linux desktop entry and icon.
inline constexpr const char* APP_ID = "app.velmora.Velmora";
inline constexpr const char* PROGRAM_NAME = "velmora";

} // namespace velmora::core
