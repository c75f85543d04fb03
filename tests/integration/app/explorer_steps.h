#pragma once

// The explorer's steps: one user action (or one thing the world does to the app) each, with the pause after it,
// as data. A step is one line of text, "action arg... ~Nms", so a failing run can be printed, kept as a
// regression test and replayed; a list of steps follows from a seed alone, since the generator reads only its
// own idea of what the earlier steps did, never the app's timing-dependent state.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app::explore
{

struct Step
{
    std::string action;
    std::vector<std::string> args;
    int pause_ms = 0; // how long the event loop runs after the action

    std::string text() const;
    // A line as text() writes it; absent, with `error` set, for anything else.
    static std::optional<Step> parse(std::string_view line, std::string* error = nullptr);

    bool operator==(const Step&) const = default;
};

std::vector<Step> parse_steps(const std::vector<std::string>& lines);
std::string steps_text(const std::vector<Step>& steps);

// Faults already known and being fixed elsewhere: a run may leave each alone, so that exploring goes on past it.
enum class KnownFault
{
    PROFILE_SWITCH_CRASH, // new tunnel rows read the selection through the old rows
    IMPORT_LOST,          // a save after an import writes the configuration from before it
    EDITED_PORT_SHOWN,    // a running tunnel's row shows the edited port, not the one it listens on
    RESTART_UNLISTED,     // another profile's failed tunnel is not listed while its restart is pending
    BLANK_OUTPUT_LINE,    // a blank output line reaches the Activity page as "[name]"
    PORT_SUGGESTION,      // the free-port hint offers a port another saved tunnel uses
    DOUBLE_START_LOAD,    // at start the selected profile is loaded twice
    STALE_RESTART_ROW,    // a restart that fired and came to nothing leaves its row listed as waiting
};

inline constexpr KnownFault ALL_KNOWN_FAULTS[] = {
    KnownFault::PROFILE_SWITCH_CRASH, KnownFault::IMPORT_LOST,       KnownFault::EDITED_PORT_SHOWN,
    KnownFault::RESTART_UNLISTED,     KnownFault::BLANK_OUTPUT_LINE, KnownFault::PORT_SUGGESTION,
    KnownFault::DOUBLE_START_LOAD,    KnownFault::STALE_RESTART_ROW,
};

std::string to_text(KnownFault fault);
std::optional<KnownFault> known_fault_from_text(std::string_view text);
using KnownFaults = std::set<KnownFault>;
// "name,name", or "all"; absent, with `error` set, for an unknown name.
std::optional<KnownFaults> parse_known_faults(std::string_view text, std::string* error = nullptr);

struct GenerateOptions
{
    KnownFaults skip{};
    // The longest pause between steps; the smoke run keeps them short.
    int max_pause_ms = 800;
};

// `count` steps from `seed`: the same seed and options always give the same list.
std::vector<Step> generate_steps(std::uint64_t seed, std::size_t count, const GenerateOptions& options = {});

} // namespace velmora::app::explore
