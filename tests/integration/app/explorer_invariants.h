#pragma once

// What must hold between the explorer's steps. Views against the model (panel, tray, sidebar, status bar,
// sheets, selections) must agree as soon as the event loop has caught up; processes, ports and the runtime file
// follow the manager within a grace period, since a process ends a poll after its session says so; and at a
// quiet point everything must hold at once.

#include "explorer_steps.h"

#include <QObject>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::app::explore
{

class World;

struct Violation
{
    std::string invariant; // a short name: "panel-rows", "runtime-file", ...
    std::string detail;
    std::optional<KnownFault> known{}; // a known fault this is a sign of

    std::string text() const;
    bool operator==(const Violation&) const = default;
};

class Invariants
{
public:
    Invariants(World& world, KnownFaults skip);

    // Once the first load after start has finished.
    std::vector<Violation> after_start();
    // After every step: the views at once (with a short bounded wait for queued updates), the rest only once it
    // has failed for longer than its grace.
    std::vector<Violation> after_step();
    // Waits until nothing is starting, stopping or loading, then every invariant must hold within a short bound.
    std::vector<Violation> at_rest();

    // An import happened: a configuration on disk that differs from memory is the lost import then.
    void note_import() { imported_ = true; }

private:
    using Clock = std::chrono::steady_clock;

    std::vector<Violation> views();
    std::vector<Violation> files();
    std::vector<Violation> processes();
    std::vector<Violation> stuck();
    // Each tunnel process once, when first seen: it must have been started for a saved definition.
    std::vector<Violation> spawns();
    // Judges the processes not seen yet against the definitions saved now; run at every state change, so a
    // process is judged by the configuration it started under, not one a later step imported.
    void note_spawns();
    std::vector<Violation> without_skipped(std::vector<Violation> found) const;
    // The views' check until it passes or `limit` runs out, the event loop running in between.
    std::vector<Violation> views_within(std::chrono::milliseconds limit);
    // Keeps only those failing for longer than `grace` without a break.
    std::vector<Violation> persistent(const std::vector<Violation>& found, std::chrono::milliseconds grace);
    bool quiet();

    World& world_;
    KnownFaults skip_;
    bool imported_ = false;
    std::map<std::string, Clock::time_point> failing_since_;
    std::set<long> spawned_;
    std::vector<Violation> spawn_violations_;
    QObject hook_; // the context of the manager's connection: it ends with this
    // Tunnel id, process and state to when it was first seen in a state that must end on its own.
    std::map<std::string, Clock::time_point> transitional_since_;
};

} // namespace velmora::app::explore
