/*
 * Decides which protocol check a tunnel gets. resolve_check tries three sources in turn: the
 * configured kind, the engine name through engine_check, then the remote port, with TCP as the
 * last resort.
 */
#include "core/check_kind.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace velmora::core
{

bool is_http_port(std::int64_t port)
{
    constexpr std::array<std::int64_t, 6> HTTP_PORTS = {80, 8080, 8000, 3000, 9090, 9200};
    return std::find(HTTP_PORTS.begin(), HTTP_PORTS.end(), port) != HTTP_PORTS.end();
}

std::optional<CheckKind> engine_check(std::string_view engine)
{
    // "aurora" alone is the first Aurora, MySQL-compatible, still listed by older clusters.
    constexpr std::array<std::pair<std::string_view, CheckKind>, 9> ENGINES = {{
        {"postgres", CheckKind::POSTGRES},
        {"aurora-postgresql", CheckKind::POSTGRES},
        {"mysql", CheckKind::MYSQL},
        {"mariadb", CheckKind::MYSQL},
        {"aurora-mysql", CheckKind::MYSQL},
        {"aurora", CheckKind::MYSQL},
        {"redis", CheckKind::REDIS},
        {"valkey", CheckKind::REDIS},
        {"memcached", CheckKind::MEMCACHED},
    }};
    std::string lower(engine);
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [name, kind] : ENGINES)
    {
        if (name == lower)
        {
            return kind;
        }
    }
    return std::nullopt;
}

// AUTO with engine "Valkey" on port 5432 gives REDIS, since the engine outranks the port. With
// "oracle-ee" on 5432 engine_check answers nothing and the port gives POSTGRES. AUTO without an
// engine gives HTTP on 9200 and TCP on 9999.
CheckKind resolve_check(CheckKind configured, std::int64_t remote_port, const std::optional<std::string>& engine)
{
    if (configured != CheckKind::AUTO)
    {
        return configured;
    }
    if (engine)
    {
        if (const std::optional<CheckKind> spoken = engine_check(*engine))
        {
            return *spoken;
        }
    }
    switch (remote_port)
    {
    case 5432:
        return CheckKind::POSTGRES;
    case 3306:
        return CheckKind::MYSQL;
    case 6379:
    case 6380:
        return CheckKind::REDIS;
    case 11211:
        return CheckKind::MEMCACHED;
    case 22:
        return CheckKind::GREETING;
    default:
        break;
    }
    return is_http_port(remote_port) ? CheckKind::HTTP : CheckKind::TCP;
}

} // namespace velmora::core
