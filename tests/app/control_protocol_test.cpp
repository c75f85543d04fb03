/*
 * Checks the control channel from both ends without a socket. Requests, answers and events are
 * turned into lines and parsed back, and tunnel lookup runs on plain vectors. The command-line
 * side then turns arguments into a ControlCommand and an Answer into the stdout, stderr and exit
 * status a script sees. Both sides share the Outcome values, so the first test fixes their wire
 * names and exit statuses and later ones rely on them, as when a usage error is compared with
 * exit_code_of(Outcome::USAGE).
 */
#include "app/command_line.h"
#include "app/control_client.h"
#include "app/control_protocol.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::app
{
namespace
{

using control::Answer;
using control::Command;
using control::Outcome;
using control::Request;

TEST(ControlProtocol, EveryOutcomeHasOneWireNameAndTheExitStatusScriptsAreToldOf)
{
    struct Row
    {
        Outcome outcome;
        int exit_code;
    };
    // The statuses the help text promises: 0 done, 1 failed, 2 usage, 3 no app, 4 timeout.
    const Row expected[] = {
        {Outcome::OK, 0},          {Outcome::FAILED, 1},      {Outcome::NOT_FOUND, 1}, {Outcome::AMBIGUOUS, 1},
        {Outcome::NOT_RUNNING, 1}, {Outcome::BAD_REQUEST, 1}, {Outcome::REFUSED, 1},   {Outcome::USAGE, 2},
        {Outcome::NO_APP, 3},      {Outcome::TIMEOUT, 4},
    };
    // Together with the distinct names checked below, the equal size makes an outcome added to
    // OUTCOMES fail here until it gets a row and a status.
    ASSERT_EQ(std::size(expected), control::OUTCOMES.size());
    std::set<std::string_view> names;
    for (const Row& row : expected)
    {
        EXPECT_EQ(control::exit_code_of(row.outcome), row.exit_code) << control::wire_name_of(row.outcome);
        // The name must lead back to the same outcome, because the receiving side has nothing but
        // the name to go by.
        EXPECT_EQ(control::outcome_named(control::wire_name_of(row.outcome)), row.outcome);
        // insert reports false in second when the name is already in the set, which exposes a
        // duplicate.
        EXPECT_TRUE(names.insert(control::wire_name_of(row.outcome)).second) << "two outcomes share a wire name";
        // Several outcomes share status 1, so the meaning is looked up by status and not by
        // outcome.
        EXPECT_FALSE(control::exit_meaning(row.exit_code).empty()) << row.exit_code;
    }
}

TEST(ControlProtocol, ARequestSurvivesItsLine)
{
    // The requests range from the bare command to one with every start option set, so both absent
    // and present optional fields make the trip. The curly quotes check that text outside ASCII
    // comes back unchanged.
    const Request requests[] = {
        {.command = Command::TUNNEL_LIST},
        {.command = Command::TUNNEL_LIST, .profile = "dev"},
        {.command = Command::TUNNEL_START,
         .tunnel = "orders-db",
         .profile = "prod",
         .wait = true,
         .yes_production = true},
        {.command = Command::TUNNEL_STOP, .tunnel = "t-1"},
        {.command = Command::TUNNEL_PORT, .tunnel = "“quoted” name"},
        {.command = Command::INSTANCES, .profile = "dev", .filter = "web"},
    };
    for (const Request& request : requests)
    {
        const std::string line = control::request_line(request);
        ASSERT_EQ(line.back(), '\n');
        // The first newline must also be the last character. The receiver takes a request up to
        // its first newline, so one inside the JSON would cut the request short.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per request";
        const auto parsed = control::parse_request(line);
        ASSERT_TRUE(std::holds_alternative<Request>(parsed)) << line;
        // Whole requests are compared, so a field that was left out must come back as its default
        // and not as some other value.
        EXPECT_EQ(std::get<Request>(parsed), request) << line;
    }
}

TEST(ControlProtocol, AnythingButAWellFormedRequestOfThisVersionIsABadRequestAnswer)
{
    // Each row gets past the checks before the one it names, which shows their order: JSON, then
    // an object, then the version, then the command, then its fields. For example, version 2 with
    // a valid command is answered about the version, and tunnel.start without a tunnel passes the
    // version and command checks before it fails. A version given as the string "1" counts as no
    // version at all.
    const struct
    {
        std::string line;
        std::string says;
    } cases[] = {
        {"", "not a JSON line"},
        {"show", "not a JSON line"},
        {"{\"version\": 1, \"command\": \"tunnel.list\"", "not a JSON line"},
        {"[1, 2]", "not a JSON object"},
        {R"({"command": "tunnel.list"})", "no protocol version"},
        {R"({"version": "1", "command": "tunnel.list"})", "no protocol version"},
        {R"({"version": 2, "command": "tunnel.list"})", "protocol version 1, not 2"},
        {R"({"version": 0, "command": "tunnel.list"})", "protocol version 1, not 0"},
        {R"({"version": 1})", "names no command"},
        {R"({"version": 1, "command": "tunnel.delete"})", "Unknown command \"tunnel.delete\""},
        {R"({"version": 1, "command": 7})", "Unknown command 7"},
        {R"({"version": 1, "command": "tunnel.start"})", "names no tunnel"},
        {R"({"version": 1, "command": "tunnel.port", "tunnel": ""})", "names no tunnel"},
        {R"({"version": 1, "command": "tunnel.start", "tunnel": 5})", "\"tunnel\" must be a string"},
        {R"({"version": 1, "command": "tunnel.start", "tunnel": "a", "wait": "yes"})", "\"wait\" must be true"},
        {R"({"version": 1, "command": "instances", "profile": ["dev"]})", "\"profile\" must be a string"},
    };
    for (const auto& c : cases)
    {
        const auto parsed = control::parse_request(c.line);
        // The failure alternative is already an Answer, so the caller can send it back without
        // building an error of its own.
        ASSERT_TRUE(std::holds_alternative<Answer>(parsed)) << c.line;
        const Answer& answer = std::get<Answer>(parsed);
        EXPECT_EQ(answer.outcome, Outcome::BAD_REQUEST) << c.line;
        // Only a fragment is compared, leaving the rest of the wording free to change.
        EXPECT_NE(answer.message.find(c.says), std::string::npos) << c.line << " -> " << answer.message;
    }
}

TEST(ControlProtocol, AnswersAndEventsSurviveTheirLines)
{
    // These cover a default answer, an ambiguous one with its matches, lists of tunnels and of
    // instances, and a failure with a message. The default one matters because an answer with
    // nothing in it must still be recognised as an answer.
    const Answer answers[] = {
        {},
        {.outcome = Outcome::AMBIGUOUS, .message = "two", .matches = {"a (profile dev, id 1)", "a (profile qa, id 2)"}},
        {.tunnels = {{"t1", "orders-db", "dev", "running", 15432, "i-0123:5432"}}, .port = 15432},
        {.instances = {{"i-1", "web", "running", "Online", "ONLINE", "10.0.0.1", "Linux"}}},
        {.outcome = Outcome::FAILED, .message = "Port 15432 is already in use."},
    };
    for (const Answer& answer : answers)
    {
        // A reply line parses to one of three alternatives: an Answer, a StateEvent, or a string
        // when the line cannot be used. The type tells the client whether to stop or keep reading.
        const control::Reply reply = control::parse_reply(control::answer_line(answer));
        ASSERT_TRUE(std::holds_alternative<Answer>(reply)) << control::answer_line(answer);
        EXPECT_EQ(std::get<Answer>(reply), answer);
    }
    const control::Reply event = control::parse_reply(control::event_line({"starting"}));
    ASSERT_TRUE(std::holds_alternative<control::StateEvent>(event));
    EXPECT_EQ(std::get<control::StateEvent>(event).state, "starting");
    // These lines are, in turn, not JSON, of another version, with an unknown outcome name, and
    // with neither an outcome nor a state. Each must come back as the string alternative, not as a
    // default Answer, whose outcome could be taken for success.
    for (const std::string& bad :
         {std::string("nonsense"), std::string(R"({"version": 9, "outcome": "ok"})"),
          std::string(R"({"version": 1, "outcome": "splendid"})"), std::string(R"({"version": 1})")})
    {
        EXPECT_TRUE(std::holds_alternative<std::string>(control::parse_reply(bad))) << bad;
    }
}

TEST(ControlProtocol, FindsATunnelByIdThenByNameAndListsTheMatchesOfAnAmbiguousName)
{
    // The word cache is the name of two tunnels and the id of a fourth, so one list can show both
    // that ids win and that a profile narrows the search.
    const std::vector<control::TunnelInfo> tunnels = {
        {"t-1", "orders-db", "dev", "idle", 1, ""},
        {"t-2", "cache", "dev", "idle", 2, ""},
        {"t-3", "cache", "staging", "idle", 3, ""},
        {"cache", "named like an id", "dev", "idle", 4, ""},
    };
    // A set index is the expected position in tunnels, and an absent one means an Answer with the
    // given outcome. With profile staging, cache gives index 2: the tunnel whose id is cache
    // belongs to dev, so the profile rules it out and the name match t-3 remains. Names are
    // compared with case, so Orders-DB finds nothing.
    const struct
    {
        std::string text;
        std::optional<std::string> profile;
        std::optional<std::size_t> index;
        Outcome outcome;
    } cases[] = {
        {"t-1", std::nullopt, 0, Outcome::OK},
        {"orders-db", std::nullopt, 0, Outcome::OK},
        {"orders-db", "staging", std::nullopt, Outcome::NOT_FOUND},
        {"cache", std::nullopt, 3, Outcome::OK}, // an id wins over names
        {"cache", "staging", 2, Outcome::OK},
        {"Orders-DB", std::nullopt, std::nullopt, Outcome::NOT_FOUND},
        {"nope", std::nullopt, std::nullopt, Outcome::NOT_FOUND},
    };
    for (const auto& c : cases)
    {
        const auto found = control::find_tunnel(tunnels, c.text, c.profile);
        if (c.index)
        {
            ASSERT_TRUE(std::holds_alternative<std::size_t>(found)) << c.text;
            EXPECT_EQ(std::get<std::size_t>(found), *c.index) << c.text;
        }
        else
        {
            ASSERT_TRUE(std::holds_alternative<Answer>(found)) << c.text;
            EXPECT_EQ(std::get<Answer>(found).outcome, c.outcome) << c.text;
        }
    }
    // The tunnel whose id is cache has to be left out here. With it in the list the id would win
    // and the two equal names would never be reported.
    std::vector<control::TunnelInfo> twice = {tunnels[1], tunnels[2]};
    const auto ambiguous = control::find_tunnel(twice, "cache", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Answer>(ambiguous));
    EXPECT_EQ(std::get<Answer>(ambiguous).outcome, Outcome::AMBIGUOUS);
    // Matches keep the order of the list and carry profile and id, which is what the user needs to
    // repeat the command unambiguously.
    EXPECT_EQ(std::get<Answer>(ambiguous).matches,
              (std::vector<std::string>{"cache (profile dev, id t-2)", "cache (profile staging, id t-3)"}));
}

TEST(ControlCommandLine, ParsesEachCommandAndRefusesWhatItDoesNotTake)
{
    using namespace std::chrono_literals;
    // The values after the request in a ControlCommand are the JSON flag and the timeout. Options
    // may stand before or after the tunnel name. With --wait alone the timeout is
    // CONTROL_WAIT_TIMEOUT_MS, while --timeout 2.5 is read as seconds and becomes 2500 ms. The
    // refusals cover missing and surplus names, options that belong to another command, and
    // --timeout without --wait.
    const struct
    {
        std::vector<std::string> args;
        std::optional<ControlCommand> command; // absent: a usage error naming `says`
        std::string says;
    } cases[] = {
        {{"tunnel", "list"}, ControlCommand{{.command = Command::TUNNEL_LIST}}, ""},
        {{"tunnel", "list", "--json", "--profile", "dev"},
         ControlCommand{{.command = Command::TUNNEL_LIST, .profile = "dev"}, true},
         ""},
        {{"tunnel", "list", "--profile=dev"}, ControlCommand{{.command = Command::TUNNEL_LIST, .profile = "dev"}}, ""},
        {{"tunnel", "start", "orders-db"},
         ControlCommand{{.command = Command::TUNNEL_START, .tunnel = "orders-db"}},
         ""},
        {{"tunnel", "start", "orders-db", "--wait"},
         ControlCommand{
             {.command = Command::TUNNEL_START, .tunnel = "orders-db", .wait = true}, false, CONTROL_WAIT_TIMEOUT_MS},
         ""},
        {{"tunnel", "start", "--wait", "--timeout", "2.5", "orders-db", "--yes-production", "--profile", "prod"},
         ControlCommand{{.command = Command::TUNNEL_START,
                         .tunnel = "orders-db",
                         .profile = "prod",
                         .wait = true,
                         .yes_production = true},
                        false,
                        2500ms},
         ""},
        {{"tunnel", "stop", "t-1"}, ControlCommand{{.command = Command::TUNNEL_STOP, .tunnel = "t-1"}}, ""},
        {{"tunnel", "port", "orders-db"}, ControlCommand{{.command = Command::TUNNEL_PORT, .tunnel = "orders-db"}}, ""},
        {{"instances", "--filter", "web", "--json"},
         ControlCommand{{.command = Command::INSTANCES, .filter = "web"}, true},
         ""},
        {{"tunnel"}, std::nullopt, "tunnel needs one of list, start, stop, port"},
        {{"tunnel", "open", "x"}, std::nullopt, "unknown command: tunnel open"},
        {{"tunnel", "start"}, std::nullopt, "tunnel start needs one tunnel name or id"},
        {{"tunnel", "start", "a", "b"}, std::nullopt, "tunnel start needs one tunnel name or id"},
        {{"tunnel", "list", "extra"}, std::nullopt, "unrecognized arguments: extra"},
        {{"tunnel", "port", "a", "--wait"}, std::nullopt, "tunnel port does not take --wait"},
        {{"tunnel", "list", "--filter", "x"}, std::nullopt, "tunnel list does not take --filter"},
        {{"tunnel", "start", "a", "--timeout", "3"}, std::nullopt, "--timeout needs --wait"},
        {{"tunnel", "start", "a", "--wait", "--timeout", "soon"}, std::nullopt, "--timeout wants seconds, not soon"},
        {{"tunnel", "start", "a", "--wait", "--timeout", "-1"}, std::nullopt, "--timeout wants seconds, not -1"},
        {{"tunnel", "start", "a", "--wait", "--timeout"}, std::nullopt, "--timeout needs a value"},
        {{"tunnel", "start", "a", "--wait=yes"}, std::nullopt, "--wait takes no value"},
        {{"instances", "--profile"}, std::nullopt, "--profile needs a value"},
    };
    for (const auto& c : cases)
    {
        const CommandLine result = parse_command_line(c.args);
        // One row has a single argument, so the second is read only when it exists.
        const std::string label = c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0];
        if (c.command)
        {
            // This must be an ASSERT: the next line dereferences control, which a refused command
            // line has no reason to fill.
            ASSERT_EQ(result.action, CommandAction::CONTROL) << label << ": " << result.err;
            EXPECT_EQ(*result.control, *c.command) << label;
            continue;
        }
        EXPECT_EQ(result.action, CommandAction::EXIT) << label;
        EXPECT_EQ(result.exit_code, control::exit_code_of(Outcome::USAGE)) << label;
        // The search text runs from the program name to the newline, so the message has to match
        // in full and not just contain the expected words.
        EXPECT_NE(result.err.find("velmora: error: " + c.says + "\n"), std::string::npos)
            << label << ": " << result.err;
    }
}

TEST(ControlCommandLine, HelpListsTheCommandsAndEveryExitStatus)
{
    // Help is given even where the command is incomplete: tunnel start -h lacks a tunnel name, yet
    // exits with 0 and not with a usage error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"tunnel", "--help"}, std::vector<std::string>{"tunnel", "start", "-h"},
          std::vector<std::string>{"instances", "--help"}})
    {
        const CommandLine result = parse_command_line(args);
        EXPECT_EQ(result.action, CommandAction::EXIT);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.out.find("velmora tunnel start NAME|ID"), std::string::npos);
        // The loop follows EXIT_MEANINGS itself, so a status added there must also appear in the
        // help, as its number, two spaces and its meaning.
        for (const auto& [code, meaning] : control::EXIT_MEANINGS)
        {
            EXPECT_NE(result.out.find(std::to_string(code) + "  " + std::string(meaning)), std::string::npos) << code;
        }
    }
}

