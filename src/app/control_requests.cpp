/*
 * Carries out the command line's requests inside the running app. handle parses one line and
 * answers it at once, except that a start may keep its replier in waiting_ until the outcome is
 * known. An entry leaves that map in start itself, in the callbacks given to parts_.start, in
 * on_tunnel_changed or in shut. settle judges a followed start from a fresh read of the tunnel
 * rows and answers it, but leaves the erasing to its caller. Tunnels and instances are reached
 * only through the functions in Parts.
 */
#include "app/control_requests.h"

#include "app/controller_common.h"
#include "sessions/session.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::app
{

namespace
{

using control::Answer;
using control::Outcome;

// With remote host db, port 5432 and target i-1 this gives "db:5432 via i-1"; without a remote
// host it gives "i-1:5432".
std::string destination_of(const core::TunnelDef& def)
{
    if (def.remote_host)
    {
        return fmt::format("{}:{} via {}", *def.remote_host, def.remote_port, def.target_instance);
    }
    return fmt::format("{}:{}", def.target_instance, def.remote_port);
}

// A running tunnel's port is the one it was started with, which an edit since may have changed in the saved
// definition.
std::int64_t port_of(const sessions::TunnelRow& row)
{
    // A tunnel started on 5432 and then edited to 6000 reports 5432 while it is active, and 6000
    // afterwards. The session is tested first because a row may have none.
    return row.session && row.session->local_port && row.is_active() ? *row.session->local_port
                                                                     : row.definition.local_port;
}

control::InstanceInfo info_of(const aws::Instance& instance)
{
    // A display name equal to the id is sent as empty, so the id does not appear a second time as
    // if it were a name.
    return {instance.instance_id,
            instance.display_name() == instance.instance_id ? std::string() : instance.display_name(),
            instance.state.value_or(""),
            instance.ssm_status.value_or(""),
            std::string(aws::to_text(instance.reachability())),
            instance.private_ip.value_or(""),
            instance.platform.value_or("")};
}

} // namespace

ControlRequests::ControlRequests(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {}

ControlRequests::~ControlRequests() = default;

// Gives one info per row in the same order. start, stop and port rely on this when they use the
// index from find_tunnel on the rows.
std::vector<control::TunnelInfo> ControlRequests::infos(const std::vector<sessions::TunnelRow>& rows) const
{
    std::vector<control::TunnelInfo> result;
    result.reserve(rows.size());
    for (const sessions::TunnelRow& row : rows)
    {
        result.push_back({row.definition.id, row.definition.name, row.profile,
                          std::string(sessions::state_name(row.state())), port_of(row),
                          destination_of(row.definition)});
    }
    return result;
}

void ControlRequests::handle(const std::string& line, ControlReplier reply)
{
    const auto parsed = control::parse_request(line);
    if (const auto* refusal = std::get_if<Answer>(&parsed))
    {
        log()->info("Refused a control request: {}", refusal->message);
        reply.finish(control::answer_line(*refusal));
        return;
    }
    const control::Request& request = std::get<control::Request>(parsed);
    // Only start takes over the replier, because its answer may come after this call has returned;
    // the other commands produce their answer right here.
    switch (request.command)
    {
    case control::Command::TUNNEL_LIST:
        reply.finish(control::answer_line(list(request)));
        return;
    case control::Command::TUNNEL_START:
        start(request, std::move(reply));
        return;
    case control::Command::TUNNEL_STOP:
        reply.finish(control::answer_line(stop(request)));
        return;
    case control::Command::TUNNEL_PORT:
        reply.finish(control::answer_line(port(request)));
        return;
    case control::Command::INSTANCES:
        reply.finish(control::answer_line(instances(request)));
        return;
    }
}

Answer ControlRequests::list(const control::Request& request) const
{
    Answer answer;
    // infos returns strings of its own, so each entry can be moved into the answer. A profile
    // without tunnels gives OK with an empty list, not an error.
    for (control::TunnelInfo& info : infos(parts_.tunnels()))
    {
        if (!request.profile || info.profile == *request.profile)
        {
            answer.tunnels.push_back(std::move(info));
        }
    }
    return answer;
}

void ControlRequests::start(const control::Request& request, ControlReplier reply)
{
    const std::vector<sessions::TunnelRow> rows = parts_.tunnels();
    const auto found = control::find_tunnel(infos(rows), *request.tunnel, request.profile);
    if (const auto* refusal = std::get_if<Answer>(&found))
    {
        reply.finish(control::answer_line(*refusal));
        return;
    }
    const sessions::TunnelRow& row = rows[std::get<std::size_t>(found)];
    // The entry is stored before parts_.start is called, so the callbacks can find it whenever
    // they run. They hold the key and not a reference, because the entry may be erased before they
    // are called.
    const int key = next_waiting_++;
    Waiting& waiting = waiting_[key];
    waiting.tunnel_id = row.definition.id;
    waiting.reply = std::move(reply);
    if (row.is_active())
    {
        // Already on its way: a second start would only be ignored by the manager.
        waiting.spawned = true;
        // Without --wait settle is skipped and the current state is the answer. With it, settle
        // may answer at once, as for a tunnel that runs and has been checked; otherwise the entry
        // stays for on_tunnel_changed.
        if (!request.wait || settle(waiting))
        {
            if (!request.wait)
            {
                Answer answer{.message = "It is already " + std::string(sessions::state_name(row.state())) + "."};
                answer.tunnels = infos({row});
                waiting.reply.finish(control::answer_line(answer));
            }
            waiting_.erase(key);
        }
        return;
    }
    log()->info("Starting tunnel {} for a command-line request", row.definition.id);
    // Copied because the request belongs to handle and is gone once that returns, while the
    // callback may run later.
    const bool wait = request.wait;
    parts_.start(
        row.definition.id, row.profile, request.yes_production,
        [this, key, wait](bool spawned) {
            // The key is missing once shut has answered and cleared the entries. When nothing was
            // spawned, no answer is given here and the entry stays for the refusal callback or
            // shut.
            const auto it = waiting_.find(key);
            if (it == waiting_.end() || !spawned)
            {
                return;
            }
            // Until this is set, on_tunnel_changed leaves the entry alone. The row may still show
            // idle or an earlier failure before the spawn, and settle would take that for the
            // outcome of this start.
            it->second.spawned = true;
            // Without --wait the answer goes once the process is spawned; the script does not follow it.
            if (!wait)
            {
                Answer answer{.message = "Starting."};
                // The rows are read again, so the answer shows the tunnel's state now and not the
                // one from before the start.
                for (const control::TunnelInfo& info : infos(parts_.tunnels()))
                {
                    if (info.id == it->second.tunnel_id)
                    {
                        answer.tunnels.push_back(info);
                    }
                }
                it->second.reply.finish(control::answer_line(answer));
                waiting_.erase(it);
                return;
            }
            // Changes reported before the flag was set were ignored, so the state is looked at
            // once here to catch up with them.
            if (settle(it->second))
            {
                waiting_.erase(it);
            }
        },
        [this, key](const std::string& reason) {
            // A refusal is answered as FAILED with or without --wait, since neither answer has
            // been sent by then.
            const auto it = waiting_.find(key);
            if (it == waiting_.end())
            {
                return;
            }
            it->second.reply.finish(control::answer_line({.outcome = Outcome::FAILED, .message = reason}));
            waiting_.erase(it);
        });
}

// A true result means that finish has been called. The caller must then erase the entry, because a
// second look would finish the same reply again.
bool ControlRequests::settle(Waiting& waiting)
{
    const std::vector<sessions::TunnelRow> rows = parts_.tunnels();
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const sessions::TunnelRow& r) { return r.definition.id == waiting.tunnel_id; });
    if (row == rows.end())
    {
        waiting.reply.finish(control::answer_line({.outcome = Outcome::FAILED, .message = "The tunnel was removed."}));
        return true;
    }
    const sessions::SessionState state = row->state();
    const std::string name(sessions::state_name(state));
    // last_state starts out empty, so the first look reports the current state. Later looks at an
    // unchanged state, such as one after a check, send no event.
    if (name != waiting.last_state)
    {
        waiting.last_state = name;
        waiting.reply.send(control::event_line({name}));
    }
    switch (state)
    {
    case sessions::SessionState::RUNNING:
        // Where checks are on, running means its destination has answered through it once.
        if (parts_.checks(row->definition) && !row->session->last_checked)
        {
            // The first check would otherwise come only after a whole interval.
            if (!waiting.check_asked)
            {
                waiting.check_asked = true;
                parts_.check_now(waiting.tunnel_id);
            }
            return false;
        }
        waiting.reply.finish(control::answer_line({.tunnels = infos({*row}), .port = port_of(*row)}));
        return true;
    // A failure ends the wait even if the tunnel may be restarted later.
    case sessions::SessionState::FAILED:
        waiting.reply.finish(control::answer_line(
            {.outcome = Outcome::FAILED, .message = row->failure_reason().value_or("The tunnel failed.")}));
        return true;
    // Only a start that was spawned or already active gets here, so idle means that the tunnel
    // ended before it could be answered as running.
    case sessions::SessionState::IDLE:
        waiting.reply.finish(
            control::answer_line({.outcome = Outcome::FAILED, .message = "The tunnel was stopped before it ran."}));
        return true;
    case sessions::SessionState::STARTING:
    case sessions::SessionState::STOPPING:
        return false;
    }
    return false;
}

