/*
 * Keeps the recent accesses of each profile as JSON and converts between clock moments and
 * ISO-8601 text. On reading, load hands the file's text to parse, which sends each profile's list
 * through read_entries and read_entry; an entry that fails a check is dropped and the rest still
 * load. A timestamp is read by one Cursor that parse_date, parse_time and parse_offset move
 * forward in turn, each leaving it where the next begins. record_access only builds a new list;
 * storing it takes a separate call to save.
 */
#include "core/history.h"

#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/state_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::core
{

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace
{

using TimePoint = chr::system_clock::time_point;

// Reads the fixed-width numeric fields of an ISO-8601 text from left to right.
class Cursor
{
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    bool next_is_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

    // Moves on only after a match, so a caller can try one separator and then another at the same
    // position.
    bool take(char c)
    {
        if (!at_end() && text_[pos_] == c)
        {
            ++pos_;
            return true;
        }
        return false;
    }

    bool take_any(std::string_view choices)
    {
        if (!at_end() && choices.find(text_[pos_]) != std::string_view::npos)
        {
            ++pos_;
            return true;
        }
        return false;
    }

    // Exactly `count` digits.
    std::optional<int> number(std::size_t count)
    {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            if (!next_is_digit())
            {
                return std::nullopt;
            }
            value = value * 10 + (text_[pos_++] - '0');
        }
        return value;
    }

    // One or more digits read as a fraction of a second, kept to the microsecond.
    std::optional<int> fraction_micros()
    {
        if (!next_is_digit())
        {
            return std::nullopt;
        }
        int micros = 0;
        int used = 0;
        // Digits beyond the sixth are consumed but not counted, which leaves the cursor at the
        // offset: "1234567" gives 123456.
        while (next_is_digit())
        {
            const int digit = text_[pos_++] - '0';
            if (used < 6)
            {
                micros = micros * 10 + digit;
                ++used;
            }
        }
        // Pads a short fraction to microseconds: "5" becomes 500000 and "25" becomes 250000.
        for (; used < 6; ++used)
        {
            micros *= 10;
        }
        return micros;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<chr::sys_days> parse_date(Cursor& cursor)
{
    const auto year = cursor.number(4);
    // The first dash decides the form and the second must agree with it: "2024-05-01" and
    // "20240501" pass, "2024-0501" does not.
    const bool extended = cursor.take('-');
    const auto month = cursor.number(2);
    if (extended && !cursor.take('-'))
    {
        return std::nullopt;
    }
    const auto day = cursor.number(2);
    if (!year || !month || !day || *year == 0)
    {
        return std::nullopt;
    }
    const chr::year_month_day date{chr::year(*year), chr::month(static_cast<unsigned>(*month)),
                                   chr::day(static_cast<unsigned>(*day))};
    // The digits alone would allow month 13 or 2023-02-29; the calendar check refuses them before
    // the conversion to days.
    if (!date.ok())
    {
        return std::nullopt;
    }
    return chr::sys_days(date);
}

// Hours with optional minutes, seconds and fraction, extended ("09:30:00.5") or basic ("093000.5").
std::optional<chr::microseconds> parse_time(Cursor& cursor)
{
    const auto hours = cursor.number(2);
    if (!hours || *hours > 23)
    {
        return std::nullopt;
    }
    chr::microseconds time = chr::hours(*hours);
    const bool extended = cursor.take(':');
    // Without a colon, a digit here means the basic form. Anything else ends the time after the
    // hours, so "09Z" and "09+02" leave their offset for parse_offset.
    if (!extended && !cursor.next_is_digit())
    {
        return time;
    }
    const auto minutes = cursor.number(2);
    if (!minutes || *minutes > 59)
    {
        return std::nullopt;
    }
    time += chr::minutes(*minutes);
    // The form chosen after the hours holds here too. In "09:3000" the time ends at 09:30, and the
    // leftover "00" then fails as an offset.
    if (extended ? !cursor.take(':') : !cursor.next_is_digit())
    {
        return time;
    }
    const auto seconds = cursor.number(2);
    if (!seconds || *seconds > 59)
    {
        return std::nullopt;
    }
    time += chr::seconds(*seconds);
    if (cursor.take_any(".,"))
    {
        const auto micros = cursor.fraction_micros();
        if (!micros)
        {
            return std::nullopt;
        }
        time += chr::microseconds(*micros);
    }
    return time;
}

// The UTC offset to subtract; zero when there is none.
std::optional<chr::seconds> parse_offset(Cursor& cursor)
{
    if (cursor.at_end() || cursor.take_any("Zz"))
    {
        return chr::seconds(0);
    }
    const bool negative = cursor.take('-');
    if (!negative && !cursor.take('+'))
    {
        return std::nullopt;
    }
    const auto hours = cursor.number(2);
    if (!hours || *hours > 23)
    {
        return std::nullopt;
    }
    int minutes = 0;
    if (cursor.take(':') || cursor.next_is_digit())
    {
        const auto parsed = cursor.number(2);
        if (!parsed || *parsed > 59)
        {
            return std::nullopt;
        }
        minutes = *parsed;
    }
    // The sign covers hours and minutes together: "-03:30" is -12600 seconds, not three hours back
    // and thirty minutes forward.
    const chr::seconds offset = chr::hours(*hours) + chr::minutes(minutes);
    return negative ? -offset : offset;
}

// A missing or empty id, an unknown kind or an unreadable time refuses the whole entry. The time
// is parsed only as a test and its text is kept as it stands, which is why format_ago can rely on
// loaded entries. A missing or null label is accepted, but one of another type is not.
std::optional<RecentAccess> read_entry(const Json& value)
{
    const Json* id = find_member(value, "instance_id");
    const Json* kind = find_member(value, "kind");
    const Json* at = find_member(value, "at");
    const Json* label = find_member(value, "label");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty())
    {
        return std::nullopt;
    }
    const auto parsed_kind = kind != nullptr && kind->is_string()
                                 ? access_kind_from_text(kind->get_ref<const std::string&>())
                                 : std::nullopt;
    if (!parsed_kind || at == nullptr || !at->is_string() || !parse_iso_timestamp(at->get_ref<const std::string&>()))
    {
        return std::nullopt;
    }
    if (label != nullptr && !label->is_null() && !label->is_string())
    {
        return std::nullopt;
    }
    RecentAccess entry{id->get<std::string>(), *parsed_kind, at->get<std::string>(), std::nullopt};
    if (label != nullptr && label->is_string())
    {
        entry.label = label->get<std::string>();
    }
    return entry;
}

// The clock counts nanoseconds in 64 bits, so only 1677-09-21 to 2262-04-11 fit; any other moment would
// overflow on conversion and is refused instead.
std::optional<TimePoint> representable(chr::sys_time<chr::microseconds> moment)
{
    // Both limits are rounded inward, so one that falls between two whole microseconds cannot
    // admit a value that overflows in the cast below.
    constexpr auto earliest = chr::ceil<chr::microseconds>(TimePoint::min());
    constexpr auto latest = chr::floor<chr::microseconds>(TimePoint::max());
    if (moment < earliest || moment > latest)
    {
        return std::nullopt;
    }
    return chr::time_point_cast<TimePoint::duration>(moment);
}

// Damaged entries are skipped without using up the limit: of twelve elements with two damaged, the
// ten good ones are all kept. File order is kept, so stopping at the limit drops the oldest
// entries of a list stored newest first.
std::vector<RecentAccess> read_entries(const Json& value)
{
    std::vector<RecentAccess> entries;
    if (!value.is_array())
    {
        return entries;
    }
    for (const Json& element : value)
    {
        if (auto entry = read_entry(element))
        {
            entries.push_back(std::move(*entry));
            if (entries.size() == RECENT_LIMIT)
            {
                break;
            }
        }
    }
    return entries;
}

// An absent label is written as null rather than left out; read_entry takes both as no label.
Json entry_json(const RecentAccess& entry)
{
    Json object = Json::object();
    object["instance_id"] = entry.instance_id;
    object["kind"] = std::string(to_text(entry.kind));
    object["at"] = entry.at;
    object["label"] = entry.label ? Json(*entry.label) : Json(nullptr);
    return object;
}

} // namespace

std::optional<TimePoint> RecentAccess::accessed_at() const
{
    return parse_iso_timestamp(at);
}

std::string format_iso_timestamp(TimePoint moment)
{
    // Rounding down, not toward zero, keeps the time of day from going negative before 1970: one
    // microsecond before the epoch is written "1969-12-31T23:59:59.999999+00:00".
    const auto micros = chr::floor<chr::microseconds>(moment);
    const auto day = chr::floor<chr::days>(micros);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss time{micros - day};
    std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   time.hours().count(), time.minutes().count(), time.seconds().count());
    if (time.subseconds().count() != 0)
    {
        text += fmt::format(".{:06d}", time.subseconds().count());
    }
    return text + "+00:00";
}

