// credential_process output: either credentials with both keys or CredentialProcessError. The command line's word
// splitting is fuzzed alongside.

#include "fuzz_support.h"

#include "aws/api/credential_process.h"
#include "aws/api/credential_time.h"
#include "aws/api/errors.h"
#include "aws/api/shell_words.h"

using namespace velmora;
using namespace velmora::aws::api;

// The same bytes are used twice, first as the process's output and then as a command line. A
// refused output therefore doesn't end the run. An exception of a type not caught here leaves the
// function and counts as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    try
    {
        const Credentials credentials = parse_credential_process_output("dev", text);
        fuzz::check(!credentials.access_key_id.empty() && !credentials.secret_access_key.empty(),
                    "credentials without both keys");
        if (credentials.expiration)
        {
            // Only that the written form parses is checked, not that it gives the same moment.
            const auto again = parse_iso8601(format_iso8601(*credentials.expiration));
            fuzz::check(again.has_value(), "a written expiration does not read back");
        }
    }
    catch (const CredentialProcessError&)
    {}
    for (const QuoteRules rules : {QuoteRules::POSIX_SHELL, QuoteRules::PYTHON_SHLEX})
    {
        try
        {
            for (const std::string& word : split_shell_words(text, rules))
            {
                // Splitting drops quotes and separators and adds nothing: the five characters 'a
                // b' in single quotes give a word of three.
                fuzz::check(word.size() <= text.size(), "a word longer than the command");
            }
        }
        catch (const ShellWordsError&)
        {}
    }
    return 0;
}
