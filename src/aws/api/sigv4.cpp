/*
 * Turns an HTTP request plus credentials into an AWS Signature Version 4 Authorization header, and
 * rebuilds the same signature on the receiving side. Signing runs as a chain: the URL, headers and
 * body become a canonical request, its hash goes into a string to sign, and a key derived from the
 * secret, date, region and service signs that string. A verifier first parses the received
 * Authorization header, then feeds the parsed parts and the request back through the signing path,
 * so both sides share one canonical form. No state is kept between calls, and failures of the
 * crypto library surface as exceptions.
 */
#include "aws/api/sigv4.h"

#include "aws/api/url.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace velmora::aws::api
{
namespace
{

constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";
constexpr std::string_view TERMINATOR = "aws4_request";

using Digest = std::array<unsigned char, 32>;

// Writes two lower-case digits for each byte, high half first, so the byte 0x3f becomes "3f" and a
// 32-byte digest becomes 64 characters. The case matters because the hash of the canonical request
// is itself signed as text.
std::string to_hex(const unsigned char* data, std::size_t size)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        out.push_back(HEX[data[i] >> 4U]);
        out.push_back(HEX[data[i] & 0x0FU]);
    }
    return out;
}

// The key may hold arbitrary bytes, including zeros, since its length is passed along with it.
// That is what lets one digest serve as the key of the next call in compute_signature.
Digest hmac(std::string_view key, std::string_view data)
{
    Digest out{};
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size) == nullptr ||
        size != out.size())
    {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

// The view borrows the digest's bytes, so the digest must outlive it.
std::string_view as_view(const Digest& digest)
{
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char above 0x7F can be.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Trimmed, with every inner run of white space collapsed to one blank.
std::string canonical_header_value(std::string_view value)
{
    std::string out;
    bool pending_blank = false;
    for (const char c : value)
    {
        if (is_blank(c))
        {
            // A blank is only remembered once something has been written, so leading blanks
            // vanish. Trailing ones vanish too, because a remembered blank is written only when
            // another character follows: "  a \t b " gives "a b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank)
        {
            out.push_back(' ');
            pending_blank = false;
        }
        out.push_back(c);
    }
    return out;
}

// Checks the form only: 16 characters, 'T' at index 8, 'Z' at index 15 and digits elsewhere.
// Whether the digits make a real date is not looked at. sign relies on this check before it cuts
// the first eight characters out as the scope date.
bool is_amz_date(std::string_view text)
{
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z')
    {
        return false;
    }
    for (std::size_t i = 0; i < 15; ++i)
    {
        if (i != 8 && std::isdigit(static_cast<unsigned char>(text[i])) == 0)
        {
            return false;
        }
    }
    return true;
}

// Both strings come out of the same pass over the sorted headers, so the names list has the same
// entries in the same order as the block. The canonical request needs the two to agree.
struct CanonicalHeaders
{
    std::string block; // "name:value\n" lines
    std::string names; // "a;b;c"
};

// Headers are normalised first and sorted afterwards, because the order has to be that of the
// lower-case names. For "X-B: 2", "Host: h" and "x-b: 3" the block is "host:h\nx-b:2,3\n" and the
// names are "host;x-b".
CanonicalHeaders canonical_headers(const HeaderList& headers)
{
    std::vector<std::pair<std::string, std::string>> lowered;
    lowered.reserve(headers.size());
    for (const auto& [name, value] : headers)
    {
        lowered.emplace_back(lower(canonical_header_value(name)), canonical_header_value(value));
    }
    // The sort compares names only and must be stable: repeated headers keep the order they were
    // given in, and that order decides how their values are joined below.
    std::stable_sort(lowered.begin(), lowered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    CanonicalHeaders out;
    for (std::size_t i = 0; i < lowered.size();)
    {
        const std::string& name = lowered[i].first;
        std::string value = lowered[i].second;
        std::size_t j = i + 1;
        // Equal names are neighbours after the sort, so the inner loop gathers one run and j ends
        // at the first different name. The outer loop then jumps there, which lists a repeated
        // name once.
        for (; j < lowered.size() && lowered[j].first == name; ++j)
        {
            value += ',' + lowered[j].second;
        }
        out.block += fmt::format("{}:{}\n", name, value);
        out.names += (out.names.empty() ? "" : ";") + name;
        i = j;
    }
    return out;
}

// The result appears both in the string to sign and in the Credential field, so the two uses in
// sign share one string.
std::string credential_scope(std::string_view date, std::string_view region, std::string_view service)
{
    return fmt::format("{}/{}/{}/{}", date, region, service, TERMINATOR);
}

} // namespace

std::string sha256_hex(std::string_view data)
{
    Digest out{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size())
    {
        throw std::runtime_error("SHA-256 failed");
    }
    return to_hex(out.data(), out.size());
}

// The input is expected to be percent-encoded already, so a '%' in it is encoded again: "/a%20b"
// becomes "/a%2520b". Dot segments are resolved before encoding: "/a/../b//c/" splits into "", a,
// .., b, "", c, "" and leaves b and c, giving "/b/c/".
std::string canonical_uri(std::string_view wire_path)
{
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // The bound is inclusive so that the empty piece after a final slash is visited as well. When
    // no slash is left, find returns npos, the minimum turns it into the size, and start moves
    // past the end to stop the loop.
    while (start <= wire_path.size())
    {
        const auto slash = std::min(wire_path.find('/', start), wire_path.size());
        const std::string_view segment = wire_path.substr(start, slash - start);
        if (segment == "..")
        {
            // A ".." with nothing before it is dropped, so the path cannot climb above the root.
            if (!segments.empty())
            {
                segments.pop_back();
            }
        }
        else if (!segment.empty() && segment != ".")
        {
            segments.push_back(segment);
        }
        start = slash + 1;
    }
    std::string out = "/";
    for (std::size_t i = 0; i < segments.size(); ++i)
    {
        out += uri_encode(segments[i]);
        if (i + 1 < segments.size())
        {
            out += '/';
        }
    }
    // Splitting loses the final slash, so it is put back here. With no segments the result is
    // already "/" and a second slash would change the path.
    if (!segments.empty() && wire_path.ends_with('/'))
    {
        out += '/';
    }
    return out;
}

// Decoding before encoding brings different spellings of one parameter to a single form:
// "b=2&a=%7e" becomes "a=~&b=2". A '+' is not read as a blank; it passes through the decoder and
// is encoded as a literal plus.
std::string canonical_query_string(std::string_view wire_query)
{
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t start = 0;
    while (start < wire_query.size())
    {
        const auto amp = std::min(wire_query.find('&', start), wire_query.size());
        const std::string_view pair = wire_query.substr(start, amp - start);
        start = amp + 1;
        // Empty pieces, as in "a=1&&b=2", add no parameter.
        if (pair.empty())
        {
            continue;
        }
        const auto equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        // Only the first '=' separates, so "a=b=c" has the value "b=c". A key without '=' gets an
        // empty value and is written as "a=".
        const std::string_view value = equals == std::string_view::npos ? "" : pair.substr(equals + 1);
        params.emplace_back(uri_encode(percent_decode(key)), uri_encode(percent_decode(value)));
    }
    // Sorting has to follow the encoding, since encoding can change the byte order of two names.
    // Pairs compare by key first and then by value, so repeated keys have a fixed order too.
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto& [key, value] : params)
    {
        // Each pair adds at least its '=', so the output is empty only before the first one.
        if (!out.empty())
        {
            out += '&';
        }
        out.append(key).append(1, '=').append(value);
    }
    return out;
}

// Each digest keys the next HMAC, in the fixed order date, region, service, terminator, and the
// last key signs the string. Changing the order or any input gives another key. The date is the
// eight-digit one, not the full timestamp.
std::string compute_signature(std::string_view secret_access_key, std::string_view date, std::string_view region,
                              std::string_view service, std::string_view string_to_sign)
{
    // The intermediate digests are named locals because as_view points into them while the next
    // HMAC runs.
    const Digest k_date = hmac("AWS4" + std::string(secret_access_key), date);
    const Digest k_region = hmac(as_view(k_date), region);
    const Digest k_service = hmac(as_view(k_region), service);
    const Digest k_signing = hmac(as_view(k_service), TERMINATOR);
    const Digest signature = hmac(as_view(k_signing), string_to_sign);
    return to_hex(signature.data(), signature.size());
}

// All checks on the time, URL and host come before any hashing, so a bad request throws without a
// partial result. The caller must send the x-amz-date and token returned in the result, since the
// signature covers exactly those values.
SigningResult sign(const SignableRequest& request, const SigningParams& params)
{
    if (!is_amz_date(params.amz_date))
    {
        throw std::invalid_argument("SigV4: the signing time is not in YYYYMMDDTHHMMSSZ form");
    }
    const std::optional<UrlParts> url = split_url(request.url);
    if (!url)
    {
        throw std::invalid_argument("SigV4: the request URL cannot be parsed");
    }
    HeaderList headers;
    bool has_host = false;
    for (const auto& [name, value] : request.headers)
    {
        const std::string key = lower(name);
        // These three are dropped whatever their letter case. The date and token are added again
        // from params; keeping the old ones would join two values under one name. An old
        // Authorization header cannot be part of the signature that replaces it.
        if (key == "x-amz-date" || key == "x-amz-security-token" || key == "authorization")
        {
            continue;
        }
        has_host = has_host || key == "host";
        headers.emplace_back(name, value);
    }
    if (!has_host)
    {
        // An origin-form URL such as "/path?query" carries no host, so it can be signed only when
        // the caller supplies a Host header.
        if (url->host.empty())
        {
            throw std::invalid_argument("SigV4: no host in the URL and no Host header");
        }
        headers.emplace_back("host", url->authority());
    }
    headers.emplace_back("x-amz-date", params.amz_date);
    if (params.credentials.session_token)
    {
        headers.emplace_back("x-amz-security-token", *params.credentials.session_token);
    }

    const CanonicalHeaders canonical = canonical_headers(headers);
    SigningResult result;
    result.x_amz_date = params.amz_date;
    result.x_amz_security_token = params.credentials.session_token;
    result.signed_headers = canonical.names;
    // The header block already ends in a newline, and the format adds one more, which makes the
    // empty line that must stand between the headers and the list of their names. The body enters
    // only as its hash.
    result.canonical_request =
        fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, canonical_uri(url->path),
                    canonical_query_string(url->query), canonical.block, canonical.names, sha256_hex(request.body));
    // The scope date is cut from the timestamp itself, so the two cannot disagree:
    // "20240102T030405Z" gives "20240102".
    const std::string date = params.amz_date.substr(0, 8);
    const std::string scope = credential_scope(date, params.region, params.service);
    result.string_to_sign =
        fmt::format("{}\n{}\n{}\n{}", ALGORITHM, params.amz_date, scope, sha256_hex(result.canonical_request));
    result.signature = compute_signature(params.credentials.secret_access_key, date, params.region, params.service,
                                         result.string_to_sign);
    result.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", ALGORITHM,
                                       params.credentials.access_key_id, scope, canonical.names, result.signature);
    return result;
}

