#pragma once

#include "core/platform.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::core
{

inline constexpr const char* APP_DIR_NAME = "Velmora";
inline constexpr const char* HOME_ENV_VAR = "TARNLINK_HOME";
// The folder's name under Linux's XDG base directories.
inline constexpr const char* XDG_DIR_NAME = "velmora";

using EnvMap = std::map<std::string, std::string>;

// Snapshot of the process environment as a map.
EnvMap process_environment();

// Expands a leading "~" or "~user"; anything else is returned as it is.
std::string expand_user(const std::string& path);

// Every file and directory the application owns: under one root, or on Linux the configuration under the
// XDG config folder and everything else (logs, history, window state, runtime file, scratch) under the XDG
// state folder.
class Paths
{
public:
    explicit Paths(std::filesystem::path home) : home_(home), config_dir_(std::move(home)) {}
    Paths(std::filesystem::path state_home, std::filesystem::path config_dir)
        : home_(std::move(state_home)), config_dir_(std::move(config_dir))
    {}

    // TARNLINK_HOME in `env` (the process environment when absent) as the one root; else the platform's
    // layout: one folder in Application Support on macOS, the XDG state and config folders on Linux.
    static Paths resolve(const std::optional<EnvMap>& env = std::nullopt, Platform platform = HOST_PLATFORM);

    // The state root: everything but the configuration, and the folder the running app is known by.
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& config_dir() const { return config_dir_; }
    std::filesystem::path config_file() const { return config_dir_ / "config.json"; }
    std::filesystem::path history_file() const { return home_ / "history.json"; }
    std::filesystem::path ui_state_file() const { return home_ / "ui-state.json"; }
    std::filesystem::path logs_dir() const { return home_ / "logs"; }
    std::filesystem::path log_file() const { return logs_dir() / "velmora.log"; }
    std::filesystem::path tmp_dir() const { return home_ / "tmp"; }
    std::filesystem::path runtime_file() const { return home_ / "runtime.json"; }
    std::filesystem::path inventory_dir() const { return home_ / "inventory"; }

    // Creates home, logs, tmp and the config folder (with parents) owner-only, or makes existing ones owner-only.
    // Throws SupportFolderError for one that is not the user's alone (ensure_private_directory), else
    // std::filesystem::filesystem_error.
    void ensure() const;

    bool operator==(const Paths&) const = default;

private:
    std::filesystem::path home_;
    std::filesystem::path config_dir_;
};

// The one folder every earlier build used, on every platform: "~/Library/Application Support/Velmora".
std::filesystem::path legacy_support_folder();

// What a one-time move of the earlier folder into the Linux layout did.
struct LegacyMove
{
    std::filesystem::path from;
    std::vector<std::filesystem::path> moved; // where each entry went
    std::vector<std::string> problems;        // entries left where they were, and why
};

// Moves the entries of `legacy` into `paths` once: config.json and its backups to the config folder,
// everything else to the state folder; the emptied folder goes. Nothing happens (absent) when `paths` is one
// folder (TARNLINK_HOME, macOS), when `legacy` is not a folder, or when the new layout already holds a
// configuration. An entry whose name is taken in the new place stays where it is. The caller holds both folders'
// locks: no app may be using either.
std::optional<LegacyMove> move_legacy_folder(const Paths& paths, const std::filesystem::path& legacy);

} // namespace velmora::core
