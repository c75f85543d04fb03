// redact: any bytes are masked in bounded time, and a credential planted on its own never survives, whatever text
// surrounds it. The first input byte picks the kind of credential and the next ones its characters; the rest is the
// text around it, split at its first line feed.

#include "fuzz_support.h"

#include "core/redact.h"

#include <array>

using namespace velmora;

namespace
{

constexpr std::string_view UPPER_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view OPAQUE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view VALUE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_.~!";
constexpr std::array<std::string_view, 6> KEYS = {"aws_secret_access_key", "SessionToken", "password",
                                                  "client_secret",         "refreshToken", "x_token"};
constexpr std::array<std::string_view, 4> SEPARATORS = {"=", ": ", "\":\"", " = "};

// Takes `count` characters of `alphabet` chosen by the input's next bytes.
std::string take(std::string_view& input, std::string_view alphabet, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto byte = input.empty() ? 0U : static_cast<unsigned char>(input.front());
        if (!input.empty())
        {
            input.remove_prefix(1);
        }
        out.push_back(alphabet[byte % alphabet.size()]);
    }
    return out;
}

std::size_t take_byte(std::string_view& input)
{
    if (input.empty())
    {
        return 0;
    }
    const auto byte = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    return byte;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = fuzz::as_text(data, size);
    // Redacting twice can mask more ('k": k": token": "a_long_value' masks one key per pass, since each
    // "[redacted]" is a long enough value for the key before it), never less.
    const std::string once = core::redact(input);
    fuzz::check(core::redact(once).size() <= once.size(), "redacting again gives longer text");

    const std::size_t kind = take_byte(input) % 3;
    std::string planted; // the whole credential-shaped text
    std::string secret;  // the part that must not survive
    if (kind == 0)
    {
        const std::string prefix(std::array{"AKIA", "ASIA", "AROA", "AIDA"}[take_byte(input) % 4]);
        secret = prefix + take(input, UPPER_DIGITS, 12 + take_byte(input) % 9);
        planted = secret;
    }
    else if (kind == 1)
    {
        const std::string_view key = KEYS[take_byte(input) % KEYS.size()];
        const std::string_view separator = SEPARATORS[take_byte(input) % SEPARATORS.size()];
        secret = take(input, VALUE, 8 + take_byte(input) % 40);
        planted = std::string(key) + std::string(separator) + secret;
    }
    else
    {
        // Word characters at both ends: a run starting or ending in "+" or "/" has no word boundary there.
        const std::size_t length = 60 + take_byte(input) % 60;
        secret = take(input, ALNUM, 1) + take(input, OPAQUE, length - 2) + take(input, ALNUM, 1);
        planted = secret;
    }
    const auto [before, after] = fuzz::split_once(input, "\n");
    if (before.find(secret) != std::string_view::npos || after.find(secret) != std::string_view::npos)
    {
        return 0; // the surrounding text holds the same characters on its own
    }
    // A comma ends any value a key before it could take, so the planted key is read as a key: without it
    // "token: " right before would take the planted key as its own value, as the named-secret pattern says.
    const std::string text = std::string(before) + " , " + planted + " " + std::string(after);
    fuzz::check(core::redact(text).find(secret) == std::string::npos, "a planted credential survived redaction");
    return 0;
}
