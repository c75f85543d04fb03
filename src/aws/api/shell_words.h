#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::aws::api
{

enum class QuoteRules
{
    // POSIX shell word splitting: inside double quotes a backslash escapes \ " $ ` and newline only;
    // outside quotes a backslash escapes any character and backslash-newline joins lines.
    POSIX_SHELL,
    // Python's shlex.split (posix mode), which botocore uses on section names: inside double quotes a
    // backslash escapes only \ and "; backslash-newline outside quotes keeps the newline.
    PYTHON_SHLEX,
};

class ShellWordsError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// Splits text into words at unquoted blanks (space, tab, newline; carriage return too for shlex) and
// removes the quoting. Nothing is expanded: no variables, globs, tildes, comments or operators, so
// "$HOME", "*", "#" and "|" stay literal text. Throws ShellWordsError on an unclosed quote or a
// trailing backslash; its message holds no part of the text.
std::vector<std::string> split_shell_words(std::string_view text, QuoteRules rules = QuoteRules::POSIX_SHELL);

} // namespace velmora::aws::api
