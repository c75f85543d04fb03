#pragma once

// The form in which a saved tunnel is created, edited or duplicated. It only edits values: the controller
// saves the result and starts the tunnel when asked. The remote host offers RDS and ElastiCache endpoints that
// the controller looks up on request; the local port is checked live with the tunnel manager's own rules.

#include "aws/model/instance.h"
#include "core/config.h"
#include "core/remote_kind.h"

#include <QDialog>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimer;

// Not included: moc cannot read the concepts header it brings in.
namespace velmora::aws
{
struct RdsEndpoint;
struct ElastiCacheEndpoint;
} // namespace velmora::aws

namespace velmora::ui
{

class Dialogs;

// One suggestion of the remote-host list.
struct OfferedEndpoint
{
    std::string host{};
    std::int64_t port = 0;
    std::string text{};   // what the list shows
    std::string engine{}; // as the service names it; empty when it said none

    bool operator==(const OfferedEndpoint&) const = default;
};

struct TunnelDialogOptions
{
    std::optional<core::TunnelDef> editing{};
    std::optional<std::string> prefill_target_instance{};
    // The pause after the last change of the local port before it is checked; absent: PORT_CHECK_DELAY_MS.
    std::optional<std::chrono::milliseconds> port_check_delay{};
    // The local port the edited tunnel's own live session holds: busy, but not in the way of saving.
    std::optional<std::int64_t> own_port_in_use{};
    // What the edited tunnel's live session runs with. Set, the dialog offers "Save & Restart" (once an edit
    // changes what runs) instead of "Save & Start", and Save is the default button.
    std::optional<core::TunnelDef> running{};
    // Asks before Cancel or Esc throws away changes; absent, they go without a question.
    Dialogs* dialogs = nullptr;
};

// Whether a tunnel started from `after` would forward anything differently from one started from `before`.
bool changes_what_runs(const core::TunnelDef& before, const core::TunnelDef& after);

class TunnelDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int MIN_PORT = 1;
    static constexpr int MAX_PORT = 65535;
    static constexpr int DEFAULT_REMOTE_PORT = 3306;
    static constexpr int DEFAULT_LOCAL_PORT = 8001;
    static constexpr int MIN_DIALOG_WIDTH = 600;        // px
    static constexpr int HOST_MIN_CONTENTS_LENGTH = 24; // characters
    static constexpr int PORT_CHECK_DELAY_MS = 400;
    static constexpr const char* ENVIRONMENT_TOOLTIP = "Prod tunnels are red and ask before every start";
    static constexpr const char* CUSTOM_PLACEHOLDER = "orders-db.internal.example";
    static constexpr const char* CHECK_TOOLTIP =
        "While the tunnel runs, Velmora asks the destination something small through it at every check interval "
        "(Preferences), to find a session that dropped while its port stayed open. A checked tunnel is in use as "
        "far as Session Manager knows, so its idle timeout does not close it; choose None, or turn the checks off "
        "in Preferences, to let the idle timeout apply.";

    // `instances`: the targets to offer, in this order. `existing`: the profile's definitions, for the
    // duplicate-port check.
    TunnelDialog(std::vector<aws::Instance> instances, std::vector<core::TunnelDef> existing,
                 TunnelDialogOptions options = {}, QWidget* parent = nullptr);

    // Pre-fills a copy of `original` under this dialog's own id, on the next local port no one uses.
    void duplicate_from(const core::TunnelDef& original);
    // Asks for the active kind's endpoints; called once something listens to endpoints_requested.
    void begin_discovery();
    // A kind's lookup result, at any time; empty when the lookup found nothing, was denied or failed.
    void set_endpoints(core::RemoteKind kind, std::vector<OfferedEndpoint> endpoints);
    void set_endpoints(core::RemoteKind kind, const std::vector<aws::RdsEndpoint>& endpoints);
    void set_endpoints(core::RemoteKind kind, const std::vector<aws::ElastiCacheEndpoint>& endpoints);

