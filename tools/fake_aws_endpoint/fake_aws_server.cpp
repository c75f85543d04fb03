#include "fake_aws_server.h"

#include "operations.h"
#include "scenario.h"
#include "wire.h"

#include "aws/api/sigv4.h"
#include "core/process.h"

#include <fmt/format.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::fake_aws
{
namespace
{

namespace api = velmora::aws::api;

constexpr const char* SSM_TARGET_PREFIX = "AmazonSSM.";

// Gives an empty string for an absent header, so callers that must tell absent from empty ask
// has_header first.
std::string header(const httplib::Request& request, const char* name)
{
    return request.get_header_value(name);
}

// An empty body counts as an empty object, so operations without input need not send "{}".
// Malformed text and valid JSON that is not an object, such as "[1]", end in the same error, whose
// code depends on the protocol.
core::Json parse_json_body(const std::string& body, Protocol protocol)
{
    if (body.empty())
    {
        return core::Json::object();
    }
    try
    {
        auto json = core::parse_json_text(body);
        if (json.is_object())
        {
            return json;
        }
    }
    catch (const core::JsonParseError&)
    {}
    if (protocol == Protocol::JSON)
    {
        throw ServiceError(400, "SerializationException", "Start of structure or map found where not expected.");
    }
    throw ServiceError(400, "InvalidRequestException", "The request body is not a JSON object");
}

// Which service and operation a request is for, and in which protocol to answer.
void identify(const httplib::Request& request, Call& call)
{
    // Throughout this function the protocol is set before anything can throw for that kind of
    // request, because handle picks the format of the error reply from call.protocol.
    if (request.path == "/federation/credentials" || request.path == "/token")
    {
        const bool portal = request.path == "/federation/credentials";
        call.protocol = Protocol::REST_JSON;
        call.service = portal ? "sso" : "sso-oidc";
        call.operation = portal ? "GetRoleCredentials" : "CreateToken";
        if (request.method != (portal ? "GET" : "POST"))
        {
            throw ServiceError(405, "UnknownOperationException", "Method not allowed");
        }
        // Assigning by key means that a parameter repeated in the query string keeps a single
        // value.
        for (const auto& [key, value] : request.params)
        {
            call.params[key] = value;
        }
        if (request.has_header("x-amz-sso_bearer_token"))
        {
            call.bearer_token = header(request, "x-amz-sso_bearer_token");
        }
        if (!portal)
        {
            call.body = parse_json_body(request.body, call.protocol);
        }
        return;
    }
    if (request.has_header("X-Amz-Target"))
    {
        call.protocol = Protocol::JSON;
        const std::string target = header(request, "X-Amz-Target");
        // "AmazonSSM.StartSession" is cut after the dot to "StartSession". A target with another
        // prefix and an operation that protocol_of does not know are refused alike.
        if (target.rfind(SSM_TARGET_PREFIX, 0) != 0 ||
            !protocol_of("ssm", target.substr(std::string_view(SSM_TARGET_PREFIX).size())))
        {
            throw ServiceError(400, "UnknownOperationException", "");
        }
        call.service = "ssm";
        call.operation = target.substr(std::string_view(SSM_TARGET_PREFIX).size());
        call.body = parse_json_body(request.body, call.protocol);
        return;
    }
    if (request.method != "POST" || request.path != "/")
    {
        call.protocol = Protocol::REST_JSON;
        throw ServiceError(404, "UnknownOperationException",
                           "No such operation: " + request.method + " " + request.path);
    }
    call.params = parse_form(request.body);
    const auto action = detail::param(call, "Action");
    const auto scope = api::parse_authorization_header(header(request, "Authorization"));
    // The credential scope of a signed request decides the service; the Action is consulted only
    // when no scope can be parsed. An unsigned request thus still gets a service, and with it the
    // right error format, before authenticate refuses it.
    call.service = scope ? scope->service : service_of_action(action.value_or("")).value_or("");
    call.protocol = call.service == "ec2" ? Protocol::EC2 : Protocol::AWS_QUERY;
    // Checked only after the protocol is chosen, so that a missing Action is also reported in the
    // format of the service addressed.
    if (!action)
    {
        throw ServiceError(400, "MissingAction", "Missing Action");
    }
    call.operation = *action;
    if (!protocol_of(call.service, call.operation))
    {
        throw ServiceError(400, "InvalidAction",
                           fmt::format("Could not find operation {} for version {}", *action,
                                       detail::param(call, "Version").value_or("NO_VERSION_SPECIFIED")));
    }
}

// Uses request.target, the path and query string as they came over the wire, since the signature
// covers that form and not httplib's decoded path.
api::SignableRequest signable(const httplib::Request& request)
{
    api::SignableRequest signable;
    signable.method = request.method;
    signable.url = request.target;
    for (const auto& [name, value] : request.headers)
    {
        signable.headers.emplace_back(name, value);
    }
    signable.body = request.body;
    return signable;
}

// Handed to httplib in place of its default socket options, so whatever option the listener needs
// has to be set here. The close-on-exec flag keeps child processes from inheriting the socket and
// holding the port after this server has closed it.
void set_close_on_exec(socket_t socket)
{
    const int flags = ::fcntl(socket, F_GETFD);
    if (flags >= 0)
    {
        ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
    }
    // Allows a fixed port to be bound again soon after a stop, while old connections are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

} // namespace

// The key, page token and error are written as null when absent, so these fields appear on every
// line, while session_id appears only when there is one. The record's two steady-clock times are
// left out.
core::Json to_json(const RequestRecord& record)
{
    core::Json json = {{"service", record.service}, {"operation", record.operation}};
    json["access_key_id"] = record.access_key_id ? core::Json(*record.access_key_id) : core::Json(nullptr);
    json["page_token"] = record.page_token ? core::Json(*record.page_token) : core::Json(nullptr);
    json["status"] = record.status;
    json["error"] = record.error_code ? core::Json(*record.error_code) : core::Json(nullptr);
    if (record.session_id)
    {
        json["session_id"] = *record.session_id;
    }
    return json;
}

// Answered before anything else and never recorded.
constexpr const char* WARM_UP_PATH = "/__velmora-warm-up";

// The mutex guards the state, fault_uses, records, request_count, stopping, port and writes to the
// log. The server and its thread are handled outside it, so start and stop must not run at the
// same time.
struct FakeAwsServer::Impl
{
    explicit Impl(const core::Json& scenario, ServerOptions server_options) : options(std::move(server_options))
    {
        state.scenario = parse_scenario(scenario);
        // Expiry checks and new expiries all go through state.clock, which lets a supplied clock
        // move credentials past their end without waiting.
        state.clock = options.clock ? options.clock : [] { return std::chrono::system_clock::now(); };
        // One counter per fault, matched by index; whoever replaces the fault list must resize and
        // reset this with it.
        fault_uses.assign(state.scenario.faults.size(), 0);
        if (options.request_log)
        {
            // Opened in append mode, so lines from earlier runs stay in the file. Failure to open
            // throws from the constructor, before any port is bound.
            log_fd.reset(::open(options.request_log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            if (!log_fd.valid())
            {
                throw std::runtime_error("cannot open the request log " + options.request_log->string());
            }
        }
    }

    void handle(const httplib::Request& request, httplib::Response& response);
    void authenticate(const httplib::Request& request, Call& call, std::optional<std::string>& access_key_id) const;
    const Identity* find_identity(const std::string& access_key_id) const;
    void read_page_token(Call& call) const;
    void wait_latency(std::unique_lock<std::mutex>& lock, const Call& call);
    void apply_faults(const Call& call);
    void record(const RequestRecord& entry);

    ServerOptions options;
    mutable std::mutex mutex;
    std::condition_variable wake;
    // Ends latency waits early. It is written under the mutex and read by the wait's predicate, so
    // a stop cannot slip in between the check and the sleep.
    bool stopping = false;
    ServerState state;
    std::vector<int> fault_uses;
    std::vector<RequestRecord> records;
    core::UniqueFd log_fd;
    long request_count = 0;
    httplib::Server server;
    std::thread thread;
    // Atomic because start() polls it without the mutex while the server thread sets it.
    std::atomic<bool> listen_ended{false};
    int port = 0;
};

// Runs on httplib's worker threads. Apart from the latency wait, requests are handled one at a
// time under the mutex, so the operations need no locking of their own.
void FakeAwsServer::Impl::handle(const httplib::Request& request, httplib::Response& response)
{
    if (request.path == WARM_UP_PATH)
    {
        response.status = 204;
        return;
    }
    const auto received = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    Call call;
    // The count, in eight hex digits, makes ids distinct and ordered: the first request starts
    // with 00000001. The mask keeps 48 random bits, which fill the last twelve digits.
    call.request_id =
        fmt::format("{:08x}-fa4e-4e0d-8c1a-{:012x}", ++request_count, state.random() & 0xFFFF'FFFF'FFFFULL);
    std::optional<std::string> access_key_id;
    Reply reply;
    try
    {
        // The order is part of the behaviour. Authentication needs the service and protocol,
        // faults need the caller and the page number, and the wait comes before the faults so that
        // a failing request is delayed too.
        identify(request, call);
        authenticate(request, call, access_key_id);
        read_page_token(call);
        wait_latency(lock, call);
        apply_faults(call);
        reply = answer(call, state);
        reply.headers.emplace_back("x-amzn-RequestId", call.request_id);
    }
    catch (const ServiceError& error)
    {
        reply = error_reply(call.protocol, error, call.request_id);
    }
    std::optional<std::string> session_id;
    // Taken from the body whether or not the call succeeded, so a refused TerminateSession is
    // recorded with its session as well.
    if (const auto found = call.body.find("SessionId");
        call.operation == "TerminateSession" && found != call.body.end() && found->is_string())
    {
        session_id = found->get<std::string>();
    }
    // Recorded before the reply goes out, so a client that has its answer will find the request in
    // requests().
    record({call.service, call.operation, access_key_id, call.page_token, reply.status, reply.error_code, session_id,
            received, std::chrono::steady_clock::now()});
    // From here on only local values are used, so the mutex need not be held while the response is
    // filled in.
    lock.unlock();
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers)
    {
        response.set_header(name, value);
    }
    response.set_content(reply.body, reply.content_type);
}

// Looks at the scenario's identities first, then at those issued by AssumeRole or the portal. The
// pointer refers into the state's lists, so it is for use under the mutex and not for keeping
// across a wait.
const Identity* FakeAwsServer::Impl::find_identity(const std::string& access_key_id) const
{
    for (const auto* list : {&state.scenario.identities, &state.issued_identities})
    {
        for (const auto& identity : *list)
        {
            if (identity.access_key_id == access_key_id)
            {
                return &identity;
            }
        }
    }
    return nullptr;
}

// Checks run in a fixed order, and the first to fail decides the error: header present, header
// readable, key known, service scope, signature, session token, expiry. call.caller is set only
// when all have passed.
void FakeAwsServer::Impl::authenticate(const httplib::Request& request, Call& call,
                                       std::optional<std::string>& access_key_id) const
{
    if (call.protocol == Protocol::REST_JSON)
    {
        return; // the SSO operations are unsigned
    }
    if (!request.has_header("Authorization"))
    {
        throw missing_authentication(call.protocol);
    }
    const auto authorization = api::parse_authorization_header(header(request, "Authorization"));
    if (!authorization)
    {
        throw call.protocol == Protocol::EC2 ? unknown_access_key(call.protocol)
                                             : ServiceError(400, "IncompleteSignature",
                                                            "Authorization header requires 'Credential', "
                                                            "'SignedHeaders' and 'Signature' parameters.");
    }
    // Set as soon as the header can be read, so the record names the key even when a later check
    // refuses the request.
    access_key_id = authorization->access_key_id;
    const Identity* identity = find_identity(authorization->access_key_id);
    if (identity == nullptr)
    {
        throw unknown_access_key(call.protocol);
    }
    // Bites only for SSM requests: for form requests, identify took the service from this same
    // header, so the two agree.
    if (authorization->service != call.service)
    {
        auto error = signature_mismatch(call.protocol);
        throw ServiceError(error.status(), error.code(),
                           fmt::format("Credential should be scoped to correct service: '{}'.", call.service));
    }
    try
    {
        // The signature is recomputed from the received request with the stored secret. An
        // invalid_argument from that computation is reported as a mismatch too, not as a server
        // failure.
        const auto expected = api::expected_signature(signable(request), *authorization, identity->secret_access_key);
        if (expected.signature != authorization->signature)
        {
            throw signature_mismatch(call.protocol);
        }
    }
    catch (const std::invalid_argument&)
    {
        throw signature_mismatch(call.protocol);
    }
    const std::optional<std::string> token = request.has_header("X-Amz-Security-Token")
                                                 ? std::optional<std::string>(header(request, "X-Amz-Security-Token"))
                                                 : std::nullopt;
    // Comparing the optionals covers each case at once: a temporary key sent without its token, a
    // wrong token, and a token sent with a key that has none are all refused.
    if (token != identity->session_token)
    {
        throw unknown_access_key(call.protocol);
    }
    // A credential counts as expired at the very instant of its expiry, the same rule
    // sso_token_valid applies.
    if (identity->expires && *identity->expires <= state.clock())
    {
        throw expired_token(call.protocol);
    }
    call.caller = *identity;
    call.region = authorization->region;
}

// Without a token, call.position keeps its initial value. This has to run before apply_faults,
// which compares the page with a fault's from_page.
void FakeAwsServer::Impl::read_page_token(Call& call) const
{
    const auto names = paging_params(call.service, call.operation);
    if (!names)
    {
        return;
    }
    if (call.protocol == Protocol::JSON)
    {
        const auto found = call.body.find(names->token);
        // A token that is not a string is ignored, and the request is treated as if it had none.
        if (found != call.body.end() && found->is_string())
        {
            call.page_token = found->get<std::string>();
        }
    }
    else
    {
        call.page_token = detail::param(call, names->token);
    }
    if (!call.page_token)
    {
        return;
    }
    // The operation's name goes into the decoding along with the token; a token that cannot be
    // decoded is an error and does not restart the listing.
    const auto position = decode_page_token(call.name(), *call.page_token);
    if (!position)
    {
        throw call.protocol == Protocol::JSON
            ? ServiceError(400, "InvalidNextToken", "The specified token is not valid.")
            : invalid_parameter(call.protocol, fmt::format("Invalid {}: {}", names->token, *call.page_token));
    }
    call.position = *position;
}

// An entry for the operation itself wins over "*", so with "*" at 200 an entry of 0 exempts one
// operation from the delay.
void FakeAwsServer::Impl::wait_latency(std::unique_lock<std::mutex>& lock, const Call& call)
{
    const auto& latency = state.scenario.latency_ms;
    auto found = latency.find(call.name());
    if (found == latency.end())
    {
        found = latency.find("*");
    }
    if (found != latency.end() && found->second > 0)
    {
        // The wait releases the mutex, so other requests proceed meanwhile and set_latency or
        // set_faults may change the scenario. The duration is read before the wait begins; `found`
        // must not be used after it.
        wake.wait_for(lock, std::chrono::milliseconds(found->second), [this] { return stopping; });
    }
}

// Throws for the first fault in list order that matches, so at most one applies to a request. A
// fault that is used up is skipped and lets later ones in the list match.
void FakeAwsServer::Impl::apply_faults(const Call& call)
{
    const auto& faults = state.scenario.faults;
    for (std::size_t i = 0; i < faults.size(); ++i)
    {
        const Fault& fault = faults[i];
        // With times = 2 the counter is 0, then 1 for the first two matches, and the third finds 2
        // >= 2 and passes. Without times there is no limit. A fault bound to an access key never
        // matches the unsigned SSO requests, which have no caller.
        if ((fault.operation != "*" && fault.operation != call.name()) || call.position.page < fault.from_page ||
            (fault.times && fault_uses[i] >= *fault.times) ||
            (fault.access_key_id && (!call.caller || call.caller->access_key_id != *fault.access_key_id)))
        {
            continue;
        }
        // Counted before the throw, since each fault kind below leaves the function.
        ++fault_uses[i];
        switch (fault.kind)
        {
        case FaultKind::DENY:
            throw access_denied(call.protocol, call.name(), call.caller ? call.caller->arn : "anonymous");
        case FaultKind::THROTTLE:
            throw throttled(call.protocol);
        case FaultKind::ERROR:
            throw ServiceError(fault.status, fault.code,
                               fault.message.empty() ? "We encountered an internal error. Please try again."
                                                     : fault.message);
        }
    }
}

// Called with the mutex held, which also keeps the lines in the same order as the records.
void FakeAwsServer::Impl::record(const RequestRecord& entry)
{
    records.push_back(entry);
    if (log_fd.valid())
    {
        // Parts of a record come straight from the request and may not be valid UTF-8. The replace
        // handler substitutes such bytes, where the default one would throw.
        const std::string line = to_json(entry).dump(-1, ' ', false, core::Json::error_handler_t::replace) + "\n";
        // One write per line with O_APPEND keeps lines whole even when several servers share the file.
        if (::write(log_fd.get(), line.data(), line.size()) < 0)
        {
            fmt::print(stderr, "fake-aws-endpoint: cannot write the request log\n");
        }
    }
}

FakeAwsServer::FakeAwsServer(const core::Json& scenario, ServerOptions options)
    : impl_(std::make_unique<Impl>(scenario, std::move(options)))
{
    // The handler captures `this`, so the server must be stopped before this object goes away,
    // which the destructor sees to. All paths go to one handler because identify does the routing,
    // including the errors for unknown paths.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        impl_->handle(request, response);
    };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Delete(".*", handler);
    impl_->server.set_socket_options(set_close_on_exec);
    // Without it a response written in two parts waits out the client's delayed ACK (about 40 ms a request).
    impl_->server.set_tcp_nodelay(true);
}

namespace
{
// httplib keeps a worker busy for as long as it serves a connection, so a 65th simultaneous
// connection waits until one is done.
constexpr std::size_t SERVER_THREADS = 64;
} // namespace

// The server thread uses impl_, so it must be joined before the members are destroyed; destroying
// a std::thread that is still joinable would also end the process.
FakeAwsServer::~FakeAwsServer()
{
    stop();
}

// Returns the port actually bound, which the caller needs when it passes 0 for an ephemeral one.
// On return the server accepts connections; any failure throws and leaves no thread behind.
int FakeAwsServer::start(int port)
{
    if (impl_->thread.joinable())
    {
        throw std::runtime_error("the fake AWS endpoint already runs");
    }
    // Many accounts listed at once hold a connection each while their latency runs out: more than the
    // library's default handful of workers.
    impl_->server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    const int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                                : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0)
    {
        throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}", port));
    }
    {
        // Resetting `stopping` lets latency waits work again when the server is started after a
        // stop.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = false;
        impl_->port = bound;
    }
    impl_->listen_ended = false;
    impl_->thread = std::thread([this] {
        impl_->server.listen_after_bind();
        impl_->listen_ended = true;
    });
    // httplib's stop() does nothing before the loop runs, so a stop right after start would hang the join.
    while (!impl_->server.is_running() && !impl_->listen_ended)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached when the listening loop ended by itself. The thread has to be joined before the
    // throw, or it would stay joinable and a further start() would be refused as already running.
    if (!impl_->server.is_running())
    {
        impl_->thread.join();
        throw std::runtime_error(fmt::format("cannot serve on 127.0.0.1:{}", bound));
    }
    // httplib builds some of its parsing state on first use, in whichever thread serves the first request; one
    // request served before any test's requests run side by side keeps that out of their way (and out of
    // ThreadSanitizer's, which cannot see the library's own first-use guard).
    httplib::Client warm_up("127.0.0.1", bound);
    // The result is ignored. handle answers this path before it takes the mutex, so neither the
    // request count nor the records change.
    warm_up.Post(WARM_UP_PATH, "{}", "application/x-amz-json-1.1");
    return bound;
}

