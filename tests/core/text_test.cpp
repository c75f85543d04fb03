/*
 * Table-driven checks of the UTF-8 helpers: simple case folding, validation, lossy decoding,
 * encoding and white-space trimming. A row pairs an input with its expected result, and the traced
 * label names the row that fails. Folding and lossy decoding treat bad input alike, with one
 * U+FFFD for each malformed byte, while trimming leaves malformed bytes as they are.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::core
{
namespace
{

TEST(FoldCase, LowersEveryScriptOneCodePointAtATime)
{
    struct Case
    {
        const char* label;
        std::string text;
        std::string folded;
    };
    // The mapping is one code point to one code point, but the byte length may change: U+1E9E
    // takes three bytes and folds to the two bytes of U+00DF. A byte offset in the folded text is
    // therefore not valid in the original.
    const Case cases[] = {
        {"ASCII", "Web-Server_01 DB", "web-server_01 db"},
        {"Latin-1", "\u00c0\u00c9\u00ce\u00d5\u00dc \u00d7 \u00df", "\u00e0\u00e9\u00ee\u00f5\u00fc \u00d7 \u00df"},
        {"Latin Extended-A and B", "\u0141\u00d3D\u0179 \u0178 \u01c4 \u1e9e",
         "\u0142\u00f3d\u017a \u00ff \u01c6 \u00df"},
        // Simple mapping: a final capital sigma lowers to the plain sigma; a small final sigma stays.
        {"Greek with final sigma", "\u039f\u0394\u039f\u03a3 \u0386\u0388 \u03c2",
         "\u03bf\u03b4\u03bf\u03c3 \u03ac\u03ad \u03c2"},
        {"Greek: the unassigned U+03A2 is not a letter", "\u03a2", "\u03a2"},
        {"Cyrillic up to U+045F", "\u0401\u0416", "\u0451\u0436"},
        {"Cyrillic beyond U+045F", "\u0462\u0472 \u04c1 \u0500 \u052e", "\u0463\u0473 \u04c2 \u0501 \u052f"},
        {"Armenian and Georgian", "\u0531\u0532 \u10a0", "\u0561\u0562 \u2d00"},
        {"beyond the basic plane", "\U00010400", "\U00010428"},
        // Its full lower case is two code points (i and a combining dot); the simple mapping keeps one.
        {"a letter whose full lower case is two code points", "\u0130stanbul", "istanbul"},
        {"no case", "\u4e2d\u6587 123 \u2014", "\u4e2d\u6587 123 \u2014"},
        {"invalid bytes become U+FFFD", "web\xff\xc3", "web\ufffd\ufffd"},
        {"an overlong form is invalid", "\xc1\x81", "\ufffd\ufffd"},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fold_case(c.text), c.folded);
        // The prefix shows that append_folded adds to the buffer and leaves what it held; for the
        // empty row the buffer stays "kept ".
        std::string buffer = "kept ";
        append_folded(buffer, c.text);
        EXPECT_EQ(buffer, "kept " + c.folded);
    }
}

TEST(Utf8, FindsTheFirstMalformedByteByTheOneRule)
{
    struct Case
    {
        const char* label;
        std::string text;
        // Byte offset where the first malformed sequence starts, or nullopt for valid text. For
        // "ok\xe2\x82" it is 2, the lead byte of the cut sequence, not 4, where the text ends.
        std::optional<std::size_t> first_invalid;
        std::string lossy;
    };
    const Case cases[] = {
        {"ASCII", "plain", std::nullopt, "plain"},
        {"two, three and four bytes", "\u00e9\u20ac\U0001f600", std::nullopt, "\u00e9\u20ac\U0001f600"},
        {"a lone continuation byte", "ab\x80", 2, "ab\ufffd"},
        {"overlong two-byte NUL", "a\xc0\x80", 1, "a\ufffd\ufffd"},
        {"overlong three-byte", "\xe0\x80\xaf", 0, "\ufffd\ufffd\ufffd"},
        {"a surrogate", "x\xed\xa0\x80", 1, "x\ufffd\ufffd\ufffd"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0, "\ufffd\ufffd\ufffd\ufffd"},
        {"a sequence cut short", "ok\xe2\x82", 2, "ok\ufffd\ufffd"},
        {"a byte that never starts one", "\xff", 0, "\ufffd"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid);
        // Replacement goes byte by byte, not by sequence: once \xed is rejected in
        // "x\xed\xa0\x80", the two bytes after it are lone continuation bytes, so "x" is followed
        // by three U+FFFD.
        EXPECT_EQ(decode_utf8_lossy(c.text), c.lossy);
    }
}

TEST(Utf8, EncodesEveryLengthAndDecodesItBack)
{
    // Covers one, two, three and four bytes, then U+10FFFF, the highest code point there is.
    for (const char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001f600', U'\U0010ffff'})
    {
        std::string encoded;
        append_utf8(encoded, cp);
        std::size_t i = 0;
        // The call also moves i past the sequence it read, so for U+20AC i ends at 3.
        EXPECT_EQ(next_code_point(encoded, i), cp);
        EXPECT_EQ(i, encoded.size());
    }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAndNothingElse)
{
    struct Case
    {
        const char* label;
        std::string text;
        std::string trimmed;
    };
    // Some literals are split after a hex escape because \x takes every hex digit that follows:
    // "\xA0a" would be one escape. "\xA0web" needs no split, as w is no hex digit.
    const Case cases[] = {
        {"ASCII blanks and line breaks", " \t\n\v\f\rweb \r\n", "web"},
        {"no-break space (Option+Space)", "\xC2\xA0web\xC2\xA0", "web"},
        {"ideographic space", "\xE3\x80\x80web\xE3\x80\x80", "web"},
        {"NEL, en quad, narrow no-break, line and paragraph separators",
         "\xC2\x85\xE2\x80\x80\xE2\x80\xAFweb\xE2\x80\xA8\xE2\x80\xA9", "web"},
        {"white space inside stays",
         "\xC2\xA0"
         "a\xC2\xA0"
         "b ",
         "a\xC2\xA0"
         "b"},
        {"only white space", "\xC2\xA0\xC2\xA0 \xE3\x80\x80", ""},
        {"empty", "", ""},
        // Not White_Space: zero-width space, word joiner, Mongolian vowel separator, unit separator.
        {"look-alikes stay", "\xE2\x80\x8Bweb\xE2\x81\xA0", "\xE2\x80\x8Bweb\xE2\x81\xA0"},
        {"Mongolian vowel separator", "\xE1\xA0\x8Eweb", "\xE1\xA0\x8Eweb"},
        {"unit separator", "\x1Fweb", "\x1Fweb"},
        {"malformed bytes stay", " \xFFweb\xC2 ", "\xFFweb\xC2"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A malformed byte ends the trim on its side: " \xFFweb\xC2 " loses just its two outer
        // blanks.
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

} // namespace
} // namespace velmora::core
