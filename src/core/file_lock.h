#pragma once

#include "core/paths.h"

#include <filesystem>
#include <optional>

namespace velmora::core
{

// An exclusive advisory lock (flock) on a file, held for the object's life. The lock belongs to the open
// file, so two holders in one process exclude each other as two processes do, and it ends with the
// process: a crash never leaves a stale lock behind.
class FileLock
{
public:
    // Waits for the lock. The file is created (owner-only) when missing, never followed through a link.
    // Throws SupportFolderError naming the file when a link stands in its place, else
    // std::filesystem::filesystem_error when it cannot be opened or locked.
    static FileLock acquire(const std::filesystem::path& path);
    // Absent when someone else holds it. Throws as acquire does for any other failure.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The lock one running app holds on its support folder, so a second one (and every other writer of the
// folder's shared files) can tell.
inline std::filesystem::path instance_lock_file(const Paths& paths)
{
    return paths.home() / "velmora.lock";
}

// The lock beside a file that several processes update by read, change and write.
inline std::filesystem::path update_lock_file(const std::filesystem::path& path)
{
    return std::filesystem::path(path).concat(".lock");
}

} // namespace velmora::core
