#pragma once

// Runs a list of steps against a fresh world, checking the invariants after each, and shrinks a failing list to a
// shorter one that still fails the same way.

#include "explorer_invariants.h"
#include "explorer_steps.h"
#include "explorer_world.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app::explore
{

struct RunOptions
{
    KnownFaults skip{};
    WorldTimings timings{};
    // Called before each step runs, with its index.
    std::function<void(std::size_t, const Step&)> on_step{};
    // Called after each step's action, with whether it found something to act on and, when it did not, what the
    // window showed.
    std::function<void(std::size_t, bool, const std::string&)> on_done{};
    // Hears what the steps' dialogs came to.
    std::function<void(const std::string&)> on_note{};
    // Steps not begun by then are not run; the run still ends with its quiet check and the quit.
    std::optional<std::chrono::steady_clock::time_point> deadline{};
};

struct Outcome
{
    std::size_t steps_run = 0;
    std::size_t steps_done = 0;           // those that found something to act on
    std::optional<std::size_t> failed_at; // the step after which a check failed; absent: at start or the end
    std::vector<Violation> violations;

    bool passed() const { return violations.empty(); }
    // What failed, without the details that change from run to run: the invariant names, in order.
    std::string signature() const;
};

Outcome run_steps(const std::vector<Step>& steps, const RunOptions& options = {});

// Delta debugging over the steps: removes chunks, then single steps, keeping each removal after which
// `still_fails` holds. The list given is taken to fail; `progress` hears each shorter list found.
std::vector<Step> shrink(std::vector<Step> failing, const std::function<bool(const std::vector<Step>&)>& still_fails,
                         const std::function<void(const std::vector<Step>&)>& progress = {});

} // namespace velmora::app::explore
