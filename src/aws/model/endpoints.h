#pragma once

#include <concepts>
#include <cstdint>
#include <string>

// The database and cache endpoints the tunnel dialog offers as remote hosts.
namespace velmora::aws
{

// What the tunnel dialog needs of any endpoint.
template <typename T>
concept EndpointLike = requires(const T& endpoint)
{
    {
        endpoint.host
        } -> std::convertible_to<std::string>;
    {
        endpoint.port
        } -> std::convertible_to<std::int64_t>;
    {
        endpoint.display_text()
        } -> std::convertible_to<std::string>;
    {
        endpoint.engine
        } -> std::convertible_to<std::string>;
};

struct RdsEndpoint
{
    std::string host{};
    std::int64_t port = 0;
    std::string label{};
    std::string engine{}; // as the service reports it: postgres, aurora-mysql, ...; empty when it reports none

    // "{host}:{port} — {label}".
    std::string display_text() const;

    bool operator==(const RdsEndpoint&) const = default;
};

struct ElastiCacheEndpoint
{
    std::string host{};
    std::int64_t port = 0;
    std::string engine{}; // as the service reports it: redis, valkey, memcached, ...
    std::string label{};

    // "{host}:{port} — {label}".
    std::string display_text() const;

    bool operator==(const ElastiCacheEndpoint&) const = default;
};

static_assert(EndpointLike<RdsEndpoint> && EndpointLike<ElastiCacheEndpoint>);

} // namespace velmora::aws
