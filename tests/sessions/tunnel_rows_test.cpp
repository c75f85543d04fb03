/*
 * Checks how saved tunnel definitions and sessions become the rows of the tunnel list, and how
 * those rows are sorted and grouped. visible_tunnels takes the current profile's name, the saved
 * profiles and the session map, plus optional ids of tunnels waiting for a restart or already
 * retried. A row then works out its state, toggle and endpoint from its session and definition.
 * Sorting and grouping take plain vectors of rows, so their tests build rows by hand. Lists are
 * compared as ordered ids, so a changed order fails just as a lost row does.
 */
#include "sessions/tunnel_rows.h"

#include "sessions/tunnel_fixtures.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmora::sessions
{
namespace
{

using core::Environment;
using core::TunnelDef;
using namespace velmora::sessions::fixtures;

// --- rows ---

TEST(TunnelRow, DerivesStateToggleAndEndpointFromTheSession)
{
    struct Case
    {
        const char* label;
        std::optional<SessionState> state; // absent: no session
        std::optional<std::int64_t> session_port;
        SessionState expected_state;
        bool active;
        const char* toggle;
        bool can_toggle;
        const char* endpoint;
    };
    // The definition's port is 15432 in every case. The session's port wins while it is starting,
    // running, stopping or failed; 15432 comes back when the session is idle, has no port or has
    // port 0. Stopping is the one state that counts as active yet cannot be toggled.
    const Case cases[] = {
        {"no session", std::nullopt, std::nullopt, SessionState::IDLE, false, "Start", true, "127.0.0.1:15432"},
        // Stopped, then moved to another port: the row shows where the next start listens.
        {"idle after a run", SessionState::IDLE, 16000, SessionState::IDLE, false, "Start", true, "127.0.0.1:15432"},
        {"starting", SessionState::STARTING, 16000, SessionState::STARTING, true, "Stop", true, "127.0.0.1:16000"},
        {"running", SessionState::RUNNING, 16000, SessionState::RUNNING, true, "Stop", true, "127.0.0.1:16000"},
        {"stopping", SessionState::STOPPING, 16000, SessionState::STOPPING, true, "Stop", false, "127.0.0.1:16000"},
        {"failed", SessionState::FAILED, std::nullopt, SessionState::FAILED, false, "Retry", true, "127.0.0.1:15432"},
        {"failed on its port", SessionState::FAILED, 16000, SessionState::FAILED, false, "Retry", true,
         "127.0.0.1:16000"},
        {"session port zero", SessionState::RUNNING, 0, SessionState::RUNNING, true, "Stop", true, "127.0.0.1:15432"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        TunnelRow row = make_row(make_def("t", "T", 15432), c.state);
        if (row.session)
        {
            row.session->local_port = c.session_port;
        }
        EXPECT_EQ(row.state(), c.expected_state);
        EXPECT_EQ(row.is_active(), c.active);
        EXPECT_EQ(row.toggle_label(), c.toggle);
        EXPECT_EQ(row.can_toggle(), c.can_toggle);
        EXPECT_EQ(row.endpoint(), c.endpoint);
    }
}

// --- visibility ---

class TunnelVisibility : public ::testing::Test
{
protected:
    TunnelVisibility()
    {
        profiles_["dev"].tunnels = {make_def("d1", "Dev db"), make_def("d2", "Dev cache")};
        profiles_["prod"].tunnels = {make_def("p1", "Prod db"), make_def("p2", "Prod cache"),
                                     make_def("p3", "Prod search")};
    }

    core::ProfileMap profiles_;
    SessionMap sessions_;
};

TEST_F(TunnelVisibility, ListsTheCurrentProfileInSavedOrderWithItsSessions)
{
    sessions_.insert_or_assign(make_session("d2", "dev", SessionState::RUNNING, 16000));

    const std::vector<TunnelRow> rows = visible_tunnels("dev", profiles_, sessions_);

    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(rows[0].profile, "dev");
    EXPECT_FALSE(rows[0].other_profile);
    EXPECT_FALSE(rows[0].session.has_value());
    EXPECT_EQ(rows[0].toggle_label(), "Start");
    EXPECT_EQ(rows[0].endpoint(), "127.0.0.1:15432");
    ASSERT_TRUE(rows[1].session.has_value());
    EXPECT_EQ(rows[1].state(), SessionState::RUNNING);
    EXPECT_EQ(rows[1].endpoint(), "127.0.0.1:16000");
}

TEST_F(TunnelVisibility, KeepsOtherProfilesTunnelsWhileActiveOrWaitingForTheirRestart)
{
    struct Case
    {
        SessionState state;
        bool restart_pending;
        bool listed;
    };
    const Case cases[] = {
        {SessionState::STARTING, false, true},
        {SessionState::RUNNING, false, true},
        {SessionState::STOPPING, false, true},
        {SessionState::IDLE, false, false},
        {SessionState::FAILED, false, false},
        {SessionState::FAILED, true, true},
        // A restart is only pending for a failed tunnel; a stale id for an idle one lists nothing.
        {SessionState::IDLE, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("{}, restart pending: {}", state_name(c.state), c.restart_pending));
        SessionMap sessions;
        // p2 sits between p1 and p3 in prod. Expecting it without them shows that a session brings
        // in its own tunnel and not the rest of its profile.
        sessions.insert_or_assign(make_session("p2", "prod", c.state));
        // A failed tunnel of another profile drops off the list unless its id is passed here; then
        // its row stays, with restart_pending set.
        const std::vector<std::string> restarting =
            c.restart_pending ? std::vector<std::string>{"p2"} : std::vector<std::string>{};

        const std::vector<TunnelRow> rows = visible_tunnels("dev", profiles_, sessions, restarting);

        if (c.listed)
        {
            ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"d1", "d2", "p2"}));
            EXPECT_EQ(rows[2].profile, "prod");
            EXPECT_TRUE(rows[2].other_profile);
            EXPECT_EQ(rows[2].definition.name, "Prod cache");
            EXPECT_EQ(rows[2].restart_pending, c.restart_pending);
        }
        else
        {
            EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"d1", "d2"}));
        }
    }
}

