/*
 * Splits text into words in a single left-to-right scan, handling blanks, backslashes, single
 * quotes and double quotes each in their own branch. Every branch moves the index past what it
 * consumed, and all add to one pending word that only an unquoted blank or the end of the text
 * closes. Adjacent pieces therefore join: a"b c"d becomes the one word ab cd. The rule set changes
 * only which characters count as blank and what a backslash does.
 */
#include "aws/api/shell_words.h"

namespace velmora::aws::api
{

namespace
{

bool is_blank(char c, QuoteRules rules)
{
    return c == ' ' || c == '\t' || c == '\n' || (rules == QuoteRules::PYTHON_SHLEX && c == '\r');
}

bool escapable_in_double_quotes(char c, QuoteRules rules)
{
    if (rules == QuoteRules::PYTHON_SHLEX)
    {
        return c == '\\' || c == '"';
    }
    return c == '\\' || c == '"' || c == '$' || c == '`' || c == '\n';
}

} // namespace

std::vector<std::string> split_shell_words(std::string_view text, QuoteRules rules)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false; // quotes alone ("") still make a word
    std::size_t i = 0;
    while (i < text.size())
    {
        const char c = text[i];
        if (is_blank(c, rules))
        {
            if (in_word)
            {
                words.push_back(std::move(word));
                // A moved-from string has unspecified contents, so it is cleared before the next
                // word starts.
                word.clear();
                in_word = false;
            }
            ++i;
        }
        else if (c == '\\')
        {
            if (i + 1 >= text.size())
            {
                throw ShellWordsError("a backslash ends the text");
            }
            const char next = text[i + 1];
            // Under POSIX_SHELL a backslash-newline adds nothing and starts no word, so between
            // two blanks it leaves no empty word behind.
            if (!(next == '\n' && rules == QuoteRules::POSIX_SHELL))
            {
                word += next;
                in_word = true;
            }
            i += 2;
        }
        else if (c == '\'')
        {
            const auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos)
            {
                throw ShellWordsError("a single quote is not closed");
            }
            // Everything up to the closing quote is taken literally, backslashes included.
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        }
        else if (c == '"')
        {
            in_word = true;
            ++i;
            for (;;)
            {
                if (i >= text.size())
                {
                    throw ShellWordsError("a double quote is not closed");
                }
                const char inner = text[i];
                if (inner == '"')
                {
                    ++i;
                    break;
                }
                // A backslash before any other character falls through and is kept: "a\d" in
                // double quotes yields all three characters. One at the very end is also kept, but
                // the loop then throws for the missing quote.
                if (inner == '\\' && i + 1 < text.size() && escapable_in_double_quotes(text[i + 1], rules))
                {
                    if (text[i + 1] != '\n' || rules == QuoteRules::PYTHON_SHLEX)
                    {
                        word += text[i + 1];
                    }
                    i += 2;
                    continue;
                }
                word += inner;
                ++i;
            }
        }
        else
        {
            word += c;
            in_word = true;
            ++i;
        }
    }
    // Text need not end in a blank, so the last word is still pending here.
    if (in_word)
    {
        words.push_back(std::move(word));
    }
    return words;
}

} // namespace velmora::aws::api
