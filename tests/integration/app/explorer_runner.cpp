/*
 * Replays a list of UI steps on a world built for that run and reports which check broke first,
 * then cuts a failing list down. For each step, a request count is noted if the step picks a
 * profile, the driver acts from inside an event loop, the step's pause passes, and the findings of
 * the driver, the request count and the invariants are merged. The first step with findings left
 * ends the run. Shrinking knows nothing of worlds: it proposes shorter lists and keeps those its
 * callback accepts.
 */
#include "explorer_runner.h"

#include "explorer_actions.h"

#include "sessions/tunnel_rows.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/tunnel_panel.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace velmora::app::explore
{

namespace
{

// What the window shows, in a line: for a step that found nothing to act on.
std::string world_summary(World& world)
{
    // The panel and the view are read only past this check, once the world has started and left
    // the setup page.
    if (!world.started() || world.window().showing_setup())
    {
        return "the setup page";
    }
    std::string rows;
    for (const sessions::TunnelRow& row : world.panel().rows())
    {
        rows += (rows.empty() ? "" : ", ") + row.definition.name + ":" + std::string(sessions::state_name(row.state()));
    }
    const ui::MainView& view = world.view();
    return fmt::format("profile {}, page {}, {}, tunnels [{}], {} instances shown",
                       view.current_profile().value_or("none"), ui::to_text(view.current_page()),
                       view.sheet() != nullptr             ? "a sheet open"
                       : view.command_palette() != nullptr ? "the palette open"
                                                           : "no overlay",
                       rows, world.instances().visible_ids().size());
}

// A profile chosen from the selector loads once: the instances it lists are asked for once. Checked when the load
// has finished within the step's pause and AWS answered normally (a throttled call is retried).
struct LoadCount
{
    std::string profile;
    std::string access_key;
    // Length of the server's request log before the step, used as the index of the first request
    // to count.
    std::size_t requests_before = 0;

    static std::optional<LoadCount> before(World& world, const Step& step)
    {
        // Gives nothing when no single load can be expected, as when the profile is already the
        // current one; the caller then skips the check.
        if (step.action != "profile" || step.args.size() < 2 || step.args[1] != "popup" || !world.started() ||
            world.endpoint_failing() || world.view().current_profile() == step.args[0])
        {
            return std::nullopt;
        }
        const std::optional<std::string> key = World::access_key_of(step.args[0]);
        if (!key)
        {
            return std::nullopt;
        }
        return LoadCount{step.args[0], *key, world.server().requests().size()};
    }

    void check(World& world, std::vector<Violation>& found) const
    {
        if (world.endpoint_failing() || world.view().is_busy() || world.view().current_profile() != profile)
        {
            return;
        }
        const std::vector<fake_aws::RequestRecord> requests = world.server().requests();
        // Relies on the log only growing: with 12 requests before and 20 now, entries 12 to 19 are
        // counted. Matching the access key leaves out listings made for other profiles.
        const auto listings = std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(requests_before),
                                            requests.end(), [&](const fake_aws::RequestRecord& request) {
                                                return request.access_key_id == access_key &&
                                                       request.operation == "DescribeInstanceInformation";
                                            });
        // Zero listings fail as well as two.
        if (listings != 1)
        {
            found.push_back(
                {"profile-load", fmt::format("choosing {} listed its instances {} times", profile, listings)});
        }
    }
};

} // namespace

