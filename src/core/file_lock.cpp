/*
 * Takes an exclusive flock on a file and ties it to the descriptor a FileLock owns. Both ways in
 * open the file, pass the descriptor to lock and wrap it only once the lock is taken. Closing that
 * descriptor is what gives the lock up.
 */
#include "core/file_lock.h"

#include "core/owned_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

[[noreturn]] void fail(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

int open_lock_file(const fs::path& path)
{
    return open_owned_file(path, O_RDWR | O_CREAT).release();
}

// Answers whether the lock was taken; false only for a non-blocking attempt someone else beat.
bool lock(int fd, bool wait, const fs::path& path)
{
    for (;;)
    {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
        {
            return true;
        }
        // Saved before close, which may overwrite errno.
        const int error = errno;
        if (error == EINTR)
        {
            // A signal interrupted the call, so it is tried again.
            continue;
        }
        ::close(fd);
        if (error == EWOULDBLOCK)
        {
            return false;
        }
        fail("cannot lock", path, error);
    }
}

} // namespace

FileLock FileLock::acquire(const fs::path& path)
{
    const int fd = open_lock_file(path);
    (void)lock(fd, true, path);
    return FileLock(fd);
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& path)
{
    const int fd = open_lock_file(path);
    if (!lock(fd, false, path))
    {
        return std::nullopt;
    }
    return FileLock(fd);
}

FileLock::~FileLock()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

// The source is left with -1, so its destructor does not close the descriptor this object now
// owns.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other)
    {
        // Closing the old descriptor releases the lock this object held until now.
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

} // namespace velmora::core
