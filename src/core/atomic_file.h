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

// The files and folders the application owns: the user's alone (the log holds tunnel output and AWS errors).
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;

// Creates `dir` owner-only whatever the umask (missing parents get the process default). An existing folder
// is left as it is unless `tighten_existing`, which makes one of ours owner-only too; links are never
// followed. Throws std::filesystem::filesystem_error.
void ensure_private_directory(const std::filesystem::path& dir, bool tighten_existing);

// Writes `content` whole to `path` through a temporary sibling of its own ("{name}.{random}.tmp", created
// exclusively and never through a link) and an atomic rename, so concurrent writers never replace each
// other's half-written file and a reader sees one whole version. Creates missing parent directories. The
// file has exactly `mode` from creation on, whatever the umask. Throws std::filesystem::filesystem_error
// on failure; the target is then untouched and the temporary file removed.
void write_file_atomically(const std::filesystem::path& path, const std::string& content,
                           Durability durability = Durability::RENAME, unsigned mode = PRIVATE_FILE_MODE);

// Writes `content` straight to `path` (no temporary, no sync). Throws on failure.
void write_file_plain(const std::filesystem::path& path, const std::string& content);

// Reads a whole file as bytes. Throws std::filesystem::filesystem_error on failure.
std::string read_file(const std::filesystem::path& path);

} // namespace velmora::core