// The text has 16 characters for a four-digit year, which with the terminating zero fits the
// 20-byte buffer. Fractions of a second are not shown.
std::string format_amz_date(std::chrono::system_clock::time_point t)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::array<char, 20> text{};
    const std::size_t size = std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &utc);
    return {text.data(), size};
}

// Fields may come in any order, with blanks after the commas, but each of the three must appear
// exactly once and no other is accepted. Any deviation gives an absent result rather than a partly
// filled one.
std::optional<AuthorizationHeader> parse_authorization_header(std::string_view value)
{
    // The blank after the algorithm name is required, so a longer name that merely starts the same
    // way is refused. The size test in the middle keeps the index in range.
    if (!value.starts_with(ALGORITHM) || value.size() == ALGORITHM.size() || value[ALGORITHM.size()] != ' ')
    {
        return std::nullopt;
    }
    value.remove_prefix(ALGORITHM.size() + 1);
    std::optional<std::string_view> credential;
    std::optional<std::string_view> signed_headers;
    std::optional<std::string_view> signature;
    std::size_t start = 0;
    // The inclusive bound makes a trailing comma produce one last empty part, which has no '=' and
    // so rejects the header.
    while (start <= value.size())
    {
        const auto comma = std::min(value.find(',', start), value.size());
        std::string_view part = value.substr(start, comma - start);
        start = comma + 1;
        while (!part.empty() && part.front() == ' ')
        {
            part.remove_prefix(1);
        }
        const auto equals = part.find('=');
        if (equals == std::string_view::npos)
        {
            return std::nullopt;
        }
        const std::string_view key = part.substr(0, equals);
        const std::string_view text = part.substr(equals + 1);
        // The signature slot is also the fallback for unknown keys. The test that follows rejects
        // those before anything is stored through the reference.
        auto& slot = key == "Credential" ? credential : key == "SignedHeaders" ? signed_headers : signature;
        if (key != "Credential" && key != "SignedHeaders" && key != "Signature")
        {
            return std::nullopt;
        }
        if (slot)
        {
            return std::nullopt;
        }
        slot = text;
    }
    if (!credential || !signed_headers || !signature || signed_headers->empty() || signature->empty())
    {
        return std::nullopt;
    }
    // Credential=<key id>/<date>/<region>/<service>/aws4_request
    std::vector<std::string> scope;
    std::size_t from = 0;
    while (from <= credential->size())
    {
        const auto slash = std::min(credential->find('/', from), credential->size());
        scope.emplace_back(credential->substr(from, slash - from));
        from = slash + 1;
    }
    // Exactly five pieces are needed, so a slash inside the key id or any other piece fails the
    // count. For "KEY/20240102/us-east-1/sts/aws4_request" the pieces are key id, date, region,
    // service and terminator. Only the length of the date is tested here.
    if (scope.size() != 5 || scope[4] != TERMINATOR || scope[0].empty() || scope[1].size() != 8 || scope[2].empty() ||
        scope[3].empty())
    {
        return std::nullopt;
    }
    AuthorizationHeader out{scope[0], scope[1], scope[2], scope[3], {}, std::string(*signature)};
    from = 0;
    while (from <= signed_headers->size())
    {
        const auto semicolon = std::min(signed_headers->find(';', from), signed_headers->size());
        out.signed_headers.emplace_back(signed_headers->substr(from, semicolon - from));
        from = semicolon + 1;
    }
    return out;
}

