#include "core/check_kind.h"

#include <algorithm>
#include <array>

namespace velmora::core
{

CheckKind resolve_check(CheckKind configured, std::int64_t remote_port)
{
    if (configured != CheckKind::AUTO)
    {
        return configured;
    }
    constexpr std::array<std::int64_t, 6> HTTP_PORTS = {80, 8080, 8000, 3000, 9090, 9200};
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
    return std::find(HTTP_PORTS.begin(), HTTP_PORTS.end(), remote_port) != HTTP_PORTS.end() ? CheckKind::HTTP
                                                                                            : CheckKind::TCP;
}

} // namespace velmora::core
