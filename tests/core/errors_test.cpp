/*
 * Pins the exact wording users see for failures. Errors with a cause and a next action are joined
 * into one sentence pair, other exceptions are shown with their readable type and a request for a
 * report, and nested exceptions are written out as a chain.
 */
#include "core/errors.h"
#include "core/paths.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmora::core
{
namespace
{

TEST(Errors, MessageJoinsCauseAndNextActionWithOneBlank)
{
    const TarnlinkError error("Can't reach AWS.", "Check your network or VPN connection, then Refresh.");
    EXPECT_EQ(error.message(), "Can't reach AWS. Check your network or VPN connection, then Refresh.");
    EXPECT_STREQ(error.what(), error.message().c_str());
    EXPECT_EQ(user_message(error), error.message());
    EXPECT_EQ(user_message(ConfigError("A.", "B.")), "A. B.");
}

struct CustomFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

TEST(Errors, TheReportRequestNamesTheLogFolderOfThisPlatformsDefaultLayout)
{
    const std::string text = UNEXPECTED_NEXT_ACTION;
    // Cuts from "~/" up to but not including the last character, so the constant must end with the
    // folder and exactly one closing character.
    const std::string folder = text.substr(text.find("~/"), text.size() - text.find("~/") - 1);
    // The cut-out folder keeps its trailing slash, and std::filesystem::path treats "a/" and "a"
    // as different, hence the added "/" on the other side.
    EXPECT_EQ(std::filesystem::path(expand_user(folder)),
              std::filesystem::path(Paths::resolve(EnvMap{}, HOST_PLATFORM).logs_dir().string() + "/"));
}

TEST(Errors, UnexpectedFailuresNameTheirReadableTypeAndAskForAReport)
{
    EXPECT_EQ(user_message(CustomFailure("boom")),
              "Unexpected velmora::core::(anonymous namespace)::CustomFailure: boom " +
                  std::string(UNEXPECTED_NEXT_ACTION));
    // rfind with position 0 tests for a prefix. The empty what() leaves two blanks after the
    // colon.
    EXPECT_EQ(user_message(std::out_of_range("")).rfind("Unexpected std::out_of_range:  This is a bug", 0), 0U);
    EXPECT_EQ(user_message(std::make_exception_ptr(std::runtime_error("x"))),
              "Unexpected std::runtime_error: x " + std::string(UNEXPECTED_NEXT_ACTION));
}

TEST(Errors, DescribeFailureFollowsTheChainOfNestedCauses)
{
    try
    {
        try
        {
            throw std::out_of_range("index 7");
        }
        catch (...)
        {
            // throw_with_nested captures the exception being handled, so it has to run inside this
            // catch block. The object thrown is a library type derived from ConfigError, yet the
            // description must name ConfigError itself.
            std::throw_with_nested(ConfigError("Bad file.", "Fix it."));
        }
    }
    catch (const std::exception& e)
    {
        EXPECT_EQ(describe_failure(e),
                  "velmora::core::ConfigError: Bad file. Fix it. (caused by std::out_of_range: index 7)");
    }
}

} // namespace
} // namespace velmora::core
