#include "core/check_kind.h"

#include <gtest/gtest.h>

namespace velmora::core
{
namespace
{

TEST(CheckKind, AutomaticPicksByTheRemotePortAndAChosenKindStays)
{
    const std::pair<std::int64_t, CheckKind> by_port[] = {
        {5432, CheckKind::POSTGRES},   {3306, CheckKind::MYSQL}, {6379, CheckKind::REDIS}, {6380, CheckKind::REDIS},
        {11211, CheckKind::MEMCACHED}, {80, CheckKind::HTTP},    {8080, CheckKind::HTTP},  {8000, CheckKind::HTTP},
        {3000, CheckKind::HTTP},       {9090, CheckKind::HTTP},  {9200, CheckKind::HTTP},  {22, CheckKind::GREETING},
        {27017, CheckKind::TCP},       {443, CheckKind::TCP},    {0, CheckKind::TCP},
    };
    for (const auto& [port, kind] : by_port)
    {
        EXPECT_EQ(resolve_check(CheckKind::AUTO, port), kind) << port;
    }
    EXPECT_EQ(resolve_check(CheckKind::NONE, 5432), CheckKind::NONE);
    EXPECT_EQ(resolve_check(CheckKind::TCP, 6379), CheckKind::TCP);
    for (const auto& [kind, text] : CHECK_KIND_TEXTS)
    {
        EXPECT_EQ(check_kind_from_text(text), kind) << text;
    }
    EXPECT_EQ(check_kind_from_text("TCP"), std::nullopt);
}

} // namespace
} // namespace velmora::core
