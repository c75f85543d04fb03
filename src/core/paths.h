#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velmora::core
{

inline constexpr const char* APP_DIR_NAME = "Velmora";
inline constexpr const char* HOME_ENV_VAR = "TARNLINK_HOME";

using EnvMap = std::map<std::string, std::string>;

// Snapshot of the process environment as a map.
EnvMap process_environment();

// Expands a leading "~" or "~user"; anything else is returned as it is.
std::string expand_user(const std::string& path);

// Every file and directory the application owns, all under one root.
class Paths
{
public:
    explicit Paths(std::filesystem::path home) : home_(std::move(home)) {}

    // Root from TARNLINK_HOME in `env` (the process environment when absent), else the default.
    static Paths resolve(const std::optional<EnvMap>& env = std::nullopt);

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path config_file() const { return home_ / "config.json"; }
    std::filesystem::path history_file() const { return home_ / "history.json"; }
    std::filesystem::path ui_state_file() const { return home_ / "ui-state.json"; }
    std::filesystem::path logs_dir() const { return home_ / "logs"; }
    std::filesystem::path log_file() const { return logs_dir() / "velmora.log"; }
    std::filesystem::path tmp_dir() const { return home_ / "tmp"; }
    std::filesystem::path runtime_file() const { return home_ / "runtime.json"; }
    std::filesystem::path inventory_dir() const { return home_ / "inventory"; }

    // Creates home, logs and tmp (with parents) owner-only, or makes existing ones owner-only. Throws
    // SupportFolderError for one that is not the user's alone (ensure_private_directory), else
    // std::filesystem::filesystem_error.
    void ensure() const;

    bool operator==(const Paths&) const = default;

private:
    std::filesystem::path home_;
};

} // namespace velmora::core
