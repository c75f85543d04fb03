#include "core/log.h"
#include "core/log_sink.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

// ---- redaction ----------------------------------------------------------------------------------

constexpr std::size_t NONE = std::string_view::npos;

template <typename Predicate>
constexpr std::array<bool, 256> byte_table(Predicate predicate)
{
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
    {
        table[static_cast<std::size_t>(c)] = predicate(c);
    }
    return table;
}

constexpr bool is_ascii_letter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr auto KEY_LETTER = byte_table([](int c) { return is_ascii_letter(c) || c == '_'; });
constexpr auto OPAQUE_CHAR =
    byte_table([](int c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '/'; });

bool in(const std::array<bool, 256>& table, char c)
{
    return table[static_cast<unsigned char>(c)];
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
    {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i])
        {
            return false;
        }
    }
    return true;
}

// Cheap exact pre-checks: where the earliest match could start, or NONE when a pattern cannot match.
// Most log lines hold no credential at all, and this spares them the regex engine.

std::size_t first_identifier_prefix(std::string_view text)
{
    using namespace std::string_view_literals;
    static constexpr std::array prefixes = {"AKIA"sv, "ASIA"sv, "AROA"sv, "AIDA"sv,
                                            "AGPA"sv, "ANPA"sv, "ANVA"sv, "APKA"sv};
    for (std::size_t pos = text.find('A'); pos != NONE; pos = text.find('A', pos + 1))
    {
        const std::string_view head = text.substr(pos, 4);
        if (std::find(prefixes.begin(), prefixes.end(), head) != prefixes.end())
        {
            return pos;
        }
    }
    return NONE;
}

std::size_t first_key_run(std::string_view text)
{
    // Caselessly U+017F matches s and U+212A matches k; leave such text to the pattern.
    if (text.find("\xC5\xBF") != NONE || text.find("\xE2\x84\xAA") != NONE)
    {
        return 0;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        std::string_view word;
        switch (text[i] | 0x20)
        {
        case 's':
            word = "secret";
            break;
        case 't':
            word = "token";
            break;
        case 'p':
            word = "password";
            break;
        default:
            continue;
        }
        if (equals_ignoring_ascii_case(text.substr(i, word.size()), word))
        {
            // A match takes the key's whole run of letters, so it starts where that run does.
            while (i > 0 && in(KEY_LETTER, text[i - 1]))
            {
                --i;
            }
            return i;
        }
    }
    return NONE;
}

std::size_t first_long_opaque_run(std::string_view text)
{
    constexpr std::size_t min_run = 60; // as in the pattern
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        run = in(OPAQUE_CHAR, text[i]) ? run + 1 : 0;
        if (run == min_run)
        {
            return i + 1 - min_run;
        }
    }
    return NONE;
}

struct PatternSource
{
    const char* pattern;
    std::size_t (*first_candidate)(std::string_view);
};

// The named-secret pattern is written so that a match can only start where a run of key letters
// starts and the key is taken whole: "[a-z_]*(?:secret|token|password)[a-z_]*" matches the same text
// but backtracks quadratically over long letter runs ("token_token_...") until it hits the match limit.
constexpr std::array<PatternSource, 3> PATTERNS = {{
    {R"(\b(?:AKIA|ASIA|AROA|AIDA|AGPA|ANPA|ANVA|APKA)[A-Z0-9]{12,20}\b)", first_identifier_prefix},
    {R"((?i)(?<![a-z_])(?=[a-z_]*(?:secret|token|password))[a-z_]++"?\s*[:=]\s*"?[^\s",}]{8,})", first_key_run},
    {R"(\b[A-Za-z0-9+/]{60,}={0,2}\b)", first_long_opaque_run},
}};

