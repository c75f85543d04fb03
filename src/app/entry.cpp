#include "app/entry.h"

#include "app/app_controller.h"
#include "app/command_line.h"
#include "app/control_client.h"
#include "app/services.h"
#include "app/single_instance.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/log.h"
#include "core/version.h"
#include "ui/dialogs.h"

#include <QCoreApplication>

#include <fmt/format.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

namespace velmora::app
{

int reset_config(const core::Paths& paths)
{
    const auto path = paths.config_file();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
    {
        std::cout << fmt::format("No config to reset at {}\n", path.string()) << std::flush;
        return 0;
    }
    const auto backup = core::config::quarantine(path);
    if (!backup)
    {
        std::cerr << fmt::format("Could not move {} aside.\n", path.string()) << std::flush;
        return 1;
    }
    std::cout << fmt::format("Moved {} to {}\n", path.string(), backup->string()) << std::flush;
    return 0;
}

// Another app holds the support folder: bring its window forward, or say why nothing opens. Either way this
// start has done what it can, so it ends with status 0.
int hand_over(const core::Paths& paths)
{
    std::string program_name(core::PROGRAM_NAME);
    int argc = 1;
    std::array<char*, 2> argv{program_name.data(), nullptr};
    const QCoreApplication app(argc, argv.data());
    if (ask_running_app_to_show(paths))
    {
        std::cout << fmt::format("Velmora is already running for {}; its window was brought forward.\n",
                                 paths.home().string())
                  << std::flush;
        return 0;
    }
    std::cerr << fmt::format("Velmora is already running for {} (another process holds {}), but it did not answer. "
                             "Quit it first, or set TARNLINK_HOME to use another folder.\n",
                             paths.home().string(), core::instance_lock_file(paths).string())
              << std::flush;
    return 0;
}

// A question for the running app: nothing is created, locked or logged here, and no app is started.
int ask_running_app(const ControlCommand& command)
{
    const core::Paths paths = core::Paths::resolve();
    std::string program_name(core::PROGRAM_NAME);
    int argc = 1;
    std::array<char*, 2> argv{program_name.data(), nullptr};
    const QCoreApplication app(argc, argv.data());
    const ControlResult result = run_control(instance_server_name(paths), paths, command);
    std::cout << result.out << std::flush;
    std::cerr << result.err << std::flush;
    return result.exit_code;
}

namespace
{

struct LogLine
{
    bool warning;
    std::string text;
};

// An earlier build kept everything in "~/Library/Application Support/Velmora" on Linux too; the first start
// with the XDG layout moves it over. Runs before logging is attached (the log moves too), so it answers what to
// log instead of logging it.
std::vector<LogLine> adopt_legacy_folder(const core::Paths& paths)
{
    const std::filesystem::path legacy = core::legacy_support_folder();
    std::error_code ec;
    if (paths.config_dir() == paths.home() || !std::filesystem::is_directory(legacy, ec) ||
        std::filesystem::exists(paths.config_file(), ec))
    {
        return {};
    }
    // An earlier build still running there keeps its folder until it has quit.
    const std::optional<core::FileLock> earlier = core::FileLock::try_acquire(legacy / "velmora.lock");
    if (!earlier)
    {
        return {{true, fmt::format("An earlier Velmora is running on {}; its files stay there until it has quit",
                                   legacy.string())}};
    }
    const std::optional<core::LegacyMove> move = core::move_legacy_folder(paths, legacy);
    if (!move)
    {
        return {};
    }
    std::vector<LogLine> lines{
        {false, fmt::format("Moved {} entries of the earlier support folder {} to {} and {}", move->moved.size(),
                            legacy.string(), paths.home().string(), paths.config_dir().string())}};
    for (const std::string& problem : move->problems)
    {
        lines.push_back({true, "Left in the earlier support folder: " + problem});
    }
    return lines;
}

} // namespace

int run_main(const std::vector<std::string>& args)
{
    const CommandLine command = parse_command_line(args);
    if (command.action == CommandAction::EXIT)
    {
        std::cout << command.out << std::flush;
        std::cerr << command.err << std::flush;
        return command.exit_code;
    }
    if (command.action == CommandAction::CONTROL)
    {
        // A script reading a closed pipe must see an error, not lose the process.
        static_cast<void>(::signal(SIGPIPE, SIG_IGN));
        return ask_running_app(*command.control);
    }

    // A closed standard error or a tunnel pipe must not kill the app; children get the default back.
    // Cannot fail: SIGPIPE is a valid signal that may be ignored.
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));

    core::Paths paths = core::Paths::resolve();
    // Held until the program ends: one app per support folder, or two would each rewrite its files.
    std::optional<core::FileLock> instance;
    std::vector<LogLine> adopted;
    try
    {
        paths.ensure();
        instance = core::FileLock::try_acquire(core::instance_lock_file(paths));
        if (!instance)
        {
            if (command.action == CommandAction::RESET_CONFIG)
            {
                // The running app would write its configuration back from memory.
                std::cerr << fmt::format("Velmora is running for {}; quit it before resetting its configuration.\n",
                                         paths.home().string())
                          << std::flush;
                return 1;
            }
            return hand_over(paths);
        }
        adopted = adopt_legacy_folder(paths);
        core::configure_logging(paths);
    }
    catch (const std::exception& e)
    {
        std::cerr << fmt::format("{}: cannot start: {}\n", core::PROGRAM_NAME, e.what()) << std::flush;
        return 1;
    }
    core::logger("tarnlink.app")->info("Velmora {} starting", core::PROGRAM_VERSION);
    for (const LogLine& line : adopted)
    {
        if (line.warning)
        {
            core::logger("tarnlink.app")->warn("{}", line.text);
        }
        else
        {
            core::logger("tarnlink.app")->info("{}", line.text);
        }
    }

    if (command.action == CommandAction::RESET_CONFIG)
    {
        return reset_config(paths);
    }
    ui::QtDialogs dialogs;
    AppController controller({core::PROGRAM_NAME}, paths, real_services(), dialogs);
    controller.set_started_at_login(command.started_at_login);
    return controller.run();
}

} // namespace velmora::app
