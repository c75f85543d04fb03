/*
 * Drives the session map and the bounded log ring directly, with no processes or event loop. The
 * map test mixes new and repeated keys, then checks order, lookup and element addresses together.
 * The ring tests append past capacity and then read the contents through iterators and tail, and
 * copies are checked to share no later appends with their source.
 */
#include "sessions/session.h"

#include "sessions/tunnel_fixtures.h"

#include <gtest/gtest.h>

namespace velmora::sessions
{
namespace
{

using core::Environment;
using core::TunnelDef;
using namespace velmora::sessions::fixtures;

// --- session map and log ring ---

TEST(TunnelSessionMap, ReplacesASessionInPlaceAndKeepsFirstCreationOrder)
{
    SessionMap sessions;
    sessions.insert_or_assign(make_session("b", "dev", SessionState::RUNNING));
    const ActiveSession& a = sessions.insert_or_assign(make_session("a", "dev", SessionState::STARTING));
    // A hundred more inserts would expose storage that relocates its elements, because the address
    // of "a" was taken before them.
    for (int i = 0; i < 100; ++i)
    {
        sessions.insert_or_assign(make_session("x" + std::to_string(i), "dev", SessionState::IDLE));
    }
    sessions.insert_or_assign(make_session("b", "prod", SessionState::FAILED));

    // "b", "a" and x0 to x99 make 102: the second insert of "b" replaced the record and kept its
    // place at the front.
    ASSERT_EQ(sessions.size(), 102U);
    EXPECT_EQ(sessions.begin()->key, "b");
    EXPECT_EQ(sessions.begin()->profile, "prod");
    EXPECT_EQ(&a, sessions.find("a")) << "earlier sessions stay where they are";
    EXPECT_EQ(sessions.find("missing"), nullptr);
}

TEST(TunnelLogBuffer, DropsTheOldestLineWhenAppendingBeyondCapacity)
{
    ActiveSession session;
    for (int i = 1; i <= 501; ++i)
    {
        session.log_buffer.append("line " + std::to_string(i));
    }
    EXPECT_EQ(session.log_buffer.size(), 500U);
    EXPECT_EQ(*session.log_buffer.begin(), "line 2");
    EXPECT_EQ(session.log_buffer.back(), "line 501");
    EXPECT_EQ(session.log_buffer.tail(2), (std::vector<std::string>{"line 500", "line 501"}));
    // Asking for more lines than the ring holds is allowed, even on an empty ring.
    EXPECT_EQ(LineRing(3).tail(20), std::vector<std::string>{});
}

TEST(TunnelLogBuffer, ACopyKeepsItsLinesWhileTheOriginalGoesOnAppending)
{
    LineRing original(2);
    original.append("one");
    const LineRing snapshot = original;
    original.append("two");
    original.append("three");
    LineRing second_copy = snapshot;
    second_copy.append("own");

    EXPECT_EQ(std::vector<std::string>(snapshot.begin(), snapshot.end()), std::vector<std::string>{"one"});
    EXPECT_EQ(std::vector<std::string>(original.begin(), original.end()), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(std::vector<std::string>(second_copy.begin(), second_copy.end()),
              (std::vector<std::string>{"one", "own"}));
}

} // namespace
} // namespace velmora::sessions