TEST_F(TunnelVisibility, AddsOtherProfilesInManagerOrderAndNeverListsAnIdTwice)
{
    // The sessions go in as p3, d1, p1. Rows from outside the current profile follow this order
    // and not prod's saved order of p1, p2, p3.
    sessions_.insert_or_assign(make_session("p3", "prod", SessionState::RUNNING));
    // Runs under prod with an id that is saved in dev, so dev's list already has it and must not
    // gain it a second time.
    sessions_.insert_or_assign(make_session("d1", "prod", SessionState::RUNNING));
    sessions_.insert_or_assign(make_session("p1", "prod", SessionState::STARTING));

    EXPECT_EQ(ids_of(visible_tunnels("dev", profiles_, sessions_)), (std::vector<std::string>{"d1", "d2", "p3", "p1"}));
    // This profile is not in profiles_, so it brings no rows of its own. The list holds the two
    // sessions whose ids are defined in prod.
    EXPECT_EQ(ids_of(visible_tunnels("new-profile", profiles_, sessions_)), (std::vector<std::string>{"p3", "p1"}));
}

// An import can replace the configuration while tunnels run: one whose definition went stays listed, from what
// it runs with, until it is stopped.
TEST_F(TunnelVisibility, AnActiveTunnelWhoseDefinitionIsGoneStaysListedUntilItStops)
{
    // No profile defines this id, so the row's definition has to be put together from the session:
    // its name, instance and host, with 17000 as the port of the endpoint.
    ActiveSession gone = make_session("gone", "dev", SessionState::RUNNING, 17000);
    gone.name = "Old db";
    gone.target = SessionTarget{"i-0fedcba9876543210", 3306, "old.internal"};
    sessions_.insert_or_assign(gone);
    ActiveSession elsewhere = make_session("x", "elsewhere", SessionState::RUNNING);
    sessions_.insert_or_assign(elsewhere);
    sessions_.insert_or_assign(make_session("stopped", "dev", SessionState::IDLE));

    const std::vector<TunnelRow> rows = visible_tunnels("dev", profiles_, sessions_);

    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"d1", "d2", "gone", "x"}));
    EXPECT_FALSE(rows[2].saved);
    EXPECT_FALSE(rows[2].other_profile);
    EXPECT_EQ(rows[2].definition.name, "Old db");
    EXPECT_EQ(rows[2].definition.target_instance, "i-0fedcba9876543210");
    EXPECT_EQ(rows[2].definition.remote_host, "old.internal");
    EXPECT_EQ(rows[2].endpoint(), "127.0.0.1:17000");
    EXPECT_EQ(rows[2].toggle_label(), "Stop");
    EXPECT_EQ(rows[3].definition.name, "x") << "named by its id when the session knows no name";
    EXPECT_TRUE(rows[3].other_profile);
}

