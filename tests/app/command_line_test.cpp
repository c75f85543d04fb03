/*
 * Feeds argument lists, given without the program name, to parse_command_line and compares the
 * CommandLine it returns: the action, the exit status, and the text for each output stream. Since
 * that text comes back as strings, ordinary comparisons are enough and no process has to be
 * started.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace velmora::app
{
namespace
{

TEST(CommandLine, AnswersEachOptionAsTheParserDoes)
{
    struct Case
    {
        std::vector<std::string> args;
        CommandAction action;
        int exit_code;
        std::string out_starts;
        std::string err_contains;
    };
    // Unique prefixes count as the full option, so --vers acts as --version and --reset as
    // --reset-config. Order does not decide between them: --reset-config followed by --version
    // still prints the version and resets nothing. A value attached to an option that takes none
    // is refused with the argument quoted whole.
    const Case cases[] = {
        {{}, CommandAction::RUN, 0, "", ""},
        {{"--version"}, CommandAction::EXIT, 0, "velmora 0.3.0\n", ""},
        {{"--vers"}, CommandAction::EXIT, 0, "velmora 0.3.0\n", ""},
        {{"--reset-config"}, CommandAction::RESET_CONFIG, 0, "", ""},
        {{"--reset"}, CommandAction::RESET_CONFIG, 0, "", ""},
        {{"-h"}, CommandAction::EXIT, 0, "usage: velmora [-h] [--version] [--reset-config] [--autostart]\n", ""},
        {{"--autostart"}, CommandAction::RUN, 0, "", ""},
        {{"--auto"}, CommandAction::RUN, 0, "", ""},
        {{"--autostart=1"}, CommandAction::EXIT, 2, "", "unrecognized arguments: --autostart=1"},
        {{"--help"}, CommandAction::EXIT, 0, "usage: velmora", ""},
        {{"--reset-config", "--version"}, CommandAction::EXIT, 0, "velmora 0.3.0\n", ""},
        {{"--bogus"}, CommandAction::EXIT, 2, "", "velmora: error: unrecognized arguments: --bogus\n"},
        {{"extra"}, CommandAction::EXIT, 2, "", "unrecognized arguments: extra"},
        {{"-x", "--reset-config"}, CommandAction::EXIT, 2, "", "unrecognized arguments: -x"},
        {{"--version=1"}, CommandAction::EXIT, 2, "", "unrecognized arguments: --version=1"},
        {{"--"}, CommandAction::RUN, 0, "", ""},
    };
    for (const auto& c : cases)
    {
        const CommandLine result = parse_command_line(c.args);
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(result.action, c.action) << label;
        EXPECT_EQ(result.exit_code, c.exit_code) << label;
        // rfind with position 0 can match only at the start, which makes this a prefix test. An
        // empty out_starts or err_contains matches whatever text came back, so such rows check
        // nothing about that stream.
        EXPECT_EQ(result.out.rfind(c.out_starts, 0), 0U) << label << ": " << result.out;
        EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << label << ": " << result.err;
        // Status 2 marks a usage error: the usage line opens stderr and stdout stays empty, which
        // keeps the error out of a pipe.
        if (c.exit_code == 2)
        {
            EXPECT_EQ(result.err.rfind("usage: velmora", 0), 0U) << label;
            EXPECT_TRUE(result.out.empty()) << label;
        }
    }
}

TEST(CommandLine, OnlyAutostartMarksAStartAtLogin)
{
    EXPECT_TRUE(parse_command_line({"--autostart"}).started_at_login);
    // The flag is kept beside the action, so it survives when --reset-config takes over what is to
    // be done.
    EXPECT_TRUE(parse_command_line({"--autostart", "--reset-config"}).started_at_login);
    EXPECT_FALSE(parse_command_line({}).started_at_login);
    EXPECT_FALSE(parse_command_line({"--reset-config"}).started_at_login);
}

TEST(CommandLine, HelpCarriesTheDescriptionAndTheResetConfigText)
{
    const std::string help = parse_command_line({"--help"}).out;
    // The dash is spelled as its three UTF-8 bytes. The space after \x94 ends the escape, which
    // would otherwise swallow following hex digits.
    EXPECT_NE(help.find("Velmora \xE2\x80\x94 manage AWS SSM sessions and port-forwarding tunnels."),
              std::string::npos);
    EXPECT_NE(help.find("--reset-config  move config.json aside and start from defaults"), std::string::npos);
}

} // namespace
} // namespace velmora::app
