#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::aws::api
{

// The parts of an absolute http(s) URL, or of an origin-form target ("/path?query") with empty scheme and host.
// Path and query stay as they were written (percent-encoded as on the wire).
struct UrlParts
{
    std::string scheme; // lower-cased
    std::string host;   // lower-cased; IPv6 literals keep their brackets
    std::optional<int> port;
    std::string path; // "/" when the URL has none
    std::string query;

    // host[:port], the port only when it is not the scheme's default.
    std::string authority() const;
};

// Absent when the text is neither an absolute http(s) URL with a host nor an origin-form target.
std::optional<UrlParts> split_url(std::string_view url);

// RFC 3986 percent-encoding: unreserved characters stay, everything else becomes %XX (upper-case hex);
// with `keep_slash` the '/' stays too.
std::string uri_encode(std::string_view text, bool keep_slash = false);

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is. '+' is not a space.
std::string percent_decode(std::string_view text);

} // namespace velmora::aws::api
