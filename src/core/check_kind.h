#pragma once

#include "core/enum_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a running tunnel is checked end to end: what is asked of the destination through it. Saved per tunnel
// ("auto" by default, also for files written before the field existed).
namespace velmora::core
{

enum class CheckKind
{
    AUTO,
    POSTGRES,
    MYSQL,
    REDIS,
    MEMCACHED,
    HTTP,
    GREETING,
    TCP,
    NONE,
};

inline constexpr EnumTexts<CheckKind, 9> CHECK_KIND_TEXTS{{
    {CheckKind::AUTO, "auto"},
    {CheckKind::POSTGRES, "postgres"},
    {CheckKind::MYSQL, "mysql"},
    {CheckKind::REDIS, "redis"},
    {CheckKind::MEMCACHED, "memcached"},
    {CheckKind::HTTP, "http"},
    {CheckKind::GREETING, "greeting"},
    {CheckKind::TCP, "tcp"},
    {CheckKind::NONE, "none"},
}};

inline std::string_view to_text(CheckKind kind)
{
    return text_of(CHECK_KIND_TEXTS, kind);
}

inline std::optional<CheckKind> check_kind_from_text(std::string_view text)
{
    return enum_from_text(CHECK_KIND_TEXTS, text);
}

// The ports taken for plain HTTP when nothing else says what the destination speaks: 80, 8080, 8000, 3000, 9090
// and 9200.
bool is_http_port(std::int64_t port);

// What a database or cache engine, as RDS and ElastiCache name it, speaks: postgres and aurora-postgresql
// postgres; mysql, mariadb, aurora-mysql and aurora mysql; redis and valkey redis; memcached memcached. Absent for
// any other engine (oracle-ee, docdb, …), which says nothing we can use.
std::optional<CheckKind> engine_check(std::string_view engine);

// AUTO by the engine the endpoint was picked with, when it is one engine_check knows, else by the remote port:
// 5432 postgres, 3306 mysql, 6379 and 6380 redis, 11211 memcached, the HTTP ports http, 22 greeting, anything else
// tcp. Any other kind stays as it is.
CheckKind resolve_check(CheckKind configured, std::int64_t remote_port,
                        const std::optional<std::string>& engine = std::nullopt);

} // namespace velmora::core
