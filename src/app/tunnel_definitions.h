#pragma once

#include "app/services.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velmora::sessions
{
class TunnelManager;
} // namespace velmora::sessions

namespace velmora::ui
{
class Dialogs;
class MainWindow;
class TunnelDialog;
class WorkRunner;
} // namespace velmora::ui

namespace velmora::app
{

class CurrentProfile;
class RestartPolicy;
class SavedConfig;
class TunnelStarter;

// The saved tunnel definitions: the tunnel dialog for a new, edited or duplicated tunnel of the selected
// profile (with the endpoint lookups it asks for), the environment tag and removal. Every change is saved at
// once; `changed` asks the views to show it.
class TunnelDefinitions : public QObject
{
    Q_OBJECT

public:
    struct Parts
    {
        ui::WorkRunner& work;
        decltype(Services::list_endpoints) list_endpoints;
        ui::Dialogs& dialogs;
        ui::MainWindow& window;
        SavedConfig& config;
        const CurrentProfile& profiles;
        sessions::TunnelManager& tunnels;
        TunnelStarter& starter;
        RestartPolicy& restarts;
    };

    explicit TunnelDefinitions(Parts parts, QObject* parent = nullptr);

    // The dialog's pause before it checks a changed local port; absent: the dialog's own.
    void set_port_check_delay(std::optional<std::chrono::milliseconds> delay) { port_check_delay_ = delay; }

    // An id the selected profile does not hold opens the dialog as for a new tunnel.
    void open_dialog(const std::optional<std::string>& prefill_target = std::nullopt,
                     const std::optional<std::string>& edit_id = std::nullopt,
                     const std::optional<std::string>& duplicate_id = std::nullopt);
    // Replaces the definition with the same id in place, or appends it.
    void save(const std::string& profile, const core::TunnelDef& definition);
    // `value`: "local", "dev", "staging", "prod", or empty for none. The tunnel may be another profile's.
    void set_environment(const std::string& tunnel_id, const std::string& value);
    // Refused with a toast while the tunnel is active.
    void remove(const std::string& tunnel_id);
    // A taken port's way out: `port` saved as the selected profile's tunnel's local port, then a start by hand.
    void use_port(const std::string& tunnel_id, std::int64_t port);
    // From now on answers of lookups are dropped (the application is closing).
    void shut() { closed_ = true; }

Q_SIGNALS:
    void changed();

private:
    void lookup_endpoints(ui::TunnelDialog& dialog, const std::string& profile,
                          const std::optional<std::string>& region, const QString& kind);

    Parts parts_;
    std::optional<std::chrono::milliseconds> port_check_delay_;
    bool closed_ = false;
};

} // namespace velmora::app
