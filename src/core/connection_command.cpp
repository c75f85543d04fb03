/*
 * Picks a client command or address from a tunnel's engine and remote port, settling TLS ports
 * before the shared check resolver decides the rest; only the local port goes into the text.
 */
#include "core/connection_command.h"

#include "core/check_kind.h"

#include <fmt/format.h>

namespace velmora::core
{

std::optional<ConnectionCommand> connection_command(const std::optional<std::string>& engine, std::int64_t remote_port,
                                                    std::int64_t local_port)
{
    // TLS ports are not among the checks' (a plain HTTP request gets nowhere there), but a browser speaks TLS.
    const bool known_engine = engine && engine_check(*engine);
    // A recognised engine on 443 skips this branch, while a hand-typed host on 443 gets an https
    // address.
    if (!known_engine && (remote_port == 443 || remote_port == 8443))
    {
        return ConnectionCommand{ConnectionClient::BROWSER, fmt::format("https://127.0.0.1:{}/", local_port)};
    }
    switch (resolve_check(CheckKind::AUTO, remote_port, engine))
    {
    case CheckKind::POSTGRES:
        // Without dbname, psql would try a database named after the user.
        return ConnectionCommand{ConnectionClient::PSQL,
                                 fmt::format(R"(psql "host=127.0.0.1 port={} dbname=postgres")", local_port)};
    case CheckKind::MYSQL:
        // The mysql client takes localhost as its Unix socket, so the numeric address is needed to
        // reach the tunnel over TCP.
        return ConnectionCommand{ConnectionClient::MYSQL, fmt::format("mysql -h 127.0.0.1 -P {}", local_port)};
    case CheckKind::REDIS:
        return ConnectionCommand{ConnectionClient::REDIS_CLI, fmt::format("redis-cli -p {}", local_port)};
    case CheckKind::HTTP:
        return ConnectionCommand{ConnectionClient::BROWSER, fmt::format("http://127.0.0.1:{}/", local_port)};
    default:
        break;
    }
    return std::nullopt;
}

} // namespace velmora::core
