/*
 * Saves a list of tunnel processes as JSON, reads it back, and picks out the recorded processes
 * that still run as tunnels. Reading is lenient: an unreadable or damaged file gives an empty
 * list, and an entry without an integer pid is dropped while its neighbours stay. A recorded pid
 * proves little, since the system may have given the number to another program, so the scan checks
 * in turn that the id is valid, that the process lives, and that its command line fits the entry.
 * Start times are local wall-clock values with no zone, and their formatter and parser must stay
 * in step for a saved file to read back.
 */
#include "core/runtime_file.h"

#include "core/atomic_file.h"
#include "core/json_members.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/process.h"
#include "core/process_group.h"
#include "core/state_files.h"

#include <signal.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace velmora::core
{

namespace
{

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads `count` decimal digits at `at`, advancing it; absent when they are not all digits.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count)
{
    // `at` moves only on success, so a failed read leaves the position where it was. Callers ask
    // for at most four digits, which keeps `value` far from overflow.
    if (at + count > text.size())
    {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const char c = text[at + i];
        if (c < '0' || c > '9')
        {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

// Consumes `expected` if it comes next. A mismatch or the end of the text answers false without
// moving, which lets callers probe for optional parts such as seconds.
bool take(std::string_view text, std::size_t& at, char expected)
{
    if (at < text.size() && text[at] == expected)
    {
        ++at;
        return true;
    }
    return false;
}

// The time of day after the date, or absent when it is malformed.
std::optional<microseconds> parse_time_of_day(std::string_view text, std::size_t& at)
{
    const auto hour = digits(text, at, 2);
    if (!hour || !take(text, at, ':'))
    {
        return std::nullopt;
    }
    const auto minute = digits(text, at, 2);
    if (!minute || *hour > 23 || *minute > 59)
    {
        return std::nullopt;
    }
    int second = 0;
    long fraction = 0;
    if (take(text, at, ':'))
    {
        const auto sec = digits(text, at, 2);
        // Seconds stop at 59, so a leap second written as 60 makes the whole time malformed.
        if (!sec || *sec > 59)
        {
            return std::nullopt;
        }
        second = *sec;
        if (take(text, at, '.'))
        {
            std::size_t count = 0;
            // The first fraction digit is worth 100000 microseconds and each later one a tenth of
            // that: ".25" gives 200000 + 50000 = 250000. A seventh digit is left unread, and
            // parse_local_date_time then refuses the text because `at` has not reached its end.
            long scale = 100000;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0 && count < 6)
            {
                fraction += (text[at] - '0') * scale;
                scale /= 10;
                ++at;
                ++count;
            }
            // A point with no digit after it, as in "12:30:05.", is malformed.
            if (count == 0)
            {
                return std::nullopt;
            }
        }
    }
    return hours(*hour) + minutes(*minute) + seconds(second) + microseconds(fraction);
}

// How a value that should be text reads when it is not.
std::string text_form(const Json& value)
{
    switch (value.type())
    {
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::null:
        return "None";
    case Json::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    default:
        return compact_json_text(value);
    }
}

// The caller must have checked that `value` is an integer. An unsigned number too large for int64
// becomes the int64 maximum instead of wrapping to a negative id; that is beyond pid_t, so
// is_process_id turns it down.
std::int64_t pid_of(const Json& value)
{
    if (value.is_number_unsigned())
    {
        const auto raw = value.get<std::uint64_t>();
        // Kept (not skipped) so that the liveness test refuses it loudly.
        return raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(raw);
    }
    return value.get<std::int64_t>();
}

// Answers 0 for a port that is absent, not an integer or too large for an int. Signed and unsigned
// JSON integers are compared separately, so neither is converted before its range is known. Only
// the int range is tested: 70000 comes back unchanged.
int port_of(const Json* value)
{
    if (value == nullptr || !value->is_number_integer())
    {
        return 0;
    }
    if (value->is_number_unsigned())
    {
        const auto raw = value->get<std::uint64_t>();
        return raw > static_cast<std::uint64_t>(INT_MAX) ? 0 : static_cast<int>(raw);
    }
    const auto raw = value->get<std::int64_t>();
    return raw < INT_MIN || raw > INT_MAX ? 0 : static_cast<int>(raw);
}

// Only an integer pid is required, as nothing can be looked up without one. A bad port becomes 0
// and an unparsable start time stays absent, so neither costs the entry.
std::optional<RuntimeEntry> entry_from(const Json& value)
{
    if (!value.is_object())
    {
        return std::nullopt;
    }
    const Json* pid = find_member(value, "pid");
    if (pid == nullptr || !pid->is_number_integer())
    {
        return std::nullopt;
    }
    RuntimeEntry entry;
    entry.pid = pid_of(*pid);
    if (const Json* profile = find_member(value, "profile"); profile != nullptr)
    {
        entry.profile = text_form(*profile);
    }
    entry.local_port = port_of(find_member(value, "local_port"));
    if (const Json* started = find_member(value, "started_at"); started != nullptr && started->is_string())
    {
        entry.started_at = parse_local_date_time(started->get<std::string>());
    }
    return entry;
}

// What kill(2) takes for one process: 0 and negative ids address process groups.
bool is_process_id(std::int64_t pid)
{
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max();
}

// The result is a view into `text` and must not outlive it. Text of nothing but blanks gives an
// empty view.
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
    {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

} // namespace

std::string format_local_date_time(LocalDateTime value)
{
    // Rounding down rather than towards zero keeps the time of day non-negative for dates before
    // 1970 too.
    const auto day = std::chrono::floor<days>(value);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss<microseconds> time{value - day};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   time.hours().count(), time.minutes().count(), time.seconds().count());
    // The fraction is left out when zero and otherwise padded to six digits: 1500 microseconds is
    // written ".001500", which the parser reads back as 1500.
    if (const auto micros = time.subseconds().count(); micros != 0)
    {
        text += fmt::format(".{:06}", micros);
    }
    return text;
}

// Takes a date alone, meaning midnight, or a date, then "T" or a blank, then hours and minutes
// with optional seconds and fraction. Nothing may follow, so a zone suffix such as "Z" makes the
// text malformed.
std::optional<LocalDateTime> parse_local_date_time(std::string_view text)
{
    std::size_t at = 0;
    const auto year = digits(text, at, 4);
    if (!year || !take(text, at, '-'))
    {
        return std::nullopt;
    }
    const auto month = digits(text, at, 2);
    if (!month || !take(text, at, '-'))
    {
        return std::nullopt;
    }
    const auto day_of_month = digits(text, at, 2);
    if (!day_of_month)
    {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day_of_month))};
    // ok() refuses days the month lacks, such as 30 February. Year 0 is valid to std::chrono,
    // hence its own test.
    if (!date.ok() || *year == 0)
    {
        return std::nullopt;
    }
    microseconds time_of_day{0};
    if (at < text.size())
    {
        if (!take(text, at, 'T') && !take(text, at, ' '))
        {
            return std::nullopt;
        }
        const auto parsed = parse_time_of_day(text, at);
        if (!parsed || at != text.size())
        {
            return std::nullopt;
        }
        time_of_day = *parsed;
    }
    return LocalDateTime{std::chrono::local_days{date}.time_since_epoch()} + time_of_day;
}

