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

// Known faults that are not fixed yet: the smoke run leaves them alone.
const KnownFaults OPEN_FAULTS = {};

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
};

const std::vector<Regression> REGRESSIONS = {
    // A crash: the new rows were read through the old ones, for the selection or a row button with the focus.
    {"a profile switch after a row's button took the focus",
     {"tunnel-toggle reporting accept ~20ms", "profile ops popup ~9ms"}},
    {"a profile switch after a row's sheet was closed",
     {"tunnel-row grafana ~20ms", "esc ~20ms", "profile ops popup ~20ms"}},
    // config.json kept the export while memory kept the profile switched to, for the next save to write back.
    {"an import after a change since the export",
     {"export export-1.json ~20ms", "profile sso-corp popup ~20ms", "import export-1.json ~20ms"}},
    {"a running tunnel's port edited",
     {"tunnel-toggle orders-db accept ~20ms",
      "tunnel-sheet orders-db edit name=ren-1,port=free,env=prod,end=save ~7ms"}},
    // The offline tunnel batch auto-starts with dev and keeps failing; it must stay listed under another profile.
    {"another profile while a failed tunnel waits for its restart", {"profile auditor popup ~2500ms"}},
    // Checked at start: one load of the first profile, and no output line that is a bare name.
    {"the start alone", {}},
    {"a new tunnel on a port something else holds, next to a saved tunnel's",
     {"instance-button i-0e0000000000000a3 tunnel name=new-1,port=busy,env=staging,mode=instance,end=start ~20ms"}},
    // The removal came while the start waited for its credential check, which then spawned the tunnel anyway.
    {"a tunnel removed while its start waits for the credential check",
     {"endpoint slow 1177 ~20ms", "palette key db 2 run accept ~20ms", "tunnel-sheet orders-db remove accept ~20ms"}},
    // A crash: the rows scrolled into view while the table was cut were filled from the new, shorter list.
    {"the Favorites segment with the keyboard cursor further down",
     {"instance-row i-0e0000000000000a1 star ~20ms", "add-instance i-0f000000000000004 box-2 menu accept ~20ms",
      "resize min ~4ms", "instance-button i-0e0000000000000a6 shell ~20ms", "segment favorites ~20ms"}},
    // batch (dev, offline) fails and waits for its restart, listed under ops; the restart's timer fires, its
    // credential check is denied, and the row still showed a restart waiting that nothing scheduled any more.
    {"a restart whose credential check fails, under another profile",
     {"profile ops popup ~100ms", "endpoint deny 3000 ~2500ms"}},
    // The list still showed ops when dev's first list came, and that switch of the list dropped the added row's
    // reveal; AWS failing for a while keeps dev's load going long enough.
    {"an instance added while the profile just chosen still loads",
     {"profile ops popup ~20ms", "endpoint error 980 ~20ms", "profile dev popup ~20ms",
      "add-instance i-0f000000000000005 box-6 button accept ~20ms"}},
    // The copied entry's toast went to the Activity page as one entry of several lines, timed on the first only.
    {"the SSH config entry copied, then times shown",
     {"instance-sheet i-0e0000000000000a2 copy_ssh_config ~20ms", "activity-times on ~20ms"}},
};

// Faults found and not fixed yet: enabled (moved above) once they are.
const std::vector<Regression> OPEN_REGRESSIONS = {};

void replay(const std::vector<Regression>& table, const KnownFaults& skip)
{
    for (const Regression& regression : table)
    {
        SCOPED_TRACE(regression.name);
        const std::vector<Step> steps = parse_steps(regression.steps);
        const Outcome outcome = run_steps(steps, {.skip = skip});
        EXPECT_TRUE(outcome.passed()) << report(steps, outcome);
    }
}

TEST(Explorer, FoundFaultsStayFixed)
{
    replay(REGRESSIONS, OPEN_FAULTS);
}

// Each of these fails until its fault is fixed: run with --gtest_also_run_disabled_tests.
TEST(Explorer, DISABLED_FoundFaultsNotFixedYet)
{
    replay(OPEN_REGRESSIONS, {});
}

} // namespace
} // namespace velmora::app::explore
