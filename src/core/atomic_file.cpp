#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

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

void write_to(const fs::path& path, const std::string& content, bool sync, unsigned mode = 0666)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0)
    {
        fail("cannot open for writing", path, errno);
    }
    write_all(fd.get(), content, path);
    if (sync && ::fsync(fd.get()) != 0)
    {
        fail("fsync failed", path, errno);
    }
    if (::close(fd.release()) != 0)
    {
        fail("close failed", path, errno);
    }
}

} // namespace

void write_file_atomically(const fs::path& path, const std::string& content, Durability durability, unsigned mode)
{
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::create_directories(parent);
    const fs::path tmp = fs::path(path).concat(".tmp");
    const bool sync = durability == Durability::RENAME_SYNC;
    try
    {
        // A stale temporary from a crash keeps its old mode through O_TRUNC; start from a fresh file.
        ::unlink(tmp.c_str());
        write_to(tmp, content, sync, mode);
        if (::rename(tmp.c_str(), path.c_str()) != 0)
        {
            fail("rename failed", path, errno);
        }
    }
    catch (...)
    {
        std::error_code ignored;
        fs::remove(tmp, ignored);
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

void write_file_plain(const fs::path& path, const std::string& content)
{
    write_to(path, content, false);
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
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
    {
        fail("cannot read", path, EISDIR);
    }
    std::string out;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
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
