#include "core/redact.h"

#include "core/regex.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace velmora::core
{

namespace
{

constexpr std::size_t NONE = std::string_view::npos;

template <typename Predicate> constexpr std::array<bool, 256> byte_table(Predicate predicate)
{
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
    {
        table[static_cast<std::size_t>(c)] = predicate(c);
    }
    return table;
}

constexpr bool is_ascii_letter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr auto KEY_LETTER = byte_table([](int c) { return is_ascii_letter(c) || c == '_'; });
constexpr auto OPAQUE_CHAR =
    byte_table([](int c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '/'; });

bool in(const std::array<bool, 256>& table, char c)
{
    return table[static_cast<unsigned char>(c)];
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
    {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i])
        {
            return false;
        }
    }
    return true;
}

// Cheap exact pre-checks: where the earliest match could start, or NONE when a pattern cannot match.
// Most log lines hold no credential at all, and this spares them the regex engine.

std::size_t first_identifier_prefix(std::string_view text)
{
    using namespace std::string_view_literals;
    static constexpr std::array prefixes = {"AKIA"sv, "ASIA"sv, "AROA"sv, "AIDA"sv,
                                            "AGPA"sv, "ANPA"sv, "ANVA"sv, "APKA"sv};
    for (std::size_t pos = text.find('A'); pos != NONE; pos = text.find('A', pos + 1))
    {
        const std::string_view head = text.substr(pos, 4);
        if (std::find(prefixes.begin(), prefixes.end(), head) != prefixes.end())
        {
            return pos;
        }
    }
    return NONE;
}

std::size_t first_key_run(std::string_view text)
{
    // Caselessly U+017F matches s and U+212A matches k; leave such text to the pattern.
    if (text.find("\xC5\xBF") != NONE || text.find("\xE2\x84\xAA") != NONE)
    {
        return 0;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        std::string_view word;
        switch (text[i] | 0x20)
        {
        case 's':
            word = "secret";
            break;
        case 't':
            word = "token";
            break;
        case 'p':
            word = "password";
            break;
        default:
            continue;
        }
        if (equals_ignoring_ascii_case(text.substr(i, word.size()), word))
        {
            // A match takes the key's whole run of letters, so it starts where that run does.
            while (i > 0 && in(KEY_LETTER, text[i - 1]))
            {
                --i;
            }
            return i;
        }
    }
    return NONE;
}

std::size_t first_long_opaque_run(std::string_view text)
{
    constexpr std::size_t min_run = 60; // as in the pattern
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        run = in(OPAQUE_CHAR, text[i]) ? run + 1 : 0;
        if (run == min_run)
        {
            return i + 1 - min_run;
        }
    }
    return NONE;
}

struct PatternSource
{
    const char* pattern;
    std::size_t (*first_candidate)(std::string_view);
};

// The named-secret pattern is written so that a match can only start where a run of key letters
// starts and the key is taken whole: "[a-z_]*(?:secret|token|password)[a-z_]*" matches the same text
// but backtracks quadratically over long letter runs ("token_token_...") until it hits the match limit.
constexpr std::array<PatternSource, 3> PATTERNS = {{
    {R"(\b(?:AKIA|ASIA|AROA|AIDA|AGPA|ANPA|ANVA|APKA)[A-Z0-9]{12,20}\b)", first_identifier_prefix},
    {R"((?i)(?<![a-z_])(?=[a-z_]*(?:secret|token|password))[a-z_]++"?\s*[:=]\s*"?[^\s",}]{8,})", first_key_run},
    {R"(\b[A-Za-z0-9+/]{60,}={0,2}\b)", first_long_opaque_run},
}};

const std::array<Regex, PATTERNS.size()>& compiled_patterns()
{
    // Malformed bytes act as barriers instead of failing the match.
    static const std::array<Regex, PATTERNS.size()> compiled{
        Regex(PATTERNS[0].pattern, {.allow_invalid_utf = true}),
        Regex(PATTERNS[1].pattern, {.allow_invalid_utf = true}),
        Regex(PATTERNS[2].pattern, {.allow_invalid_utf = true}),
    };
    return compiled;
}

// Replaces every match of `pattern` in `text` at or after `start`; answers false (leaving `out` alone)
// when nothing matched.
bool replace_all(const Regex& pattern, std::string_view text, std::size_t start, std::string& out)
{
    std::string result;
    bool matched = false;
    std::size_t copied = 0;
    while (start <= text.size())
    {
        std::optional<RegexMatch> match;
        try
        {
            match = pattern.find(text, start);
        }
        catch (const RegexLimitError&)
        {
            // Mask what could not be checked rather than risk leaking it.
            result.append(text.substr(copied, start - copied));
            result += REDACTED;
            copied = text.size();
            matched = true;
            break;
        }
        if (!match)
        {
            break;
        }
        if (match->end() == match->begin())
        {
            start = match->end() + 1;
            continue;
        }
        result.append(text.substr(copied, match->begin() - copied));
        result += REDACTED;
        copied = match->end();
        start = match->end();
        matched = true;
    }
    if (!matched)
    {
        return false;
    }
    result.append(text.substr(copied));
    out = std::move(result);
    return true;
}

} // namespace

std::string redact(std::string_view text)
{
    std::string current(text);
    std::string next;
    for (std::size_t i = 0; i < PATTERNS.size(); ++i)
    {
        const std::size_t start = PATTERNS[i].first_candidate(current);
        if (start != NONE && replace_all(compiled_patterns()[i], current, start, next))
        {
            current.swap(next);
        }
    }
    return current;
}

} // namespace velmora::core