    core::RemoteKind kind() const { return kind_; }
    bool is_valid() const;
    // Whether the form differs from what it opened with.
    bool has_changes() const;
    // Cancel, Esc and the close button: with changes, asks first.
    void reject() override;
    std::optional<core::Environment> environment() const;
    // Accepted with Save & Start, or with Save & Restart for a running tunnel.
    bool start_requested() const { return start_requested_; }
    bool restart_offered() const { return running_.has_value(); }
    core::TunnelDef result_definition() const;

    const std::string& tunnel_id() const { return id_; }
    QLineEdit* name_field() const { return name_; }
    QComboBox* environment_field() const { return environment_; }
    QComboBox* target_field() const { return target_; }
    QRadioButton* remote_mode_button() const { return remote_mode_; }
    QRadioButton* instance_mode_button() const { return instance_mode_; }
    QRadioButton* kind_button(core::RemoteKind kind) const;
    QComboBox* host_field() const { return host_; }
    QLabel* hint_label() const { return hint_; }
    QSpinBox* remote_port_field() const { return remote_port_; }
    QSpinBox* local_port_field() const { return local_port_; }
    QLabel* port_status_label() const { return port_status_; }
    QCheckBox* autostart_box() const { return autostart_; }
    QComboBox* check_field() const { return check_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* save_and_start_button() const { return save_and_start_; }

Q_SIGNALS:
    // The kind's value: "rds" or "elasticache".
    void endpoints_requested(const QString& kind);

private:
    void build_ui();
    void load(const core::TunnelDef& definition);
    void select_target(const std::string& instance_id);
    void show_kind(core::RemoteKind kind);
    void on_kind_clicked(core::RemoteKind kind);
    void request_endpoints(core::RemoteKind kind);
    void refill_host_list();
    void on_host_picked(int index);
    void update_hint();
    // "Automatic (…)" names the check the remote port picks.
    void update_automatic_check();
    void apply_mode();
    void on_local_port_changed();
    void check_local_port();
    void revalidate();
    void finish(bool start);
    bool remote_mode() const;
    // The engine of the endpoint the host was picked from, while the host field still holds that host.
    std::optional<std::string> engine() const;

    std::vector<aws::Instance> instances_;
    std::vector<core::TunnelDef> existing_;
    std::string id_;
    std::optional<std::int64_t> own_port_in_use_;
    std::optional<core::TunnelDef> running_;
    Dialogs* dialogs_ = nullptr;
    core::TunnelDef opened_with_{}; // what has_changes compares with
    core::RemoteKind kind_ = core::RemoteKind::RDS;
    std::array<std::optional<std::vector<OfferedEndpoint>>, 3> received_{}; // by kind
    std::set<core::RemoteKind> requested_;
    bool port_check_passed_ = false;
    bool start_requested_ = false;
    // The host of the last endpoint picked (or of the loaded definition) and its engine: a host typed by hand
    // is not that endpoint, so its engine no longer applies; a changed port leaves the engine as it is.
    struct PickedEngine
    {
        std::string host;
        std::string engine;
    };
    std::optional<PickedEngine> picked_engine_;

    QLineEdit* name_ = nullptr;
    QComboBox* environment_ = nullptr;
    QComboBox* target_ = nullptr;
    QRadioButton* remote_mode_ = nullptr;
    QRadioButton* instance_mode_ = nullptr;
    std::array<QRadioButton*, 3> kind_buttons_{};
    QWidget* kinds_ = nullptr;
    QComboBox* host_ = nullptr;
    QLabel* hint_ = nullptr;
    QSpinBox* remote_port_ = nullptr;
    QSpinBox* local_port_ = nullptr;
    QLabel* port_status_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QComboBox* check_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* save_and_start_ = nullptr;
    QTimer* port_check_timer_ = nullptr;
};

} // namespace velmora::ui
