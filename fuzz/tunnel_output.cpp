// The tunnel manager's reading of a session's output: the bytes cut into lines as the manager cuts them,
// each decoded, redacted and searched for the session id and the running marker, and the whole output
// searched for a known failure. Decoded lines are valid UTF-8, and a session id is a non-blank word of its
// line.

#include "fuzz_support.h"

#include "core/redact.h"
#include "core/text.h"
#include "sessions/tunnel.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view output = fuzz::as_text(data, size);
    std::size_t start = 0;
    while (start < output.size())
    {
        const std::size_t feed = std::min(output.find('\n', start), output.size());
        const std::string line = core::decode_utf8_lossy(output.substr(start, feed - start));
        start = feed + 1;
        fuzz::check(!core::first_invalid_utf8(line).has_value(), "a decoded line is not UTF-8");
        fuzz::check(!core::first_invalid_utf8(core::redact(line)).has_value(), "a redacted line is not UTF-8");
        if (const auto id = sessions::parse_session_id(line))
        {
            fuzz::check(!id->empty() && line.find(*id) != std::string::npos, "a session id that is not in its line");
            fuzz::check(id->find_first_of(" \t") == std::string::npos, "a session id with blanks");
        }
        (void)sessions::is_running_marker(line);
    }
    if (const auto failure = sessions::friendly_failure(output))
    {
        fuzz::check(!failure->cause.empty() && !failure->next_action.empty(), "a known failure without its texts");
    }
    return 0;
}
