/*
 * Tells the kind of a remote from its host name and gives each kind its default port. infer_kind()
 * normalizes the host, then tests it against the RDS and the ElastiCache domains in turn; a host
 * under neither is CUSTOM.
 */
#include "core/remote_kind.h"

#include <algorithm>
#include <string>

namespace velmora::core
{

namespace
{

std::string normalized_host(std::string_view host)
{
    constexpr std::string_view BLANKS = " \t\n\r\f\v";
    const auto first = host.find_first_not_of(BLANKS);
    // A host of blanks alone becomes empty, which lies under no domain and so ends as CUSTOM.
    if (first == std::string_view::npos)
    {
        return {};
    }
    std::string text(host.substr(first, host.find_last_not_of(BLANKS) - first + 1));
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    while (!text.empty() && text.back() == '.')
    {
        text.pop_back();
    }
    return text;
}

// Only whole labels count, so "notrds.amazonaws.com" or the bare domain is not an endpoint.
template <std::size_t N> bool under_any(std::string_view host, const std::string_view (&domains)[N])
{
    return std::any_of(std::begin(domains), std::end(domains), [host](std::string_view domain) {
        // For "db.rds.amazonaws.com" (20 characters) and "rds.amazonaws.com" (17) the dot must
        // stand at index 2. The strict size test comes first, as the index would wrap around for
        // equal sizes.
        return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
    });
}

} // namespace

std::int64_t default_port(RemoteKind kind)
{
    return kind == RemoteKind::ELASTICACHE ? 6379 : 3306;
}

RemoteKind infer_kind(std::optional<std::string_view> host)
{
    if (!host || host->empty())
    {
        return RemoteKind::CUSTOM;
    }
    const std::string normal = normalized_host(*host);
    if (under_any(normal, RDS_DOMAINS))
    {
        return RemoteKind::RDS;
    }
    if (under_any(normal, ELASTICACHE_DOMAINS))
    {
        return RemoteKind::ELASTICACHE;
    }
    return RemoteKind::CUSTOM;
}

} // namespace velmora::core
