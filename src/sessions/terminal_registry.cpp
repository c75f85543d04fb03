/*
 * Answers which terminal emulators a platform knows, which are installed, which one to use and how
 * to hand it a command. The facts come from the two tables EMULATORS and LINUX_EMULATORS, reached
 * by name through emulator_record(). detect() is the base of every installation check: it searches
 * PATH for Linux emulators and asks an application lookup for macOS ones. On Linux,
 * choose_linux_emulator() turns a preference into a FoundEmulator, which emulator_argv() then
 * turns into a command line.
 */
#include "sessions/terminal_registry.h"

#include "sessions/application_lookup.h"
#include "sessions/launcher_scripts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::sessions
{
namespace
{

// A given map counts as the complete environment: a name missing from it is unset, with no
// fallback to the process's own. A variable set to an empty string is returned as present.
std::optional<std::string> variable(const std::optional<core::EnvMap>& env, const std::string& name)
{
    if (env)
    {
        const auto it = env->find(name);
        return it == env->end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// The standard command lookup: anything but a directory that we may execute.
bool is_command(const std::filesystem::path& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name with a slash is taken as it is; any other is looked up in PATH's directories in order (empty entries,
// which would mean the working directory, are skipped).
std::optional<std::filesystem::path> find_command(const std::string& name, const std::optional<core::EnvMap>& env)
{
    if (name.empty())
    {
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos)
    {
        // A relative name such as "bin/term" is resolved against the working directory and never
        // searched for in PATH.
        return is_command(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
    }
    const std::string path = variable(env, "PATH").value_or("");
    std::size_t start = 0;
    // For "/usr/bin::/bin", start takes the values 0, 9 and 10: the first and last give a
    // candidate, while at 9 the colon is at start and the empty entry is skipped. Then start is
    // 15, past the size of 14, and the loop ends. An unset PATH makes one empty pass and finds
    // nothing.
    while (start <= path.size())
    {
        // Without a further colon find() returns npos, which the minimum turns into the end of the
        // string.
        const std::size_t colon = std::min(path.find(':', start), path.size());
        if (colon > start)
        {
            const std::filesystem::path candidate = std::filesystem::path(path.substr(start, colon - start)) / name;
            if (is_command(candidate))
            {
                return candidate;
            }
        }
        start = colon + 1;
    }
    return std::nullopt;
}

} // namespace

std::span<const Emulator> emulators(Platform platform)
{
    if (platform == Platform::MACOS)
    {
        return EMULATORS;
    }
    return LINUX_EMULATORS;
}

const Emulator& emulator_record(EmulatorName name)
{
    for (const auto& table : {std::span<const Emulator>(EMULATORS), std::span<const Emulator>(LINUX_EMULATORS)})
    {
        for (const Emulator& record : table)
        {
            if (record.name == name)
            {
                return record;
            }
        }
    }
    // A name in neither table gets the first macOS record, so callers always have a valid
    // reference and need no check.
    return EMULATORS.front();
}

Platform platform_of(EmulatorName name)
{
    return emulator_record(name).launch_kind == LaunchKind::EXEC ? Platform::LINUX : Platform::MACOS;
}

// The match is exact and case-sensitive: "iterm2" gives TERMINAL, as does any unknown text.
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

std::optional<std::filesystem::path> detect(EmulatorName name, const ApplicationLookup& lookup,
                                            const std::optional<core::EnvMap>& env)
{
    const Emulator& record = emulator_record(name);
    if (record.launch_kind == LaunchKind::EXEC)
    {
        // The TERMINAL_ENV entry takes its program from $TERMINAL at the time of the call. Unset
        // or empty, it becomes an empty name, which find_command() reports as not found.
        const std::string program =
            name == EmulatorName::TERMINAL_ENV ? variable(env, "TERMINAL").value_or("") : std::string(record.program);
        return find_command(program, env);
    }
    const std::string bundle_id(record.bundle_id);
    // An empty `lookup` means the system's own application search; callers can pass another
    // function to replace it.
    auto found = lookup ? lookup(bundle_id) : launch_services_application(bundle_id);
    // A lookup may answer with an empty path; that counts as not installed, so a returned path is
    // never empty.
    if (found && found->empty())
    {
        return std::nullopt;
    }
    return found;
}

bool is_installed(EmulatorName name, const ApplicationLookup& lookup, const std::optional<core::EnvMap>& env)
{
    return detect(name, lookup, env).has_value();
}

std::vector<EmulatorName> installed_emulators(Platform platform, const ApplicationLookup& lookup,
                                              const std::optional<core::EnvMap>& env)
{
    std::vector<EmulatorName> found;
    for (const Emulator& record : emulators(platform))
    {
        if (is_installed(record.name, lookup, env))
        {
            found.push_back(record.name);
        }
    }
    return found;
}

EmulatorName default_emulator(Platform platform, const std::optional<core::EnvMap>& env)
{
    if (platform == Platform::MACOS)
    {
        return DEFAULT_EMULATOR;
    }
    const auto first = choose_linux_emulator(EmulatorName::TERMINAL_ENV, env);
    // $TERMINAL is tried first, then the table in order. XTERM is the answer even when nothing is
    // installed, so this result does not prove that the emulator exists.
    return first ? first->name : EmulatorName::XTERM;
}

EmulatorName normalize(std::string_view text, Platform platform, const std::optional<core::EnvMap>& env)
{
    if (platform == Platform::MACOS)
    {
        return normalize(text);
    }
    for (const Emulator& record : LINUX_EMULATORS)
    {
        if (to_text(record.name) == text)
        {
            return record.name;
        }
    }
    // Text that matches no Linux entry, such as a macOS emulator's name, leads to a fresh search,
    // so the result can change with `env`.
    return default_emulator(platform, env);
}

std::optional<FoundEmulator> choose_linux_emulator(EmulatorName preferred, const std::optional<core::EnvMap>& env)
{
    // A macOS preference cannot be run here and goes straight to the table search.
    if (platform_of(preferred) == Platform::LINUX)
    {
        if (auto program = detect(preferred, {}, env))
        {
            return FoundEmulator{preferred, std::move(*program)};
        }
    }
    // Table order decides between several installed emulators. A preferred one that was not found
    // above is tried again here, with the same result.
    for (const Emulator& record : LINUX_EMULATORS)
    {
        if (auto program = detect(record.name, {}, env))
        {
            return FoundEmulator{record.name, std::move(*program)};
        }
    }
    return std::nullopt;
}

std::vector<std::string> emulator_argv(const FoundEmulator& found, const std::vector<std::string>& command)
{
    // Only the run arguments come from `form`; the program is always the path in `found`, even
    // when another record's form is borrowed below.
    const Emulator* form = &emulator_record(found.name);
    if (found.name == EmulatorName::TERMINAL_ENV)
    {
        // $TERMINAL=kitty must be asked the way kitty is; an unknown one gets the common -e.
        const std::string base = found.program.filename().string();
        for (const Emulator& record : LINUX_EMULATORS)
        {
            // Records without a program name are passed over, so they cannot match an empty file
            // name.
            if (!record.program.empty() && record.program == base)
            {
                form = &record;
            }
        }
    }
    std::vector<std::string> argv{found.program.string()};
    for (const std::string_view arg : form->run_args)
    {
        // Empty entries are dropped, because the emulator would receive each one as a real, empty
        // argument.
        if (!arg.empty())
        {
            argv.emplace_back(arg);
        }
    }
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::string render_iterm2_applescript(const std::filesystem::path& script)
{
    // Two layers of quoting, undone in reverse order: AppleScript first reads its string literal,
    // then the shell in the window reads the command. So the path is quoted for the shell here,
    // and the finished command is escaped for AppleScript below, where a double quote becomes \"
    // and a backslash becomes two.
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