void ControlRequests::on_tunnel_changed(const std::string& tunnel_id)
{
    for (auto it = waiting_.begin(); it != waiting_.end();)
    {
        Waiting& waiting = it->second;
        // Tested for each entry whatever tunnel changed, so a closed connection is dropped at the
        // next change of any tunnel. Nothing is sent to it, and the tunnel itself is left as it
        // is. A replier without an `open` function counts as still there.
        const bool gone = waiting.spawned && waiting.reply.open && !waiting.reply.open();
        if (gone || (waiting.spawned && waiting.tunnel_id == tunnel_id && settle(waiting)))
        {
            // erase returns the next entry, so the loop must not advance as well.
            it = waiting_.erase(it);
            continue;
        }
        ++it;
    }
}

// Also answers starts whose process has not been spawned yet. A callback that arrives afterwards
// finds no key and does nothing.
void ControlRequests::shut()
{
    for (auto& [key, waiting] : waiting_)
    {
        waiting.reply.finish(control::answer_line({.outcome = Outcome::FAILED, .message = "Velmora is quitting."}));
    }
    waiting_.clear();
}

Answer ControlRequests::stop(const control::Request& request)
{
    const std::vector<sessions::TunnelRow> rows = parts_.tunnels();
    const std::vector<control::TunnelInfo> all = infos(rows);
    const auto found = control::find_tunnel(all, *request.tunnel, request.profile);
    if (const auto* refusal = std::get_if<Answer>(&found))
    {
        return *refusal;
    }
    const control::TunnelInfo& info = all[std::get<std::size_t>(found)];
    const sessions::TunnelRow& row = rows[std::get<std::size_t>(found)];
    Answer answer;
    // Filled in before the stop is asked for, so the answer shows the state the tunnel was in, for
    // example running. The stop is not waited for. An idle tunnel is answered with OK too, and
    // only the message tells the difference.
    answer.tunnels = infos({row});
    // A failed one may be waiting for its restart: the stop is what cancels it.
    if (row.state() == sessions::SessionState::IDLE)
    {
        answer.message = "was not running.";
        return answer;
    }
    log()->info("Stopping tunnel {} for a command-line request", info.id);
    parts_.stop(info.id);
    return answer;
}

