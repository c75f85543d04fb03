/*
 * Checks how resolve_check turns a configured kind, a remote port and an optional engine name into
 * the kind to use, and how kinds map to text and back. A kind other than AUTO wins outright, then
 * a recognised engine, then the port, with TCP as the fallback. The tests run over tables of
 * cases, and the trace set for each resolve_check case shows its inputs when a comparison fails.
 */
#include "core/check_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::core
{
namespace
{

using K = CheckKind;

TEST(ResolveCheck, PicksTheProtocolOfWellKnownRemotePortsAndKeepsAChosenKind)
{
    struct Case
    {
        CheckKind configured;
        std::int64_t remote_port;
        CheckKind expected;
    };
    // Ports match exactly: 5432 gives POSTGRES but its neighbour 5433 falls through to TCP. The
    // last rows show a chosen kind beating the port, NONE included, so port 6379 does not turn
    // NONE into REDIS.
    const std::vector<Case> cases = {
        {K::AUTO, 5432, K::POSTGRES},     {K::AUTO, 3306, K::MYSQL},      {K::AUTO, 6379, K::REDIS},
        {K::AUTO, 6380, K::REDIS},        {K::AUTO, 11211, K::MEMCACHED}, {K::AUTO, 80, K::HTTP},
        {K::AUTO, 8080, K::HTTP},         {K::AUTO, 8000, K::HTTP},       {K::AUTO, 3000, K::HTTP},
        {K::AUTO, 9090, K::HTTP},         {K::AUTO, 9200, K::HTTP},       {K::AUTO, 22, K::GREETING},
        {K::AUTO, 5433, K::TCP},          {K::AUTO, 443, K::TCP},         {K::AUTO, 0, K::TCP},
        {K::POSTGRES, 3306, K::POSTGRES}, {K::TCP, 5432, K::TCP},         {K::NONE, 6379, K::NONE},
        {K::GREETING, 2222, K::GREETING},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << to_text(c.configured) << " " << c.remote_port);
        EXPECT_EQ(resolve_check(c.configured, c.remote_port), c.expected);
    }
}

TEST(ResolveCheck, AnEngineFromTheEndpointListDecidesBeforeThePortAndAnUnknownOneLeavesItToThePort)
{
    struct Case
    {
        CheckKind configured;
        std::int64_t remote_port;
        std::optional<std::string> engine;
        CheckKind expected;
    };
    // Port 3306 with aurora-postgresql gives POSTGRES, because the engine is looked at first.
    // oracle-ee and the empty text match no engine, so port 5432 decides; docdb on 27017 matches
    // neither and ends at TCP.
    const std::vector<Case> cases = {
        {K::AUTO, 6000, "postgres", K::POSTGRES},   {K::AUTO, 3306, "aurora-postgresql", K::POSTGRES},
        {K::AUTO, 5432, "aurora-mysql", K::MYSQL},  {K::AUTO, 13306, "mariadb", K::MYSQL},
        {K::AUTO, 3306, "aurora", K::MYSQL},        {K::AUTO, 7000, "valkey", K::REDIS},
        {K::AUTO, 6379, "memcached", K::MEMCACHED}, {K::AUTO, 6379, "Redis", K::REDIS},
        {K::AUTO, 5432, "oracle-ee", K::POSTGRES},  {K::AUTO, 27017, "docdb", K::TCP},
        {K::AUTO, 5432, "", K::POSTGRES},           {K::TCP, 6000, "postgres", K::TCP},
        {K::NONE, 5432, "postgres", K::NONE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << to_text(c.configured) << " " << c.remote_port << " " << c.engine.value_or("(none)"));
        EXPECT_EQ(resolve_check(c.configured, c.remote_port, c.engine), c.expected);
    }
}

TEST(CheckKindText, ReadsBackEveryKindsConfigurationText)
{
    const std::vector<std::pair<CheckKind, std::string>> texts = {
        {K::AUTO, "auto"},           {K::POSTGRES, "postgres"}, {K::MYSQL, "mysql"},       {K::REDIS, "redis"},
        {K::MEMCACHED, "memcached"}, {K::HTTP, "http"},         {K::GREETING, "greeting"}, {K::TCP, "tcp"},
        {K::NONE, "none"},
    };
    for (const auto& [kind, text] : texts)
    {
        EXPECT_EQ(to_text(kind), text);
        EXPECT_EQ(check_kind_from_text(text), kind);
    }
    // Reading is exact: letter case matters, and the engine name valkey is no kind, although
    // resolve_check maps it to REDIS.
    EXPECT_EQ(check_kind_from_text("Postgres"), std::nullopt);
    EXPECT_EQ(check_kind_from_text("valkey"), std::nullopt);
}

} // namespace
} // namespace velmora::core
