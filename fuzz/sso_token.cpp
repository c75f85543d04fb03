// The SSO token cache: a cache file's text either reads as a token or raises SsoTokenLoadError, and
// the timestamps it holds go through the same reader the expiry and refresh checks use.

#include "fuzz_support.h"

#include "aws/api/credential_time.h"
#include "aws/api/errors.h"
#include "aws/api/sso_token.h"

using namespace velmora;
using namespace velmora::aws::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(fuzz::as_text(data, size));
    const SsoTokenSource source{"dev", "my-sso", "https://example.awsapps.com/start", "us-east-1"};
    core::Json token;
    try
    {
        token = parse_sso_token_text(text, source);
    }
    catch (const SsoTokenLoadError&)
    {
        return 0;
    }
    fuzz::check(token.is_object() && token["accessToken"].is_string() && token["expiresAt"].is_string(),
                "a token without its access token or expiry");
    for (const char* key : {"expiresAt", "registrationExpiresAt"})
    {
        const auto it = token.find(key);
        if (it == token.end() || !it->is_string())
        {
            continue;
        }
        if (const auto when = parse_iso8601(it->get<std::string>()))
        {
            fuzz::check(parse_iso8601(format_iso8601(*when)).has_value(), "a written timestamp does not read back");
        }
    }
    return 0;
}
