/*
 * Supplies the working functions behind the Services table: environment checks, AWS calls, orphan
 * handling and desktop hooks. real_services wraps the local functions in lambdas that carry cancel
 * tokens, so callers pass only the data of the task. Most AWS work follows one path: build clients
 * for a profile and region, call, and rethrow any failure translated for that profile.
 * load_inventory differs by returning most failures inside its report, using shared_error to keep
 * the concrete error type. Two cancel sources run through it all, one for ordinary tasks and one
 * for ending sessions.
 */
#include "app/services.h"
#include "app/controller_common.h"

#include "aws/aws_errors.h"
#include "aws/discovery.h"
#include "aws/elasticache.h"
#include "aws/profiles.h"
#include "aws/rds.h"
#include "core/cancel.h"
#include "core/log.h"
#include "core/login_item.h"
#include "sessions/manager.h"
#include "sessions/terminal.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include <stdexcept>
#include <utility>

namespace velmora::app
{

namespace
{

// Inside a catch handler: the failure being handled, translated for the profile, with the original nested.
std::exception_ptr translated_current(const std::string& profile)
{
    // rethrow_translated leaves by throwing, so the catch is the way out of this function. The
    // pointer it returns keeps the translated failure alive after the caller's handler has ended.
    try
    {
        aws::rethrow_translated(profile);
    }
    catch (...)
    {
        return std::current_exception();
    }
}

template <typename Error> bool share_if(const std::exception& failure, std::shared_ptr<const core::TarnlinkError>& out)
{
    // The copy is made as Error and not as the base class, so its own fields survive and a later
    // dynamic cast on the shared pointer still finds the type. A class derived from Error matches
    // too, which is why the order of the calls matters.
    if (const auto* typed = dynamic_cast<const Error*>(&failure))
    {
        out = std::make_shared<const Error>(*typed);
        return true;
    }
    return false;
}

void log_tool(const core::BinaryStatus& status)
{
    log()->info("{}: {} (via {}) version={}", status.name, status.path ? status.path->string() : "not found",
                status.origin ? core::to_text(*status.origin) : "n/a", status.version.value_or("unknown"));
}

// The AWS client of one task, with the token that ends its calls.
aws::api::SessionOptions session_options(const core::CancelToken& cancel)
{
    aws::api::SessionOptions options = aws::api::SessionOptions::from_process();
    options.cancel = cancel;
    return options;
}

aws::Clients clients_for(const std::string& profile, const std::optional<std::string>& region,
                         const core::CancelToken& cancel)
{
    return aws::create(profile, region, session_options(cancel));
}

EnvironmentReport check_environment(const core::Preferences& preferences, const core::CancelToken& cancel)
{
    // The binaries are resolved from the preferences first, and the versions are then probed under
    // a timeout and the task's token.
    const core::PreflightResult probed =
        core::probe_versions(core::resolve_binaries(preferences.aws_binary, preferences.plugin_binary),
                             core::default_command_runner(core::VERSION_TIMEOUT_MS, cancel));
    for (const core::BinaryStatus& status : probed.statuses())
    {
        log_tool(status);
    }
    try
    {
        return {probed, aws::enumerate_profiles(core::process_environment())};
    }
    catch (const core::TarnlinkError& error)
    {
        // A failure to list the profiles does not lose the probe: the report carries the tool
        // results, an empty profile list and the message. Other exception types pass on to the
        // caller.
        return {probed, {}, error.message()};
    }
}

InventoryReport load_inventory(ui::SubmissionToken token, const aws::Profile& profile, const core::ProfileConfig& saved,
                               const core::CancelToken& cancel)
{
    // Saved regions win over the resolved one, and the first of them leads: its client answers
    // whoami and names the region of the report. With none saved, a single region is resolved from
    // the profile.
    const std::optional<std::string> region =
        saved.regions.empty() ? aws::resolve_region(profile, &saved) : std::optional(saved.regions.front());
    try
    {
        // Built one after the other: clients must not be created concurrently.
        std::vector<aws::Clients> by_region;
        by_region.push_back(clients_for(profile.name, region, cancel));
        // Starts at 1 because the first region already has its client. Saved regions A, B and C
        // give clients for A, then B and C; with none saved the loop does not run and by_region
        // holds one client, so front is valid in both cases.
        for (std::size_t i = 1; i < saved.regions.size(); ++i)
        {
            by_region.push_back(clients_for(profile.name, saved.regions[i], cancel));
        }
        // Identity is checked before discovery, so a failure here ends the load before any region
        // is searched.
        aws::Identity identity = aws::whoami(by_region.front());
        aws::DiscoveryResult discovery = aws::discover_regions(by_region, saved.manual_instances);
        return {token, profile.name, by_region.front().region, std::move(identity), std::move(discovery)};
    }
    catch (const core::CancelledError&)
    {
        // Must stand before the catch-all, which would turn a cancelled load into a failure
        // report.
        throw; // nobody is waiting for this report any more
    }
    catch (...)
    {
        const std::exception_ptr translated = translated_current(profile.name);
        // Null when the translated failure is not a TarnlinkError; the log line below then falls
        // back to what().
        std::shared_ptr<const core::TarnlinkError> error = shared_error(translated);
        try
        {
            // Thrown again only to get a std::exception reference to log from, since an
            // exception_ptr cannot be read directly.
            std::rethrow_exception(translated);
        }
        catch (const std::exception& failure)
        {
            log()->warn("Inventory for {} failed: {}\n{}", profile.name, error ? error->cause() : failure.what(),
                        core::describe_failure(failure));
        }
        // Without a network the manually saved instances can still be listed, so this report
        // carries them and no error. Other failures return the error and no discovery result.
        if (std::dynamic_pointer_cast<const aws::NetworkUnreachableError>(error))
        {
            return {token, profile.name, region, std::nullopt, aws::manual_only(saved.manual_instances)};
        }
        return {token, profile.name, region, std::nullopt, std::nullopt, std::move(error)};
    }
}

EndpointList list_endpoints(const std::string& profile, const std::optional<std::string>& region, core::RemoteKind kind,
                            const core::CancelToken& cancel)
{
    // Refused before any client is built. The code below tests for RDS alone and sends each
    // remaining kind to ElastiCache, so a custom host must not get that far.
    if (kind == core::RemoteKind::CUSTOM)
    {
        throw std::invalid_argument("a custom host has no endpoint listing");
    }
    // The lambda lets clients be initialised from inside a try block. Only a failure to create
    // them is translated here; what the listing calls below throw leaves this function unchanged.
    aws::Clients clients = [&] {
        try
        {
            return clients_for(profile, region, cancel);
        }
        catch (...)
        {
            aws::rethrow_translated(profile);
        }
    }();
    if (kind == core::RemoteKind::RDS)
    {
        return aws::rds::list_endpoints(clients);
    }
    return aws::elasticache::list_endpoints(clients);
}

aws::Identity check_tunnel_credentials(const aws::Profile& profile, const core::ProfileConfig& saved,
                                       const core::CancelToken& cancel)
{
    try
    {
        // The identity call is itself the check: credentials that cannot answer it throw.
        // Resolving the region inside the try means its failure is translated as well.
        return aws::whoami(clients_for(profile.name, aws::resolve_region(profile, &saved), cancel));
    }
    catch (...)
    {
        aws::rethrow_translated(profile.name);
    }
}

aws::Identity sign_in_with_mfa(const aws::Profile& profile, const core::ProfileConfig& saved, const std::string& code,
                               const core::CancelToken& cancel)
{
    try
    {
        aws::api::SessionOptions options = session_options(cancel);
        // The code is put into the options of this one client, so other tasks, which build their
        // own options, do not carry it.
        options.mfa_code = code;
        return aws::whoami(aws::create(profile.name, aws::resolve_region(profile, &saved), std::move(options)));
    }
    catch (...)
    {
        aws::rethrow_translated(profile.name);
    }
}

core::EnvMap session_credentials(const std::string& profile)
{
    // A minute's margin: a tunnel started now should not begin with keys that end as it connects.
    const auto kept = aws::api::process_mfa_credential_cache()->get(profile, std::chrono::system_clock::now(),
                                                                    std::chrono::seconds(60));
    // An empty map tells the caller that no cached credentials were found for this profile.
    if (!kept)
    {
        return {};
    }
    core::EnvMap env{{"AWS_ACCESS_KEY_ID", kept->access_key_id}, {"AWS_SECRET_ACCESS_KEY", kept->secret_access_key}};
    if (kept->session_token)
    {
        // The variable is left out when there is no token, instead of being set to an empty value.
        env["AWS_SESSION_TOKEN"] = *kept->session_token;
    }
    return env;
}

void terminate_session(const std::string& profile, const std::optional<std::string>& region,
                       const std::string& session_id, const core::CancelToken& cancel)
{
    try
    {
        clients_for(profile, region, cancel).ssm.call("TerminateSession", core::Json{{"SessionId", session_id}});
    }
    catch (...)
    {
        aws::rethrow_translated(profile);
    }
}

std::vector<core::OrphanEntry> scan_orphans(const std::filesystem::path& runtime_file, const core::CancelToken& cancel)
{
    const core::RuntimeEntries entries = core::read_runtime_file(runtime_file);
    // With nothing recorded there is no process to look up, so no command line is read.
    if (entries.empty())
    {
        return {};
    }
    // The lookup captures cancel by reference, which holds because the scan result is returned by
    // value and the token outlives the call.
    return core::scan_for_orphans(entries, {}, [&cancel](std::int64_t pid) {
        return core::ps_command_line(pid, core::COMMAND_LINE_TIMEOUT_MS, std::nullopt, cancel);
    });
}

bool signal_orphan(const core::OrphanEntry& orphan, int signal, const core::CancelToken& cancel)
{
    // First of two checks before a signal is sent. A pid that is_process_alive rejects as out of
    // range is treated like a process that has ended.
    try
    {
        if (!core::is_process_alive(orphan.entry.pid))
        {
            return false;
        }
    }
    catch (const std::out_of_range&)
    {
        return false;
    }
    // The command line is read anew because a pid can be reused after a process ends. Unless it
    // still looks like our tunnel on the recorded local port, nothing is signalled; a command line
    // that could not be read counts as no match.
    const std::optional<std::string> command_line =
        core::ps_command_line(orphan.entry.pid, core::COMMAND_LINE_TIMEOUT_MS, std::nullopt, cancel);
    if (!command_line || !core::looks_like_our_tunnel(*command_line, orphan.entry.local_port))
    {
        return false;
    }
    core::kill_orphan_group(orphan.entry.pid, signal);
    // True means the signal was issued, not that the process group has ended.
    return true;
}

} // namespace

// Returns the names of the functions left unset, in the order checked, or an empty list when the
// table is complete. A new member of Services needs its own line here, or its absence goes
// unnoticed.
std::vector<std::string> Services::missing() const
{
    std::vector<std::string> names;
    const auto check = [&names](bool present, const char* name) {
        if (!present)
        {
            names.emplace_back(name);
        }
    };
    check(static_cast<bool>(check_environment), "check_environment");
    check(static_cast<bool>(load_inventory), "load_inventory");
    check(static_cast<bool>(list_endpoints), "list_endpoints");
    check(static_cast<bool>(check_tunnel_credentials), "check_tunnel_credentials");
    check(static_cast<bool>(sign_in_with_mfa), "sign_in_with_mfa");
    check(static_cast<bool>(scan_sign_ins), "scan_sign_ins");
    check(static_cast<bool>(session_credentials), "session_credentials");
    check(static_cast<bool>(terminate_session), "terminate_session");
    check(static_cast<bool>(scan_orphans), "scan_orphans");
    check(static_cast<bool>(signal_orphan), "signal_orphan");
    check(static_cast<bool>(make_tunnel_manager), "make_tunnel_manager");
    check(static_cast<bool>(make_terminal_launcher), "make_terminal_launcher");
    check(static_cast<bool>(tray_available), "tray_available");
    check(static_cast<bool>(notify_desktop), "notify_desktop");
    check(static_cast<bool>(set_start_at_login), "set_start_at_login");
    check(static_cast<bool>(now), "now");
    check(static_cast<bool>(cancel_tasks), "cancel_tasks");
    check(static_cast<bool>(cancel_backstops), "cancel_backstops");
    return names;
}

Services real_services()
{
    // Shared by every task of this run, so that shutdown can end them all.
    const core::CancelSource tasks;
    // Kept apart from tasks so that cancel_tasks leaves a running terminate_session alone; that
    // one ends through cancel_backstops.
    const core::CancelSource backstops;
    // The lambdas below hold copies of this token, while cancel_tasks holds a copy of the source.
    // Cancelling works because those copies share one state after this function has returned.
    const core::CancelToken task = tasks.token();
    return {
        .check_environment =
            [task](const core::Preferences& preferences) { return check_environment(preferences, task); },
        .load_inventory =
            [task](ui::SubmissionToken token, const aws::Profile& profile, const core::ProfileConfig& saved,
                   const core::CancelToken& replaced) {
                // A load can be ended in two ways, by shutdown or by a newer load replacing it.
                // This source follows both tokens, so either one cancels the calls made with its
                // own token.
                const core::CancelSource either;
                either.follow(task);
                either.follow(replaced);
                return load_inventory(token, profile, saved, either.token());
            },
        .list_endpoints = [task](const std::string& profile, const std::optional<std::string>& region,
                                 core::RemoteKind kind) { return list_endpoints(profile, region, kind, task); },
        .check_tunnel_credentials =
            [task](const aws::Profile& profile, const core::ProfileConfig& saved) {
                return check_tunnel_credentials(profile, saved, task);
            },
        .sign_in_with_mfa = [task](const aws::Profile& profile, const core::ProfileConfig& saved,
                                   const std::string& code) { return sign_in_with_mfa(profile, saved, code, task); },
        .scan_sign_ins = [] { return aws::scan_sign_ins(core::process_environment()); },
        .session_credentials = [](const std::string& profile) { return session_credentials(profile); },
        .terminate_session =
            [backstop = backstops.token()](const std::string& profile, const std::optional<std::string>& region,
                                           const std::string& session_id) {
                terminate_session(profile, region, session_id, backstop);
            },
        .scan_orphans = [task](const std::filesystem::path& runtime_file) { return scan_orphans(runtime_file, task); },
        .signal_orphan = [task](const core::OrphanEntry& orphan,
                                int signal) { return signal_orphan(orphan, signal, task); },
        .make_tunnel_manager = [](const std::filesystem::path& runtime_file,
                                  QObject* parent) { return new sessions::TunnelManager(runtime_file, parent); },
        .make_terminal_launcher =
            [](const std::filesystem::path& scratch_dir, QObject* parent, sessions::EmulatorName emulator) {
                return new sessions::TerminalLauncher(scratch_dir, parent, emulator);
            },
        .tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
        .notify_desktop = ui::session_bus_notifications(),
        .set_start_at_login =
            [](bool enabled) {
                // The paths and environment are read when the setting changes, not when the table
                // is built. applicationFilePath needs the application object to exist by then.
                core::set_start_at_login(core::login_item(core::HOST_PLATFORM, core::process_environment(),
                                                          core::expand_user("~"),
                                                          QCoreApplication::applicationFilePath().toStdString()),
                                         enabled);
            },
        .now = [] { return std::chrono::system_clock::now(); },
        .cancel_tasks = [tasks] { tasks.cancel(); },
        .cancel_backstops = [backstops] { backstops.cancel(); },
    };
}

std::shared_ptr<const core::TarnlinkError> shared_error(const std::exception_ptr& failure)
{
    if (!failure)
    {
        return nullptr;
    }
    try
    {
        // Rethrowing is how the type held by the pointer is recovered; the handlers below then
        // sort it.
        std::rethrow_exception(failure);
    }
    catch (const core::TarnlinkError& error)
    {
        std::shared_ptr<const core::TarnlinkError> out;
        // Most specific first; every class here derives directly from TarnlinkError.
        if (share_if<aws::CredentialsExpiredError>(error, out) || share_if<aws::MfaCodeNeededError>(error, out) ||
            share_if<aws::CredentialsMissingError>(error, out) || share_if<aws::AccessDeniedError>(error, out) ||
            share_if<aws::NetworkUnreachableError>(error, out) || share_if<aws::RegionNotSetError>(error, out) ||
            share_if<aws::AwsCallError>(error, out) || share_if<core::ConfigError>(error, out) ||
            share_if<core::PreflightError>(error, out) || share_if<core::ProfileError>(error, out))
        {
            return out;
        }
        // Reached by a TarnlinkError of a type not listed above. The copy is made as the base
        // class, so only the base part is kept.
        return std::make_shared<const core::TarnlinkError>(error);
    }
    catch (...)
    {
        // Anything outside the TarnlinkError family gives null, the same as no failure at all, so
        // a caller that must tell the two apart has to look at the exception pointer.
        return nullptr;
    }
}

} // namespace velmora::app
