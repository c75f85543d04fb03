#pragma once

#include "core/owned_files.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::core
{

enum class Durability
{
    RENAME,      // temporary sibling, then atomic rename
    RENAME_SYNC, // the same, with the file and its directory forced to disk
};

// Writes `content` whole to `path` through a temporary sibling of its own ("{name}.{random}.tmp", created
// exclusively and never through a link) and an atomic rename, so concurrent writers never replace each
// other's half-written file and a reader sees one whole version. Creates missing parent directories. The
// file has exactly `mode` from creation on, whatever the umask. Throws std::filesystem::filesystem_error
// on failure; the target is then untouched and the temporary file removed.
void write_file_atomically(const std::filesystem::path& path, const std::string& content,
                           Durability durability = Durability::RENAME, unsigned mode = PRIVATE_FILE_MODE);

// A file the user chose and others may read: permissions as the umask allows.
inline constexpr unsigned USER_FILE_MODE = 0666;

// Writes a file the user asked for in a folder that must exist (none is created): whole, through a temporary
// sibling and a rename, so a failed write leaves neither a partial file nor the temporary, and an earlier file
// of that name stays as it was. Nothing is forced to disk. Throws std::filesystem::filesystem_error.
void write_user_file(const std::filesystem::path& path, const std::string& content);

// Why writing `target` failed, in words for a message: "the folder /x does not exist", "the disk holding /x
// is full", or the system's text after the path for the rarer errors.
std::string describe_write_failure(const std::filesystem::path& target, const std::error_code& error);

// Reads a whole file as bytes, through a link too (read_owned_file never follows one). Throws
// std::filesystem::filesystem_error on failure.
std::string read_file(const std::filesystem::path& path);

// Reads from `fd` to its end; `path` names it in a failure. Throws std::filesystem::filesystem_error.
std::string read_to_end(int fd, const std::filesystem::path& path);

} // namespace velmora::core
