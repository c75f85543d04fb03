#pragma once

// The operations the fake endpoint answers, each given a parsed and authenticated call.

#include "scenario.h"
#include "wire.h"

#include "core/json_text.h"

#include <pugixml.hpp>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmora::fake_aws
{

struct Call
{
    std::string service; // the signing name: sts, ssm, ec2, rds, elasticache, sso, sso-oidc
    std::string operation;
    Protocol protocol = Protocol::AWS_QUERY;
    std::map<std::string, std::string> params; // form fields, or the query string of a REST call
    core::Json body = core::Json::object();    // JSON protocols
    std::optional<std::string> bearer_token;   // SSO portal
    std::optional<Identity> caller;
    std::optional<std::string> region; // of the signature's credential scope
    std::string request_id;
    std::optional<std::string> page_token;
    PagePosition position;

    std::string name() const { return service + ":" + operation; }
};

// What the server knows and has issued; guarded by the server's lock.
struct ServerState
{
    Scenario scenario;
    std::function<TimePoint()> clock;
    std::vector<Identity> issued_identities;
    std::vector<SsoAccessToken> issued_sso_tokens;
    std::mt19937_64 random{std::random_device{}()};
    long issued_count = 0;

    std::string random_text(std::size_t length, std::string_view alphabet);
    // The lifetime of keys handed out: the scenario's forced one, else `requested_s`.
    std::chrono::seconds issued_lifetime(long requested_s) const;
    // An identity issued now, with fresh keys; kept so that the server accepts them.
    Identity& issue_identity(const std::string& arn, const std::string& account, const std::string& user_id,
                             std::chrono::seconds lifetime);
};

// The protocol of an operation this server answers, or absent.
std::optional<Protocol> protocol_of(const std::string& service, const std::string& operation);
// The service of a form-encoded action when the request names no service itself.
std::optional<std::string> service_of_action(const std::string& action);
// The name of the page-size and page-token parameters of a paged operation, or absent for the others.
struct PagingParams
{
    std::string size;
    std::string token;
};
std::optional<PagingParams> paging_params(const std::string& service, const std::string& operation);

// Answers a call whose operation protocol_of knows. Throws ServiceError.
Reply answer(Call& call, ServerState& state);

// Shared by the operation files.
namespace detail
{

struct Window
{
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::string> next_token;
};

// The slice of `total` items this call gets, checking the requested size against the operation's limits.
Window page_window(const Call& call, const ServerState& state, std::size_t total);

// A query or EC2 XML answer being built.
class XmlAnswer
{
public:
    XmlAnswer(const Call& call, const char* xmlns);
    // <OperationResult> of the query protocol, the root element for EC2.
    pugi::xml_node result() const { return result_; }
    Reply reply() const;

private:
    pugi::xml_document document_;
    pugi::xml_node result_;
};

void add_text(pugi::xml_node parent, const char* name, const std::string& value);
void add_int(pugi::xml_node parent, const char* name, long value);
void add_bool(pugi::xml_node parent, const char* name, bool value);
// <name><Address/><Port/></name>, Port only when known; nothing when absent.
void add_endpoint(pugi::xml_node parent, const char* name, const std::optional<Endpoint>& endpoint);

Reply json_reply(const core::Json& body, Protocol protocol);

// The named parameter, or absent.
std::optional<std::string> param(const Call& call, const std::string& name);
bool param_true(const Call& call, const std::string& name);

Reply answer_sts(Call& call, ServerState& state);
Reply answer_sso(Call& call, ServerState& state);
Reply answer_ec2(Call& call, ServerState& state);
Reply answer_ssm(Call& call, ServerState& state);
Reply answer_rds(Call& call, ServerState& state);
Reply answer_elasticache(Call& call, ServerState& state);

} // namespace detail

} // namespace velmora::fake_aws