std::string runtime_file_text(const RuntimeEntries& entries)
{
    Json tunnels = Json::object();
    for (const auto& [tunnel_id, entry] : entries)
    {
        Json item = Json::object();
        item["pid"] = entry.pid;
        item["profile"] = entry.profile;
        item["local_port"] = entry.local_port;
        // An unknown start time is written as null, which entry_from skips because it is not a
        // string, so it reads back as absent.
        item["started_at"] = entry.started_at ? Json(format_local_date_time(*entry.started_at)) : Json(nullptr);
        // The id is the JSON key, so if `entries` holds the same id twice, the later entry wins.
        tunnels[tunnel_id] = std::move(item);
    }
    Json document = Json::object();
    document["version"] = RUNTIME_VERSION;
    document["tunnels"] = std::move(tunnels);
    return to_json_text(document);
}

RuntimeEntries parse_runtime_text(const std::string& text)
{
    RuntimeEntries entries;
    try
    {
        const Json document = parse_json_text(text);
        if (!document.is_object())
        {
            return entries;
        }
        const Json* tunnels = find_member(document, "tunnels");
        if (tunnels == nullptr || !tunnels->is_object())
        {
            return entries;
        }
        for (const auto& [tunnel_id, value] : tunnels->items())
        {
            if (auto entry = entry_from(value))
            {
                entries.emplace_back(tunnel_id, std::move(*entry));
            }
        }
    }
    catch (const std::exception&)
    {
        // Not the user's data: a damaged file only means no process ids are known.
        entries.clear();
    }
    return entries;
}

