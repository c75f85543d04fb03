#include "app/entry.h"

#include "app/app_controller.h"
#include "app/command_line.h"
#include "app/services.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/version.h"
#include "ui/dialogs.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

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

int run_main(const std::vector<std::string>& args)
{
    const CommandLine command = parse_command_line(args);
    if (command.action == CommandAction::EXIT)
    {
        std::cout << command.out << std::flush;
        std::cerr << command.err << std::flush;
        return command.exit_code;
    }

    // A closed standard error or a tunnel pipe must not kill the app; children get the default back.
    // Cannot fail: SIGPIPE is a valid signal that may be ignored.
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));

    core::Paths paths = core::Paths::resolve();
    try
    {
        paths.ensure();
        core::configure_logging(paths);
    }
    catch (const std::exception& e)
    {
        std::cerr << fmt::format("{}: cannot start: {}\n", core::PROGRAM_NAME, e.what()) << std::flush;
        return 1;
    }
    core::logger("tarnlink.app")->info("Velmora {} starting", core::PROGRAM_VERSION);

    if (command.action == CommandAction::RESET_CONFIG)
    {
        return reset_config(paths);
    }
    ui::QtDialogs dialogs;
    AppController controller({core::PROGRAM_NAME}, paths, real_services(), dialogs);
    return controller.run();
}

} // namespace velmora::app
