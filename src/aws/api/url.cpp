/*
 * Splits http and https URLs into their parts and converts text to and from percent-encoding.
 * Splitting cuts off the authority first, then separates host and port, and leaves path and query
 * as they were written, without decoding them. An input that does not fit gives an absent result
 * instead of an exception. Encoder and decoder work byte by byte and keep no state, so decoding
 * and then encoding brings differently escaped spellings to one form.
 */
#include "aws/api/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velmora::aws::api
{
namespace
{

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Anything outside this set gets escaped by uri_encode, so changing it changes every encoded
// string.
bool is_unreserved(unsigned char c)
{
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// Accepts both cases and returns -1 for anything else, which percent_decode uses to recognise a
// broken escape.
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

// The fragment is cut before the '?' is looked for, since a '?' after '#' belongs to the fragment:
// "/a#b?c" gives the path "/a" and no query. An empty path becomes "/", so "?x=1" yields "/" and
// "x=1".
void split_target(std::string_view target, UrlParts& parts)
{
    const auto fragment = target.find('#');
    target = target.substr(0, fragment);
    const auto question = target.find('?');
    parts.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
    {
        parts.query = std::string(target.substr(question + 1));
    }
    if (parts.path.empty())
    {
        parts.path = "/";
    }
}

} // namespace

// A port is shown only when it differs from the scheme's default, so https with 443 gives the bare
// host but http with 443 gives "host:443".
std::string UrlParts::authority() const
{
    const bool default_port = !port || (scheme == "http" && *port == 80) || (scheme == "https" && *port == 443);
    return default_port ? host : host + ":" + std::to_string(*port);
}

std::optional<UrlParts> split_url(std::string_view url)
{
    UrlParts parts;
    // An origin-form target has no scheme, host or port, and those parts stay unset.
    if (url.starts_with("/"))
    {
        split_target(url, parts);
        return parts;
    }
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
    {
        return std::nullopt;
    }
    parts.scheme = lower(url.substr(0, scheme_end));
    if (parts.scheme != "http" && parts.scheme != "https")
    {
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme_end + 3);
    // The authority ends at the first of these characters, so an '@' or ':' later in the path or
    // query is not mistaken for user info or a port.
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
    {
        return std::nullopt; // user info has no place in an endpoint
    }
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address contains colons itself, so the port is sought only after the bracket.
    // "[::1]:8443" gives the host "[::1]", brackets kept, and the port 8443.
    if (authority.starts_with("["))
    {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
        {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty())
        {
            if (after[0] != ':')
            {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    }
    else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos)
    {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos)
    {
        return std::nullopt;
    }
    parts.host = lower(host);
    // A colon with nothing after it, as in "host:", counts as no port.
    if (!port.empty())
    {
        int value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end pointer must reach the last character, otherwise "80x" would pass as 80.
        // Overflow shows up in the error code, and negative numbers fail the range test.
        if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
        {
            return std::nullopt;
        }
        parts.port = value;
    }
    split_target(target, parts);
    return parts;
}

// Each byte is escaped on its own, so a two-byte UTF-8 character becomes two escapes and a blank
// becomes "%20". The digits are upper case because the signature's canonical form requires it.
std::string uri_encode(std::string_view text, bool keep_slash)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text)
    {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (keep_slash && c == '/'))
        {
            out.push_back(ch);
        }
        else
        {
            out.push_back('%');
            out.push_back(HEX[c >> 4U]);
            out.push_back(HEX[c & 0x0FU]);
        }
    }
    return out;
}

// Makes a single pass, so "%2541" becomes "%41" and is not decoded further. Incomplete or invalid
// escapes stay as they are: "100%" comes back unchanged.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // The bound on i + 2 keeps both digits inside the text. For "%7E" the value is 7 * 16 + 14
        // = 126, which is '~'.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0)
        {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        }
        else
        {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace velmora::aws::api
