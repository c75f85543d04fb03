#pragma once

// What a row of the instance list shows, worked out from the records alone: no widget, no table.

#include "aws/model/instance.h"
#include "core/history.h"
#include "ui/widgets/row_delegate.h"

#include <QString>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::ui
{

inline constexpr const char* MANUAL_MARK = "⚑";
inline constexpr const char* STAR_ON = "★";
inline constexpr const char* STAR_OFF = "☆";
inline constexpr const char* SHELL_LABEL = "Shell";
inline constexpr const char* SHELL_BUSY_LABEL = "Opening…";
inline constexpr const char* TUNNEL_LABEL = "Tunnel";

// How one row stands apart from its record.
struct InstanceRowState
{
    bool favorite = false;
    bool launching = false; // a shell launch is in flight
    QString last_used;      // empty: never used
};

struct InstanceCells
{
    QString instance_id;

    QString star; // "★" or "☆"
    bool favorite = false;
    QString star_tooltip;
    QString star_accessible;

    QString name; // display name, after the manual mark for a hand-added instance
    Segments name_second_line;
    QString name_tooltip; // empty but for a manual instance

    aws::Reachability reachability = aws::Reachability::UNKNOWN;
    QString pill_text; // glyph and label, as plain text
    QString pill_tooltip;
    QString pill_accessible;

    QString last_used;

    QString shell_label;
    bool shell_enabled = true;
    QString shell_tooltip;
    QString shell_accessible;

    QString tunnel_label;
    QString tunnel_tooltip;
    QString tunnel_accessible;

    bool operator==(const InstanceCells&) const = default;
};

InstanceCells instance_cells(const aws::Instance& instance, const InstanceRowState& state);

// What the Shell button says about a launch, by reachability.
QString shell_tooltip(aws::Reachability reachability);

// Each instance's newest access, as "5m ago" and the like against `now`. An entry whose time does not parse
// reads as never used.
std::unordered_map<std::string, QString> last_used_texts(std::span<const core::RecentAccess> history,
                                                         std::chrono::system_clock::time_point now);

// Why the last load listed no instance at all, as far as the controller knows.
enum class EmptyCause
{
    UNKNOWN,       // nothing known: the list's own default text
    NOTHING_FOUND, // both listings answered, with nothing in them
    NOT_SIGNED_IN, // the profile has no usable credentials (expired or missing)
    NO_ACCESS,     // the identity may not list instances
    UNREACHABLE,   // AWS could not be reached
    LOAD_FAILED,   // any other failure, shown above the list
};

// The empty-state text when no row is shown, first match wins: nothing at all (said as `cause` has it), no
// favourite, nothing recent, nothing online, else the filter text excluded everything.
QString instance_empty_message(std::span<const aws::Instance> instances, aws::FilterMode mode,
                               std::span<const std::string> favorites, std::span<const std::string> recent,
                               EmptyCause cause = EmptyCause::UNKNOWN);

// Commands for the clipboard, every word quoted for a POSIX shell.
std::string start_session_command(const aws::Instance& instance, const std::optional<std::string>& profile,
                                  const std::optional<std::string>& region);
std::string ssh_command(const aws::Instance& instance, const std::optional<std::string>& profile,
                        const std::optional<std::string>& region);

// The instance's display name as an ssh Host alias: anything but ASCII letters, digits, '.', '_' and '-' becomes
// '-', runs of '-' one, and no '-' or '.' is left at either end; the instance ID when nothing is left.
std::string ssh_host_alias(const aws::Instance& instance);
// A block for ~/.ssh/config reaching the instance as `ssh {alias}`, through the same AWS-StartSSHSession proxy as
// ssh_command, and like it without a User line. Every outside value in the ProxyCommand is quoted for the shell
// ssh hands it to, in a form ssh's own config parser also reads as balanced, and with its '%' doubled.
std::string ssh_config_entry(const aws::Instance& instance, const std::optional<std::string>& profile,
                             const std::optional<std::string>& region);

} // namespace velmora::ui
