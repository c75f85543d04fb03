#pragma once

// Opening what lives in the support folder. Another local user who can add, replace or redirect an entry there
// could read the log, feed the app a runtime file of their own or swap a launcher script before the terminal
// reads it; so the folders must be the user's alone, and no file of ours is ever opened through a link.

#include "core/unique_fd.h"

#include <filesystem>
#include <string>

namespace velmora::core
{

// The files and folders the application owns: the user's alone (the log holds tunnel output and AWS errors).
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;

enum class FolderLink
{
    REFUSE,     // a link in the folder's place is refused
    FOLLOW_OWN, // a link of the user's own is followed; what it leads to must pass the same checks
};

// Creates `dir` owner-only whatever the umask (missing parents get the process default), or makes an existing
// folder of the user's owner-only. Throws SupportFolderError, changing nothing, when the folder belongs to
// someone else, is shared by all (sticky and writable by others, like /tmp), cannot be made owner-only, or is
// a link `links` does not allow; std::filesystem::filesystem_error when it cannot be created or is no folder.
void ensure_private_directory(const std::filesystem::path& dir, FolderLink links = FolderLink::REFUSE);

// Opens a regular file the application owns, never through a link: `flags` get O_NOFOLLOW and O_CLOEXEC, and
// `mode` applies when O_CREAT creates it. Throws SupportFolderError naming the file when a link stands in its
// place, std::filesystem::filesystem_error for any other failure (a folder or a pipe there included).
UniqueFd open_owned_file(const std::filesystem::path& path, int flags, unsigned mode = PRIVATE_FILE_MODE);

// Reads a whole file the application owns, never through a link; throws as open_owned_file does.
std::string read_owned_file(const std::filesystem::path& path);

// The refusal open_owned_file gives for a link at `path`.
[[noreturn]] void throw_link_in_place(const std::filesystem::path& path);

} // namespace velmora::core
