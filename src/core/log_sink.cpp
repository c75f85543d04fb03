/*
 * Turns log records into redacted single lines and writes them to a size-limited file or to a
 * descriptor. The base class does the shared work under the sink's mutex: it drops records after
 * closing, redacts, adds the time stamp and passes the finished line to write_line_. The file
 * output tracks its length in size_ to decide when to rotate, and a negative fd_ means it must
 * reopen before writing. Failures cost the record and never reach the code that logged it.
 */
#include "core/log_sink.h"

#include "core/atomic_file.h"
#include "core/redact.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

std::string_view level_name(spdlog::level::level_enum level)
{
    switch (level)
    {
    case spdlog::level::trace:
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARNING";
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::critical:
        return "CRITICAL";
    default:
        return "NOTSET";
    }
}

// Opens for appending, never through a link, owner-only even when an older run left it readable. Throws as
// open_owned_file does.
int open_for_append(const fs::path& path, std::size_t& size)
{
    const auto mode = static_cast<mode_t>(PRIVATE_FILE_MODE);
    UniqueFd fd = open_owned_file(path, O_WRONLY | O_CREAT | O_APPEND, mode);
    struct stat st
    {};
    // Checks the open descriptor, not the path, so the file examined is the one written to. The
    // mode is corrected only on a file this user owns; 07777 also covers the setuid, setgid and
    // sticky bits.
    if (::fstat(fd.get(), &st) != 0 ||
        (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0))
    {
        throw fs::filesystem_error("cannot open log file", path, std::error_code(errno, std::generic_category()));
    }
    // What earlier runs wrote counts towards the rotation limit.
    size = static_cast<std::size_t>(st.st_size);
    return fd.release();
}

// Writes all of `data`; answers the bytes written and leaves errno set when that falls short.
std::size_t write_fully(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            break;
        }
        // A zero return sets no errno and would loop forever, so it is turned into an I/O error.
        if (n == 0)
        {
            errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

void RedactingSink::close()
{
    std::lock_guard lock(mutex_);
    if (!closed_)
    {
        closed_ = true;
        close_output_();
    }
}

void RedactingSink::sink_it_(const spdlog::details::log_msg& msg)
{
    // Needed beyond saving work: RotatingFileSink takes a negative fd_ as a cue to reopen, so a
    // late record would otherwise open the file again after close().
    if (closed_)
    {
        return;
    }
    try
    {
        const std::string message = redact(std::string_view(msg.payload.data(), msg.payload.size()));
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        std::string line;
        // 32 covers the fixed parts at their longest: 19 for the stamp, 10 for "CRITICAL" with its
        // spaces, 2 for ": " and 1 for the line feed.
        line.reserve(32 + name.size() + message.size());
        line += stamp_(std::chrono::system_clock::to_time_t(msg.time));
        fmt::format_to(std::back_inserter(line), " {:<7} ", level_name(msg.level));
        line += name;
        line += ": ";
        line += message;
        line += '\n';
        write_line_(line);
    }
    catch (...)
    {
        // The record is lost; logging must never take the caller down.
    }
}

// Formats the local time once per second and reuses the text for records in the same second. The
// cache needs no lock of its own, as sink_it_ runs under the sink's mutex.
const std::string& RedactingSink::stamp_(std::time_t seconds)
{
    if (seconds != stamp_seconds_)
    {
        std::tm local{};
        std::array<char, 32> text{};
        // When strftime answers 0 the buffer's contents are unspecified, so it is cleared and the
        // line goes out with an empty stamp.
        if (::localtime_r(&seconds, &local) == nullptr ||
            std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local) == 0)
        {
            text = {};
        }
        stamp_text_ = text.data();
        stamp_seconds_ = seconds;
    }
    return stamp_text_;
}

RotatingFileSink::RotatingFileSink(fs::path path, std::size_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count)
{
    fd_ = open_for_append(path_, size_);
}

RotatingFileSink::~RotatingFileSink()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

void RotatingFileSink::write_line_(std::string_view line)
{
    // fd_ is negative here after a rotation that could not reopen the file; each later line tries
    // again.
    if (fd_ < 0 && !reopen_())
    {
        return;
    }
    // With a limit of 1,000,000 and 999,900 bytes written, a 100-byte line rotates first and a
    // 99-byte line does not. An empty file is never rotated, so a line longer than the limit is
    // still written.
    if (size_ > 0 && size_ + line.size() >= max_bytes_)
    {
        rotate_();
        if (fd_ < 0)
        {
            return;
        }
    }
    const std::size_t written = write_fully(fd_, line);
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    // A partial write counts too, keeping size_ in step with the file's real length.
    size_ += written;
    if (written < line.size())
    {
        if (!failing_)
        {
            // Said once per run of failures, so a full disk does not flood the console.
            fmt::print(stderr, "velmora: cannot write {}: {}\n", path_.string(),
                       std::generic_category().message(error));
            failing_ = true;
        }
        return;
    }
    failing_ = false;
}

void RotatingFileSink::close_output_()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
        fd_ = -1;
    }
}

bool RotatingFileSink::reopen_()
{
    try
    {
        // Also resets size_ from the file itself: 0 after a successful rotation, the old length if
        // the rename failed, in which case the next line tries to rotate again.
        fd_ = open_for_append(path_, size_);
        return true;
    }
    catch (const std::exception& error)
    {
        if (!failing_)
        {
            // A link put in the file's place is never written through: the lines go to the console meanwhile.
            fmt::print(stderr, "velmora: cannot open the log file: {}\n", error.what());
            failing_ = true;
        }
        return false;
    }
}

void RotatingFileSink::rotate_()
{
    // An open descriptor follows its file through a rename, so without closing first, new lines
    // would land in the ".1" copy. With three backups the moves are .2 to .3, .1 to .2, then the
    // log to .1; the reverse order would overwrite copies not yet moved.
    close_output_();
    // rename() replaces the target, so the oldest copy drops out as the others move up.
    for (int index = backup_count_ - 1; index >= 1; --index)
    {
        (void)std::rename(backup_(index).c_str(), backup_(index + 1).c_str());
    }
    if (backup_count_ >= 1)
    {
        (void)std::rename(path_.c_str(), backup_(1).c_str());
    }
    (void)reopen_();
}

fs::path RotatingFileSink::backup_(int index) const
{
    // concat extends the file name itself, giving "x.log.1" for "x.log", where operator/ would add
    // a path component.
    return fs::path(path_).concat("." + std::to_string(index));
}

// A short write is ignored: standard error is where the file sink reports its own trouble, and
// there is no further place to report this one.
void ConsoleSink::write_line_(std::string_view line)
{
    (void)write_fully(fd_, line);
}

} // namespace velmora::core
