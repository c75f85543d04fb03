#pragma once

#include "core/config.h"
#include "core/paths.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::app
{

// The configuration in memory and config.json behind it: every change is made here and saved at once. A save
// that fails keeps the change in memory for the next one and tells the user.
class SavedConfig
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using FailureReport = std::function<void(const std::string& message)>;

    // Loads config.json (a damaged one is moved aside and defaults are used).
    SavedConfig(const core::Paths& paths, Clock clock);

    // Where a failed save is told; until set, only the log has it.
    void set_failure_report(FailureReport report) { report_ = std::move(report); }

    const core::AppConfig& get() const { return config_; }
    core::AppConfig& edit() { return config_; }
    // False when the file could not be written; the user has been told.
    bool save();
    // An imported configuration, in the file and in memory; the previous file's backup answered. Throws what
    // Store::replace throws, with nothing changed.
    std::optional<std::filesystem::path> replace(core::AppConfig imported);
    // The profile to select at the next start, saved when it changed.
    void remember_profile(const std::string& name);

    const std::filesystem::path& file() const { return store_.path(); }

private:
    core::config::Store store_;
    core::AppConfig config_;
    FailureReport report_;
};

} // namespace velmora::app
