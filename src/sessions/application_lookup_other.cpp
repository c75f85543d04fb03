#include "sessions/application_lookup.h"

// macOS builds use application_lookup_mac.mm instead.
#if !defined(__APPLE__)

namespace velmora::sessions
{

std::optional<std::filesystem::path> launch_services_application(const std::string& /*bundle_id*/)
{
    return std::nullopt;
}

} // namespace velmora::sessions

#endif
