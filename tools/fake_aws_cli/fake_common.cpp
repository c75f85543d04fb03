#include "fake_common.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <random>

extern char** environ;

namespace velmora::fake
{

namespace
{

void write_all(int fd, std::string_view text)
{
    while (!text.empty())
    {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void sleep_for(std::chrono::milliseconds interval)
{
    struct timespec ts = {};
    ts.tv_sec = static_cast<time_t>(interval.count() / 1000);
    ts.tv_nsec = static_cast<long>((interval.count() % 1000) * 1'000'000);
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {}
}

} // namespace

std::optional<std::string> env_text(const char* name)
{
    // Through environ: these single-threaded tools never change their environment.
    const std::string_view wanted(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string_view item(*entry);
        if (item.size() > wanted.size() && item.substr(0, wanted.size()) == wanted && item[wanted.size()] == '=')
        {
            return std::string(item.substr(wanted.size() + 1));
        }
    }
    return std::nullopt;
}

bool env_flag(const char* name)
{
    const auto value = env_text(name);
    return value && !value->empty() && *value != "0" && *value != "false" && *value != "no";
}

std::optional<long> env_number(const char* name)
{
    const auto value = env_text(name);
    if (!value || value->empty())
    {
        return std::nullopt;
    }
    long number = 0;
    const auto* end = value->data() + value->size();
    const auto [ptr, ec] = std::from_chars(value->data(), end, number);
    if (ec != std::errc() || ptr != end || number < 0)
    {
        emit_line(Stream::ERR, fmt::format("fake tool: {} must be a whole number >= 0, not \"{}\"", name, *value));
        quit(2);
    }
    return number;
}

std::optional<std::chrono::milliseconds> env_ms(const char* name)
{
    const auto number = env_number(name);
    return number ? std::optional<std::chrono::milliseconds>(*number) : std::nullopt;
}

Stream env_stream(const char* name)
{
    return env_text(name).value_or("stdout") == "stderr" ? Stream::ERR : Stream::OUT;
}

void emit_line(Stream stream, std::string_view line, std::chrono::milliseconds split_interval)
{
    const int fd = stream == Stream::OUT ? STDOUT_FILENO : STDERR_FILENO;
    const std::string text = std::string(line) + "\n";
    if (split_interval.count() > 0 && text.size() > 1)
    {
        const std::size_t half = text.size() / 2;
        write_all(fd, std::string_view(text).substr(0, half));
        sleep_for(split_interval);
        write_all(fd, std::string_view(text).substr(half));
        return;
    }
    write_all(fd, text);
}

void record_argv(const char* variable, int argc, char** argv)
{
    const auto path = env_text(variable);
    if (!path || path->empty())
    {
        return;
    }
    nlohmann::json args = nlohmann::json::array();
    for (int i = 0; i < argc; ++i)
    {
        args.push_back(argv[i]);
    }
    const std::string line = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // One O_APPEND write per invocation keeps lines whole when several tools record at once.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        write_all(fd, line);
        ::close(fd);
    }
}

void record_aws_env_names(const char* variable)
{
    const auto path = env_text(variable);
    if (!path || path->empty())
    {
        return;
    }
    nlohmann::json names = nlohmann::json::array();
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string_view text(*entry);
        if (text.rfind("AWS_", 0) == 0)
        {
            names.push_back(std::string(text.substr(0, text.find('='))));
        }
    }
    const std::string line = names.dump() + "\n";
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        write_all(fd, line);
        ::close(fd);
    }
}

void write_text_file(const std::string& path, std::string_view text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        emit_line(Stream::ERR, "fake: cannot write " + path);
        quit(2);
    }
    write_all(fd, text);
    ::close(fd);
}

int run_version(const std::string& prefix, const std::string& default_text)
{
    if (env_flag((prefix + "_VERSION_HANG").c_str()))
    {
        sleep_forever();
    }
    const std::string text = env_text((prefix + "_VERSION_TEXT").c_str()).value_or(default_text);
    if (!text.empty())
    {
        emit_line(env_stream((prefix + "_VERSION_STREAM").c_str()), text);
    }
    return static_cast<int>(env_number((prefix + "_VERSION_EXIT").c_str()).value_or(0));
}

void sleep_forever()
{
    for (;;)
    {
        ::pause();
    }
}

void quit(int status)
{
    std::_Exit(status);
}

std::string random_session_id()
{
    std::random_device device;
    std::uniform_int_distribution<unsigned> nibble(0, 15);
    std::string id = "velmora-fake-";
    for (int i = 0; i < 12; ++i)
    {
        id.push_back("0123456789abcdef"[nibble(device)]);
    }
    return id;
}

} // namespace velmora::fake
