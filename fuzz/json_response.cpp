// The JSON 1.1 and rest-json protocols' answers: SSM, SSO and SSO OIDC.

#include "response_target.h"

namespace
{

constexpr std::array<velmora::fuzz::Operation, 4> OPERATIONS{{
    {"ssm", "DescribeInstanceInformation"},
    {"ssm", "TerminateSession"},
    {"sso", "GetRoleCredentials"},
    {"sso-oidc", "CreateToken"},
}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return velmora::fuzz::run_response_target(OPERATIONS, data, size);
}
