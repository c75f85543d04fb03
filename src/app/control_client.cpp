/*
 * Asks the running app one question over a local socket and turns its reply into text and an exit
 * code. run_control connects, writes one request line and reads reply lines until an answer comes;
 * state events on the way only update the state that a timeout message names. One deadline covers
 * all of these steps. Results are returned rather than printed, with the data a script would read
 * in out, and errors and remarks for a person in err.
 */
#include "app/control_client.h"

#include "core/version.h"

#include <QByteArray>
#include <QLocalSocket>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace velmora::app
{

namespace
{

using control::Answer;
using control::Command;
using control::Outcome;
using nlohmann::json;

// Each row must have exactly as many cells as the header: the width loop reads row[c] for every
// header column, and the line writer reads widths[c] for every cell. With no rows, the header
// alone is printed.
std::string table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows)
{
    std::vector<std::size_t> widths(header.size());
    for (std::size_t c = 0; c < header.size(); ++c)
    {
        widths[c] = header[c].size();
        for (const auto& row : rows)
        {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::string text;
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t c = 0; c < cells.size(); ++c)
        {
            // The last cell is not padded, so lines carry no trailing blanks. Others are filled to
            // the column width plus two spaces: under a width of 4, "ID" takes six characters.
            out += c + 1 == cells.size() ? cells[c] : fmt::format("{:<{}}  ", cells[c], widths[c]);
        }
        text += out + "\n";
    };
    line(header);
    for (const auto& row : rows)
    {
        line(row);
    }
    return text;
}

std::string tunnels_text(const std::vector<control::TunnelInfo>& tunnels, bool as_json)
{
    if (as_json)
    {
        // Starts as an explicit array so that an empty list prints as "[]"; a default json value
        // would print as "null".
        json list = json::array();
        for (const control::TunnelInfo& t : tunnels)
        {
            list.push_back({{"id", t.id},
                            {"name", t.name},
                            {"profile", t.profile},
                            {"state", t.state},
                            {"local_port", t.local_port},
                            {"destination", t.destination}});
        }
        return list.dump(2) + "\n";
    }
    std::vector<std::vector<std::string>> rows;
    for (const control::TunnelInfo& t : tunnels)
    {
        rows.push_back({t.id, t.name, t.profile, t.state, std::to_string(t.local_port), t.destination});
    }
    return table({"ID", "NAME", "PROFILE", "STATE", "PORT", "DESTINATION"}, rows);
}

std::string instances_text(const std::vector<control::InstanceInfo>& instances, bool as_json)
{
    if (as_json)
    {
        json list = json::array();
        for (const control::InstanceInfo& i : instances)
        {
            list.push_back({{"id", i.id},
                            {"name", i.name},
                            {"state", i.state},
                            {"ssm_status", i.ssm_status},
                            {"reachability", i.reachability},
                            {"private_ip", i.private_ip},
                            {"platform", i.platform}});
        }
        return list.dump(2) + "\n";
    }
    std::vector<std::vector<std::string>> rows;
    for (const control::InstanceInfo& i : instances)
    {
        // The table leaves out the platform, which only the JSON form carries. Cells must follow
        // the order of the header below.
        rows.push_back({i.id, i.name, i.state, i.ssm_status, i.reachability, i.private_ip});
    }
    return table({"ID", "NAME", "STATE", "SSM", "REACHABILITY", "PRIVATE IP"}, rows);
}

std::string name_of(const Answer& answer)
{
    return answer.tunnels.empty() ? std::string("the tunnel") : answer.tunnels.front().name;
}

ControlResult failure(Outcome outcome, const std::string& message)
{
    // Leaves out empty, so a script that captures standard output doesn't take an error text for
    // data.
    return {control::exit_code_of(outcome), "", fmt::format("{}: {}\n", core::PROGRAM_NAME, message)};
}

} // namespace

