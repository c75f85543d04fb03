/*
 * Replaces whole files by filling a temporary sibling and renaming it over the target, reads whole
 * files into strings, and words a failed write for a message. Both public writers end in
 * replace_whole; they differ in whether missing folders are created, whether data may be forced to
 * disk, and whether the mode is exact or left to the umask. Failed writes and reads are thrown
 * through fail with their errno, the codes describe_write_failure switches on.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err)
{
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Sole owner of a descriptor, with a negative number meaning none. It can be moved out of
// create_temporary but never assigned, so a descriptor it holds is not overwritten unclosed.
class Fd
{
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor over and leaves -1 behind, so the destructor does nothing;
    // replace_whole needs this to close by hand and see the result.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// One write may take fewer bytes than offered: if 4 of 10 go out, `data` moves on by 4 and the
// next turn offers the other 6. Empty content makes no call at all.
void write_all(int fd, const std::string& content, const fs::path& path)
{
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0)
    {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            fail("write failed", path, errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string random_suffix()
{
    std::array<unsigned char, 8> bytes{};
    // Without blocking, the call fails rather than waits when the kernel's random pool is not
    // ready yet, and the fallback takes over.
    if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size()))
    {
        // Uniqueness comes from O_EXCL; the randomness only spares retries, so a weak fallback will do.
        static std::atomic<unsigned long long> counter{0};
        const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        const unsigned long long mixed = now ^ (static_cast<unsigned long long>(::getpid()) << 32U) ^ ++counter;
        for (std::size_t k = 0; k < bytes.size(); ++k)
        {
            bytes[k] = static_cast<unsigned char>(mixed >> (8U * k));
        }
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes)
    {
        // High half first, so the byte 0xA3 becomes "a3" and 8 bytes give 16 characters.
        text += HEX[byte >> 4U];
        text += HEX[byte & 0x0FU];
    }
    return text;
}

// A new file beside `path` that no one else has opened: exclusive, never through a link, with exactly
// `mode` when `exact_mode` (the umask may only have narrowed it), else `mode` under the umask. Sets `tmp` to
// its name.
Fd create_temporary(const fs::path& path, unsigned mode, bool exact_mode, fs::path& tmp)
{
    constexpr int ATTEMPTS = 16;
    // Starts as EEXIST to let the loop in; after that a taken name earns another try, while a
    // different error ends the loop at its condition.
    int error = EEXIST;
    for (int attempt = 0; attempt < ATTEMPTS && error == EEXIST; ++attempt)
    {
        tmp = fs::path(path).concat("." + random_suffix() + ".tmp");
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
        if (fd.get() < 0)
        {
            error = errno;
            continue;
        }
        if (exact_mode && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        {
            // Kept before unlink, which may overwrite errno.
            error = errno;
            ::unlink(tmp.c_str());
            fail("cannot set the mode of", tmp, error);
        }
        return fd;
    }
    fail("cannot create a temporary file beside", path, error);
}

// Temporary sibling, then rename over `path`; the parent folder must exist.
void replace_whole(const fs::path& path, const std::string& content, bool sync, unsigned mode, bool exact_mode)
{
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path tmp;
    Fd fd = create_temporary(path, mode, exact_mode, tmp);
    try
    {
        write_all(fd.get(), content, tmp);
        // Before the rename, or a crash could leave the target's name on a file whose data never
        // reached the disk.
        if (sync && ::fsync(fd.get()) != 0)
        {
            fail("fsync failed", tmp, errno);
        }
        // Closed before the rename because close can still report a write error. The descriptor is
        // released first, so the destructor cannot close the same number again after another
        // thread has reused it.
        if (::close(fd.release()) != 0)
        {
            fail("close failed", tmp, errno);
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0)
        {
            fail("rename failed", path, errno);
        }
    }
    catch (...)
    {
        // Ours alone: created exclusively, so no other writer can have taken the name.
        ::unlink(tmp.c_str());
        throw;
    }
    if (sync)
    {
        // The rename itself must survive a crash; failing to sync the directory is not fatal.
        Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0)
        {
            (void)::fsync(dir.get());
        }
    }
}

} // namespace

void write_file_atomically(const fs::path& path, const std::string& content, Durability durability, unsigned mode)
{
    fs::create_directories(path.has_parent_path() ? path.parent_path() : fs::path("."));
    replace_whole(path, content, durability == Durability::RENAME_SYNC, mode, true);
}

// With a umask of 022 the file ends up 0644. A missing folder surfaces as ENOENT from creating the
// temporary file.
void write_user_file(const fs::path& path, const std::string& content)
{
    replace_whole(path, content, false, USER_FILE_MODE, false);
}

std::string describe_write_failure(const fs::path& target, const std::error_code& error)
{
    const std::string parent = (target.has_parent_path() ? target.parent_path() : fs::path(".")).string();
    switch (error.value())
    {
    case ENOENT:
        return "the folder " + parent + " does not exist";
    case ENOTDIR:
        return "part of " + parent + " is not a folder";
    // The folder is named, not the file, because creating the sibling and renaming it need write
    // permission there.
    case EACCES:
    case EPERM:
        return "the folder " + parent + " is not writable";
    case EROFS:
        return parent + " is on a read-only disk";
    case ENOSPC:
    case EDQUOT:
        return "the disk holding " + parent + " is full";
    case EISDIR:
        return target.string() + " is a folder";
    default:
        return target.string() + ": " + error.message();
    }
}

std::string read_file(const fs::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
    {
        fail("cannot open for reading", path, errno);
    }
    struct stat st
    {};
    // Opening a folder read-only succeeds, so it is caught here and reported as EISDIR.
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
    {
        fail("cannot read", path, EISDIR);
    }
    return read_to_end(fd.get(), path);
}

// Reads from the descriptor's current position and leaves closing it to the caller.
std::string read_to_end(int fd, const fs::path& path)
{
    std::string out;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            fail("read failed", path, errno);
        }
        if (n == 0)
        {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace velmora::core