// Rebuilds the signer's inputs and calls sign, so both sides use the same canonical form. The
// result will differ from the received signature if any signed header, the body, the method or the
// URL changed.
SigningResult expected_signature(const SignableRequest& received, const AuthorizationHeader& authorization,
                                 std::string_view secret_access_key)
{
    SignableRequest subset{received.method, received.url, {}, received.body};
    SigningParams params{authorization.service, authorization.region, {}, {}};
    params.credentials.access_key_id = authorization.access_key_id;
    params.credentials.secret_access_key = std::string(secret_access_key);
    // The comparison is exact and expects lower-case names, which is why received names are
    // lowered before the lookup.
    const auto is_signed = [&](const std::string& name) {
        return std::find(authorization.signed_headers.begin(), authorization.signed_headers.end(), name) !=
               authorization.signed_headers.end();
    };
    for (const auto& [name, value] : received.headers)
    {
        const std::string key = lower(name);
        if (key == "x-amz-date")
        {
            params.amz_date = value;
        }
        else if (key == "x-amz-security-token" && is_signed(key))
        {
            params.credentials.session_token = value;
        }
        else if (is_signed(key))
        {
            subset.headers.emplace_back(name, value);
        }
    }
    // An empty date is caught here to give a clearer message than the form check in sign would.
    if (params.amz_date.empty())
    {
        throw std::invalid_argument("SigV4: the request has no x-amz-date header");
    }
    return sign(subset, params);
}

} // namespace velmora::aws::api
