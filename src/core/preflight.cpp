/*
 * Finds the aws program and its plugin, asks each for its version, and prepares the environment in
 * which aws is later started. resolve_binary fills a BinaryStatus from file-system checks alone,
 * probe_version takes that status and returns a new one with the version judged, and child_env
 * turns the located paths into a PATH value. Resolving has to come first, because a status without
 * a path passes through probing unchanged and adds nothing to PATH. A tool that cannot be found,
 * run or understood is reported through the status's problem text, from which the setup advice is
 * kept separate.
 */
#include "core/preflight.h"

#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

namespace velmora::core
{

namespace
{

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";
// WHITESPACE without the blank and the tab, so cutting at one of these ends a line but keeps the
// words within it together.
constexpr std::string_view LINE_BREAKS = "\n\r\f\v";

// The result is a view into the caller's text and must not outlive it; blank input gives an empty
// view.
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos)
    {
        return {};
    }
    const auto last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

// Order and duplicates are kept, empty entries dropped: "/a::/b" gives "/a" and "/b".
std::vector<std::string> split_path_variable(std::string_view value)
{
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= value.size())
    {
        // A missing colon is clamped to the text's end, so the last entry is cut like the others
        // and start then becomes size + 1, which ends the loop.
        const auto colon = std::min(value.find(':', start), value.size());
        if (colon > start)
        {
            entries.emplace_back(value.substr(start, colon - start));
        }
        start = colon + 1;
    }
    return entries;
}

