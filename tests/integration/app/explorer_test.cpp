// The whole-app explorer as tests: a short run from a few seeds in every build, the generator and the shrinker on
// their own, and the step lists of faults the explorer found, replayed.

#include "explorer_runner.h"
#include "explorer_steps.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmora::app::explore
{
namespace
{

// Known faults that are not fixed on this branch yet: the smoke run leaves them alone.
const KnownFaults OPEN_FAULTS = {
    KnownFault::PROFILE_SWITCH_CRASH, KnownFault::IMPORT_LOST,       KnownFault::EDITED_PORT_SHOWN,
    KnownFault::RESTART_UNLISTED,     KnownFault::BLANK_OUTPUT_LINE, KnownFault::PORT_SUGGESTION,
    KnownFault::DOUBLE_START_LOAD,
};

std::string report(const std::vector<Step>& steps, const Outcome& outcome)
{
    std::string text;
    for (const Violation& violation : outcome.violations)
    {
        text += violation.text() + "\n";
    }
    const std::size_t last = outcome.failed_at ? *outcome.failed_at + 1 : steps.size();
    text += "steps:\n";
    for (std::size_t i = 0; i < last && i < steps.size(); ++i)
    {
        text += fmt::format("  \"{}\",\n", steps[i].text());
    }
    return text;
}

// One seed per test, so that ctest runs them side by side.
class ExplorerSmoke : public ::testing::TestWithParam<std::uint64_t>
{};

TEST_P(ExplorerSmoke, RandomStepsKeepEveryInvariant)
{
    const std::uint64_t seed = GetParam();
    SCOPED_TRACE(fmt::format("replay: velmora-explore --seed {} --steps 50 --max-pause 40", seed));
    const std::vector<Step> steps = generate_steps(seed, 50, {.skip = OPEN_FAULTS, .max_pause_ms = 40});
    const Outcome outcome = run_steps(steps, {.skip = OPEN_FAULTS});
    EXPECT_TRUE(outcome.passed()) << report(steps, outcome);
    EXPECT_EQ(outcome.steps_run, steps.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExplorerSmoke, ::testing::Values(1, 2, 3));

TEST(Explorer, ASeedGivesTheSameStepsEveryTimeAndEachStepReadsBackFromItsText)
{
    const std::vector<Step> steps = generate_steps(42, 300);
    EXPECT_EQ(generate_steps(42, 300), steps);
    EXPECT_NE(generate_steps(43, 300), steps);
    std::vector<std::string> lines;
    for (const Step& step : steps)
    {
        lines.push_back(step.text());
    }
    EXPECT_EQ(parse_steps(lines), steps);
    EXPECT_THROW(parse_steps({"tunnel-toggle grafana ~12xs"}), std::invalid_argument);
    EXPECT_EQ(parse_steps({"# a comment", "", "  esc ~5ms"}), (std::vector<Step>{{"esc", {}, 5}}));
}

TEST(Explorer, ShrinkingKeepsOnlyTheStepsTheFailureNeeds)
{
    std::vector<Step> steps;
    for (int i = 0; i < 40; ++i)
    {
        steps.push_back({"wait", {std::to_string(i)}, 100});
    }
    // Fails whenever steps 7 and 31 are both there, in that order.
    int runs = 0;
    const auto fails = [&](const std::vector<Step>& candidate) {
        ++runs;
        const auto at = [&](const char* arg) {
            return std::find_if(candidate.begin(), candidate.end(),
                                [&](const Step& step) { return step.args.front() == arg; });
        };
        return at("7") != candidate.end() && at("31") != candidate.end() && at("7") < at("31");
    };
    const std::vector<Step> shortest = shrink(steps, fails);
    EXPECT_EQ(shortest, (std::vector<Step>{{"wait", {"7"}, 20}, {"wait", {"31"}, 20}}));
    EXPECT_LT(runs, 120);
}

TEST(Explorer, KnownFaultNamesReadBack)
{
    for (const KnownFault fault : ALL_KNOWN_FAULTS)
    {
        EXPECT_EQ(known_fault_from_text(to_text(fault)), fault);
    }
    EXPECT_EQ(parse_known_faults("all")->size(), std::size(ALL_KNOWN_FAULTS));
    EXPECT_EQ(parse_known_faults("import-lost,blank-output-line"),
              (KnownFaults{KnownFault::IMPORT_LOST, KnownFault::BLANK_OUTPUT_LINE}));
    EXPECT_FALSE(parse_known_faults("import-lost,nonsense"));
}

// Step lists of faults the explorer found, shortened by its shrinker. Each replays against a fresh world.
struct Regression
{
    const char* name;
    std::vector<std::string> steps;
    KnownFaults skip{};
};

const std::vector<Regression> REGRESSIONS = {};

TEST(Explorer, FoundFaultsStayFixed)
{
    for (const Regression& regression : REGRESSIONS)
    {
        SCOPED_TRACE(regression.name);
        const std::vector<Step> steps = parse_steps(regression.steps);
        const Outcome outcome = run_steps(steps, {.skip = regression.skip});
        EXPECT_TRUE(outcome.passed()) << report(steps, outcome);
    }
}

} // namespace
} // namespace velmora::app::explore
