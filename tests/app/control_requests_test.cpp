/*
 * Drives ControlRequests through request lines and hand-made callbacks, with no AWS process,
 * socket or event loop. A request enters through ask, is parsed, and either gets its answer at
 * once or, for a start, is followed until the test settles, refuses or changes the tunnel. Starts,
 * stops and checks are only recorded, so each test plays the part of the session manager: it edits
 * rows_ through set_state, which then reports the change. What comes back is parsed again and kept
 * in an Asked.
 */
#include "app/control_requests.h"

#include "sessions/session.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace velmora::app
{
namespace
{

using control::Answer;
using control::Outcome;
using S = sessions::SessionState;

// The tunnels, starts and stops ControlRequests sees, by hand; each test moves the sessions itself.
class ControlRequestsTest : public ::testing::Test
{
public:
    // Two tunnels share the name cache in different profiles, which the ambiguity tests need. The
    // production mark goes to the row added last, so another add before that line would move it.
    ControlRequestsTest()
    {
        add("t-orders", "orders-db", "dev", 15432);
        add("t-cache-dev", "cache", "dev", 16379);
        add("t-cache-qa", "cache", "qa", 16380);
        rows_.back().definition.environment = core::Environment::PROD;
    }

    // The row gets no session, and such a tunnel is reported as idle with the port from its
    // definition.
    void add(const std::string& id, const std::string& name, const std::string& profile, std::int64_t port)
    {
        sessions::TunnelRow row;
        row.definition = {
            .id = id, .name = name, .target_instance = "i-0123456789abcdef0", .remote_port = 5432, .local_port = port};
        row.profile = profile;
        rows_.push_back(row);
    }

    // Builds a fresh session for the tunnel and then announces the change. The row has to be
    // updated first, because ControlRequests reads the rows back through its tunnels callback. As
    // nothing is carried over from the previous session, a passed check or an error is gone again
    // unless this call passes it.
    void set_state(const std::string& id, S state, bool checked = false, std::optional<std::string> error = {})
    {
        for (sessions::TunnelRow& row : rows_)
        {
            if (row.definition.id == id)
            {
                row.session = sessions::ActiveSession();
                row.session->key = id;
                row.session->profile = row.profile;
                row.session->state = state;
                // The port is copied at this moment, so a later edit of the definition does not
                // reach the session.
                row.session->local_port = row.definition.local_port;
                row.session->last_error = std::move(error);
                if (checked)
                {
                    // The time itself is a plain default; having one at all is what marks the
                    // destination as checked.
                    row.session->last_checked = sessions::LocalDateTime{};
                }
            }
        }
        requests_.on_tunnel_changed(id);
    }

    // What one asker has received so far. A test sets open to false to play a client that has hung
    // up.
    struct Asked
    {
        std::vector<std::string> events;
        std::optional<Answer> answer;
        bool open = true;
    };

    // Sends `line` and keeps what comes back.
    Asked& ask(const std::string& line)
    {
        // A deque keeps references to its elements valid when more are added at the end. The
        // callbacks below and the tests hold on to this Asked while later requests come in, which
        // a growing vector would break.
        Asked& asked = asked_.emplace_back();
        requests_.handle(line, {.send =
                                    [&asked](const std::string& l) {
                                        // A line sent before the end has to be a state event;
                                        // std::get throws if it parses to anything else.
                                        const control::Reply reply = control::parse_reply(l);
                                        asked.events.push_back(std::get<control::StateEvent>(reply).state);
                                    },
                                .finish =
                                    [&asked](const std::string& l) {
                                        // The assertion leaves just this callback, so a second
                                        // answer is reported as a failure and the first one is
                                        // kept.
                                        ASSERT_FALSE(asked.answer) << "answered twice";
                                        asked.answer = std::get<Answer>(control::parse_reply(l));
                                    },
                                .open = [&asked] { return asked.open; }});
        return asked;
    }

    // Goes through the real wire line, so these tests also cover the parsing of what a client
    // sends.
    Asked& ask(const control::Request& request) { return ask(control::request_line(request)); }

    // A start that was asked for, with both of its callbacks kept, so the test chooses when it
    // ends and whether it is settled or refused.
    struct Start
    {
        std::string id;
        std::string profile;
        bool allow_production;
        std::function<void(bool)> settled;
        std::function<void(const std::string&)> refused;
    };

    std::vector<sessions::TunnelRow> rows_;
    bool checks_ = false;
    std::vector<Start> starts_;
    std::vector<std::string> stops_;
    std::vector<std::string> checks_asked_;
    // Empty means that no list has been loaded, which is not the same as a loaded list without
    // instances.
    std::optional<std::vector<aws::Instance>> instances_;
    std::deque<Asked> asked_;
    // Declared last because its callbacks use the members above: they are constructed before it
    // and destroyed after it. The start callback calls neither settled nor refused, so a request
    // stays pending until the test acts.
    ControlRequests requests_{{
        .tunnels = [this] { return rows_; },
        .checks = [this](const core::TunnelDef&) { return checks_; },
        .start =
            [this](const std::string& id, const std::string& profile, bool allow, std::function<void(bool)> settled,
                   std::function<void(const std::string&)> refused) {
                starts_.push_back({id, profile, allow, std::move(settled), std::move(refused)});
            },
        .stop = [this](const std::string& id) { stops_.push_back(id); },
        .check_now = [this](const std::string& id) { checks_asked_.push_back(id); },
        .instances = [this](const std::optional<std::string>&) { return instances_; },
    }};
};

TEST_F(ControlRequestsTest, AWaitingStartAnswersOnceTheTunnelRunsWithItsPortAndTellsEachStateOnTheWay)
{
    Asked& asked = ask({.command = control::Command::TUNNEL_START, .tunnel = "orders-db", .wait = true});
    ASSERT_EQ(starts_.size(), 1U);
    EXPECT_EQ(starts_[0].id, "t-orders");
    EXPECT_EQ(starts_[0].profile, "dev");
    EXPECT_FALSE(starts_[0].allow_production);
    set_state("t-orders", S::STARTING);
    starts_[0].settled(true);
    // A settled start means that the process was spawned. A waiting request needs the tunnel to
    // run, so it stays unanswered here.
    EXPECT_FALSE(asked.answer);
    set_state("t-cache-dev", S::RUNNING); // another tunnel's news changes nothing
    EXPECT_FALSE(asked.answer);
    set_state("t-orders", S::RUNNING);
    ASSERT_TRUE(asked.answer);
    EXPECT_EQ(asked.answer->outcome, Outcome::OK);
    EXPECT_EQ(asked.answer->port, 15432);
    // The other tunnel's running state is missing from the events, as they follow the requested
    // tunnel alone.
    EXPECT_EQ(asked.events, (std::vector<std::string>{"starting", "running"}));
    // An answered request must no longer be followed, or the next change could answer it a second
    // time.
    EXPECT_EQ(requests_.followed(), 0U);
}

TEST_F(ControlRequestsTest, WhereChecksAreOnAWaitingStartAnswersOnlyOnceTheCheckPassed)
{
    checks_ = true;
    Asked& asked = ask({.command = control::Command::TUNNEL_START, .tunnel = "t-orders", .wait = true});
    set_state("t-orders", S::STARTING);
    starts_[0].settled(true);
    // A check makes no sense before the tunnel runs, so none has been asked for while it is
    // starting.
    EXPECT_TRUE(checks_asked_.empty());
    set_state("t-orders", S::RUNNING);
    EXPECT_FALSE(asked.answer) << "running, but its destination has not answered yet";
    EXPECT_EQ(checks_asked_, std::vector<std::string>{"t-orders"}) << "not a whole interval later";
    set_state("t-orders", S::RUNNING);
    EXPECT_EQ(checks_asked_.size(), 1U) << "one check asked for, not one per event";
    // The state is the same as before and just the check time is new, so it is the check that
    // releases the answer.
    set_state("t-orders", S::RUNNING, true);
    ASSERT_TRUE(asked.answer);
    EXPECT_EQ(asked.answer->outcome, Outcome::OK);
}

TEST_F(ControlRequestsTest, AWaitingStartEndsFailedWithTheAppsReason)
{
    // Each then takes the request down a different road to failure: a refusal with no session, a
    // failure whose text comes from last_error, a stop, and the shutdown of ControlRequests. The
    // stop has no error text of its own, so going through STOPPING to IDLE yields a fixed reason.
    // The starts pile up across the cases, hence back() for the newest.
    const struct
    {
        std::string name;
        std::function<void(ControlRequestsTest&)> then;
        std::string reason;
    } cases[] = {
        {"refused before a spawn",
         [](ControlRequestsTest& t) { t.starts_.back().refused("The AWS CLI has not been located yet."); },
         "The AWS CLI has not been located yet."},
        {"failed after its spawn",
         [](ControlRequestsTest& t) {
             t.set_state("t-orders", S::STARTING);
             t.starts_.back().settled(true);
             t.set_state("t-orders", S::FAILED, false, "Port 15432 is already in use.");
         },
         "Port 15432 is already in use."},
        {"stopped before it ran",
         [](ControlRequestsTest& t) {
             t.set_state("t-orders", S::STARTING);
             t.starts_.back().settled(true);
             t.set_state("t-orders", S::STOPPING);
             t.set_state("t-orders", S::IDLE);
         },
         "The tunnel was stopped before it ran."},
        {"the app quits", [](ControlRequestsTest& t) { t.requests_.shut(); }, "Velmora is quitting."},
    };
    for (const auto& c : cases)
    {
        // The cases share one fixture, so the state left by the previous case is cleared before
        // the next start is asked for.
        set_state("t-orders", S::IDLE);
        Asked& asked = ask({.command = control::Command::TUNNEL_START, .tunnel = "orders-db", .wait = true});
        c.then(*this);
        ASSERT_TRUE(asked.answer) << c.name;
        EXPECT_EQ(asked.answer->outcome, Outcome::FAILED) << c.name;
        EXPECT_EQ(asked.answer->message, c.reason) << c.name;
        EXPECT_EQ(requests_.followed(), 0U) << c.name;
    }
}

TEST_F(ControlRequestsTest, AStartWithoutWaitAnswersOnceSpawnedAndAStartOfAnActiveTunnelSpawnsNothing)
{
    Asked& asked = ask({.command = control::Command::TUNNEL_START, .tunnel = "orders-db"});
    set_state("t-orders", S::STARTING);
    // The state change alone does not answer; a start without wait is answered by settled.
    EXPECT_FALSE(asked.answer);
    starts_[0].settled(true);
    ASSERT_TRUE(asked.answer);
    EXPECT_EQ(asked.answer->outcome, Outcome::OK);
    EXPECT_EQ(requests_.followed(), 0U);

    set_state("t-orders", S::RUNNING);
    // The tunnel already runs and checks are off, so the answer arrives within the call, with the
    // port and without a second start.
    Asked& again = ask({.command = control::Command::TUNNEL_START, .tunnel = "orders-db", .wait = true});
    EXPECT_EQ(starts_.size(), 1U);
    ASSERT_TRUE(again.answer);
    EXPECT_EQ(again.answer->port, 15432);
}

TEST_F(ControlRequestsTest, AFollowedStartWhoseAskerLeftIsDropped)
{
    Asked& asked = ask({.command = control::Command::TUNNEL_START, .tunnel = "orders-db", .wait = true});
    set_state("t-orders", S::STARTING);
    starts_[0].settled(true);
    EXPECT_EQ(requests_.followed(), 1U);
    asked.open = false;
    // The departed asker is noticed at the next change of the tunnel, not at the moment open turns
    // false. Repeating the same state is enough to trigger it.
    set_state("t-orders", S::STARTING);
    EXPECT_EQ(requests_.followed(), 0U);
    EXPECT_FALSE(asked.answer);
}

TEST_F(ControlRequestsTest, NamesResolveToOneTunnelOrAnswerWhyNot)
{
    Asked& unknown = ask({.command = control::Command::TUNNEL_STOP, .tunnel = "nope"});
    EXPECT_EQ(unknown.answer->outcome, Outcome::NOT_FOUND);
    Asked& ambiguous = ask({.command = control::Command::TUNNEL_START, .tunnel = "cache"});
    EXPECT_EQ(ambiguous.answer->outcome, Outcome::AMBIGUOUS);
    EXPECT_EQ(ambiguous.answer->matches.size(), 2U);
    // An ambiguous name must not start either candidate.
    EXPECT_TRUE(starts_.empty());
    Asked& scoped =
        ask({.command = control::Command::TUNNEL_START, .tunnel = "cache", .profile = "qa", .yes_production = true});
    ASSERT_EQ(starts_.size(), 1U);
    EXPECT_EQ(starts_[0].id, "t-cache-qa");
    EXPECT_TRUE(starts_[0].allow_production);
    // No answer yet, because nothing has settled this start; the name was resolved and the start
    // was merely passed on.
    EXPECT_FALSE(scoped.answer);
    Asked& idle = ask({.command = control::Command::TUNNEL_STOP, .tunnel = "t-cache-dev"});
    EXPECT_EQ(idle.answer->outcome, Outcome::OK);
    EXPECT_EQ(idle.answer->message, "was not running.");
    // Stopping an idle tunnel counts as done, and the stop callback is not bothered with it.
    EXPECT_TRUE(stops_.empty());
    // A failed tunnel still has a session to stop, so it is passed on like a running one and not
    // answered as idle.
    for (const S state : {S::RUNNING, S::FAILED})
    {
        set_state("t-cache-dev", state);
        Asked& stop = ask({.command = control::Command::TUNNEL_STOP, .tunnel = "t-cache-dev"});
        EXPECT_EQ(stop.answer->outcome, Outcome::OK);
        EXPECT_EQ(stop.answer->message, "");
    }
    EXPECT_EQ(stops_, (std::vector<std::string>{"t-cache-dev", "t-cache-dev"}));
}

TEST_F(ControlRequestsTest, PortAnswersOnlyForARunningTunnelAndWithThePortItRunsOn)
{
    Asked& idle = ask({.command = control::Command::TUNNEL_PORT, .tunnel = "orders-db"});
    EXPECT_EQ(idle.answer->outcome, Outcome::NOT_RUNNING);
    EXPECT_EQ(idle.answer->message, "“orders-db” is not running (idle).");
    set_state("t-orders", S::RUNNING);
    // Edited while it runs: the saved port applies at its next start.
    rows_[0].definition.local_port = 20000;
    // The definition now says 20000 while the session still holds 15432, the port that set_state
    // copied. The answer must be the one that accepts connections now.
    Asked& running = ask({.command = control::Command::TUNNEL_PORT, .tunnel = "orders-db"});
    EXPECT_EQ(running.answer->outcome, Outcome::OK);
    EXPECT_EQ(running.answer->port, 15432);
}

TEST_F(ControlRequestsTest, ListsEveryTunnelOrOneProfilesAndTheInstancesOfTheLastList)
{
    Asked& all = ask({.command = control::Command::TUNNEL_LIST});
    EXPECT_EQ(all.answer->tunnels.size(), 3U);
    // Without a session the state reads idle and the port is the saved one. The destination joins
    // the target instance and the remote port with a colon.
    EXPECT_EQ(all.answer->tunnels[0],
              (control::TunnelInfo{"t-orders", "orders-db", "dev", "idle", 15432, "i-0123456789abcdef0:5432"}));
    Asked& qa = ask({.command = control::Command::TUNNEL_LIST, .profile = "qa"});
    ASSERT_EQ(qa.answer->tunnels.size(), 1U);
    EXPECT_EQ(qa.answer->tunnels[0].id, "t-cache-qa");

    // No list has been loaded yet, so this fails instead of returning an empty list that would
    // look like an account without instances.
    Asked& none = ask({.command = control::Command::INSTANCES});
    EXPECT_EQ(none.answer->outcome, Outcome::FAILED);
    instances_ = std::vector<aws::Instance>{{.instance_id = "i-1", .name = "web-1", .state = "running"},
                                            {.instance_id = "i-2", .name = "api-1", .state = "stopped"}};
    // The filter matches part of the name: web finds web-1 and leaves out api-1.
    Asked& filtered = ask({.command = control::Command::INSTANCES, .filter = "web"});
    ASSERT_EQ(filtered.answer->instances.size(), 1U);
    EXPECT_EQ(filtered.answer->instances[0].id, "i-1");
    EXPECT_EQ(filtered.answer->instances[0].name, "web-1");
}

TEST_F(ControlRequestsTest, AMalformedRequestGetsAnErrorAnswer)
{
    // Broken JSON, another protocol version, and bytes that are not valid UTF-8. Each needs an
    // answer, since an exception would leave the client waiting.
    for (const std::string& line :
         {std::string("{"), std::string(R"({"version": 3, "command": "tunnel.list"})"), std::string("\xff\xfe")})
    {
        Asked& asked = ask(line);
        ASSERT_TRUE(asked.answer) << line;
        EXPECT_EQ(asked.answer->outcome, Outcome::BAD_REQUEST) << line;
    }
}

} // namespace
} // namespace velmora::app