class Patterns
{
public:
    Patterns()
    {
        // MATCH_INVALID_UTF: malformed bytes act as barriers instead of failing the match.
        const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
        for (std::size_t i = 0; i < PATTERNS.size(); ++i)
        {
            int error = 0;
            PCRE2_SIZE offset = 0;
            codes_[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PATTERNS[i].pattern), PCRE2_ZERO_TERMINATED,
                                      options, &error, &offset, nullptr);
            if (codes_[i] == nullptr)
            {
                std::array<PCRE2_UCHAR, 256> text{};
                pcre2_get_error_message(error, text.data(), text.size());
                throw std::logic_error(fmt::format("redaction pattern {} at {}: {}", i, offset,
                                                   reinterpret_cast<const char*>(text.data())));
            }
            // Without JIT (e.g. no executable memory) pcre2_match falls back to the interpreter.
            (void)pcre2_jit_compile(codes_[i], PCRE2_JIT_COMPLETE);
        }
    }
    ~Patterns()
    {
        for (pcre2_code* code : codes_)
        {
            pcre2_code_free(code);
        }
    }
    Patterns(const Patterns&) = delete;
    Patterns& operator=(const Patterns&) = delete;

    const pcre2_code* code(std::size_t index) const { return codes_[index]; }

private:
    std::array<pcre2_code*, PATTERNS.size()> codes_{};
};

const Patterns& patterns()
{
    static const Patterns instance;
    return instance;
}

struct MatchDataDeleter
{
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

pcre2_match_data* match_data()
{
    // No pattern has capture groups, so one pair of offsets serves all three.
    thread_local const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
    return data.get();
}

// Replaces every match of `code` in `text` at or after `start`; answers false (leaving `out` alone)
// when nothing matched.
bool replace_all(const pcre2_code* code, std::string_view text, std::size_t start, std::string& out)
{
    pcre2_match_data* data = match_data();
    if (data == nullptr)
    {
        throw std::bad_alloc();
    }
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::string result;
    bool matched = false;
    std::size_t copied = 0;
    while (start <= text.size())
    {
        const int rc = pcre2_match(code, subject, text.size(), start, 0, data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH)
        {
            break;
        }
        if (rc < 0)
        {
            // A match limit or similar: mask what could not be checked rather than risk leaking it.
            result.append(text.substr(copied, start - copied));
            result += REDACTED;
            copied = text.size();
            matched = true;
            break;
        }
        const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
        const std::size_t begin = offsets[0];
        const std::size_t end = offsets[1];
        if (end == begin)
        {
            start = end + 1;
            continue;
        }
        result.append(text.substr(copied, begin - copied));
        result += REDACTED;
        copied = end;
        start = end;
        matched = true;
    }
    if (!matched)
    {
        return false;
    }
    result.append(text.substr(copied));
    out = std::move(result);
    return true;
}

// ---- loggers and the root -----------------------------------------------------------------------

class RootSink final : public spdlog::sinks::dist_sink<std::mutex>
{
public:
    std::vector<spdlog::sink_ptr> snapshot()
    {
        std::lock_guard lock(mutex_);
        return sinks_;
    }
};

spdlog::level::level_enum to_spdlog(LogLevel level)
{
    switch (level)
    {
    case LogLevel::Debug:
        return spdlog::level::trace; // trace is written as DEBUG, so DEBUG lets it through
    case LogLevel::Info:
        return spdlog::level::info;
    case LogLevel::Warning:
        return spdlog::level::warn;
    case LogLevel::Error:
        return spdlog::level::err;
    case LogLevel::Critical:
        return spdlog::level::critical;
    }
    return spdlog::level::info;
}

struct LogState
{
    std::shared_ptr<RootSink> root = std::make_shared<RootSink>();
    std::atomic<spdlog::level::level_enum> level{spdlog::level::info};

    std::shared_mutex loggers_mutex;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

