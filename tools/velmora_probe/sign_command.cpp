/*
 * Reads one JSON request from standard input, signs it with Signature Version 4 and prints the
 * resulting header values. The field helpers check presence and type while the signing input is
 * built, and they report problems through one function that throws InputError. The run function
 * catches that like other failures and prints an error object with status 1. The time comes from
 * the input and not from the clock, so a known request can be compared with a known signature.
 */
#include "failure_output.h"
#include "options.h"
#include "subcommand.h"

#include "aws/api/sigv4.h"
#include "core/json_text.h"

#include <fmt/format.h>

#include <array>
#include <iostream>
#include <iterator>

namespace velmora::probe
{

namespace
{

constexpr std::string_view SIGN_USAGE =
    "usage: velmora-probe sign < request.json\n"
    "\n"
    "Signs one request with AWS Signature Version 4 as Velmora's AWS client does. Standard input holds\n"
    "{\"method\", \"url\", \"headers\", \"body\", \"service\", \"region\", \"access_key\", \"secret_key\",\n"
    "\"session_token\", \"timestamp\"} with the timestamp as YYYYMMDDTHHMMSSZ and the headers as an object\n"
    "(or a list of [name, value] pairs); the given headers are signed, plus host, x-amz-date and, with a\n"
    "session token, x-amz-security-token. Prints {\"authorization\", \"x_amz_date\",\n"
    "\"x_amz_security_token\"}.\n"
    "\n"
    "options:\n"
    "  -h, --help   show this help and exit\n";

constexpr std::string_view INPUT_NEXT_ACTION =
    "Pass one JSON object with method, url, headers, body, service, region, access_key, secret_key, "
    "session_token and timestamp (YYYYMMDDTHHMMSSZ).";

// The noreturn mark is relied on: text_field dereferences its iterator after such checks, and the
// catch blocks in sign_input end here without a return value. This must therefore keep throwing on
// every path. The reason is placed before a full stop, so pass it without one.
[[noreturn]] void bad_input(const std::string& reason)
{
    throw InputError(fmt::format("The signing request could not be read: {}.", reason), std::string(INPUT_NEXT_ACTION));
}

// JSON null counts as missing. A missing optional field gives an empty string, while a required
// field may still be present and empty, since only its presence and type are checked.
std::string text_field(const core::Json& input, const char* key, bool required)
{
    const auto it = input.find(key);
    if (it == input.end() || it->is_null())
    {
        if (required)
        {
            bad_input(fmt::format("\"{}\" is missing", key));
        }
        return {};
    }
    if (!it->is_string())
    {
        bad_input(fmt::format("\"{}\" must be a string", key));
    }
    return it->get<std::string>();
}

// Missing or null headers give an empty list. The array form keeps its order and can carry the
// same name twice, because each pair is appended as it stands.
aws::api::HeaderList header_list(const core::Json& input)
{
    aws::api::HeaderList headers;
    const auto it = input.find("headers");
    if (it == input.end() || it->is_null())
    {
        return headers;
    }
    if (it->is_object())
    {
        for (const auto& [name, value] : it->items())
        {
            if (!value.is_string())
            {
                bad_input(fmt::format("the value of header \"{}\" must be a string", name));
            }
            headers.emplace_back(name, value.get<std::string>());
        }
        return headers;
    }
    if (!it->is_array())
    {
        bad_input("\"headers\" must be an object or a list of [name, value] pairs");
    }
    for (const auto& pair : *it)
    {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        {
            bad_input("each header must be a [name, value] pair of strings");
        }
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
}

// Checks the shape only. In "20150830T123600Z" the T sits at index 8 and the Z at 15, with digits
// at 0 to 7 and 9 to 14. Month 99 would pass. The length test comes first so that the indexing
// stays inside the text.
bool is_amz_date(std::string_view text)
{
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z')
    {
        return false;
    }
    for (std::size_t i = 0; i < 15; ++i)
    {
        if (i != 8 && (text[i] < '0' || text[i] > '9'))
        {
            return false;
        }
    }
    return true;
}

aws::api::SigningResult sign_input(const std::string& text)
{
    core::Json input;
    try
    {
        input = core::parse_json_text(text);
    }
    catch (const core::JsonParseError& error)
    {
        bad_input(error.what());
    }
    if (!input.is_object())
    {
        bad_input("it is not a JSON object");
    }
    // Braced initialisers are evaluated from left to right, so with several bad fields the first
    // one in this order is reported: method, url, headers, then body.
    aws::api::SignableRequest request{text_field(input, "method", true), text_field(input, "url", true),
                                      header_list(input), text_field(input, "body", false)};
    aws::api::SigningParams params;
    params.service = text_field(input, "service", true);
    params.region = text_field(input, "region", true);
    params.credentials.access_key_id = text_field(input, "access_key", true);
    params.credentials.secret_access_key = text_field(input, "secret_key", true);
    // An empty token is treated like a missing one, so the credentials hold a session token only
    // when there is text to sign.
    if (std::string token = text_field(input, "session_token", false); !token.empty())
    {
        params.credentials.session_token = std::move(token);
    }
    params.amz_date = text_field(input, "timestamp", true);
    if (!is_amz_date(params.amz_date))
    {
        bad_input("\"timestamp\" must look like 20150830T123600Z");
    }
    try
    {
        return aws::api::sign(request, params);
    }
    catch (const std::invalid_argument& error)
    {
        bad_input(error.what());
    }
}

int run_sign(const std::vector<std::string>& args, std::ostream& out)
{
    // No option takes a value here, so anything except help throws UsageError before standard
    // input is touched.
    const Options options = parse_options(args, {});
    if (options.help)
    {
        out << SIGN_USAGE;
        return 0;
    }
    try
    {
        // Reads up to end of input, whitespace included. It runs after the help check, so "sign
        // --help" does not wait for input.
        const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        const aws::api::SigningResult result = sign_input(text);
        core::Json json = core::Json::object();
        json["authorization"] = result.authorization;
        json["x_amz_date"] = result.x_amz_date;
        // The key is always written, with null when the request carried no session token.
        json["x_amz_security_token"] =
            result.x_amz_security_token ? core::Json(*result.x_amz_security_token) : core::Json(nullptr);
        out << core::to_json_text(json);
        return 0;
    }
    catch (...)
    {
        return print_failure(std::current_exception(), "", out);
    }
}

} // namespace

const Subcommand SIGN_COMMAND{
    .name = "sign",
    .summary = "sign a request given as JSON with AWS Signature Version 4",
    .usage = SIGN_USAGE,
    .run = run_sign,
};

} // namespace velmora::probe
