#include "sessions/terminal_registry.h"

#include "sessions/application_lookup.h"
#include "sessions/launcher_scripts.h"

namespace velmora::sessions
{

const Emulator& emulator_record(EmulatorName name)
{
    for (const Emulator& record : EMULATORS)
    {
        if (record.name == name)
        {
            return record;
        }
    }
    return EMULATORS.front();
}

EmulatorName normalize(std::string_view text)
{
    if (text == "iTerm2")
    {
        return EmulatorName::ITERM2;
    }
    if (text == "Warp")
    {
        return EmulatorName::WARP;
    }
    return EmulatorName::TERMINAL;
}

std::optional<std::filesystem::path> detect(EmulatorName name, const ApplicationLookup& lookup)
{
    const std::string bundle_id(emulator_record(name).bundle_id);
    auto found = lookup ? lookup(bundle_id) : launch_services_application(bundle_id);
    if (found && found->empty())
    {
        return std::nullopt;
    }
    return found;
}

bool is_installed(EmulatorName name, const ApplicationLookup& lookup)
{
    return detect(name, lookup).has_value();
}

std::string render_iterm2_applescript(const std::filesystem::path& script)
{
    const std::string command = "bash " + shell_quote(script.string());
    std::string escaped;
    for (const char c : command)
    {
        if (c == '\\' || c == '"')
        {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return "tell application \"iTerm2\"\n"
           "    activate\n"
           "    set newWindow to (create window with default profile)\n"
           "    tell current session of newWindow\n"
           "        write text \"" +
           escaped +
           "\"\n"
           "    end tell\n"
           "end tell\n";
}

} // namespace velmora::sessions