// May be called repeatedly, or without a start, as the join is skipped when there is no thread.
void FakeAwsServer::stop()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    // Has to come before the join: the server's loop ends only after its workers have finished,
    // and a worker may be sleeping through a long latency.
    impl_->wake.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable())
    {
        impl_->thread.join();
    }
}

// 0 before the first start; after a stop it still gives the last port bound.
int FakeAwsServer::port() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

std::string FakeAwsServer::endpoint_url() const
{
    return fmt::format("http://127.0.0.1:{}", port());
}

// Returns a copy taken under the mutex, so the caller can go through it while further requests are
// served.
std::vector<RequestRecord> FakeAwsServer::requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

// Clears the records in memory only; the request log file keeps its lines, and request ids go on
// counting.
void FakeAwsServer::clear_requests()
{
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

// Replaces the whole list and starts all use counts from zero, even for faults that were in the
// old list. A request still waiting out its latency meets the new list.
void FakeAwsServer::set_faults(const core::Json& faults)
{
    // Parsed before the lock, so a list it cannot follow leaves the running scenario alone.
    Scenario parsed = parse_scenario(core::Json{{"faults", faults}});
    std::lock_guard lock(impl_->mutex);
    impl_->state.scenario.faults = std::move(parsed.faults);
    impl_->fault_uses.assign(impl_->state.scenario.faults.size(), 0);
}

// Replaces the whole map, so operations not named in the new one lose their delay. Requests
// already waiting keep the duration they started with.
void FakeAwsServer::set_latency(const core::Json& latency_ms)
{
    Scenario parsed = parse_scenario(core::Json{{"latency_ms", latency_ms}});
    std::lock_guard lock(impl_->mutex);
    impl_->state.scenario.latency_ms = std::move(parsed.latency_ms);
}

} // namespace velmora::fake_aws
