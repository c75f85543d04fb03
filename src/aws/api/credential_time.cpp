/*
 * Converts between timestamp text and system_clock moments for credential expiry. Parsing walks
 * the text once from left to right with a cursor, checks form and ranges, shifts the result to UTC
 * and limits it to a span the clock can hold. Formatting goes the other way, always in UTC and
 * whole seconds.
 */
#include "aws/api/credential_time.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::aws::api
{

namespace
{

// Reads forward over a view it does not own. A failed take leaves the position alone, whereas a
// failed digits may already have consumed some digits, so a caller cannot retry after it. The
// position never passes the end of the text.
class Cursor
{
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool done() const { return pos_ == text_.size(); }
    bool take(char c)
    {
        if (pos_ < text_.size() && text_[pos_] == c)
        {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) == word)
        {
            pos_ += word.size();
            return true;
        }
        return false;
    }
    // Takes exactly count digits, so "2024" gives 2024 for a count of 4. A further digit stays
    // unread and makes the caller's next separator fail.
    std::optional<int> digits(std::size_t count)
    {
        int value = 0;
        for (std::size_t k = 0; k < count; ++k)
        {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9')
            {
                return std::nullopt;
            }
            value = value * 10 + (text_[pos_++] - '0');
        }
        return value;
    }
    void skip_digits()
    {
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
        {
            ++pos_;
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Offset east of UTC in minutes; absent when the zone is missing or malformed.
std::optional<int> zone_offset(Cursor& in)
{
    if (in.take('Z') || in.take("UTC"))
    {
        return 0;
    }
    const bool east = in.take('+');
    if (!east && !in.take('-'))
    {
        return std::nullopt;
    }
    const auto hours = in.digits(2);
    // The result is ignored because the colon is optional: "+05:30" and "+0530" both give 330, and
    // "-08:00" gives -480.
    in.take(':');
    const auto minutes = in.digits(2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59)
    {
        return std::nullopt;
    }
    const int offset = *hours * 60 + *minutes;
    return east ? offset : -offset;
}

} // namespace

std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text)
{
    using namespace std::chrono;
    Cursor in(text);
    // All parts are read without stopping at the first failure, which is harmless because the
    // cursor cannot run past the end; one test below then covers them all.
    const auto year = in.digits(4);
    const bool dash1 = in.take('-');
    const auto month = in.digits(2);
    const bool dash2 = in.take('-');
    const auto day = in.digits(2);
    const bool separator = in.take('T') || in.take(' ');
    const auto hour = in.digits(2);
    const bool colon1 = in.take(':');
    const auto minute = in.digits(2);
    const bool colon2 = in.take(':');
    const auto second = in.digits(2);
    if (!year || !month || !day || !hour || !minute || !second || !dash1 || !dash2 || !separator || !colon1 || !colon2)
    {
        return std::nullopt;
    }
    if (in.take('.'))
    {
        in.skip_digits(); // sub-second precision does not matter for expiry
    }
    const auto offset = zone_offset(in);
    // Text left over after the zone makes the whole timestamp invalid.
    if (!offset || !in.done())
    {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // The calendar check refuses dates such as 30 February. Second 60 is let through for leap
    // seconds and rolls over: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
    {
        return std::nullopt;
    }
    // An offset east of UTC is ahead of it and so is subtracted: 10:00:00+05:30 becomes 04:30:00
    // UTC. The sum is in whole seconds, which leaves room for year 9999 until it is clamped.
    const auto when = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(*offset);
    return clamp_expiry(when);
}

std::chrono::system_clock::time_point clamp_expiry(std::chrono::sys_time<std::chrono::milliseconds> when)
{
    using namespace std::chrono;
    constexpr sys_time<milliseconds> earliest = sys_days(year(1970) / 1 / 1);
    constexpr sys_time<milliseconds> latest = sys_days(year(2200) / 1 / 1);
    // The clamp must come before the cast, since the cast to the clock's finer unit is what could
    // overflow.
    return time_point_cast<system_clock::duration>(std::clamp(when, earliest, latest));
}

std::string format_iso8601(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day is not negative even for a moment before
    // 1970. Fractions of a second are dropped the same way.
    const auto day_start = floor<days>(when);
    const year_month_day date{day_start};
    const hh_mm_ss time{floor<seconds>(when - day_start)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

} // namespace velmora::aws::api
