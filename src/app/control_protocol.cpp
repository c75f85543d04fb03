/*
 * Turns requests, events and answers into single lines of JSON and back, and resolves a tunnel
 * name to one entry of a list. A request goes out through request_line and comes in through
 * parse_request; events and answers go out through event_line and answer_line and come in through
 * parse_reply. A line that parse_request turns down becomes a BAD_REQUEST answer ready to send,
 * while one that parse_reply cannot read becomes a text for the user. Command names come from
 * COMMAND_NAMES, outcome names and exit codes from OUTCOMES, so writing and reading share one
 * table. Nothing here keeps state between calls.
 */
#include "app/control_protocol.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmora::app::control
{

namespace
{

using nlohmann::json;

// Used in both directions: request_line looks up by command, parse_request by name. request_line
// dereferences the row it finds without a check, so each Command needs one here.
constexpr std::array<std::pair<Command, std::string_view>, 5> COMMAND_NAMES{{
    {Command::TUNNEL_LIST, "tunnel.list"},
    {Command::TUNNEL_START, "tunnel.start"},
    {Command::TUNNEL_STOP, "tunnel.stop"},
    {Command::TUNNEL_PORT, "tunnel.port"},
    {Command::INSTANCES, "instances"},
}};

Answer bad_request(std::string message)
{
    return {.outcome = Outcome::BAD_REQUEST, .message = std::move(message)};
}

// A missing key and an explicit null both give nullopt, while an empty string is kept as a value.
// Any other type throws invalid_argument, which parse_request turns into an answer: a tunnel of 5
// gives “Malformed request: "tunnel" must be a string.”
std::optional<std::string> optional_text(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
    {
        return std::nullopt;
    }
    if (!it->is_string())
    {
        throw std::invalid_argument(fmt::format("\"{}\" must be a string", key));
    }
    return it->get<std::string>();
}

// Missing means false, which is why request_line can leave out flags that are not set. Unlike in
// optional_text, an explicit null is an error here, since null is not a boolean.
bool flag(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
    {
        return false;
    }
    if (!it->is_boolean())
    {
        throw std::invalid_argument(fmt::format("\"{}\" must be true or false", key));
    }
    return it->get<bool>();
}

json tunnel_json(const TunnelInfo& t)
{
    return {{"id", t.id},
            {"name", t.name},
            {"profile", t.profile},
            {"state", t.state},
            {"local_port", t.local_port},
            {"destination", t.destination}};
}

json instance_json(const InstanceInfo& i)
{
    return {{"id", i.id},
            {"name", i.name},
            {"state", i.state},
            {"ssm_status", i.ssm_status},
            {"reachability", i.reachability},
            {"private_ip", i.private_ip},
            {"platform", i.platform}};
}

// Throws nlohmann's errors on a missing or mistyped member: the caller turns them into an unreadable reply.
Answer answer_of(const json& object)
{
    Answer answer;
    // A missing outcome throws and an unknown word gives nullopt, so neither can slip through as
    // the default OK of a fresh Answer.
    const auto outcome = outcome_named(object.at("outcome").get<std::string>());
    if (!outcome)
    {
        throw std::invalid_argument("unknown outcome " + object.at("outcome").dump());
    }
    answer.outcome = *outcome;
    answer.message = object.value("message", std::string());
    answer.matches = object.value("matches", std::vector<std::string>());
    // Each tunnel member is required: one that is missing throws, and the whole answer is given
    // up. The values follow the order in which TunnelInfo declares its fields, so the two must
    // change together.
    for (const json& t : object.value("tunnels", json::array()))
    {
        answer.tunnels.push_back({t.at("id").get<std::string>(), t.at("name").get<std::string>(),
                                  t.at("profile").get<std::string>(), t.at("state").get<std::string>(),
                                  t.at("local_port").get<std::int64_t>(), t.at("destination").get<std::string>()});
    }
    // Only the id is required of an instance; other missing members become empty strings. A member
    // that is present with the wrong type still throws.
    for (const json& i : object.value("instances", json::array()))
    {
        answer.instances.push_back({i.at("id").get<std::string>(), i.value("name", std::string()),
                                    i.value("state", std::string()), i.value("ssm_status", std::string()),
                                    i.value("reachability", std::string()), i.value("private_ip", std::string()),
                                    i.value("platform", std::string())});
    }
    if (const auto port = object.find("port"); port != object.end() && !port->is_null())
    {
        answer.port = port->get<std::int64_t>();
    }
    return answer;
}

} // namespace

// An outcome without a row counts as a plain failure, 1, so it cannot look like success to a
// script. TIMEOUT, for example, finds its row and gives 4.
int exit_code_of(Outcome outcome)
{
    const auto row =
        std::find_if(OUTCOMES.begin(), OUTCOMES.end(), [&](const OutcomeRow& r) { return r.outcome == outcome; });
    return row == OUTCOMES.end() ? 1 : row->exit_code;
}

// Gives an empty view for a status without a row, such as 5.
std::string_view exit_meaning(int exit_code)
{
    const auto row = std::find_if(EXIT_MEANINGS.begin(), EXIT_MEANINGS.end(),
                                  [&](const auto& entry) { return entry.first == exit_code; });
    return row == EXIT_MEANINGS.end() ? std::string_view() : row->second;
}

std::string_view wire_name_of(Outcome outcome)
{
    const auto row =
        std::find_if(OUTCOMES.begin(), OUTCOMES.end(), [&](const OutcomeRow& r) { return r.outcome == outcome; });
    return row == OUTCOMES.end() ? "failed" : row->wire_name;
}

// Compares the exact spelling: "not_found" gives NOT_FOUND, "Not_Found" gives nullopt. The names
// of outcomes marked as never on the wire are accepted as well.
std::optional<Outcome> outcome_named(std::string_view wire_name)
{
    const auto row =
        std::find_if(OUTCOMES.begin(), OUTCOMES.end(), [&](const OutcomeRow& r) { return r.wire_name == wire_name; });
    return row == OUTCOMES.end() ? std::nullopt : std::optional<Outcome>(row->outcome);
}

std::string request_line(const Request& request)
{
    const auto name = std::find_if(COMMAND_NAMES.begin(), COMMAND_NAMES.end(),
                                   [&](const auto& entry) { return entry.first == request.command; });
    // nlohmann's library reads a braced list of pairs that each start with a string as an object.
    // The members below are added only when set, so a plain list request carries just the version
    // and the command.
    json object = {{"version", PROTOCOL_VERSION}, {"command", name->second}};
    if (request.tunnel)
    {
        object["tunnel"] = *request.tunnel;
    }
    if (request.profile)
    {
        object["profile"] = *request.profile;
    }
    if (request.filter)
    {
        object["filter"] = *request.filter;
    }
    if (request.wait)
    {
        object["wait"] = true;
    }
    if (request.yes_production)
    {
        object["yes_production"] = true;
    }
    return object.dump() + "\n";
}

// The checks run from the outside in, and the first failure decides the answer. The version is
// tested before the command, so a peer of another version hears about the version and not about a
// command unknown here.
std::variant<Request, Answer> parse_request(std::string_view line)
{
    json object;
    try
    {
        object = json::parse(line);
    }
    catch (const json::parse_error&)
    {
        return bad_request("The request is not a JSON line.");
    }
    if (!object.is_object())
    {
        return bad_request("The request is not a JSON object.");
    }
    const auto version = object.find("version");
    // is_number_integer is false for 1.0 and for "1", so both are answered like a missing version.
    if (version == object.end() || !version->is_number_integer())
    {
        return bad_request("The request has no protocol version.");
    }
    if (version->get<std::int64_t>() != PROTOCOL_VERSION)
    {
        return bad_request(fmt::format("This Velmora speaks protocol version {}, not {}; use the velmora program "
                                       "that came with the running app.",
                                       PROTOCOL_VERSION, version->dump()));
    }
    const auto command = object.find("command");
    // A command that is missing or not a string takes the end iterator directly, so the lambda
    // converts to std::string only what is known to be one.
    const auto known = command == object.end() || !command->is_string()
                           ? COMMAND_NAMES.end()
                           : std::find_if(COMMAND_NAMES.begin(), COMMAND_NAMES.end(), [&](const auto& entry) {
                                 return entry.second == command->get<std::string>();
                             });
    if (known == COMMAND_NAMES.end())
    {
        return bad_request(command == object.end() ? "The request names no command."
                                                   : "Unknown command " + command->dump() + ".");
    }
    Request request;
    request.command = known->first;
    try
    {
        request.tunnel = optional_text(object, "tunnel");
        request.profile = optional_text(object, "profile");
        request.filter = optional_text(object, "filter");
        request.wait = flag(object, "wait");
        request.yes_production = flag(object, "yes_production");
    }
    catch (const std::invalid_argument& e)
    {
        return bad_request(fmt::format("Malformed request: {}.", e.what()));
    }
    // The handlers for start, stop and port dereference request.tunnel without a check of their
    // own; this test is what guarantees that it is set.
    const bool names_tunnel = request.command == Command::TUNNEL_START || request.command == Command::TUNNEL_STOP ||
                              request.command == Command::TUNNEL_PORT;
    if (names_tunnel && (!request.tunnel || request.tunnel->empty()))
    {
        return bad_request("The request names no tunnel.");
    }
    return request;
}

// Empty members are left out, and answer_of reads a missing one as empty, so nothing is lost. Line
// breaks inside texts are escaped by dump, which leaves the final one as the only raw line break
// and keeps the answer on one line.
std::string answer_line(const Answer& answer)
{
    json object = {{"version", PROTOCOL_VERSION}, {"outcome", wire_name_of(answer.outcome)}};
    if (!answer.message.empty())
    {
        object["message"] = answer.message;
    }
    if (!answer.matches.empty())
    {
        object["matches"] = answer.matches;
    }
    if (!answer.tunnels.empty())
    {
        // The assignment yields the array now stored in the object, so `list` refers to that array
        // and push_back fills it in place.
        json& list = object["tunnels"] = json::array();
        for (const TunnelInfo& t : answer.tunnels)
        {
            list.push_back(tunnel_json(t));
        }
    }
    if (!answer.instances.empty())
    {
        json& list = object["instances"] = json::array();
        for (const InstanceInfo& i : answer.instances)
        {
            list.push_back(instance_json(i));
        }
    }
    if (answer.port)
    {
        object["port"] = *answer.port;
    }
    // Replacement keeps a name with a torn character sendable instead of throwing mid-answer.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string event_line(const StateEvent& event)
{
    return json({{"version", PROTOCOL_VERSION}, {"event", "state"}, {"state", event.state}}).dump() + "\n";
}

Reply parse_reply(std::string_view line)
{
    try
    {
        const json object = json::parse(line);
        // A missing version reads as 0 and so counts as another version. One that is not a number
        // throws and ends in the catch below.
        if (!object.is_object() || object.value("version", 0) != PROTOCOL_VERSION)
        {
            return std::string("The app answered in another protocol version; use the velmora program that came "
                               "with the running app.");
        }
        // The presence of "event" alone tells an event from an answer; its value is not looked at.
        if (object.contains("event"))
        {
            return StateEvent{object.at("state").get<std::string>()};
        }
        return answer_of(object);
    }
    catch (const std::exception& e)
    {
        return fmt::format("The app's answer could not be read: {}", e.what());
    }
}

// Ids win over names: given one tunnel with id a and name db, and a second with id db and name
// web, "db" gives index 1. A profile narrows both passes, so an id held by another profile is
// passed over. The index is only good for a list in the same order as `tunnels`.
std::variant<std::size_t, Answer> find_tunnel(const std::vector<TunnelInfo>& tunnels, const std::string& name_or_id,
                                              const std::optional<std::string>& profile)
{
    const auto in_scope = [&](const TunnelInfo& t) { return !profile || t.profile == *profile; };
    for (std::size_t i = 0; i < tunnels.size(); ++i)
    {
        if (tunnels[i].id == name_or_id && in_scope(tunnels[i]))
        {
            return i;
        }
    }
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < tunnels.size(); ++i)
    {
        if (tunnels[i].name == name_or_id && in_scope(tunnels[i]))
        {
            named.push_back(i);
        }
    }
    if (named.size() == 1)
    {
        return named.front();
    }
    if (named.empty())
    {
        return Answer{.outcome = Outcome::NOT_FOUND,
                      .message = profile ? fmt::format("No tunnel named “{}” in profile {}.", name_or_id, *profile)
                                         : fmt::format("No tunnel named “{}”.", name_or_id)};
    }
    // Two tunnels named db in profiles dev and prod end up here when no profile is given; with
    // prod, one is left and its index is returned above. Within a single profile only the id can
    // tell them apart, so each match shows it.
    Answer answer{.outcome = Outcome::AMBIGUOUS,
                  .message =
                      fmt::format("“{}” names {} tunnels; give its id, or --profile.", name_or_id, named.size())};
    for (const std::size_t i : named)
    {
        answer.matches.push_back(
            fmt::format("{} (profile {}, id {})", tunnels[i].name, tunnels[i].profile, tunnels[i].id));
    }
    return answer;
}

} // namespace velmora::app::control