std::optional<TimePoint> parse_iso_timestamp(std::string_view text)
{
    Cursor cursor(text);
    const auto date = parse_date(cursor);
    if (!date)
    {
        return std::nullopt;
    }
    if (cursor.at_end())
    {
        return representable(*date);
    }
    if (!cursor.take_any("Tt "))
    {
        return std::nullopt;
    }
    const auto time = parse_time(cursor);
    const auto offset = time ? parse_offset(cursor) : std::nullopt;
    // A failed time leaves the offset absent as well, so this test covers both. Text left after
    // the offset refuses the whole timestamp.
    if (!offset || !cursor.at_end())
    {
        return std::nullopt;
    }
    // Subtracting the offset can change the date: "2024-05-01T01:00+02:00" is 2024-04-30 23:00 in
    // UTC. The sum is made in microseconds so that the range is checked before the conversion to
    // the clock's own unit.
    return representable(chr::sys_time<chr::microseconds>(*date) + *time - *offset);
}

// Puts the new access first and copies the others in their order, without the instance's old
// entry. The kind plays no part in the match, so a shell and a tunnel to one instance share an
// entry. With a limit of 3 and a list of a, b, c, recording b gives b, a, c, and recording d gives
// d, a, b. A limit of 0 gives an empty list.
std::vector<RecentAccess> record_access(const std::vector<RecentAccess>& current, const std::string& instance_id,
                                        AccessKind kind, const std::optional<std::string>& label, TimePoint now,
                                        std::size_t limit)
{
    const auto previous = std::find_if(current.begin(), current.end(),
                                       [&](const RecentAccess& entry) { return entry.instance_id == instance_id; });
    RecentAccess entry{instance_id, kind, format_iso_timestamp(now), label};
    if (!entry.label && previous != current.end())
    {
        entry.label = previous->label;
    }
    std::vector<RecentAccess> updated;
    updated.reserve(std::min(limit, current.size() + 1));
    if (limit > 0)
    {
        updated.push_back(std::move(entry));
    }
    for (const RecentAccess& other : current)
    {
        if (updated.size() >= limit)
        {
            break;
        }
        if (other.instance_id != instance_id)
        {
            updated.push_back(other);
        }
    }
    return updated;
}

