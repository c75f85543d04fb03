#pragma once

#include "core/enum_text.h"

// Throw-away launcher scripts that a terminal emulator opens: one for an interactive SSM shell, one for
// the AWS CLI's own profile set-up. The only shell text the application writes, so every value in it is
// shell-quoted and every identifier is tested against a fixed pattern first. No Qt here.

#include "core/config.h"
#include "core/errors.h"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sessions
{

// Whole-value patterns ($ matches only at the very end, so a trailing line feed fails). The profile
// pattern is PROFILE_NAME_RE `^[\w.@-]{1,64}$` with \w spelt out as letters and digits of any script and
// "_", counted in characters. It is the profile set-up's rule; a shell takes any name the AWS CLI does.
inline constexpr std::string_view SHELL_TARGET_ID_PATTERN = R"(^(?:i|mi)-[0-9a-f]{8,17}$)";
inline constexpr std::string_view DOCUMENT_PATTERN = R"(^[A-Za-z0-9_.\-]{1,128}$)";
inline constexpr std::string_view PROFILE_NAME_PATTERN = R"(^[\p{L}\p{N}_.@\-]{1,64}$)";

inline constexpr const char* SCRIPT_SUFFIX = ".sh";
inline constexpr mode_t SCRIPT_MODE = 0700;
inline constexpr int CLEANUP_DELAY_SECONDS = 30;

// A shell's spec is refused, or its script cannot be written.
class ShellLaunchError : public core::TarnlinkError
{
public:
    using core::TarnlinkError::TarnlinkError;
};

// A profile name is refused, or the set-up script cannot be written.
class ProfileSetupError : public core::TarnlinkError
{
public:
    using core::TarnlinkError::TarnlinkError;
};

struct ShellSpec
{
    std::string instance_id;
    std::string profile;
    std::filesystem::path aws_binary;
    std::optional<std::string> region;                                  // absent or empty: the profile's region
    std::optional<std::string> document = core::DEFAULT_SHELL_DOCUMENT; // absent: SSM's default shell document
    std::string command = core::DEFAULT_SHELL_COMMAND;                  // ignored without a document
    std::vector<std::filesystem::path> bin_dirs;                        // put first on PATH
    std::optional<std::string> display_name;                            // shown in the banner instead of the id

    bool operator==(const ShellSpec&) const = default;
};

enum class ProfileSetupKind
{
    STATIC,
    SSO,
};

inline constexpr core::EnumTexts<ProfileSetupKind, 2> PROFILE_SETUP_KIND_TEXTS{{
    {ProfileSetupKind::STATIC, "static"},
    {ProfileSetupKind::SSO, "sso"},
}};

inline std::string_view to_text(ProfileSetupKind kind)
{
    return core::text_of(PROFILE_SETUP_KIND_TEXTS, kind);
}

inline std::optional<ProfileSetupKind> profile_setup_kind_from_text(std::string_view text)
{
    return core::enum_from_text(PROFILE_SETUP_KIND_TEXTS, text);
}

struct ProfileSetupSpec
{
    std::string profile_name;
    ProfileSetupKind kind = ProfileSetupKind::STATIC;
    std::filesystem::path aws_binary;

    bool operator==(const ProfileSetupSpec&) const = default;
};

// What a shell may be opened on: an EC2 instance ("i-") or a managed on-premises machine ("mi-"), the two
// kinds SSM can target. Wider than what config.json stores by hand (`core::is_manual_instance_id`).
bool is_shell_target_id(std::string_view text);
bool is_valid_document_name(std::string_view text);
// Tests the text without white space at both ends.
bool is_valid_profile_name(std::string_view text);
// The text without Unicode white space at both ends.
std::string trim_profile_name(std::string_view text);

// POSIX single-quote style: '' for empty, safe ASCII unchanged, anything else in single quotes.
std::string shell_quote(std::string_view value);

// A value as refusal messages show it between single quotes: quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped, so the message stays one line whatever the value held.
std::string quote_for_message(std::string_view value);

// Throws ShellLaunchError for a spec that must not reach a script.
void validate(const ShellSpec& spec);
// Throws ProfileSetupError for a name that is not usable.
void validate(const ProfileSetupSpec& spec);

// The arguments after the aws program itself.
std::vector<std::string> session_args(const ShellSpec& spec);
std::vector<std::string> configure_args(const ProfileSetupSpec& spec);

// The script text (UTF-8, every line ended by a line feed). Validates first.
std::string render_script(const ShellSpec& spec);
std::string render_script(const ProfileSetupSpec& spec);

// Writes a new script named by a random UUID into `directory` (created owner-only when missing), owner-only
// from the moment it exists, and answers its path. Throws the kind's error before touching the disk for a
// refused spec, for a folder that is a link, another user's or writable by others, and for any failure to
// write.
std::filesystem::path write_script(const ShellSpec& spec, const std::filesystem::path& directory);
std::filesystem::path write_script(const ProfileSetupSpec& spec, const std::filesystem::path& directory);

// 32 lower-case hex digits of a random version-4 UUID, from the system's cryptographic source.
std::string random_script_stem();

// Deletes the regular files inside `directory` named as write_script names them, sparing those modified less
// than `min_age` before `now` (the current time when absent); other names may be the user's. Not through a
// link. Answers how many went; never throws.
std::size_t sweep_scripts(const std::filesystem::path& directory,
                          std::chrono::milliseconds min_age = std::chrono::milliseconds(0),
                          std::optional<std::filesystem::file_time_type> now = std::nullopt);

} // namespace velmora::sessions