    std::mutex configure_mutex;
    std::vector<std::shared_ptr<RedactingSink>> installed;
};

LogState& state()
{
    // Never destroyed: objects torn down at exit may still log.
    static LogState* instance = new LogState();
    return *instance;
}

void detach_installed(LogState& s)
{
    for (const auto& sink : s.installed)
    {
        s.root->remove_sink(sink);
        sink->close();
    }
    s.installed.clear();
}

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

// ---- file helpers -------------------------------------------------------------------------------

// Opens for appending; answers the descriptor and the current size, or -1 with errno set.
int open_for_append(const fs::path& path, std::size_t& size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0)
    {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    size = static_cast<std::size_t>(st.st_size);
    return fd;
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

// ---- redact -------------------------------------------------------------------------------------

std::string redact(std::string_view text)
{
    std::string current(text);
    std::string next;
    for (std::size_t i = 0; i < PATTERNS.size(); ++i)
    {
        const std::size_t start = PATTERNS[i].first_candidate(current);
        if (start != NONE && replace_all(patterns().code(i), current, start, next))
        {
            current.swap(next);
        }
    }
    return current;
}

// ---- sinks --------------------------------------------------------------------------------------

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
    if (closed_)
    {
        return;
    }
    try
    {
        const std::string message = redact(std::string_view(msg.payload.data(), msg.payload.size()));
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        std::string line;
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

const std::string& RedactingSink::stamp_(std::time_t seconds)
{
    if (seconds != stamp_seconds_)
    {
        std::tm local{};
        std::array<char, 32> text{};
        if (::localtime_r(&seconds, &local) == nullptr
            || std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local) == 0)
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
    if (fd_ < 0)
    {
        throw fs::filesystem_error("cannot open log file", path_, std::error_code(errno, std::generic_category()));
    }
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
    if (fd_ < 0 && !reopen_())
    {
        return;
    }
    if (size_ > 0 && size_ + line.size() >= max_bytes_)
    {
        rotate_();
        if (fd_ < 0)
        {
            return;
        }
    }
    const std::size_t written = write_fully(fd_, line);
    size_ += written;
    if (written < line.size())
    {
        if (!failing_)
        {
            // Said once per run of failures, so a full disk does not flood the console.
            std::fprintf(stderr, "velmora: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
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
    fd_ = open_for_append(path_, size_);
    return fd_ >= 0;
}

void RotatingFileSink::rotate_()
{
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
    return fs::path(path_).concat("." + std::to_string(index));
}

void ConsoleSink::write_line_(std::string_view line)
{
    (void)write_fully(fd_, line);
}

std::vector<spdlog::sink_ptr> root_sinks()
{
    return state().root->snapshot();
}

// ---- public API ---------------------------------------------------------------------------------

std::shared_ptr<spdlog::logger> logger(const std::string& name)
{
    LogState& s = state();
    {
        std::shared_lock lock(s.loggers_mutex);
        const auto it = s.loggers.find(name);
        if (it != s.loggers.end())
        {
            return it->second;
        }
    }
    std::unique_lock lock(s.loggers_mutex);
    auto [it, inserted] = s.loggers.try_emplace(name);
    if (inserted)
    {
        it->second = std::make_shared<spdlog::logger>(name, s.root);
        it->second->set_level(s.level.load());
    }
    return it->second;
}

void set_log_level(LogLevel level)
{
    LogState& s = state();
    // Stored before the sweep so a logger created meanwhile starts at the new level.
    s.level.store(to_spdlog(level));
    std::shared_lock lock(s.loggers_mutex);
    for (const auto& entry : s.loggers)
    {
        entry.second->set_level(s.level.load());
    }
}

void add_root_sink(spdlog::sink_ptr sink)
{
    state().root->add_sink(std::move(sink));
}

void remove_root_sink(const spdlog::sink_ptr& sink)
{
    state().root->remove_sink(sink);
}

void shutdown_logging()
{
    LogState& s = state();
    std::lock_guard lock(s.configure_mutex);
    detach_installed(s);
}

fs::path configure_logging(const Paths& paths, LogLevel level, bool console)
{
    LogState& s = state();
    std::lock_guard lock(s.configure_mutex);
    fs::create_directories(paths.logs_dir());
    set_log_level(level);
    detach_installed(s);

    auto file = std::make_shared<RotatingFileSink>(paths.log_file());
    s.root->add_sink(file);
    s.installed.push_back(file);
    if (console)
    {
        auto stderr_sink = std::make_shared<ConsoleSink>();
        s.root->add_sink(stderr_sink);
        s.installed.push_back(stderr_sink);
    }
    return paths.log_file();
}

} // namespace velmora::core