std::string format_ago(std::string_view at, TimePoint now)
{
    const auto moment = parse_iso_timestamp(at);
    if (!moment)
    {
        throw std::invalid_argument(fmt::format("not an ISO-8601 timestamp: '{}'", at));
    }
    // In microseconds: nanoseconds between the ends of the clock's range would overflow.
    const auto elapsed =
        chr::time_point_cast<chr::microseconds>(now) - chr::time_point_cast<chr::microseconds>(*moment);
    const auto seconds = chr::duration_cast<chr::seconds>(elapsed).count();
    // A moment later than `now` gives a negative count and so also reads "just now".
    if (seconds < 60)
    {
        return "just now";
    }
    // Each division drops the remainder, so the age is not rounded up: 3599 seconds is "59m ago"
    // and 47 hours is "1d ago".
    const auto minutes = seconds / 60;
    if (minutes < 60)
    {
        return fmt::format("{}m ago", minutes);
    }
    const auto hours = minutes / 60;
    if (hours < 24)
    {
        return fmt::format("{}h ago", hours);
    }
    return fmt::format("{}d ago", hours / 24);
}

namespace history
{

History parse(const std::string& text)
{
    const auto log = logger("tarnlink.core.history");
    Json root;
    try
    {
        root = parse_json_text(text);
    }
    catch (const std::exception& error)
    {
        log->warn("Ignoring unreadable history.json: {}", error.what());
        return {};
    }
    const Json* profiles = find_member(root, "profiles");
    if (profiles == nullptr || !profiles->is_object())
    {
        log->warn("Ignoring history.json: no 'profiles' object");
        return {};
    }
    History history;
    for (const auto& [profile, value] : profiles->items())
    {
        auto entries = read_entries(value);
        // A profile whose value is not a list, or holds no good entry, is left out rather than
        // kept with an empty list. to_text skips empty lists in the same way.
        if (!entries.empty())
        {
            history[profile] = std::move(entries);
        }
    }
    return history;
}

std::string to_text(const History& history)
{
    Json profiles = Json::object();
    for (const auto& [profile, entries] : history)
    {
        if (entries.empty())
        {
            continue;
        }
        Json list = Json::array();
        for (const RecentAccess& entry : entries)
        {
            list.push_back(entry_json(entry));
        }
        profiles[profile] = std::move(list);
    }
    Json root = Json::object();
    root["version"] = HISTORY_VERSION;
    root["profiles"] = std::move(profiles);
    return to_json_text(root);
}

History load(const fs::path& path)
{
    std::string text;
    try
    {
        text = read_owned_file(path);
    }
    catch (const fs::filesystem_error& error)
    {
        // A missing file is normal before the first save, so it is not logged.
        if (!is_missing_file_error(error.code()))
        {
            logger("tarnlink.core.history")->warn("Ignoring unreadable history.json: {}", error.what());
        }
        return {};
    }
    catch (const std::exception& error)
    {
        logger("tarnlink.core.history")->warn("Ignoring unreadable history.json: {}", error.what());
        return {};
    }
    return parse(text);
}

// The text is built in full before the file is touched, so an entry that is not UTF-8 throws and
// leaves the stored history as it was.
void save(const History& history, const fs::path& path)
{
    write_state_file(path, to_text(history));
}

} // namespace history

} // namespace velmora::core
