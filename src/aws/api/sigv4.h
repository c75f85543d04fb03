#pragma once

#include "aws/api/aws_credentials.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// AWS Signature Version 4 (Authorization-header form) in separately testable stages. Nothing here reads
// a clock: the caller passes the timestamp.
namespace velmora::aws::api
{

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SignableRequest
{
    std::string method;
    // Full URL (or origin-form "/path?query" when a Host header is given), percent-encoded as on the wire.
    std::string url;
    HeaderList headers;
    std::string body;
};

struct SigningParams
{
    std::string service; // the signing name, e.g. "sts", "ssm", "ec2"
    std::string region;
    Credentials credentials;
    std::string amz_date; // "YYYYMMDDTHHMMSSZ"
};

struct SigningResult
{
    std::string authorization; // the Authorization header value
    std::string x_amz_date;
    std::optional<std::string> x_amz_security_token;
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers; // "host;x-amz-date"
    std::string signature;      // lower-case hex
};

// Signs the given headers plus host (from the URL when not given), x-amz-date and, with a session token,
// x-amz-security-token. Given x-amz-date, x-amz-security-token and authorization headers are replaced.
// Throws std::invalid_argument for an unusable URL or amz_date.
SigningResult sign(const SignableRequest& request, const SigningParams& params);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string format_amz_date(std::chrono::system_clock::time_point t);

// The stages, exposed for tests and for servers that verify signatures.

// The wire path with dot segments and repeated slashes removed, each segment URI-encoded once more
// (every service but S3 expects this second encoding).
std::string canonical_uri(std::string_view wire_path);
// Parameters decoded and re-encoded, sorted by encoded name then value.
std::string canonical_query_string(std::string_view wire_query);
// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view data);
// The four-part derived key's HMAC over the string to sign, as lower-case hex.
std::string compute_signature(std::string_view secret_access_key, std::string_view date, std::string_view region,
                              std::string_view service, std::string_view string_to_sign);

// What a verifier reads from an Authorization header.
struct AuthorizationHeader
{
    std::string access_key_id;
    std::string date; // YYYYMMDD from the credential scope
    std::string region;
    std::string service;
    std::vector<std::string> signed_headers; // lower-case, as listed
    std::string signature;
};

// Absent when the value is not an "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..." header.
std::optional<AuthorizationHeader> parse_authorization_header(std::string_view value);

// Recomputes, server side, what a client holding `secret_access_key` would have sent for `received`: only
// the headers the Authorization header names are signed, the date comes from the received x-amz-date and
// the token from the received x-amz-security-token. Compare the result's signature with `authorization`.
// Throws std::invalid_argument when x-amz-date is missing or the URL is unusable.
SigningResult expected_signature(const SignableRequest& received, const AuthorizationHeader& authorization,
                                 std::string_view secret_access_key);

} // namespace velmora::aws::api
