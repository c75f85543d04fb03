#pragma once

// What a running tunnel offers for its destination: a client command to paste, or an address to open. Pure.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::core
{

enum class ConnectionClient
{
    PSQL,
    MYSQL,
    REDIS_CLI,
    BROWSER,
};

struct ConnectionCommand
{
    ConnectionClient client = ConnectionClient::PSQL;
    std::string text{}; // the command line; for BROWSER the address

    bool operator==(const ConnectionCommand&) const = default;
};

// For a tunnel bound to `local_port` and leading to `remote_port`, whose endpoint was picked with `engine` (absent
// when typed by hand). By the engine when engine_check knows it, else by the remote port: 5432 psql, 3306 mysql, 6379
// and 6380 redis-cli, the HTTP ports of the checks http://, 443 and 8443 https://. Absent for anything else
// (memcached, plain TCP). No user name or password is ever part of it.
std::optional<ConnectionCommand> connection_command(const std::optional<std::string>& engine, std::int64_t remote_port,
                                                    std::int64_t local_port);

} // namespace velmora::core
