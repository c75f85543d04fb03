/*
 * Compiles PCRE2 patterns and runs them over text, turning the engine's result codes into a match,
 * an absent value or an exception. A Regex owns one compiled pattern behind a void pointer, which
 * keeps the PCRE2 types out of the header. find() lets the engine write into a buffer that all
 * patterns on a thread share, then copies the offsets into the RegexMatch, so a later search
 * cannot change them. The match still views the caller's text, which must outlive it.
 */
#include "core/regex.h"

// Has to precede pcre2.h, which maps its generic names to the 8-bit library by this width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <new>

namespace velmora::core
{

namespace
{

struct MatchDataDeleter
{
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One buffer per thread serves every pattern; none has more groups than REGEX_MAX_GROUPS.
pcre2_match_data* match_data()
{
    thread_local const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create(REGEX_MAX_GROUPS + 1, nullptr));
    if (!data)
    {
        throw std::bad_alloc();
    }
    return data.get();
}

pcre2_code* as_code(void* code)
{
    return static_cast<pcre2_code*>(code);
}

} // namespace

std::string_view RegexMatch::group(std::size_t index) const
{
    // Groups after the last one that matched are already beyond count_; PCRE2_UNSET marks one that
    // was skipped before it.
    if (index >= count_ || offsets_[2 * index] == PCRE2_UNSET)
    {
        return {};
    }
    return subject_.substr(offsets_[2 * index], offsets_[2 * index + 1] - offsets_[2 * index]);
}

Regex::Regex(std::string_view pattern, RegexOptions options)
{
    std::uint32_t flags = options.unicode ? PCRE2_UTF | PCRE2_UCP : 0U;
    flags |= options.caseless ? PCRE2_CASELESS : 0U;
    flags |= options.dollar_end_only ? PCRE2_DOLLAR_ENDONLY : 0U;
    flags |= options.allow_invalid_utf ? PCRE2_MATCH_INVALID_UTF : 0U;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset, nullptr);
    if (code == nullptr)
    {
        std::array<PCRE2_UCHAR, 256> text{};
        pcre2_get_error_message(error, text.data(), text.size());
        throw std::logic_error(
            fmt::format("pattern {} at {}: {}", pattern, offset, reinterpret_cast<const char*>(text.data())));
    }
    // Without JIT (no executable memory, say) matching falls back to the interpreter.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_ = code;
}

Regex::~Regex()
{
    pcre2_code_free(as_code(code_));
}

Regex::Regex(Regex&& other) noexcept : code_(other.code_)
{
    // With a null pointer the moved-from object has nothing to free.
    other.code_ = nullptr;
}

Regex& Regex::operator=(Regex&& other) noexcept
{
    if (this != &other)
    {
        pcre2_code_free(as_code(code_));
        code_ = other.code_;
        other.code_ = nullptr;
    }
    return *this;
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t start) const
{
    // A start equal to the size is allowed, so an empty match at the very end can still be found.
    if (start > text.size())
    {
        return std::nullopt;
    }
    pcre2_match_data* data = match_data();
    const int rc =
        pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data, nullptr);
    // The UTF-8 error codes are negative and run downward from ERR1 to ERR21, hence the order of
    // the two comparisons.
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_BADUTFOFFSET ||
        (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21))
    {
        return std::nullopt;
    }
    if (rc < 0)
    {
        throw RegexLimitError(fmt::format("pattern matching stopped (PCRE2 error {})", rc));
    }
    RegexMatch match;
    match.subject_ = text;
    // 0 means the groups did not all fit; only the first REGEX_MAX_GROUPS + 1 are kept.
    match.count_ = rc == 0 ? REGEX_MAX_GROUPS + 1 : static_cast<std::size_t>(rc);
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
    // Offsets come in pairs, start then end: a match with one group gives rc 2 and four offsets.
    for (std::size_t i = 0; i < 2 * match.count_; ++i)
    {
        match.offsets_[i] = offsets[i];
    }
    return match;
}

} // namespace velmora::core
