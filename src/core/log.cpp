// The logger registry: one logger per module name, all feeding the root's outputs.

#include "core/log.h"
#include "core/errors.h"
#include "core/log_sink.h"
#include "core/owned_files.h"

#include <spdlog/sinks/dist_sink.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

// dist_sink keeps its list and mutex protected, so reading them takes a subclass. Every logger
// holds this one sink, so attaching or detaching an output reaches all loggers without touching
// them.
class RootSink final : public spdlog::sinks::dist_sink<std::mutex>
{
public:
    // Copies the list under the mutex that add_sink and remove_sink take; the shared pointers keep
    // an output alive for the caller even when it is detached meanwhile.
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
    case LogLevel::DEBUG:
        return spdlog::level::trace; // trace is written as DEBUG, so DEBUG lets it through
    case LogLevel::INFO:
        return spdlog::level::info;
    case LogLevel::WARNING:
        return spdlog::level::warn;
    case LogLevel::ERROR:
        return spdlog::level::err;
    case LogLevel::CRITICAL:
        return spdlog::level::critical;
    }
    return spdlog::level::info;
}

struct LogState
{
    std::shared_ptr<RootSink> root = std::make_shared<RootSink>();
    // Atomic because set_log_level stores it before taking loggers_mutex, while logger() may be
    // reading it.
    std::atomic<spdlog::level::level_enum> level{spdlog::level::info};

    std::shared_mutex loggers_mutex;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

    std::mutex configure_mutex;
    // Guarded by configure_mutex. Outputs from add_root_sink are not listed here, which is why
    // reconfiguring leaves them attached.
    std::vector<std::shared_ptr<RedactingSink>> installed;
};

LogState& state()
{
    // Never destroyed: objects torn down at exit may still log.
    static LogState* instance = new LogState();
    return *instance;
}

// The caller holds configure_mutex. Each sink leaves the root before it is closed, so no further
// record is handed to it by the root.
void detach_installed(LogState& s)
{
    for (const auto& sink : s.installed)
    {
        s.root->remove_sink(sink);
        sink->close();
    }
    s.installed.clear();
}

} // namespace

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
    // Two threads can both miss under the shared lock; try_emplace then lets the second find the
    // logger the first one made.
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
    // Comes before any change: when the folder is refused, the exception leaves the earlier level
    // and outputs as they were.
    ensure_private_directory(paths.logs_dir());
    set_log_level(level);
    // The old file output is closed before a new one opens, so two sinks never append to and
    // rotate the same log independently.
    detach_installed(s);

    std::optional<std::string> refused;
    try
    {
        auto file = std::make_shared<RotatingFileSink>(paths.log_file());
        s.root->add_sink(file);
        s.installed.push_back(file);
    }
    catch (const SupportFolderError& error)
    {
        // A link in the log's place: never written through, and no reason to keep the app from starting.
        refused = error.message();
    }
    if (console)
    {
        auto stderr_sink = std::make_shared<ConsoleSink>();
        s.root->add_sink(stderr_sink);
        s.installed.push_back(stderr_sink);
    }
    // Held back until the console sink is attached, so the warning has somewhere to go. Without
    // `console` it reaches only outputs added through add_root_sink.
    if (refused)
    {
        logger("tarnlink.core.log")->warn("Logging to the console only: {}", *refused);
    }
    return paths.log_file();
}

} // namespace velmora::core
