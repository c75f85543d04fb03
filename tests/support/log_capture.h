/*
 * Lets a test read back what one logger wrote. The capture hangs its own sink on the root logger
 * when constructed and takes it off when destroyed, so it must exist before the code under test
 * logs. The sink keeps the messages whose logger name matches, and the readers filter a copy of
 * that list.
 */
#pragma once

#include "core/log.h"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test
{

// Records what one named logger emits while the capture lives (through an output on the root logger).
class LogCapture
{
public:
    struct Record
    {
        spdlog::level::level_enum level;
        std::string text;
    };

    explicit LogCapture(std::string logger_name) : sink_(std::make_shared<Sink>(std::move(logger_name)))
    {
        core::add_root_sink(sink_);
    }

    ~LogCapture() { core::remove_root_sink(sink_); }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const { return sink_->records(); }

    // The messages at `level` that start with `prefix`.
    std::vector<std::string> messages(spdlog::level::level_enum level, std::string_view prefix = {}) const
    {
        std::vector<std::string> found;
        for (const Record& record : records())
        {
            // substr stops at the end of a shorter text, which then compares unequal to the
            // prefix; an empty prefix matches any text.
            if (record.level == level && std::string_view(record.text).substr(0, prefix.size()) == prefix)
            {
                found.push_back(record.text);
            }
        }
        return found;
    }

    std::vector<std::string> warnings() const { return messages(spdlog::level::warn); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex>
    {
    public:
        explicit Sink(std::string logger_name) : logger_name_(std::move(logger_name)) {}

        std::vector<Record> records()
        {
            // base_sink holds this same mutex while it calls sink_it_, so logging threads cannot
            // append during the copy.
            const std::lock_guard lock(mutex_);
            return records_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override
        {
            // Names are compared whole: a capture of "a" does not record "a.b". The message only
            // views its text, so a string is built to keep it.
            if (std::string_view(message.logger_name.data(), message.logger_name.size()) == logger_name_)
            {
                records_.push_back({message.level, std::string(message.payload.begin(), message.payload.end())});
            }
        }
        void flush_() override {}

    private:
        std::string logger_name_;
        std::vector<Record> records_;
    };

    std::shared_ptr<Sink> sink_;
};

} // namespace velmora::test
