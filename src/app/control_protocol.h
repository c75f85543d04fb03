#pragma once

// What `velmora tunnel …` and the running app say to each other over the per-user local socket: one JSON
// request line per connection, then zero or more event lines and one answer line. Pure: no Qt, no sockets.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::app::control
{

// Raised when either side changes what a line means; an app answers any other version with an error.
inline constexpr int PROTOCOL_VERSION = 1;
// A request line longer than this is refused unread: nothing the command line sends comes near it.
inline constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;

enum class Command
{
    TUNNEL_LIST,
    TUNNEL_START,
    TUNNEL_STOP,
    TUNNEL_PORT,
    INSTANCES,
};

struct Request
{
    Command command = Command::TUNNEL_LIST;
    std::optional<std::string> tunnel{};  // a name or an id
    std::optional<std::string> profile{}; // absent: every profile (list), the one that holds the tunnel
    std::optional<std::string> filter{};  // instances: the instance list's own text filter
    bool wait = false;                    // start: answer once it runs (and its check passed), or failed
    bool yes_production = false;          // start: a production tunnel may start without a person asking
    bool operator==(const Request&) const = default;
};

// How a command ended. Every row of OUTCOMES gives its wire name and the command line's exit status, so the
// two sides and the help text cannot drift apart.
enum class Outcome
{
    OK,
    FAILED,      // refused or failed to run; the message is the app's own words
    NOT_FOUND,   // no tunnel by that name or id
    AMBIGUOUS,   // the name is several tunnels': the matches are listed
    NOT_RUNNING, // `tunnel port` of a tunnel that is not running
    BAD_REQUEST, // malformed line, unknown command or unsupported version
    REFUSED,     // the peer is not the app's own user
    USAGE,       // the command line itself was wrong (never on the wire)
    NO_APP,      // nothing answers on the socket (never on the wire)
    TIMEOUT,     // --wait ran out (never on the wire)
};

struct OutcomeRow
{
    Outcome outcome;
    std::string_view wire_name;
    int exit_code;
};

inline constexpr std::array<OutcomeRow, 10> OUTCOMES{{
    {Outcome::OK, "ok", 0},
    {Outcome::FAILED, "failed", 1},
    {Outcome::NOT_FOUND, "not_found", 1},
    {Outcome::AMBIGUOUS, "ambiguous", 1},
    {Outcome::NOT_RUNNING, "not_running", 1},
    {Outcome::BAD_REQUEST, "bad_request", 1},
    {Outcome::REFUSED, "refused", 1},
    {Outcome::USAGE, "usage", 2},
    {Outcome::NO_APP, "no_app", 3},
    {Outcome::TIMEOUT, "timeout", 4},
}};

// What each exit status tells a script, for the help text.
inline constexpr std::array<std::pair<int, std::string_view>, 5> EXIT_MEANINGS{{
    {0, "done; after --wait the tunnel runs"},
    {1, "failed, unknown or ambiguous name, not running; the reason is on standard error"},
    {2, "usage error"},
    {3, "no Velmora app is running for this user"},
    {4, "--wait ran out of time"},
}};

int exit_code_of(Outcome outcome);
std::string_view exit_meaning(int exit_code);
std::string_view wire_name_of(Outcome outcome);
std::optional<Outcome> outcome_named(std::string_view wire_name);

// One saved tunnel as the command line lists it.
struct TunnelInfo
{
    std::string id;
    std::string name;
    std::string profile;
    std::string state; // idle, starting, running, stopping, failed
    std::int64_t local_port = 0;
    std::string destination; // "{instance}:{port}", or "{host}:{port} via {instance}"
    bool operator==(const TunnelInfo&) const = default;
};

struct InstanceInfo
{
    std::string id;
    std::string name;
    std::string state;        // EC2 state, or empty
    std::string ssm_status;   // SSM ping status, or empty
    std::string reachability; // the list's own reachability word
    std::string private_ip;
    std::string platform;
    bool operator==(const InstanceInfo&) const = default;
};

struct Answer
{
    Outcome outcome = Outcome::OK;
    std::string message{};              // the reason of a failure, the note of a success
    std::vector<std::string> matches{}; // AMBIGUOUS: "name (profile, id)" of each match
    std::vector<TunnelInfo> tunnels{};  // list; start, stop and port: the one tunnel
    std::vector<InstanceInfo> instances{};
    std::optional<std::int64_t> port{}; // start --wait and port: the local port it listens on
    bool operator==(const Answer&) const = default;
};

// A line sent while a start is followed: the tunnel's state changed.
struct StateEvent
{
    std::string state;
    bool operator==(const StateEvent&) const = default;
};

// What a line the app sends is: an event, the answer, or something unreadable (the text says what).
using Reply = std::variant<StateEvent, Answer, std::string>;

std::string request_line(const Request& request);
// The request, or the answer to send back at once (BAD_REQUEST) when the line is not one.
std::variant<Request, Answer> parse_request(std::string_view line);

std::string answer_line(const Answer& answer);
std::string event_line(const StateEvent& event);
Reply parse_reply(std::string_view line);

// Resolves NAME|ID among `tunnels`: an exact id first, then an exact name (of `profile` only, when given).
// Answers the index, or the NOT_FOUND / AMBIGUOUS answer to send.
std::variant<std::size_t, Answer> find_tunnel(const std::vector<TunnelInfo>& tunnels, const std::string& name_or_id,
                                              const std::optional<std::string>& profile);

} // namespace velmora::app::control