TEST_F(TunnelVisibility, ATunnelStartingAgainAfterAFailureIsFailingUntilItRuns)
{
    sessions_.insert_or_assign(make_session("d1", "dev", SessionState::STARTING));
    sessions_.insert_or_assign(make_session("d2", "dev", SessionState::STARTING));
    const std::vector<std::string> retried = {"d1"};
    // The ids waiting for a restart are left empty, and the last argument holds those started
    // again after a failure. Both sessions are starting, so that list alone makes d1 failing and
    // d2 not.
    const std::vector<TunnelRow> rows = visible_tunnels("dev", profiles_, sessions_, {}, retried);
    EXPECT_TRUE(rows[0].failing()) << "restarted after a failure";
    EXPECT_FALSE(rows[1].failing()) << "started by hand";
    sessions_.insert_or_assign(make_session("d1", "dev", SessionState::RUNNING));
    // d1 is still in retried here, so the running state is enough to clear the flag and the caller
    // need not drop the id first.
    EXPECT_FALSE(visible_tunnels("dev", profiles_, sessions_, {}, retried)[0].failing()) << "it runs";
}

// What an active tunnel runs with is what its row shows; an edit saved since is flagged, not shown.
TEST_F(TunnelVisibility, AnActiveRowShowsWhatItRunsWithAndFlagsAnEditSavedSince)
{
    // The saved tunnel now says 15440 and new.internal, while the session below runs on 15432 with
    // no remote host, so a value in the row shows which of the two it came from.
    profiles_["dev"].tunnels[1].local_port = 15440;
    profiles_["dev"].tunnels[1].remote_host = "new.internal";
    ActiveSession running = make_session("d2", "dev", SessionState::RUNNING, 15432);
    running.target = SessionTarget{"i-0123456789abcdef0", 5432, std::nullopt};
    sessions_.insert_or_assign(running);

    std::vector<TunnelRow> rows = visible_tunnels("dev", profiles_, sessions_);
    EXPECT_EQ(rows[1].definition.local_port, 15432);
    EXPECT_EQ(rows[1].definition.remote_host, std::nullopt);
    EXPECT_EQ(rows[1].definition.name, "Dev cache");
    EXPECT_TRUE(rows[1].edited_while_running);
    EXPECT_FALSE(rows[0].edited_while_running);

    // Once it is no longer active the saved definition shows again.
    running.state = SessionState::FAILED;
    sessions_.insert_or_assign(running);
    // The session still carries port 15432 and its old target. A failed tunnel is not active,
    // though, so the saved values win and no edit is left to flag.
    rows = visible_tunnels("dev", profiles_, sessions_);
    EXPECT_EQ(rows[1].definition.local_port, 15440);
    EXPECT_EQ(rows[1].definition.remote_host, "new.internal");
    EXPECT_FALSE(rows[1].edited_while_running);
}

