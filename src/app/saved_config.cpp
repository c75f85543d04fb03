/*
 * Loads the configuration once at construction and writes it back on request. Changes made through
 * edit stay in memory until save is called, and a failed save leaves them there. An import goes
 * the other way round: replace writes the file first and changes memory afterwards.
 */
#include "app/saved_config.h"

#include "app/controller_common.h"

#include "core/atomic_file.h"
#include "core/errors.h"

namespace velmora::app
{

SavedConfig::SavedConfig(const core::Paths& paths, Clock clock) : store_(paths.config_file(), std::move(clock))
{
    const core::LoadResult loaded = store_.load();
    config_ = loaded.config;
    if (loaded.recovered_from)
    {
        log()->warn("config.json was unreadable ({}); moved to {} and started from defaults",
                    loaded.reason.value_or(""), loaded.recovered_from->string());
    }
    else if (loaded.reason)
    {
        log()->warn("config.json was unreadable ({}) and could not be moved aside; it stays as it is, the app "
                    "started from defaults, and nothing is saved over it until it has been moved",
                    *loaded.reason);
    }
}

bool SavedConfig::save()
{
    std::string message;
    try
    {
        // The specific handlers come before std::exception, which would otherwise take a
        // filesystem_error and lose the path and error code used in its message.
        store_.save(config_);
        return true;
    }
    catch (const core::TarnlinkError& e)
    {
        message = e.message();
    }
    catch (const std::filesystem::filesystem_error& e)
    {
        message = core::describe_write_failure(store_.path(), e.code()) +
                  ". Your change is kept while Velmora runs and saved with your next change.";
    }
    catch (const std::exception& e)
    {
        message = core::user_message(e);
    }
    log()->warn("config.json not saved: {}", message);
    if (report_)
    {
        report_(message);
    }
    return false;
}

std::optional<std::filesystem::path> SavedConfig::replace(core::AppConfig imported)
{
    // The store is handed imported itself and the move comes after, so if this throws, config_
    // still holds the old configuration.
    std::optional<std::filesystem::path> backup = store_.replace(imported);
    config_ = std::move(imported);
    return backup;
}

void SavedConfig::remember_profile(const std::string& name)
{
    if (config_.last_profile != name)
    {
        config_.last_profile = name;
        // The result is not needed here: save reports its own failure, and the name stays in
        // config_ for the next save.
        save();
        log()->info("Selected profile {}", name);
    }
}

} // namespace velmora::app
