#pragma once

#include <filesystem>
#include <string>

namespace velmora::core
{

enum class Durability
{
    RENAME,      // temporary sibling, then atomic rename
    RENAME_SYNC, // the same, with the file and its directory forced to disk
};

// Writes `content` whole to `path` through "{name}.tmp" beside it and an atomic rename.
// Creates missing parent directories. `mode` (less the umask) applies from creation on, so a
// secret is never readable by others, not even briefly. Throws std::filesystem::filesystem_error
// on failure; the target is then untouched and the temporary file removed.
void write_file_atomically(const std::filesystem::path& path, const std::string& content,
                           Durability durability = Durability::RENAME, unsigned mode = 0666);

// Writes `content` straight to `path` (no temporary, no sync). Throws on failure.
void write_file_plain(const std::filesystem::path& path, const std::string& content);

// Reads a whole file as bytes. Throws std::filesystem::filesystem_error on failure.
std::string read_file(const std::filesystem::path& path);

} // namespace velmora::core
