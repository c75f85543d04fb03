#pragma once

#include "app/services.h"
#include "core/runtime_file.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QTimer;
class QWidget;

namespace velmora::ui
{
class Dialogs;
class WorkRunner;
} // namespace velmora::ui

namespace velmora::app
{

inline constexpr std::chrono::milliseconds ORPHAN_SIGTERM_WAIT_MS{3000};

// The tunnels an earlier run left behind: found from the runtime file before this run's first spawn rewrites it,
// offered in one question, and on Kill ended with SIGTERM and, after a wait, SIGKILL, each only while its
// process still looks like our tunnel. Ignore (or a closed box) forgets them so they are not offered again.
class OrphanGuard : public QObject
{
    Q_OBJECT

public:
    struct Parts
    {
        ui::WorkRunner& work;
        decltype(Services::scan_orphans) scan;
        decltype(Services::signal_orphan) signal;
        ui::Dialogs& dialogs;
        QPointer<QWidget> dialog_parent;
        std::filesystem::path runtime_file;
        // True once the application is quitting: an answer that comes then counts as no answer.
        std::function<bool()> quitting;
    };

    OrphanGuard(Parts parts, std::chrono::milliseconds sigterm_wait, QObject* parent = nullptr);

    void set_sigterm_wait(std::chrono::milliseconds wait) { sigterm_wait_ = wait; }
    // check_for_orphans: scans on the pool and asks when it found any.
    void check();
    // A kill waiting for its second step is abandoned (no SIGKILL, the entry stays), and nothing more is done.
    void shut();

private:
    void on_found(const std::vector<core::OrphanEntry>& orphans);
    void forget(const std::string& tunnel_id);
    void kill(const core::OrphanEntry& orphan);
    void finish_kill(const core::OrphanEntry& orphan);

    Parts parts_;
    std::chrono::milliseconds sigterm_wait_;
    std::map<std::string, QPointer<QTimer>, std::less<>> timers_;
    bool closed_ = false;
};

} // namespace velmora::app
