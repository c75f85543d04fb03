/*
 * Decodes UTF-8 strictly, one code point at a time, and builds on that a copy of a byte string in
 * which malformed bytes are replaced. The decoder moves the index on every call, so the copying
 * loop ends on any input.
 */
#include "core/utf8.h"

namespace velmora::core
{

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
    // Rejects bytes that cannot lead a sequence, and sequences cut off by the end of the text,
    // before the loop reads ahead.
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
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6U) | (next & 0x3FU);
    }
    // The bits fit the pattern but the value is not allowed: ED A0 80 gives 0xD800, a surrogate.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        ++i;
        return std::nullopt;
    }
    i += length;
    return cp;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";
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
            // One mark for each skipped byte, so ED A0 80 becomes three.
            text += REPLACEMENT_UTF8;
        }
    }
    return text;
}

} // namespace velmora::core
