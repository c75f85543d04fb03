/*
 * Keeps the in-memory state of the tunnels. SessionMap stores sessions in a deque and finds them
 * through index_, which maps a key to a position there. Each session's LineRing creates its line
 * store on the first append and shares it with copies until one of them writes.
 */
#include "sessions/session.h"

#include <time.h>

#include <algorithm>

namespace velmora::sessions
{

bool is_active_state(SessionState state)
{
    return std::find(ACTIVE_STATES.begin(), ACTIVE_STATES.end(), state) != ACTIVE_STATES.end();
}

core::LocalDateTime local_now()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    struct tm parts = {};
    ::localtime_r(&seconds, &parts);
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    // At UTC+2, tm_gmtoff is 7200, so 12:00 UTC becomes 14:00 with no zone attached.
    return core::LocalDateTime(since_epoch + std::chrono::seconds(parts.tm_gmtoff));
}

LineRing::LineRing(std::size_t capacity) : capacity_(capacity) {}

void LineRing::append(std::string line)
{
    // With zero capacity, the size check below would call pop_front() on an empty deque, which is
    // undefined.
    if (capacity_ == 0)
    {
        return;
    }
    if (!lines_)
    {
        lines_ = std::make_shared<std::deque<std::string>>();
    }
    else if (lines_.use_count() > 1)
    {
        // Another ring holds these lines too; writing in place would change its snapshot.
        lines_ = std::make_shared<std::deque<std::string>>(*lines_);
    }
    if (lines_->size() >= capacity_)
    {
        lines_->pop_front();
    }
    lines_->push_back(std::move(line));
}

std::vector<std::string> LineRing::tail(std::size_t count) const
{
    // With 500 lines and a count of 20, 480 are skipped; the comparison keeps the unsigned
    // subtraction from wrapping.
    const std::size_t skip = size() > count ? size() - count : 0;
    return {begin() + static_cast<std::ptrdiff_t>(skip), end()};
}

bool LineRing::operator==(const LineRing& other) const
{
    return capacity_ == other.capacity_ && lines() == other.lines();
}

const std::deque<std::string>& LineRing::lines() const
{
    static const std::deque<std::string> no_lines;
    return lines_ ? *lines_ : no_lines;
}

ActiveSession& SessionMap::insert_or_assign(ActiveSession session)
{
    if (ActiveSession* existing = find(session.key))
    {
        *existing = std::move(session);
        return *existing;
    }
    // Must come before the move: the key is still needed, and size() is the position the new
    // session is about to take.
    index_.emplace(session.key, sessions_.size());
    return sessions_.emplace_back(std::move(session));
}

ActiveSession* SessionMap::find(std::string_view key)
{
    return const_cast<ActiveSession*>(std::as_const(*this).find(key));
}

const ActiveSession* SessionMap::find(std::string_view key) const
{
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &sessions_[found->second];
}

} // namespace velmora::sessions