// For overrides and the fixed directories: a regular file (links followed) we may execute.
bool is_executable_file(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// For PATH, the standard command lookup: anything but a directory that we may execute.
bool is_command(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A given environment without PATH answers absent; it does not fall back to the PATH of this
// process.
std::optional<std::string> path_variable(const std::optional<EnvMap>& env)
{
    if (env)
    {
        const auto it = env->find("PATH");
        return it == env->end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    const char* value = std::getenv("PATH");
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Empty PATH entries are skipped: they would mean the working directory, which is no place to pick a tool from.
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::optional<std::string>& path)
{
    if (!path)
    {
        return std::nullopt;
    }
    for (const auto& dir : split_path_variable(*path))
    {
        const std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (is_command(candidate.string()))
        {
            return candidate;
        }
    }
    return std::nullopt;
}

const Regex& aws_version_regex()
{
    // Built on the first call and shared by later ones, so the pattern is compiled once.
    static const Regex regex(AWS_VERSION_PATTERN, {.unicode = false});
    return regex;
}

// Digits only, so the only failure is a number too large to hold, which is certainly new enough.
bool major_is_acceptable(std::string_view digits)
{
    unsigned long long major = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
    // On overflow from_chars leaves major at 0, so the error has to be tested as well; the
    // comparison alone would refuse the number.
    return error == std::errc::result_out_of_range || major >= static_cast<unsigned long long>(MIN_AWS_MAJOR);
}

// A path without a slash would be looked up on PATH by the process runner, not taken from where we found it.
std::string program_argument(const std::filesystem::path& path)
{
    const std::string text = path.string();
    return text.find('/') == std::string::npos ? "./" + text : text;
}

} // namespace

SearchPaths default_search_paths()
{
    return {DEFAULT_SEARCH_PATHS.begin(), DEFAULT_SEARCH_PATHS.end()};
}

// On macOS `outdated` makes no difference. Every other platform takes the Linux answers below,
// where an outdated aws gets a page to read instead of a command to run.
std::optional<InstallFix> install_fix(std::string_view name, bool outdated, Platform platform)
{
    if (platform == Platform::MACOS)
    {
        for (const auto& [tool, command] : FIX_COMMANDS)
        {
            if (tool == name)
            {
                return InstallFix{std::string(command)};
            }
        }
        return std::nullopt;
    }
    if (name == AWS)
    {
        if (outdated)
        {
            return InstallFix{std::string(AWS_CLI_INSTALL_PAGE), std::string(AWS_OUTDATED_NOTE)};
        }
        return InstallFix{std::string(LINUX_AWS_FIX_COMMAND)};
    }
    if (name == PLUGIN)
    {
        return InstallFix{std::string(PLUGIN_LINUX_INSTALL_PAGE), std::string(PLUGIN_LINUX_NOTE)};
    }
    return std::nullopt;
}

// Asks as for a tool that is not outdated, so aws on Linux yields the apt-get command here, never
// the install page.
std::optional<std::string> fix_command_for(std::string_view name, Platform platform)
{
    if (auto fix = install_fix(name, false, platform))
    {
        return std::move(fix->command);
    }
    return std::nullopt;
}

std::string decode_output(std::string_view bytes)
{
    return decode_utf8_lossy(bytes);
}

CommandRunner default_command_runner(std::chrono::milliseconds timeout, const CancelToken& cancel)
{
    // Timeout and token are captured by value, so the runner can be kept after the arguments of
    // this call are gone.
    return [timeout, cancel](const std::vector<std::string>& argv) {
        const ProcessResult result = run_process(argv, timeout, std::nullopt, cancel);
        // Needs a name of its own: trimmed is a view into it and is read on the following lines.
        const std::string out = decode_output(result.out);
        if (const auto trimmed = trim(out); !trimmed.empty())
        {
            return std::string(trimmed);
        }
        return std::string(trim(decode_output(result.err)));
    };
}

std::optional<InstallFix> BinaryStatus::fix(Platform platform) const
{
    if (bad_override)
    {
        return std::nullopt;
    }
    // Outdated means a version was read and refused. When no version could be read, version_ok is
    // false too, but the fix is then the one for a missing tool.
    return install_fix(name, version.has_value() && !version_ok, platform);
}

std::optional<std::string> BinaryStatus::fix_command(Platform platform) const
{
    if (auto found = fix(platform))
    {
        return std::move(found->command);
    }
    return std::nullopt;
}

// The first hit wins. On return either path and origin are both set, or problem says why they are
// not. An empty override counts as none.
BinaryStatus resolve_binary(const std::string& name, const std::optional<std::string>& override_path,
                            const SearchPaths& search_paths, const std::optional<EnvMap>& env)
{
    BinaryStatus status{.name = name};
    if (override_path && !override_path->empty())
    {
        const std::string expanded = expand_user(*override_path);
        if (is_executable_file(expanded))
        {
            status.path = expanded;
            status.origin = Origin::OVERRIDE;
        }
        else
        {
            // A set but unusable override never falls through: silently running another copy would hide the fault.
            status.bad_override = true;
            status.problem = fmt::format("config.json points {} at a path that does not exist or is not "
                                         "executable: {}. Use Reveal config file to correct or remove it.",
                                         name, expanded);
        }
        return status;
    }
    if (auto hit = find_on_path(name, path_variable(env)))
    {
        status.path = std::move(*hit);
        status.origin = Origin::PATH;
        return status;
    }
    for (const auto& dir : search_paths)
    {
        const std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (is_executable_file(candidate.string()))
        {
            status.path = candidate;
            status.origin = Origin::PROBE;
            return status;
        }
    }
    status.problem = fmt::format("{} was not found.", name);
    return status;
}

PreflightResult resolve_binaries(const std::optional<std::string>& aws_override,
                                 const std::optional<std::string>& plugin_override, const SearchPaths& search_paths,
                                 const std::optional<EnvMap>& env)
{
    return {
        .aws = resolve_binary(std::string(AWS), aws_override, search_paths, env),
        .plugin = resolve_binary(std::string(PLUGIN), plugin_override, search_paths, env),
    };
}

// "aws-cli/2.15.30 Python/3.11" gives "2.15.30" and true; "aws-cli/1.22.34" gives "1.22.34" and
// false, so the caller can still name the version it refuses.
std::pair<std::optional<std::string>, bool> parse_aws_version(std::string_view output)
{
    std::optional<RegexMatch> match;
    try
    {
        match = aws_version_regex().find(output);
    }
    catch (const RegexLimitError&)
    {
        // Output on which the regex hits its limit is treated like output without a version
        // instead of failing the check.
        return {std::nullopt, false};
    }
    if (!match)
    {
        return {std::nullopt, false};
    }
    const auto group = [&match](std::size_t index) { return match->group(index); };
    return {fmt::format("{}.{}.{}", group(1), group(2), group(3)), major_is_acceptable(group(1))};
}

std::pair<std::optional<std::string>, bool> parse_plugin_version(std::string_view output)
{
    const std::string_view text = trim(output);
    if (text.empty())
    {
        return {std::nullopt, true};
    }
    // The second trim removes blanks left before the line break: "1.2.3 \r\nmore" is cut to "1.2.3
    // " and then to "1.2.3". Without a break, find_first_of answers npos and substr keeps the
    // whole text.
    return {std::string(trim(text.substr(0, text.find_first_of(LINE_BREAKS)))), true};
}

BinaryStatus probe_version(const BinaryStatus& status, std::chrono::milliseconds timeout)
{
    return probe_version(status, default_command_runner(timeout));
}

// A ProcessError from the runner becomes problem text; other exception types pass on to the
// caller.
BinaryStatus probe_version(const BinaryStatus& status, const CommandRunner& runner)
{
    if (!status.path)
    {
        return status;
    }
    // Only where the tool is and how it was found carry over; the version fields describe this probe alone.
    BinaryStatus probed{
        .name = status.name, .path = status.path, .origin = status.origin, .bad_override = status.bad_override};
    const std::string path = status.path->string();
    std::string output;
    try
    {
        const std::vector<std::string> argv{program_argument(*status.path), "--version"};
        output = runner ? runner(argv) : default_command_runner()(argv);
    }
    catch (const ProcessError& error)
    {
        // version_ok keeps its default of true here, since nothing was judged; the problem text
        // alone makes ok() false.
        probed.problem = fmt::format("Could not run {}: {}", path, error.what());
        return probed;
    }
    auto [version, acceptable] = status.name == AWS ? parse_aws_version(output) : parse_plugin_version(output);
    if (!version)
    {
        // Set by hand because parse_plugin_version answers true even when it found no version.
        probed.version_ok = false;
        probed.problem = fmt::format("Could not read a version from {}.", path);
        return probed;
    }
    probed.version = std::move(version);
    probed.version_ok = acceptable;
    if (!acceptable)
    {
        // Reached for aws alone, as the plugin's parser accepts whatever it reads.
        probed.problem = fmt::format("AWS CLI v{} found, but v{} is required.", *probed.version, MIN_AWS_MAJOR);
    }
    return probed;
}

PreflightResult probe_versions(const PreflightResult& result, std::chrono::milliseconds timeout)
{
    return probe_versions(result, default_command_runner(timeout));
}

PreflightResult probe_versions(const PreflightResult& result, const CommandRunner& runner)
{
    // The two probes run in turn, so with one time limit per run the wait can reach twice that
    // limit.
    BinaryStatus aws = probe_version(result.aws, runner);
    BinaryStatus plugin = probe_version(result.plugin, runner);
    return {.aws = std::move(aws), .plugin = std::move(plugin)};
}

// With aws in /opt/homebrew/bin, the plugin in /usr/local/bin and a PATH of
// "/usr/bin:/opt/homebrew/bin", the result is "/opt/homebrew/bin:/usr/local/bin:/usr/bin".
EnvMap child_env(const PreflightResult& result, const std::optional<EnvMap>& base)
{
    EnvMap env = base ? *base : process_environment();
    std::vector<std::string> entries;
    for (const auto& status : result.statuses())
    {
        if (status.path)
        {
            // A bare file name has no parent directory; joining its empty text would put an empty
            // entry on PATH, which stands for the working directory.
            if (std::string dir = status.path->parent_path().string(); !dir.empty())
            {
                entries.push_back(std::move(dir));
            }
        }
    }
    if (const auto it = env.find("PATH"); it != env.end())
    {
        const auto existing = split_path_variable(it->second);
        entries.insert(entries.end(), existing.begin(), existing.end());
    }
    // Compared as plain text: each directory keeps only its first position.
    std::vector<std::string> unique;
    // A linear search instead of a sorted set, because the order decides which copy of a tool is
    // found first.
    for (auto& entry : entries)
    {
        if (std::find(unique.begin(), unique.end(), entry) == unique.end())
        {
            unique.push_back(std::move(entry));
        }
    }
    // Replaces the old value, or creates the variable when the base had none.
    env["PATH"] = fmt::format("{}", fmt::join(unique, ":"));
    return env;
}

} // namespace velmora::core
