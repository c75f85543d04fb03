/*
 * Parses the text of a shared config or credentials file by the rules of Python's RawConfigParser,
 * plus botocore's nested settings. IniReader goes through the lines once and collects raw options
 * per section, holding the DEFAULT section apart. parse_ini_sections then joins the lines of each
 * option, stores it as a plain value or a nested group, and fills in the defaults a section lacks.
 * Any violation throws ConfigParseError, so a caller never gets a partial result.
 */
#include "aws/api/ini_parser.h"

#include "aws/api/errors.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

namespace velmora::aws::api
{

namespace
{

// ---- Python's notion of whitespace (str.isspace / re \s), over UTF-8 ----

bool is_python_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte offset of the first non-space character (text.size() when none) and how many characters precede it.
std::pair<std::size_t, std::size_t> leading_space(std::string_view text)
{
    std::size_t i = 0;
    // Indentation is compared in characters, not bytes: U+3000 takes three bytes in UTF-8 but
    // counts as one.
    std::size_t characters = 0;
    while (i < text.size())
    {
        std::size_t next = i;
        const auto c = core::next_code_point(text, next);
        if (!c || !is_python_space(*c))
        {
            break;
        }
        i = next;
        ++characters;
    }
    return {i, characters};
}

std::string_view rstrip(std::string_view text)
{
    // UTF-8 is decoded forwards, so this remembers the end of the last character that is not a
    // space. For "a b  " it stops at 3; for text of spaces only it stays 0 and the result is
    // empty.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        const auto c = core::next_code_point(text, i);
        if (!c || !is_python_space(*c))
        {
            end = i;
        }
    }
    return text.substr(0, end);
}

std::string_view strip(std::string_view text)
{
    return rstrip(text.substr(leading_space(text).first));
}

// Changes only A to Z, so the bytes of multi-byte characters stay intact.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Line number (1-based) of the first byte that is not valid UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8_line(std::string_view text)
{
    const auto bad = core::first_invalid_utf8(text);
    if (!bad)
    {
        return std::nullopt;
    }
    return 1 +
           static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*bad), '\n'));
}

// Python's universal newlines: "\r\n", "\r" and "\n" all end a line.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\n' || text[i] == '\r')
        {
            lines.push_back(text.substr(start, i - start));
            // Takes "\r\n" as one line end; otherwise each such pair would add an empty line and
            // shift the line numbers.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            {
                ++i;
            }
            start = i + 1;
        }
    }
    // Adds a last line without a line end. Text that does end in one gets no extra empty line.
    if (start < text.size())
    {
        lines.push_back(text.substr(start));
    }
    return lines;
}

[[noreturn]] void parse_failure(const std::string& file_name, std::size_t line, std::string_view reason)
{
    // Never the line itself: it may hold a secret.
    throw ConfigParseError(fmt::format("Unable to parse config file: {} (line {}: {}).", file_name, line, reason));
}

// ---- RawConfigParser ----

struct RawOption
{
    std::string key;
    // The first entry is the text after the delimiter, possibly empty; the rest are continuation
    // and blank lines.
    std::vector<std::string> lines;
    std::size_t line_number = 0;
};

struct RawSection
{
    std::string name;
    std::vector<RawOption> options;

    RawOption* find(std::string_view key)
    {
        const auto it = std::find_if(options.begin(), options.end(), [&](const RawOption& o) { return o.key == key; });
        return it == options.end() ? nullptr : &*it;
    }
};

constexpr std::string_view DEFAULT_SECTION = "DEFAULT";

class IniReader
{
public:
    explicit IniReader(const std::string& file_name) : file_name_(file_name) {}

    void read(std::string_view text)
    {
        // Done before any line is read, so the whitespace helpers work on valid UTF-8.
        if (const auto bad = first_invalid_utf8_line(text))
        {
            parse_failure(file_name_, *bad, "not valid UTF-8");
        }
        const auto lines = split_lines(text);
        for (std::size_t n = 0; n < lines.size(); ++n)
        {
            read_line(lines[n], n + 1);
        }
    }

    std::vector<RawSection>& sections() { return sections_; }
    RawSection& defaults() { return defaults_; }

private:
    // The order of the tests decides the meaning of a line: comment, blank, continuation, section
    // header, then setting.
    void read_line(std::string_view line, std::size_t number)
    {
        const std::string_view value = strip(line);
        if (!value.empty() && (value.front() == '#' || value.front() == ';'))
        {
            return; // a comment neither ends nor extends a value
        }
        if (value.empty())
        {
            if (option_ != nullptr)
            {
                // Blank lines are kept for now because the value may go on after them; add_option
                // drops those at the end.
                option_->lines.emplace_back();
            }
            return;
        }
        const std::size_t indent = leading_space(line).second;
        // Tested before the header and setting rules, so an indented "[x]" or "a = b" below a
        // setting is part of its value. indent_level_ stays that of the setting, so continuation
        // lines may be indented by different amounts.
        if (section_ != nullptr && option_ != nullptr && indent > indent_level_)
        {
            option_->lines.emplace_back(value);
            return;
        }
        indent_level_ = indent;
        // The last bracket closes the name: "[a]b]" opens "a]b", and text after it is ignored.
        // "[]" fails the test and is read as a setting.
        const auto close = value.rfind(']');
        if (value.front() == '[' && close != std::string_view::npos && close >= 2)
        {
            open_section(std::string(value.substr(1, close - 1)), number);
            return;
        }
        if (section_ == nullptr)
        {
            parse_failure(file_name_, number, "a setting before the first section header");
        }
        read_option(value, number);
    }