Answer ControlRequests::port(const control::Request& request) const
{
    const std::vector<sessions::TunnelRow> rows = parts_.tunnels();
    const std::vector<control::TunnelInfo> all = infos(rows);
    const auto found = control::find_tunnel(all, *request.tunnel, request.profile);
    if (const auto* refusal = std::get_if<Answer>(&found))
    {
        return *refusal;
    }
    const sessions::TunnelRow& row = rows[std::get<std::size_t>(found)];
    // A tunnel that is still starting is turned down as well, although its port is already chosen;
    // the message names the state, as in “db” is not running (starting).
    if (row.state() != sessions::SessionState::RUNNING)
    {
        return {.outcome = Outcome::NOT_RUNNING,
                .message =
                    fmt::format("“{}” is not running ({}).", row.definition.name, sessions::state_name(row.state()))};
    }
    return {.tunnels = {all[std::get<std::size_t>(found)]}, .port = port_of(row)};
}

Answer ControlRequests::instances(const control::Request& request) const
{
    // No list at all is a failure, while a list that is empty, or that the filter empties, is OK
    // with no instances.
    const std::optional<std::vector<aws::Instance>> list = parts_.instances(request.profile);
    if (!list)
    {
        return {.outcome = Outcome::FAILED,
                .message = request.profile
                               ? fmt::format("No instance list of profile {} yet; select it in Velmora first.",
                                             *request.profile)
                               : std::string("No instance list yet; select a profile in Velmora first.")};
    }
    Answer answer;
    for (const aws::Instance& instance : *list)
    {
        if (!request.filter || instance.matches(*request.filter))
        {
            answer.instances.push_back(info_of(instance));
        }
    }
    return answer;
}

} // namespace velmora::app