TEST(ControlOutput, EachAnswerPrintsWhereAScriptLooksAndEndsWithItsStatus)
{
    const ControlCommand list{{.command = Command::TUNNEL_LIST}};
    const ControlCommand list_json{{.command = Command::TUNNEL_LIST}, true};
    const ControlCommand start{{.command = Command::TUNNEL_START, .tunnel = "orders-db"}};
    // Differs from start only in wait, which decides whether a successful start prints an address
    // on stdout or a note on stderr.
    const ControlCommand start_wait{{.command = Command::TUNNEL_START, .tunnel = "orders-db", .wait = true}};
    const ControlCommand port{{.command = Command::TUNNEL_PORT, .tunnel = "orders-db"}};
    const ControlCommand instances{{.command = Command::INSTANCES}};
    const control::TunnelInfo orders{"t-1", "orders-db", "dev", "running", 15432, "i-0123:5432"};
    // Results go to stdout and remarks to stderr, so a script can capture stdout without filtering
    // it. A waited start prints the address and port, the port command prints the bare number, and
    // a start without wait leaves stdout empty. Table columns are as wide as their longest cell
    // plus two spaces: orders-db has 9 characters, so NAME is padded to 11. An empty JSON list
    // still prints [], which stays parseable.
    const struct
    {
        ControlCommand command;
        Answer answer;
        ControlResult expected;
    } cases[] = {
        {start_wait, {.tunnels = {orders}, .port = 15432}, {0, "127.0.0.1:15432\n", ""}},
        {port, {.tunnels = {orders}, .port = 15432}, {0, "15432\n", ""}},
        {start, {.message = "Starting.", .tunnels = {orders}}, {0, "", "velmora: orders-db Starting.\n"}},
        {list,
         {.tunnels = {orders}},
         {0,
          "ID   NAME       PROFILE  STATE    PORT   DESTINATION\n"
          "t-1  orders-db  dev      running  15432  i-0123:5432\n",
          ""}},
        {list_json,
         {.tunnels = {orders}},
         {0,
          "[\n  {\n    \"destination\": \"i-0123:5432\",\n    \"id\": \"t-1\",\n    \"local_port\": 15432,\n"
          "    \"name\": \"orders-db\",\n    \"profile\": \"dev\",\n    \"state\": \"running\"\n  }\n]\n",
          ""}},
        {list_json, {}, {0, "[]\n", ""}},
        {instances,
         {.instances = {{"i-1", "web", "running", "Online", "ONLINE", "10.0.0.1", "Linux"}}},
         {0,
          "ID   NAME  STATE    SSM     REACHABILITY  PRIVATE IP\n"
          "i-1  web   running  Online  ONLINE        10.0.0.1\n",
          ""}},
        {port,
         {.outcome = Outcome::NOT_RUNNING, .message = "“orders-db” is not running (idle)."},
         {1, "", "velmora: “orders-db” is not running (idle).\n"}},
        {start_wait,
         {.outcome = Outcome::FAILED, .message = "Port 15432 is already in use."},
         {1, "", "velmora: Port 15432 is already in use.\n"}},
        {start,
         {.outcome = Outcome::AMBIGUOUS, .message = "“cache” names 2 tunnels.", .matches = {"a", "b"}},
         {1, "", "velmora: “cache” names 2 tunnels.\n  a\n  b\n"}},
        {list,
         {.outcome = Outcome::BAD_REQUEST, .message = "Unknown command."},
         {1, "", "velmora: Unknown command.\n"}},
    };
    for (const auto& c : cases)
    {
        // Status and both streams are compared together, so a stray line on the stream that should
        // be empty fails too.
        EXPECT_EQ(render_answer(c.command, c.answer), c.expected) << c.expected.out << c.expected.err;
    }
    const core::Paths paths("/home/u/.local/state/velmora");
    // This result is built without an Answer, since there is no app to give one. Its message names
    // the state directory, which tells apart several setups of the same user.
    const ControlResult none = no_app_result(paths);
    EXPECT_EQ(none.exit_code, 3);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("Velmora is not running for /home/u/.local/state/velmora. Start it"), std::string::npos);
    // start_wait is const, so a copy takes the timeout. The 1500 ms must be shown as 1.5 s, and
    // the last state heard goes into the message.
    ControlCommand waited = start_wait;
    waited.timeout = std::chrono::milliseconds(1500);
    EXPECT_EQ(timeout_result(waited, "starting"),
              (ControlResult{4, "", "velmora: orders-db was still starting after 1.5 s; the app keeps it going.\n"}));
}

} // namespace
} // namespace velmora::app
