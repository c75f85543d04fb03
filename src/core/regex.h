#pragma once

// One wrapper around PCRE2 for every pattern of the code base (redaction, the tool check, launcher
// scripts), so compiling, JIT, match data and engine failures are handled in one place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace velmora::core
{

// The engine gave up (its match or depth limit) before it could say whether the text matches.
class RegexLimitError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct RegexOptions
{
    bool unicode = true; // UTF-8 text with Unicode properties; false: bytes, and \d, \w, \b only ASCII
    bool caseless = false;
    bool dollar_end_only = false;   // "$" only at the very end, so a trailing line feed fails a whole-value match
    bool allow_invalid_utf = false; // malformed bytes act as barriers instead of failing every match
};

// Groups beyond this many are not reported.
inline constexpr std::size_t REGEX_MAX_GROUPS = 9;

class RegexMatch
{
public:
    std::size_t begin() const { return offsets_[0]; }
    std::size_t end() const { return offsets_[1]; }
    // The text of group `index` (0: the whole match); empty when the group did not take part.
    std::string_view group(std::size_t index) const;

private:
    friend class Regex;
    std::string_view subject_;
    std::size_t count_ = 0;
    std::array<std::size_t, 2 * (REGEX_MAX_GROUPS + 1)> offsets_{};
};

// A compiled pattern, by default over UTF-8 text with Unicode character properties (\w, \b and (?i) know
// every script). Immutable once built and safe to share between threads.
class Regex
{
public:
    // Throws std::logic_error for a pattern that does not compile: patterns are the program's own.
    explicit Regex(std::string_view pattern, RegexOptions options = {});
    ~Regex();
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The first match starting at or after `start`. Text that is not UTF-8 never matches unless
    // `allow_invalid_utf` was given. Throws RegexLimitError.
    std::optional<RegexMatch> find(std::string_view text, std::size_t start = 0) const;
    bool matches(std::string_view text) const { return find(text).has_value(); }

private:
    void* code_ = nullptr; // pcre2_code
};

} // namespace velmora::core