// The engine belongs to the host it was picked with, so the row's connection command follows what runs.
TEST_F(TunnelVisibility, AnActiveRowKeepsTheEngineOnlyWhileItRunsToTheHostItWasPickedWith)
{
    core::TunnelDef& saved = profiles_["dev"].tunnels[1];
    saved.remote_host = "orders.cluster-abc.rds.amazonaws.com";
    saved.engine = "postgres";
    ActiveSession running = make_session("d2", "dev", SessionState::RUNNING, 15432);
    // Pairs of the host the session runs to and the engine its row should carry. The port is 6000
    // in all three, so the host decides: the saved one keeps postgres, and another host or none
    // drops it.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"orders.cluster-abc.rds.amazonaws.com", "postgres"},
        {"10.0.0.12", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [host, engine] : cases)
    {
        SCOPED_TRACE(host.value_or("(the instance)"));
        running.target = SessionTarget{"i-0123456789abcdef0", 6000, host};
        sessions_.insert_or_assign(running);
        EXPECT_EQ(visible_tunnels("dev", profiles_, sessions_)[1].definition.engine, engine);
    }
}

// --- sorting ---

TEST(TunnelSorting, SortsByNameIgnoringCaseThenIdAndReversesWholly)
{
    // z1 is named É then b, z2 is é then a. With case folded beyond ASCII they compare as éb and
    // éa, so z2 comes first; folding ASCII letters alone would leave É before é and put z1 first.
    // Both come after Zeta, as é is not sorted like e. Alpha and alpha tie on name, and their ids
    // put a1 before a2.
    const std::vector<TunnelRow> rows = {
        make_row(make_def("b1", "beta")),    make_row(make_def("a2", "Alpha")),   make_row(make_def("a1", "alpha")),
        make_row(make_def("z1", "\u00c9b")), make_row(make_def("z2", "\u00e9a")), make_row(make_def("c1", "Zeta")),
    };
    const std::vector<std::string> ascending = {"a1", "a2", "b1", "c1", "z2", "z1"};

    EXPECT_EQ(ids_of(sort_tunnel_rows(rows)), ascending);
    // The whole order is mirrored, tie-break included: a2 now comes before a1.
    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::NAME, true)),
              std::vector<std::string>(ascending.rbegin(), ascending.rend()));
}

TEST(TunnelSorting, SortsByStatusFlippingOnlyTheRankWhenDescending)
{
    const std::vector<TunnelRow> rows = {
        make_row(make_def("i2", "zulu")),
        make_row(make_def("r2", "romeo"), SessionState::RUNNING),
        make_row(make_def("f1", "foxtrot"), SessionState::FAILED),
        make_row(make_def("i1", "India"), SessionState::IDLE),
        make_row(make_def("s1", "sierra"), SessionState::STARTING),
        make_row(make_def("r1", "Alpha"), SessionState::RUNNING),
        make_row(make_def("t1", "tango"), SessionState::STOPPING),
    };

    // The ranks run from running through starting, stopping and failed to idle, and i2, which has
    // no session, ranks as idle. Within a rank the name decides: Alpha before romeo, India before
    // zulu.
    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::STATUS)),
              (std::vector<std::string>{"r1", "r2", "s1", "t1", "f1", "i1", "i2"}));
    // The ranks turn round but the names do not: i1 still precedes i2 and r1 still precedes r2, so
    // this is not the ascending list read backwards.
    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::STATUS, true)),
              (std::vector<std::string>{"i1", "i2", "f1", "t1", "s1", "r1", "r2"}));
}

