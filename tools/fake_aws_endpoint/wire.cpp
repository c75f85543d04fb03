/*
 * Translates between the bytes of AWS-style requests and replies and the values the fake endpoint
 * works with. Form bodies become a map, and page positions become base64 tokens tied to the
 * operation that issued them. For failures, a group of functions picks the status, code and
 * message that fit each protocol, and error_reply then turns such a ServiceError into XML or JSON.
 * No state is kept between calls.
 */
#include "wire.h"

#include "core/json_text.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <charconv>
#include <cstdio>
#include <sstream>

namespace velmora::fake_aws
{
namespace
{

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character that is not a hex digit, which form_decode uses to recognise a broken
// escape.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes form encoding: '+' becomes a space and "%2F" becomes 2 * 16 + 15 = 47, a slash. An
// incomplete or non-hex escape is not an error; its '%' is copied as it stands and the following
// characters are handled normally.
std::string form_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '+')
        {
            out += ' ';
        }
        else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0)
        {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits just used; the loop's own increment passes the '%'.
            i += 2;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

// Writes without indentation or line breaks. pugixml adds a plain XML declaration of its own when
// the document has none.
std::string xml_text(const pugi::xml_document& document)
{
    std::ostringstream out;
    document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

} // namespace

// Splits on '&' and '=' before decoding, so an escaped "%26" or "%3D" stays part of its name or
// value. For "a=1&&b&a=2" the empty pair is skipped, "b" maps to an empty string and the later "a"
// wins.
std::map<std::string, std::string> parse_form(std::string_view body)
{
    std::map<std::string, std::string> form;
    while (!body.empty())
    {
        const auto amp = body.find('&');
        const auto pair = body.substr(0, amp);
        if (!pair.empty())
        {
            // Only the first '=' separates, so "a=b=c" gives the value "b=c".
            const auto eq = pair.find('=');
            form[form_decode(pair.substr(0, eq))] =
                eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
        }
        // The last pair has to leave the loop here: npos + 1 wraps to 0, so remove_prefix would
        // drop nothing and the loop would not end.
        if (amp == std::string_view::npos)
        {
            break;
        }
        body.remove_prefix(amp + 1);
    }
    return form;
}

std::string base64_encode(std::string_view data)
{
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3)
    {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended and spilling
        // into their neighbours' bits. The 24 bits are then cut into four 6-bit indexes, so "Man"
        // becomes "TWFu".
        const auto n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
        out += BASE64_ALPHABET[(n >> 18) & 63];
        out += BASE64_ALPHABET[(n >> 12) & 63];
        out += BASE64_ALPHABET[(n >> 6) & 63];
        out += BASE64_ALPHABET[n & 63];
    }
    // One or two bytes are left over. Missing bytes count as zero bits and '=' fills the group to
    // four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < data.size())
    {
        auto n = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
        {
            n |= static_cast<unsigned char>(data[i + 1]) << 8;
        }
        out += BASE64_ALPHABET[(n >> 18) & 63];
        out += BASE64_ALPHABET[(n >> 12) & 63];
        out += i + 1 < data.size() ? BASE64_ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict decoder: a length that is not a multiple of four, a character outside the alphabet or
// misplaced padding gives nothing. Empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
    {
        return std::nullopt;
    }
    std::string out;
    unsigned value = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '=')
        {
            // Padding may only fill the last two positions.
            if (i + 2 < text.size())
            {
                return std::nullopt;
            }
            ++padding;
            continue;
        }
        const auto index = BASE64_ALPHABET.find(text[i]);
        // Once an '=' was seen, no further data may follow, which refuses "TQ=A".
        if (index == std::string_view::npos || padding > 0)
        {
            return std::nullopt;
        }
        value = (value << 6) | static_cast<unsigned>(index);
        bits += 6;
        // A byte is ready whenever eight bits have gathered. In "TQ==" the two letters give 19 *
        // 64 + 16 = 1232, and shifting out the 4 spare bits leaves 77, the letter M. Older bits
        // stay in `value`, so the mask is needed.
        if (bits >= 8)
        {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// Page 2 at offset 5 of an operation "ListThings" is encoded from "ListThings?>2~5~". The
// operation name lets the decoder refuse a token that another operation issued.
std::string encode_page_token(const std::string& operation, PagePosition position)
{
    // The marker characters make the encoded text carry '+', '/' or '=' for most positions.
    return base64_encode(fmt::format("{}?>{}~{}~", operation, position.page, position.offset));
}

std::optional<PagePosition> decode_page_token(const std::string& operation, const std::string& token)
{
    const auto text = base64_decode(token);
    const std::string prefix = operation + "?>";
    // rfind with position 0 tests only the start of the text, so it acts as a prefix check.
    if (!text || text->rfind(prefix, 0) != 0)
    {
        return std::nullopt;
    }
    // "<page>~<offset>~", both decimal.
    PagePosition position;
    const char* at = text->data() + prefix.size();
    const char* const end = text->data() + text->size();
    // Reads one number and its closing '~', then moves `at` past both. The test against `end` must
    // come before *next is read. The generic parameter lets one lambda serve both fields whatever
    // their integer types.
    auto read = [&](auto& number) {
        const auto [next, error] = std::from_chars(at, end, number);
        if (error != std::errc{} || next == end || *next != '~')
        {
            return false;
        }
        at = next + 1;
        return true;
    };
    // The order matters, since each read continues where the previous one stopped. Pages below 2
    // are refused even when the text is well formed.
    if (!read(position.page) || !read(position.offset) || position.page < 2)
    {
        return std::nullopt;
    }
    return position;
}

// Puts the error into the body shape of the given protocol. The status, the code and the request
// id header are set the same way for all of them; only the body, the content type and one extra
// header differ.
Reply error_reply(Protocol protocol, const ServiceError& error, const std::string& request_id)
{
    Reply reply;
    reply.status = error.status();
    reply.error_code = error.code();
    reply.headers.emplace_back("x-amzn-RequestId", request_id);
    switch (protocol)
    {
    case Protocol::AWS_QUERY: {
        pugi::xml_document document;
        auto root = document.append_child("ErrorResponse");
        root.append_attribute("xmlns") = "http://webservices.amazon.com/AWSFault/2005-15-09";
        auto node = root.append_child("Error");
        // The side at fault follows from the status alone, so a throttling error sent with 400
        // counts as the sender's.
        node.append_child("Type").text() = error.status() >= 500 ? "Receiver" : "Sender";
        node.append_child("Code").text() = error.code().c_str();
        node.append_child("Message").text() = error.what();
        root.append_child("RequestId").text() = request_id.c_str();
        reply.content_type = "text/xml";
        reply.body = xml_text(document);
        break;
    }
    case Protocol::EC2: {
        pugi::xml_document document;
        // Added by hand so that the declaration names the encoding; its presence also stops
        // pugixml from writing its default one.
        auto declaration = document.append_child(pugi::node_declaration);
        declaration.append_attribute("version") = "1.0";
        declaration.append_attribute("encoding") = "UTF-8";
        auto root = document.append_child("Response");
        auto node = root.append_child("Errors").append_child("Error");
        node.append_child("Code").text() = error.code().c_str();
        node.append_child("Message").text() = error.what();
        root.append_child("RequestID").text() = request_id.c_str();
        reply.content_type = "text/xml;charset=UTF-8";
        reply.body = xml_text(document);
        break;
    }
    case Protocol::JSON:
    case Protocol::REST_JSON: {
        core::Json body = {{"__type", error.code()}, {"message", error.what()}};
        reply.content_type = protocol == Protocol::JSON ? "application/x-amz-json-1.1" : "application/json";
        reply.body = body.dump();
        // REST_JSON carries the error code in a header as well as in the body.
        if (protocol == Protocol::REST_JSON)
        {
            reply.headers.emplace_back("x-amzn-ErrorType", error.code());
        }
        break;
    }
    }
    return reply;
}

// The JSON protocol reports a refusal with 400 rather than 403, so callers must look at the code
// and not just the status. REST_JSON answers with a fixed text that leaves out the caller and the
// operation.
ServiceError access_denied(Protocol protocol, const std::string& operation, const std::string& caller_arn)
{
    const std::string message =
        fmt::format("User: {} is not authorized to perform: {} because no identity-based policy allows the {} action",
                    caller_arn, operation, operation);
    switch (protocol)
    {
    case Protocol::AWS_QUERY:
        return {403, "AccessDenied", message};
    case Protocol::EC2:
        return {403, "UnauthorizedOperation", "You are not authorized to perform this operation. " + message};
    case Protocol::JSON:
        return {400, "AccessDeniedException", message};
    case Protocol::REST_JSON:
        return {403, "ForbiddenException", "No access"};
    }
    // Reached only if `protocol` holds none of the listed values, since each case above returns.
    return {403, "AccessDenied", message};
}

ServiceError throttled(Protocol protocol)
{
    switch (protocol)
    {
    case Protocol::AWS_QUERY:
        return {400, "Throttling", "Rate exceeded"};
    case Protocol::EC2:
        return {503, "RequestLimitExceeded", "Request limit exceeded."};
    case Protocol::JSON:
        return {400, "ThrottlingException", "Rate exceeded"};
    case Protocol::REST_JSON:
        return {429, "TooManyRequestsException", "Too many requests"};
    }
    return {400, "Throttling", "Rate exceeded"};
}

// AWS_QUERY is listed and breaks to the final return instead of using a default label, so a
// compiler can still warn when a new protocol is not handled.
ServiceError unknown_access_key(Protocol protocol)
{
    const std::string message = "The security token included in the request is invalid.";
    switch (protocol)
    {
    case Protocol::EC2:
        return {401, "AuthFailure", "AWS was not able to validate the provided access credentials"};
    case Protocol::JSON:
    case Protocol::REST_JSON:
        return {400, "UnrecognizedClientException", message};
    case Protocol::AWS_QUERY:
        break;
    }
    return {403, "InvalidClientTokenId", message};
}

// For EC2 the answer is identical to that for an unknown key or missing authentication, so a
// client of that protocol cannot tell the three apart.
ServiceError signature_mismatch(Protocol protocol)
{
    const std::string message = "The request signature we calculated does not match the signature you provided. "
                                "Check your AWS Secret Access Key and signing method. Consult the service "
                                "documentation for details.";
    switch (protocol)
    {
    case Protocol::EC2:
        return {401, "AuthFailure", "AWS was not able to validate the provided access credentials"};
    case Protocol::JSON:
    case Protocol::REST_JSON:
        return {400, "InvalidSignatureException", message};
    case Protocol::AWS_QUERY:
        break;
    }
    return {403, "SignatureDoesNotMatch", message};
}

// Unlike the other credential errors, EC2 has its own code for this one and sends it with 400.
ServiceError expired_token(Protocol protocol)
{
    const std::string message = "The security token included in the request is expired";
    switch (protocol)
    {
    case Protocol::EC2:
        return {400, "RequestExpired", "Request has expired."};
    case Protocol::JSON:
    case Protocol::REST_JSON:
        return {400, "ExpiredTokenException", message};
    case Protocol::AWS_QUERY:
        break;
    }
    return {403, "ExpiredToken", message};
}

ServiceError missing_authentication(Protocol protocol)
{
    switch (protocol)
    {
    case Protocol::EC2:
        return {401, "AuthFailure", "AWS was not able to validate the provided access credentials"};
    case Protocol::JSON:
    case Protocol::REST_JSON:
        return {400, "MissingAuthenticationTokenException", "Missing Authentication Token"};
    case Protocol::AWS_QUERY:
        break;
    }
    return {403, "MissingAuthenticationToken", "Request is missing Authentication Token"};
}

// The caller's message passes through unchanged and the status is 400 throughout; only the code
// depends on the protocol, with AWS_QUERY and EC2 sharing one.
ServiceError invalid_parameter(Protocol protocol, const std::string& message)
{
    switch (protocol)
    {
    case Protocol::JSON:
        return {400, "ValidationException", message};
    case Protocol::REST_JSON:
        return {400, "InvalidRequestException", message};
    case Protocol::AWS_QUERY:
    case Protocol::EC2:
        break;
    }
    return {400, "InvalidParameterValue", message};
}

} // namespace velmora::fake_aws
