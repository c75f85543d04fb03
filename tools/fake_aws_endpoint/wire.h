#pragma once

// The shapes AWS's wire protocols give requests, answers and errors, as far as the fake endpoint needs them.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::fake_aws
{

enum class Protocol
{
    AWS_QUERY, // form body in, XML out (STS, RDS, ElastiCache)
    EC2,       // form body in, EC2's XML out
    JSON,      // JSON 1.1 with X-Amz-Target (SSM)
    REST_JSON, // plain REST paths, JSON out (SSO portal and SSO-OIDC)
};

// An answer in the protocol's error shape.
class ServiceError : public std::runtime_error
{
public:
    ServiceError(int status, std::string code, const std::string& message)
        : std::runtime_error(message), status_(status), code_(std::move(code))
    {}
    int status() const { return status_; }
    const std::string& code() const { return code_; }

private:
    int status_;
    std::string code_;
};

struct Reply
{
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> error_code;
};

// application/x-www-form-urlencoded: '+' is a space, %XX escapes are decoded. A repeated name keeps its last value.
std::map<std::string, std::string> parse_form(std::string_view body);

std::string base64_encode(std::string_view data);
// Absent when the text is not standard padded base64.
std::optional<std::string> base64_decode(std::string_view text);

// Where a page starts: opaque to clients (base64 with '+', '/' and '=' so that encoding mistakes show).
struct PagePosition
{
    int page = 1;
    std::size_t offset = 0;
};
std::string encode_page_token(const std::string& operation, PagePosition position);
// Absent when the token was not issued for `operation`.
std::optional<PagePosition> decode_page_token(const std::string& operation, const std::string& token);

// The error answer in the protocol's own shape, with the request id header every AWS answer carries.
Reply error_reply(Protocol protocol, const ServiceError& error, const std::string& request_id);

// Protocol-specific errors, each as AWS words it.
ServiceError access_denied(Protocol protocol, const std::string& operation, const std::string& caller_arn);
ServiceError throttled(Protocol protocol);
ServiceError unknown_access_key(Protocol protocol);
ServiceError signature_mismatch(Protocol protocol);
ServiceError expired_token(Protocol protocol);
ServiceError missing_authentication(Protocol protocol);
ServiceError invalid_parameter(Protocol protocol, const std::string& message);

} // namespace velmora::fake_aws
