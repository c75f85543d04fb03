#pragma once

#include "core/enum_text.h"

#include <cstdint>
#include <optional>
#include <string_view>

// The three choices of the tunnel dialog's "Connect to", each with a default port, and the rule that tells a
// saved host's kind from its domain. The kind is never stored.
namespace velmora::core
{

enum class RemoteKind
{
    RDS,
    ELASTICACHE,
    CUSTOM,
};

inline constexpr EnumTexts<RemoteKind, 3> REMOTE_KIND_TEXTS{{
    {RemoteKind::RDS, "rds"},
    {RemoteKind::ELASTICACHE, "elasticache"},
    {RemoteKind::CUSTOM, "custom"},
}};

inline std::string_view to_text(RemoteKind kind)
{
    return text_of(REMOTE_KIND_TEXTS, kind);
}

inline std::optional<RemoteKind> remote_kind_from_text(std::string_view text)
{
    return enum_from_text(REMOTE_KIND_TEXTS, text);
}

// RDS 3306, ElastiCache 6379, custom 3306.
std::int64_t default_port(RemoteKind kind);

// The endpoint domains, standard partition then China; a host matches when it ends in "." and one of them.
inline constexpr std::string_view RDS_DOMAINS[] = {"rds.amazonaws.com", "rds.amazonaws.com.cn"};
inline constexpr std::string_view ELASTICACHE_DOMAINS[] = {"cache.amazonaws.com", "cache.amazonaws.com.cn"};

// Case, surrounding blanks and trailing dots do not matter; anything not under an RDS or ElastiCache
// endpoint domain (an IP address, a private DNS name, nothing) is CUSTOM.
RemoteKind infer_kind(std::optional<std::string_view> host);

} // namespace velmora::core