// Repeats are dropped and names sorted, so the order of the findings doesn't matter: "quit",
// "profile-load", "quit" gives "profile-load,quit". A passed run gives an empty string.
std::string Outcome::signature() const
{
    std::vector<std::string> names;
    for (const Violation& violation : violations)
    {
        if (std::find(names.begin(), names.end(), violation.invariant) == names.end())
        {
            names.push_back(violation.invariant);
        }
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names)
    {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

Outcome run_steps(const std::vector<Step>& steps, const RunOptions& options)
{
    Outcome outcome;
    // Declared before the invariants and the driver, which are built on it, so it is destroyed
    // after them.
    World world(options.timings);
    world.start();
    if (!world.wait_ready())
    {
        outcome.violations.push_back({"start", "the main view did not finish its first load"});
        return outcome;
    }
    Invariants invariants(world, options.skip);
    Driver driver(world, invariants, options.skip, options.on_note);
    outcome.violations = invariants.after_start();
    // A violation found at start keeps every step from running, and one stored by a step ends the
    // loop here.
    for (std::size_t i = 0; i < steps.size() && outcome.violations.empty(); ++i)
    {
        // Looked at only between steps, so a step already begun runs to its end even past the
        // deadline.
        if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline)
        {
            break;
        }
        const Step& step = steps[i];
        if (options.on_step)
        {
            options.on_step(i, step);
        }
        std::vector<Violation> found;
        const std::optional<LoadCount> load = LoadCount::before(world, step);
        // Inside an event loop, as every user action is: what it sets to be deleted later stays until that loop
        // runs again, however deep a dialog's own loop goes meanwhile.
        bool acted = false;
        QEventLoop loop;
        // Posted rather than called directly, because a quit() before exec() would have no effect
        // and the loop would then not end.
        QTimer::singleShot(0, &loop, [&] {
            acted = driver.perform(step, found);
            loop.quit();
        });
        loop.exec();
        outcome.steps_done += acted ? 1 : 0;
        if (options.on_done)
        {
            options.on_done(i, acted, acted ? std::string() : world_summary(world));
        }
        ++outcome.steps_run;
        if (step.pause_ms > 0)
        {
            // Events are still handled during this wait, so timers and replies can move on before
            // the checks.
            QTest::qWait(step.pause_ms);
        }
        world.note_sessions();
        if (load)
        {
            load->check(world, found);
        }
        // A settle step gets the check that also closes a clean run; other steps get the one for a
        // window that may still be working.
        const std::vector<Violation> after = step.action == "settle" ? invariants.at_rest() : invariants.after_step();
        found.insert(found.end(), after.begin(), after.end());
        // Filters the driver's findings and the load count too, so a step whose findings are all
        // skipped faults counts as clean and the run goes on.
        std::erase_if(found, [&](const Violation& v) { return v.known && options.skip.count(*v.known) > 0; });
        if (!found.empty())
        {
            outcome.failed_at = i;
            outcome.violations = std::move(found);
        }
    }
    if (outcome.violations.empty())
    {
        outcome.violations = invariants.at_rest();
    }
    // The quit is tried only when nothing failed before it; failed_at stays empty if it fails.
    if (outcome.violations.empty() && !world.quit())
    {
        outcome.violations.push_back({"quit", "a tunnel process outlived the quit"});
    }
    return outcome;
}

// The list passed in is never tested itself, so if no candidate fails, it comes back unchanged.
std::vector<Step> shrink(std::vector<Step> failing, const std::function<bool(const std::vector<Step>&)>& still_fails,
                         const std::function<void(const std::vector<Step>&)>& progress)
{
    const auto accept = [&](std::vector<Step> shorter) {
        failing = std::move(shorter);
        if (progress)
        {
            progress(failing);
        }
    };
    // Chunks first: halves, then quarters, ... as long as a removal keeps the failure.
    std::size_t chunks = 2;
    while (failing.size() >= 2 && chunks <= failing.size())
    {
        // Rounded up so there are never more pieces than chunks: 5 steps in 2 chunks gives size 3,
        // pieces of 3 and 2. The last piece may be short, hence the clamp below.
        const std::size_t size = (failing.size() + chunks - 1) / chunks;
        bool removed = false;
        for (std::size_t start = 0; start < failing.size(); start += size)
        {
            std::vector<Step> without(failing.begin(), failing.begin() + static_cast<std::ptrdiff_t>(start));
            without.insert(without.end(),
                           failing.begin() + static_cast<std::ptrdiff_t>(std::min(start + size, failing.size())),
                           failing.end());
            if (!without.empty() && still_fails(without))
            {
                accept(std::move(without));
                removed = true;
                // The start and size belong to the list just replaced, so the cutting begins again
                // with the new one.
                break;
            }
        }
        // With 8 steps and no removal, chunks go 2, 4, 8, so pieces shrink to single steps, and 16
        // ends the loop. After a removal at 4 chunks, the next round uses 3.
        chunks = removed ? std::max<std::size_t>(chunks - 1, 2) : chunks * 2;
    }
    // Then each step alone; from the end, so a removal leaves the steps still to try where they were.
    for (std::size_t i = failing.size(); i-- > 0 && failing.size() > 1;)
    {
        std::vector<Step> without = failing;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
        if (still_fails(without))
        {
            accept(std::move(without));
        }
    }
    // Shorter pauses replay faster; keep those that still fail.
    for (std::size_t i = 0; i < failing.size(); ++i)
    {
        // Each longer pause gets one try at 20 ms, with no values between; if the failure goes
        // away, the step keeps its full pause.
        if (failing[i].pause_ms > 20)
        {
            std::vector<Step> quicker = failing;
            quicker[i].pause_ms = 20;
            if (still_fails(quicker))
            {
                accept(std::move(quicker));
            }
        }
    }
    return failing;
}

} // namespace velmora::app::explore
