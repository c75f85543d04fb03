#include "sessions/application_lookup.h"

#import <AppKit/AppKit.h>

namespace velmora::sessions
{

std::optional<std::filesystem::path> launch_services_application(const std::string& bundle_id)
{
    @autoreleasepool
    {
        NSString* identifier = [NSString stringWithUTF8String:bundle_id.c_str()];
        if (identifier == nil)
        {
            return std::nullopt;
        }
        // The workspace asks LaunchServices, so an application found under any name or folder counts.
        NSURL* url = [[NSWorkspace sharedWorkspace] URLForApplicationWithBundleIdentifier:identifier];
        if (url == nil || url.path == nil || url.path.length == 0)
        {
            return std::nullopt;
        }
        return std::filesystem::path(url.fileSystemRepresentation);
    }
}

} // namespace velmora::sessions