    void open_section(std::string name, std::size_t number)
    {
        // Without this, an indented line after the header would be added to the last setting of
        // the previous section.
        option_ = nullptr;
        // DEFAULT may appear more than once and its blocks add up, unlike other sections.
        if (name == DEFAULT_SECTION)
        {
            section_ = &defaults_;
            section_name_ = std::move(name);
            return;
        }
        if (std::any_of(sections_.begin(), sections_.end(), [&](const RawSection& s) { return s.name == name; }))
        {
            parse_failure(file_name_, number, "a section header repeated");
        }
        sections_.push_back(RawSection{name, {}});
        // push_back may move the sections, so the pointer is taken afresh; option_ was cleared
        // above for the same reason.
        section_ = &sections_.back();
        section_name_ = std::move(name);
    }

    void read_option(std::string_view value, std::size_t number)
    {
        // The first of either delimiter splits the line, so "a:b=c" is key "a" with value "b=c".
        const auto delimiter = value.find_first_of("=:");
        if (delimiter == std::string_view::npos)
        {
            parse_failure(file_name_, number, "no '=' or ':' in a setting");
        }
        std::string key = ascii_lower(rstrip(value.substr(0, delimiter)));
        if (key.empty())
        {
            parse_failure(file_name_, number, "a setting without a name");
        }
        // Compared after lowering, so "Region" and "region" in one section clash. The name is part
        // of the pair, so other sections may use the same key.
        if (!added_.emplace(section_name_, key).second)
        {
            parse_failure(file_name_, number, "a setting repeated in its section");
        }
        section_->options.push_back(
            RawOption{std::move(key), {std::string(strip(value.substr(delimiter + 1)))}, number});
        option_ = &section_->options.back();
    }

    // A reference, so the caller's string must outlive the reader.
    const std::string& file_name_;
    std::vector<RawSection> sections_;
    RawSection defaults_;
    // Points at defaults_ or into sections_; null until the first header.
    RawSection* section_ = nullptr;
    std::string section_name_;
    RawOption* option_ = nullptr;
    std::size_t indent_level_ = 0;
    std::set<std::pair<std::string, std::string>> added_;
};

// botocore's _parse_nested: every non-blank line must hold "=".
Settings parse_nested(std::string_view value, const std::string& file_name, std::size_t line_number)
{
    Settings nested;
    for (const std::string_view raw : split_lines(value))
    {
        const std::string_view line = strip(raw);
        if (line.empty())
        {
            continue;
        }
        // Only "=" splits here, so a colon stays in the key or value. Keys keep their letter case,
        // unlike those of ordinary settings.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
        {
            // The number is that of the enclosing setting, not of the nested line.
            parse_failure(file_name, line_number, "no '=' in a nested setting");
        }
        std::string key(strip(line.substr(0, equals)));
        std::string nested_value(strip(line.substr(equals + 1)));
        const auto it =
            std::find_if(nested.begin(), nested.end(), [&](const auto& entry) { return entry.first == key; });
        if (it != nested.end())
        {
            // A repeated nested key is no error: the later value wins and keeps the earlier one's
            // position.
            it->second = std::move(nested_value);
        }
        else
        {
            nested.emplace_back(std::move(key), std::move(nested_value));
        }
    }
    return nested;
}

void add_option(Section& section, const RawOption& option, const std::string& file_name)
{
    std::string joined;
    for (std::size_t k = 0; k < option.lines.size(); ++k)
    {
        joined += k == 0 ? "" : "\n";
        joined += option.lines[k];
    }
    // Has to come before the test for a leading newline, so that "key =" followed only by blank
    // lines is an empty value and not a nested group.
    joined = std::string(rstrip(joined));
    // A leading newline means nothing followed the delimiter. "s3 =" with an indented "max = 10"
    // joins to "\nmax = 10" and is nested, while "a = b" with an indented "c" stays the plain
    // value "b\nc".
    if (!joined.empty() && joined.front() == '\n')
    {
        section.subsections.emplace_back(option.key, parse_nested(joined, file_name, option.line_number));
    }
    else
    {
        section.values.emplace_back(option.key, std::move(joined));
    }
}

} // namespace

std::vector<Section> parse_ini_sections(std::string_view text, const std::string& file_name)
{
    if (text.size() > SHARED_CONFIG_MAX_BYTES)
    {
        throw ConfigParseError(fmt::format("Unable to parse config file: {} (larger than {} MiB).", file_name,
                                           SHARED_CONFIG_MAX_BYTES / (std::size_t{1024} * 1024)));
    }
    IniReader reader(file_name);
    reader.read(text);
    std::vector<Section> sections;
    for (RawSection& raw : reader.sections())
    {
        Section section{raw.name, {}, {}};
        for (const RawOption& option : raw.options)
        {
            add_option(section, option, file_name);
        }
        // Defaults follow the section's own settings and never replace them. DEFAULT is not
        // returned as a section, so with no other section the result is empty.
        for (const RawOption& option : reader.defaults().options)
        {
            if (raw.find(option.key) == nullptr)
            {
                add_option(section, option, file_name);
            }
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

} // namespace velmora::aws::api
