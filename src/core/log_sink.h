#pragma once

// Outputs behind configure_logging. Not for general use: modules log through logger().

#include "core/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core
{

// Redacts each record and lays it out as one line: "{date-time} {LEVEL:<7} {logger}: {message}\n".
class RedactingSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    // Stops the output; records arriving later are dropped.
    void close();

protected:
    // Called under the sink's lock with one whole line. Must not throw.
    virtual void write_line_(std::string_view line) = 0;
    virtual void close_output_() {}

    void sink_it_(const spdlog::details::log_msg& msg) final;
    void flush_() override {}
    // The layout is fixed: a logger's set_pattern must not strip redaction from these outputs.
    void set_pattern_(const std::string&) final {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) final {}

private:
    const std::string& stamp_(std::time_t seconds);

    bool closed_ = false;
    std::time_t stamp_seconds_ = -1;
    std::string stamp_text_;
};

// Appends to `path`, moving it to "{path}.1" ... "{path}.{backup_count}" before a line that would
// make it reach `max_bytes`. A record that cannot be written is lost; the next one tries again.
class RotatingFileSink final : public RedactingSink
{
public:
    // Throws SupportFolderError for a link in the file's place (never followed, at a rotation neither),
    // std::filesystem::filesystem_error when the file cannot be opened.
    explicit RotatingFileSink(std::filesystem::path path, std::size_t max_bytes = LOG_MAX_BYTES,
                              int backup_count = LOG_BACKUP_COUNT);
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    const std::filesystem::path& path() const { return path_; }

protected:
    void write_line_(std::string_view line) override;
    void close_output_() override;

private:
    bool reopen_();
    void rotate_();
    std::filesystem::path backup_(int index) const;

    std::filesystem::path path_;
    std::size_t max_bytes_;
    int backup_count_;
    int fd_ = -1;
    std::size_t size_ = 0;
    bool failing_ = false;
};

// Writes to a descriptor it does not own (standard error by default).
class ConsoleSink final : public RedactingSink
{
public:
    explicit ConsoleSink(int fd = STDERR_FILENO) : fd_(fd) {}

protected:
    void write_line_(std::string_view line) override;

private:
    int fd_;
};

// The outputs attached to the root right now, in order.
std::vector<spdlog::sink_ptr> root_sinks();

} // namespace velmora::core
