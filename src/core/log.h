#pragma once

#include "core/paths.h"
#include "core/redact.h"

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::core
{

enum class LogLevel
{
    DEBUG,
    INFO,
    WARNING,
    ERROR,
    CRITICAL,
};

inline constexpr std::size_t LOG_MAX_BYTES = 1'000'000;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Attaches the rotating file output (and, with `console`, a copy on standard error) to the root
// logger, replacing outputs an earlier call installed. Both redact every record. Answers the log file.
// A link where the log file should be is never written through: the file output is left out and a warning
// logged. Throws SupportFolderError for a logs folder that is not the user's alone, and
// std::filesystem::filesystem_error when the folder or the file cannot be created.
std::filesystem::path configure_logging(const Paths& paths, LogLevel level = LogLevel::INFO, bool console = true);

// The logger for one module, named "tarnlink.{module path}"; every named logger reaches the root outputs.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Changes the root level for every logger, present and future; configure_logging sets it too.
void set_log_level(LogLevel level);

// Outputs attached by other code (diagnostics, tests). configure_logging leaves them in place.
void add_root_sink(spdlog::sink_ptr sink);
void remove_root_sink(const spdlog::sink_ptr& sink);

// Detaches and closes the outputs configure_logging installed; other outputs stay.
void shutdown_logging();

} // namespace velmora::core