void write_runtime_file(const std::filesystem::path& path, const RuntimeEntries& entries)
{
    write_file_atomically(path, runtime_file_text(entries));
}

RuntimeEntries read_runtime_file(const std::filesystem::path& path)
{
    std::string text;
    try
    {
        // Never through a link: a file put there could name processes of the user's to end as orphans.
        text = read_owned_file(path);
    }
    catch (const std::filesystem::filesystem_error& error)
    {
        // No file yet is an ordinary state and gives an empty list quietly; other failures give
        // the same list but are logged.
        if (!is_missing_file_error(error.code()))
        {
            logger("tarnlink.core.runtime_file")->warn("Ignoring unreadable runtime.json: {}", error.what());
        }
        return {};
    }
    catch (const std::exception& error)
    {
        logger("tarnlink.core.runtime_file")->warn("Ignoring unreadable runtime.json: {}", error.what());
        return {};
    }
    return parse_runtime_text(text);
}

bool is_process_alive(std::int64_t pid)
{
    if (!is_process_id(pid))
    {
        throw std::out_of_range(fmt::format("{} is not a valid process id", pid));
    }
    // Signal 0 delivers nothing and only tests whether the process could be signalled. An ended
    // process that its parent has not reaped still counts as alive.
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
    {
        return true;
    }
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == ESRCH)
    {
        return false;
    }
    // Not being allowed to signal the process still proves that it exists.
    if (error == EPERM)
    {
        return true;
    }
    throw std::system_error(error, std::generic_category(), fmt::format("cannot test process {}", pid));
}

bool looks_like_our_tunnel(std::string_view command_line, int local_port)
{
    // The quotes make the port match whole: "3306" in quotes is not found inside "13306" or
    // "33060".
    const std::string quoted_port = fmt::format("\"{}\"", local_port);
    return command_line.find("ssm") != std::string_view::npos &&
           command_line.find("start-session") != std::string_view::npos &&
           command_line.find(quoted_port) != std::string_view::npos;
}

std::optional<std::string> ps_command_line(std::int64_t pid, std::chrono::milliseconds timeout,
                                           const std::optional<EnvMap>& env, const CancelToken& cancel)
{
    try
    {
        // The empty heading after "command=" keeps ps from printing a title line, so the output is
        // the command line alone. For a pid that is gone it is empty, which is why the exit status
        // need not be looked at.
        const ProcessResult result =
            run_process({"ps", "-p", std::to_string(pid), "-o", "command="}, timeout, env, cancel);
        const std::string_view text = trim(result.out);
        if (text.empty())
        {
            return std::nullopt;
        }
        // Copied because `text` points into `result`, which ends with this block.
        return std::string(text);
    }
    catch (const ProcessError&)
    {
        return std::nullopt;
    }
}

// An empty `is_alive` or `command_line_of` selects the real system check.
std::vector<OrphanEntry> scan_for_orphans(const RuntimeEntries& entries, const LivenessCheck& is_alive,
                                          const CommandLineLookup& command_line_of)
{
    std::vector<OrphanEntry> orphans;
    for (const auto& [tunnel_id, entry] : entries)
    {
        // A damaged or hand-edited entry must not hide the live tunnels beside it.
        if (!is_process_id(entry.pid))
        {
            logger("tarnlink.core.runtime_file")
                ->warn("Skipping runtime entry {}: {} is not a valid process id", tunnel_id, entry.pid);
            continue;
        }
        // This test comes before the command-line lookup so that ps is started only for processes
        // that are alive.
        if (!(is_alive ? is_alive(entry.pid) : is_process_alive(entry.pid)))
        {
            continue;
        }
        const auto command_line = command_line_of ? command_line_of(entry.pid) : ps_command_line(entry.pid);
        // Without a readable command line the process cannot be recognised, so it is not reported
        // as an orphan.
        if (command_line && looks_like_our_tunnel(*command_line, entry.local_port))
        {
            orphans.push_back({tunnel_id, entry});
        }
    }
    return orphans;
}

// Uses the pid as a group id, which fits a process leading its own group, as spawn_process sets up
// its children. Other members of that group receive the signal as well.
void kill_orphan_group(std::int64_t pid, int signal) noexcept
{
    // ESRCH and EPERM alike are ignored: by a second signal the id may belong to someone else.
    signal_group(pid, signal);
}

} // namespace velmora::core