ControlResult render_answer(const ControlCommand& command, const Answer& answer)
{
    if (answer.outcome != Outcome::OK)
    {
        ControlResult result = failure(answer.outcome, answer.message);
        for (const std::string& match : answer.matches)
        {
            // When the app names several candidates, each goes on its own indented line below the
            // message.
            result.err += "  " + match + "\n";
        }
        return result;
    }
    ControlResult result;
    switch (command.request.command)
    {
    case Command::TUNNEL_LIST:
        result.out = tunnels_text(answer.tunnels, command.json);
        break;
    case Command::INSTANCES:
        result.out = instances_text(answer.instances, command.json);
        break;
    case Command::TUNNEL_START:
        if (command.request.wait && answer.port)
        {
            // Only the address goes to standard output, so a script can use it directly. A start
            // without --wait, or an answer without a port, puts its text in err instead and leaves
            // out empty.
            result.out = fmt::format("127.0.0.1:{}\n", *answer.port);
        }
        else
        {
            result.err = fmt::format("{}: {} {}\n", core::PROGRAM_NAME, name_of(answer),
                                     answer.message.empty() ? std::string("is starting.") : answer.message);
        }
        break;
    case Command::TUNNEL_STOP:
        result.err = answer.message.empty()
                         ? fmt::format("{}: stopping {}.\n", core::PROGRAM_NAME, name_of(answer))
                         : fmt::format("{}: {} {}\n", core::PROGRAM_NAME, name_of(answer), answer.message);
        break;
    case Command::TUNNEL_PORT:
        result.out = fmt::format("{}\n", answer.port.value_or(0));
        break;
    }
    return result;
}

ControlResult no_app_result(const core::Paths& paths)
{
    return failure(Outcome::NO_APP,
                   fmt::format("Velmora is not running for {}. Start it from the desktop menu (or run `velmora &`), "
                               "then try again.",
                               paths.home().string()));
}

ControlResult timeout_result(const ControlCommand& command, const std::string& last_state)
{
    const double seconds = static_cast<double>(command.timeout.count()) / 1000.0;
    // The state is known only if an event arrived before the time ran out. A waiting start that
    // saw none gets the plain "did not answer" text, as does a timeout while connecting, which
    // passes an empty state.
    if (command.request.wait && !last_state.empty())
    {
        return failure(Outcome::TIMEOUT,
                       fmt::format("{} was still {} after {:g} s; the app keeps it going.",
                                   command.request.tunnel.value_or("The tunnel"), last_state, seconds));
    }
    return failure(Outcome::TIMEOUT, fmt::format("Velmora did not answer within {:g} s.", seconds));
}

ControlResult run_control(const QString& server_name, const core::Paths& paths, const ControlCommand& command)
{
    using clock = std::chrono::steady_clock;
    // Fixed once, so each wait gets only what the earlier ones left over: after 2 s of connecting,
    // a 10 s command has 8 s left. The steady clock keeps a change of the system time from moving
    // it.
    const auto deadline = clock::now() + command.timeout;
    const auto remaining = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // Clamped at 0 because Qt's waitFor functions take -1 as "no time limit", so a deadline
        // just passed could otherwise wait forever.
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    };
    QLocalSocket socket;
    socket.connectToServer(server_name);
    if (!socket.waitForConnected(remaining()))
    {
        // No listener, or a socket file left by a crashed run: either way nothing is there to ask.
        return socket.error() == QLocalSocket::SocketTimeoutError ? timeout_result(command, {}) : no_app_result(paths);
    }
    socket.write(QByteArray::fromStdString(control::request_line(command.request)));
    if (!socket.waitForBytesWritten(remaining()))
    {
        return failure(Outcome::FAILED, "Could not send the request: " + socket.errorString().toStdString());
    }
    std::string last_state;
    for (;;)
    {
        // Handles every whole line already received before looking at the connection or the clock,
        // so an answer that came just before the app closed, or just as the time ran out, still
        // counts. One read may bring several lines.
        while (socket.canReadLine())
        {
            const control::Reply reply = control::parse_reply(socket.readLine().trimmed().toStdString());
            if (const auto* event = std::get_if<control::StateEvent>(&reply))
            {
                last_state = event->state;
                continue;
            }
            if (const auto* answer = std::get_if<Answer>(&reply))
            {
                return render_answer(command, *answer);
            }
            // What is neither an event nor an answer is held as a string, which becomes the
            // message. Another alternative added to Reply needs its own branch above, or std::get
            // throws here.
            return failure(Outcome::FAILED, std::get<std::string>(reply));
        }
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
        {
            return failure(Outcome::FAILED, "Velmora closed the connection without an answer.");
        }
        if (remaining() == 0)
        {
            return timeout_result(command, last_state);
        }
        // Sleeps in poll() until a line arrives, the app goes, or the time is up: never a busy loop.
        if (!socket.waitForReadyRead(remaining()))
        {
            if (socket.error() == QLocalSocket::SocketTimeoutError)
            {
                return timeout_result(command, last_state);
            }
            if (socket.state() == QLocalSocket::ConnectedState)
            {
                return failure(Outcome::FAILED, "Could not read the answer: " + socket.errorString().toStdString());
            }
        }
    }
}

} // namespace velmora::app