TEST(TunnelSorting, SortsByTheConfiguredPortNotTheSessionPort)
{
    std::vector<TunnelRow> rows = {
        make_row(make_def("c", "c", 3000)),
        make_row(make_def("b", "b", 2000), SessionState::RUNNING),
        make_row(make_def("a", "a", 3000)),
        make_row(make_def("d", "d", 1000)),
    };
    // By this port b would come last in ascending order. By its configured 2000 it comes second,
    // after 1000 and before the two at 3000, which go by name in both directions.
    rows[1].session->local_port = 9000;

    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::PORT)), (std::vector<std::string>{"d", "b", "a", "c"}));
    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::PORT, true)),
              (std::vector<std::string>{"a", "c", "b", "d"}));
}

TEST(TunnelSorting, KeepsInputOrderOfFullTiesInBothDirections)
{
    std::vector<TunnelRow> rows;
    for (const char* profile : {"first", "second", "third"})
    {
        TunnelRow row = make_row(make_def("same", "Same", 4000), SessionState::RUNNING);
        row.profile = profile;
        rows.push_back(row);
    }
    for (const TunnelSortField by : {TunnelSortField::NAME, TunnelSortField::STATUS, TunnelSortField::PORT})
    {
        for (const bool descending : {false, true})
        {
            SCOPED_TRACE(std::string(to_text(by)) + (descending ? " descending" : " ascending"));
            // The rows differ in profile alone, which is no sort key, so the sort has to be
            // stable. Sorting upwards and reversing the result for descending would give third,
            // second, first.
            const std::vector<TunnelRow> sorted = sort_tunnel_rows(rows, by, descending);
            ASSERT_EQ(sorted.size(), 3U);
            EXPECT_EQ(sorted[0].profile, "first");
            EXPECT_EQ(sorted[1].profile, "second");
            EXPECT_EQ(sorted[2].profile, "third");
        }
    }
}

// --- grouping ---

TEST(TunnelGrouping, PutsEveryNonIdleSessionUnderActiveAndTheRestByEnvironment)
{
    const std::vector<TunnelRow> rows = {
        make_row(make_def("none1", "n", 1, std::nullopt)),
        make_row(make_def("prod-failed", "p", 1, Environment::PROD), SessionState::FAILED),
        make_row(make_def("dev1", "d", 1, Environment::DEV)),
        make_row(make_def("prod1", "p", 1, Environment::PROD), SessionState::IDLE),
        make_row(make_def("dev-running", "d", 1, Environment::DEV), SessionState::RUNNING),
        make_row(make_def("dev2", "d", 1, Environment::DEV)),
        make_row(make_def("staging1", "s", 1, Environment::STAGING)),
    };

    const std::vector<TunnelGroup> groups = group_tunnel_rows(rows);

    std::vector<std::pair<std::string, std::vector<std::string>>> seen;
    for (const TunnelGroup& group : groups)
    {
        seen.emplace_back(group.label, ids_of(group.rows));
    }
    // none1 comes first in the input but its group comes last, so the order of groups does not
    // follow the rows. A failed session goes under Active although is_active() is false for it,
    // since any state but idle counts here; prod1 has an idle session and stays with its
    // environment. Within a group rows keep their input order, as dev1 before dev2. No row is
    // local, so there is no Local group.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"Active", {"prod-failed", "dev-running"}},
        {"Production", {"prod1"}},
        {"Staging", {"staging1"}},
        {"Dev", {"dev1", "dev2"}},
        {"No environment", {"none1"}},
    };
    EXPECT_EQ(seen, expected);
}

TEST(TunnelGrouping, ListsNoGroupForNoRows)
{
    // Groups without rows are left out, so empty input gives an empty list and not a set of bare
    // headings; likewise a single local row gives one group, with no Active beside it.
    EXPECT_TRUE(group_tunnel_rows({}).empty());
    const std::vector<TunnelGroup> local_only =
        group_tunnel_rows({make_row(make_def("l", "l", 1, Environment::LOCAL))});
    ASSERT_EQ(local_only.size(), 1U);
    EXPECT_EQ(local_only[0].label, "Local");
}

} // namespace
} // namespace velmora::sessions
