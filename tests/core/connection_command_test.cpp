/*
 * Checks which client command or URL is suggested for a connection, using one table of engine,
 * remote port and expected result. Every row passes through the same connection_command call with
 * local port 15432, so only the engine and the remote port vary. The rows cover three situations:
 * no engine given, an engine that is recognised, and an engine name that is not.
 */
#include "core/connection_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::core
{
namespace
{

using C = ConnectionClient;

TEST(ConnectionCommand, ByTheEngineWhenPickedElseByTheRemotePortOnTheBoundLocalPort)
{
    struct Case
    {
        std::optional<std::string> engine;
        std::int64_t remote_port;
        std::optional<ConnectionCommand> expected; // local port 15432 throughout
    };
    // The expected texts carry the local port, not the remote one: a row with remote port 5432
    // still expects port=15432.
    const ConnectionCommand psql{C::PSQL, R"(psql "host=127.0.0.1 port=15432 dbname=postgres")"};
    const ConnectionCommand mysql{C::MYSQL, "mysql -h 127.0.0.1 -P 15432"};
    const ConnectionCommand redis{C::REDIS_CLI, "redis-cli -p 15432"};
    const ConnectionCommand http{C::BROWSER, "http://127.0.0.1:15432/"};
    const ConnectionCommand https{C::BROWSER, "https://127.0.0.1:15432/"};
    // A recognised engine wins over the port: mysql on 5432 expects the mysql client, though 5432
    // alone gives psql. That holds even when the engine has no command, so memcached on 80 expects
    // nothing rather than the http URL.
    const std::vector<Case> cases = {
        // Typed by hand: the remote port is all there is.
        {std::nullopt, 5432, psql},
        {std::nullopt, 3306, mysql},
        {std::nullopt, 6379, redis},
        {std::nullopt, 6380, redis},
        {std::nullopt, 80, http},
        {std::nullopt, 8080, http},
        {std::nullopt, 8000, http},
        {std::nullopt, 3000, http},
        {std::nullopt, 9090, http},
        {std::nullopt, 9200, http},
        {std::nullopt, 443, https},
        {std::nullopt, 8443, https},
        {std::nullopt, 11211, std::nullopt},
        {std::nullopt, 22, std::nullopt},
        {std::nullopt, 5433, std::nullopt},
        // Picked from a list: the engine, whatever the port.
        {"postgres", 6000, psql},
        {"aurora-postgresql", 3306, psql},
        {"mysql", 5432, mysql},
        {"mariadb", 23306, mysql},
        {"aurora-mysql", 3306, mysql},
        {"redis", 16379, redis},
        {"valkey", 6379, redis},
        {"memcached", 80, std::nullopt},
        {"postgres", 443, psql},
        // An engine we know nothing of says nothing: back to the port.
        {"oracle-ee", 1521, std::nullopt},
        {"neptune", 8182, std::nullopt},
        {"future-engine", 5432, psql},
        {"future-engine", 443, https},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.engine.value_or("(typed)") << " " << c.remote_port);
        EXPECT_EQ(connection_command(c.engine, c.remote_port, 15432), c.expected);
    }
}

} // namespace
} // namespace velmora::core
