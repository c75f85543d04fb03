#pragma once

#include "core/cancel.h"
#include "core/enum_text.h"
#include "core/paths.h"
#include "core/platform.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::core
{

inline constexpr std::string_view AWS = "aws";
inline constexpr std::string_view PLUGIN = "session-manager-plugin";

// A program started from the macOS desktop lacks the login shell's PATH; these are where the tools usually live.
inline constexpr std::array<std::string_view, 4> DEFAULT_SEARCH_PATHS{
    "/opt/homebrew/bin",
    "/usr/local/bin",
    "/opt/homebrew/opt/awscli/bin",
    "/usr/local/sessionmanagerplugin/bin",
};

// macOS: Homebrew installs both tools.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> FIX_COMMANDS{{
    {AWS, "brew install awscli"},
    {PLUGIN, "brew install --cask session-manager-plugin"},
}};

// Linux: Debian packages version 2 of the AWS CLI from Debian 12 on; older releases (and Ubuntu 22.04) package
// version 1, which the check refuses, so an old aws points at AWS's own installer instead. No distribution
// packages the plugin, and a download piped into an installer is never offered: AWS's page explains the steps.
inline constexpr std::string_view LINUX_AWS_FIX_COMMAND = "sudo apt-get install awscli";
inline constexpr std::string_view AWS_CLI_INSTALL_PAGE =
    "https://docs.aws.amazon.com/cli/latest/userguide/getting-started-install.html";
inline constexpr std::string_view PLUGIN_LINUX_INSTALL_PAGE =
    "https://docs.aws.amazon.com/systems-manager/latest/userguide/install-plugin-debian-and-ubuntu.html";
inline constexpr std::string_view AWS_OUTDATED_NOTE = "Install version 2 as AWS describes on this page:";
inline constexpr std::string_view PLUGIN_LINUX_NOTE =
    "Debian and Ubuntu do not package it. Install it as AWS describes on this page:";

// What the setup page offers for a tool that is missing or unusable.
struct InstallFix
{
    std::string command;               // a command line or a web address: what Copy puts on the clipboard
    std::optional<std::string> note{}; // shown before it when it does not explain itself

    bool operator==(const InstallFix&) const = default;
};

// The fix for a tool's command name on `platform`; `outdated` when the tool answered a version too old to use.
// Absent for any other name.
std::optional<InstallFix> install_fix(std::string_view name, bool outdated, Platform platform = HOST_PLATFORM);

inline constexpr int MIN_AWS_MAJOR = 2;
inline constexpr std::chrono::milliseconds VERSION_TIMEOUT_MS{10'000};

// Searched anywhere in the output, not anchored.
inline constexpr std::string_view AWS_VERSION_PATTERN = R"(aws-cli/(\d+)\.(\d+)\.(\d+))";

using SearchPaths = std::vector<std::string>;

// DEFAULT_SEARCH_PATHS as a list, the default of every `search_paths` argument.
SearchPaths default_search_paths();

// The install command or page for a tool's command name on `platform`; absent for any other name.
std::optional<std::string> fix_command_for(std::string_view name, Platform platform = HOST_PLATFORM);

// Where a tool was found.
enum class Origin
{
    OVERRIDE, // the path configured in the preferences
    PATH,     // the PATH of the environment
    PROBE,    // one of the fixed search directories
};

inline constexpr EnumTexts<Origin, 3> ORIGIN_TEXTS{{
    {Origin::OVERRIDE, "override"},
    {Origin::PATH, "path"},
    {Origin::PROBE, "probe"},
}};

inline std::string_view to_text(Origin origin)
{
    return text_of(ORIGIN_TEXTS, origin);
}

// Runs an argument vector and answers its output as text. Throws ProcessError (core/process.h) when the
// program cannot be started or does not finish in time; the text of that error is shown to the user.
using CommandRunner = std::function<std::string(const std::vector<std::string>&)>;

// Starts the program without a shell, allows `timeout`, ignores the exit status, and answers standard output
// trimmed, or standard error trimmed when standard output is blank. Output is decoded with decode_output.
// Once `cancel` is cancelled the program is ended and CancelledError thrown.
CommandRunner default_command_runner(std::chrono::milliseconds timeout = VERSION_TIMEOUT_MS,
                                     const CancelToken& cancel = {});

// Child output as text: valid UTF-8 is kept, every invalid byte becomes U+FFFD.
std::string decode_output(std::string_view bytes);

// What is known about one tool. Every outcome of a check is carried here; nothing throws for a bad tool.
struct BinaryStatus
{
    std::string name;
    std::optional<std::filesystem::path> path{};
    std::optional<Origin> origin{};
    std::optional<std::string> version{};
    bool version_ok = true; // also true while the version is not yet judged
    std::optional<std::string> problem{};
    bool bad_override = false;

    bool found() const { return path.has_value(); }
    bool ok() const { return found() && version_ok && !problem; }
    // Absent for a bad override: the configured path is at fault, and an install would not fix it.
    std::optional<InstallFix> fix(Platform platform = HOST_PLATFORM) const;
    // The command (or page) of `fix`.
    std::optional<std::string> fix_command(Platform platform = HOST_PLATFORM) const;

    bool operator==(const BinaryStatus&) const = default;
};

struct PreflightResult
{
    BinaryStatus aws;
    BinaryStatus plugin;

    bool ok() const { return aws.ok() && plugin.ok(); }
    // Every consumer walks both in this order: aws, then the plugin.
    std::array<BinaryStatus, 2> statuses() const { return {aws, plugin}; }

    bool operator==(const PreflightResult&) const = default;
};

// Locates one tool: the override (never falling through when it is set but unusable), then PATH of `env`
// (the process environment when absent), then each of `search_paths`. File-system checks only.
BinaryStatus resolve_binary(const std::string& name, const std::optional<std::string>& override_path,
                            const SearchPaths& search_paths = default_search_paths(),
                            const std::optional<EnvMap>& env = std::nullopt);

PreflightResult resolve_binaries(const std::optional<std::string>& aws_override,
                                 const std::optional<std::string>& plugin_override,
                                 const SearchPaths& search_paths = default_search_paths(),
                                 const std::optional<EnvMap>& env = std::nullopt);

// The version found in `output` (absent when none) and whether it is acceptable.
std::pair<std::optional<std::string>, bool> parse_aws_version(std::string_view output);
// The first line of the trimmed output; the plugin has no minimum, so the second element is always true.
std::pair<std::optional<std::string>, bool> parse_plugin_version(std::string_view output);

// Asks the tool for its version and judges it; a status without a path is answered unchanged.
// Starts a child process and blocks: never on the main thread.
BinaryStatus probe_version(const BinaryStatus& status, std::chrono::milliseconds timeout = VERSION_TIMEOUT_MS);
// As above through `runner`; an empty runner means the default one.
BinaryStatus probe_version(const BinaryStatus& status, const CommandRunner& runner);

// probe_version on aws, then on the plugin, one after the other.
PreflightResult probe_versions(const PreflightResult& result, std::chrono::milliseconds timeout = VERSION_TIMEOUT_MS);
PreflightResult probe_versions(const PreflightResult& result, const CommandRunner& runner);

// The environment for aws children: `base` (the process environment when absent) with the directories of the
// located tools put first on PATH, so that aws, started by absolute path, finds the plugin by name.
EnvMap child_env(const PreflightResult& result, const std::optional<EnvMap>& base = std::nullopt);

} // namespace velmora::core
