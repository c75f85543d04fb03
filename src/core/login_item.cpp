#include "core/login_item.h"

#include "core/atomic_file.h"

#include <fmt/format.h>

namespace velmora::core
{

namespace
{

// The desktop entry rules: an argument with a reserved character is quoted, and in quotes `"`, `` ` ``, `$` and
// `\` take a backslash. The whole value then escapes its backslashes once more, as every string value does.
std::string desktop_exec_argument(const std::string& arg)
{
    if (arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos)
    {
        return arg;
    }
    std::string quoted = "\"";
    for (const char c : arg)
    {
        if (c == '\\')
        {
            // Escaped once inside the quotes, and each of the two once more in the string value.
            quoted += "\\\\\\\\";
            continue;
        }
        if (c == '"' || c == '`' || c == '$')
        {
            quoted += "\\\\";
        }
        if (c == '%')
        {
            quoted += '%';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// A plain string value: its backslashes are escaped.
std::string desktop_string(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return out;
}

std::string xml_escaped(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

LoginItem login_item(Platform platform, const EnvMap& env, const std::filesystem::path& home,
                     const std::filesystem::path& program)
{
    if (platform == Platform::MACOS)
    {
        return {home / "Library/LaunchAgents" / (std::string(LAUNCH_AGENT_LABEL) + ".plist"),
                fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                            "<plist version=\"1.0\">\n"
                            "<dict>\n"
                            "    <key>Label</key>\n"
                            "    <string>{}</string>\n"
                            "    <key>ProgramArguments</key>\n"
                            "    <array>\n"
                            "        <string>{}</string>\n"
                            "        <string>{}</string>\n"
                            "    </array>\n"
                            "    <key>RunAtLoad</key>\n"
                            "    <true/>\n"
                            "    <key>ProcessType</key>\n"
                            "    <string>Interactive</string>\n"
                            "</dict>\n"
                            "</plist>\n",
                            LAUNCH_AGENT_LABEL, xml_escaped(program.string()), AUTOSTART_OPTION)};
    }
    const auto config = env.find("XDG_CONFIG_HOME");
    // Relative values are invalid under the XDG rules and count as unset.
    const std::filesystem::path base = config != env.end() && !config->second.empty() && config->second.front() == '/'
                                           ? std::filesystem::path(config->second)
                                           : home / ".config";
    return {base / "autostart" / "velmora.desktop",
            fmt::format("[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Velmora\n"
                        "Comment=Keeps your AWS SSM tunnels at hand from the tray\n"
                        "Exec={} {}\n"
                        // Once the package is removed the desktop skips the entry instead of failing at each login.
                        "TryExec={}\n"
                        "Icon=app.velmora.Velmora\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n",
                        desktop_exec_argument(program.string()), AUTOSTART_OPTION, desktop_string(program.string()))};
}

void set_start_at_login(const LoginItem& item, bool enabled)
{
    if (enabled)
    {
        // The desktop's session manager reads it; it holds nothing private.
        write_file_atomically(item.file, item.text, Durability::RENAME, 0644);
        return;
    }
    std::filesystem::remove(item.file);
}

} // namespace velmora::core
