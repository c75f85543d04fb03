#pragma once

#include "app/control_protocol.h"
#include "aws/model/instance.h"
#include "sessions/tunnel_rows.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app
{

// Where the answer to one connection goes. `send` may be called for events; `finish` once, last; `open`
// says whether the asker is still there (a script may give up and close before a start settles).
struct ControlReplier
{
    std::function<void(const std::string& line)> send;
    std::function<void(const std::string& line)> finish;
    std::function<bool()> open;
};

// Answers what `velmora tunnel …` and `velmora instances` ask the running app: every start and stop goes
// through the tunnel starter like a user's, and a waiting start is followed by the tunnel's own state changes.
class ControlRequests : public QObject
{
    Q_OBJECT

public:
    struct Parts
    {
        std::function<std::vector<sessions::TunnelRow>()> tunnels;
        // Whether a running tunnel of this definition is checked end to end.
        std::function<bool(const core::TunnelDef&)> checks;
        std::function<void(const std::string& tunnel_id, const std::string& profile, bool allow_production,
                           std::function<void(bool spawned)> settled,
                           std::function<void(const std::string& reason)> refused)>
            start;
        std::function<void(const std::string& tunnel_id)> stop;
        // Checks a running tunnel end to end now rather than at its next interval.
        std::function<void(const std::string& tunnel_id)> check_now;
        // The last inventory of a profile (absent: the selected one), when there is one.
        std::function<std::optional<std::vector<aws::Instance>>(const std::optional<std::string>& profile)> instances;
    };

    explicit ControlRequests(Parts parts, QObject* parent = nullptr);
    ~ControlRequests() override;

    // One request line; the answer goes to `reply`, at once or once a followed start settles.
    void handle(const std::string& line, ControlReplier reply);
    // A tunnel's session changed (its state, or its check answered): followed starts look again.
    void on_tunnel_changed(const std::string& tunnel_id);
    // The application is closing: every followed start is answered as failed.
    void shut();
    std::size_t followed() const { return waiting_.size(); }

private:
    struct Waiting
    {
        std::string tunnel_id;
        ControlReplier reply;
        bool spawned = false;
        std::string last_state;
        bool check_asked = false;
    };

    std::vector<control::TunnelInfo> infos(const std::vector<sessions::TunnelRow>& rows) const;
    control::Answer list(const control::Request& request) const;
    void start(const control::Request& request, ControlReplier reply);
    control::Answer stop(const control::Request& request);
    control::Answer port(const control::Request& request) const;
    control::Answer instances(const control::Request& request) const;
    // Answers the followed start when it has settled; true when it has.
    bool settle(Waiting& waiting);

    Parts parts_;
    std::map<int, Waiting> waiting_; // by a number of its own: a tunnel may be waited for twice
    int next_waiting_ = 0;
};

} // namespace velmora::app
