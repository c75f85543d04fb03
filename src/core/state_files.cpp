/*
 * Saves text to a state file by atomic replacement, but only into a directory that already exists,
 * and tells whether an error means that a file is missing.
 */
#include "core/state_files.h"

#include "core/atomic_file.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velmora::core
{

namespace fs = std::filesystem;

// The second code arises when a parent in the path is a plain file, so nothing can exist below it.
bool is_missing_file_error(const std::error_code& error)
{
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

void write_state_file(const fs::path& path, const std::string& text)
{
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code error;
    const fs::file_status status = fs::status(parent, error);
    // Tested before `error`, which may be set for a missing directory as well.
    if (status.type() == fs::file_type::not_found)
    {
        throw fs::filesystem_error("cannot save", path, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (error)
    {
        throw fs::filesystem_error("cannot save", path, error);
    }
    if (!fs::is_directory(status))
    {
        throw fs::filesystem_error("cannot save", path, std::make_error_code(std::errc::not_a_directory));
    }
    write_file_atomically(path, text, Durability::RENAME);
}

} // namespace velmora::core
