#pragma once

#include "core/cancel.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::aws::api
{

struct HttpRequest
{
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse
{
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, compared case-insensitively; nullptr when absent.
    const std::string* header(std::string_view name) const;
};

inline constexpr std::size_t DEFAULT_MAX_RESPONSE_BYTES = std::size_t{64} * 1024 * 1024;

struct HttpOptions
{
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds request_timeout{60000};
    std::size_t max_response_bytes = DEFAULT_MAX_RESPONSE_BYTES;
    // A PEM bundle used instead of the system's trust store (AWS_CA_BUNDLE, profile ca_bundle).
    std::optional<std::string> ca_bundle;
    // Ends a request in flight (and refuses new ones) once cancelled, whatever the timeouts above.
    core::CancelToken cancel{};
};

class HttpTransport
{
public:
    virtual ~HttpTransport() = default;
    // Any status is a response. Throws EndpointConnectionError when no connection could be made,
    // TransportError when the exchange broke off, ResponseParseError when the body is too large, and
    // core::CancelledError once the transport's token is cancelled.
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

// A libcurl transport keeping one connection pool; calls are serialised, so it may be shared between
// threads. TLS peers are always verified; plain http is allowed for local endpoints. Redirects are not
// followed.
std::shared_ptr<HttpTransport> make_curl_transport(HttpOptions options);

} // namespace velmora::aws::api
