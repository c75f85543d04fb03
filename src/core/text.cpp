/*
 * Decodes, encodes, trims and lower-cases UTF-8 text, with one strict decoder as the base for the
 * rest. The functions that read text walk it with an index that `next_code_point` moves forward on
 * success and on failure alike, which is what ends their loops. Those that build new text put
 * U+FFFD in place of a malformed byte, while trimming keeps such bytes and returns a view into its
 * input. No state is shared between calls.
 */
#include "core/text.h"

#include <utf8proc.h>

#include <algorithm>

namespace velmora::core
{

namespace
{

constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

} // namespace

// `i` must be below `text.size()`, since the lead byte is read unchecked; the callers here test
// that in their loop conditions.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80U)
    {
        ++i;
        return lead;
    }
    if ((lead & 0xE0U) == 0xC0U)
    {
        length = 2;
        cp = lead & 0x1FU;
        minimum = 0x80;
    }
    else if ((lead & 0xF0U) == 0xE0U)
    {
        length = 3;
        cp = lead & 0x0FU;
        minimum = 0x800;
    }
    else if ((lead & 0xF8U) == 0xF0U)
    {
        length = 4;
        cp = lead & 0x07U;
        minimum = 0x10000;
    }
    // A length of 0 means a stray continuation byte or a lead of 0xF8 and above. The size test has
    // to come before the loop below, which reads up to `length - 1` bytes further.
    if (length == 0 || i + length > text.size())
    {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k)
    {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0U) != 0x80U)
        {
            // Step over the lead alone, so the byte that broke the sequence gets its own chance:
            // C3 28 gives one failure, then "(".
            ++i;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6U) | (next & 0x3FU);
    }
    // `minimum` catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        ++i;
        return std::nullopt;
    }
    i += length;
    return cp;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        // Kept because a failed decode has already moved `i` past the bad byte.
        const std::size_t start = i;
        if (static_cast<unsigned char>(text[i]) < 0x80U)
        {
            ++i;
        }
        else if (!next_code_point(text, i))
        {
            return start;
        }
    }
    return std::nullopt;
}

// Does no check of its own: a surrogate would come out as three bytes that `next_code_point`
// refuses. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80)
    {
        out.push_back(static_cast<char>(cp));
    }
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0U | (cp >> 6U)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0U | (cp >> 12U)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0U | (cp >> 18U)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 12U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    }
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();)
    {
        const std::size_t start = i;
        if (next_code_point(bytes, i))
        {
            text += bytes.substr(start, i - start);
        }
        else
        {
            text += REPLACEMENT_UTF8;
        }
    }
    return text;
}

bool is_white_space(char32_t cp)
{
    if (cp < 0x80)
    {
        return cp == ' ' || (cp >= '\t' && cp <= '\r');
    }
    // NEL is a control character by category, so the separator test below would miss it.
    if (cp == 0x85)
    {
        return true;
    }
    // The other White_Space code points are exactly the space, line and paragraph separators.
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

std::string_view trim_white_space(std::string_view text)
{
    // These starting values make empty or all-blank text end with `first >= end`, which gives the
    // empty view.
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t start = i;
        const auto cp = next_code_point(text, i);
        if (!cp || !is_white_space(*cp))
        {
            first = std::min(first, start);
            // `i` is already past this character, so `end` is exclusive. For "  ab " the result is
            // first 2, end 4.
            end = i;
        }
    }
    return first < end ? text.substr(first, end - first) : std::string_view{};
}

// `out` is not cleared first, and `text` must not view into it, as growing `out` can move its
// storage.
void append_folded(std::string& out, std::string_view text)
{
    // Only an estimate: a malformed byte grows from one byte to three.
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80U)
        {
            // Most names are ASCII: no table lookup for them.
            out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
            ++i;
            continue;
        }
        if (const auto cp = next_code_point(text, i))
        {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(*cp))));
        }
        else
        {
            out += REPLACEMENT_UTF8;
        }
    }
}

std::string fold_case(std::string_view text)
{
    std::string out;
    append_folded(out, text);
    return out;
}

} // namespace velmora::core
