/*
 * Gets credentials by running a profile's command and reading JSON from its standard output. The
 * command is split into words, run as a child under a deadline and a cancel token, and its output
 * is parsed only after exit code 0. run() follows both output pipes and the child's exit in a
 * single poll loop, while a guard ends the process group however the loop is left. Failures found
 * here become a CredentialProcessError that names the profile; cancellation passes through as its
 * own exception.
 */
#include "aws/api/credential_process.h"

#include "aws/api/credential_time.h"
#include "aws/api/errors.h"
#include "aws/api/shell_words.h"
#include "core/cancel.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/process.h"
#include "core/process_group.h"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

namespace velmora::aws::api
{

namespace
{

// How often a child that has closed its output is checked for having exited.
constexpr int EXIT_CHECK_SLICE_MS = 20;
constexpr std::size_t READ_CHUNK_BYTES = 16384;

// Being noreturn lets callers use a value right after the check that guards it, with no dummy
// return.
[[noreturn]] void process_failure(const std::string& profile, std::string_view why)
{
    throw CredentialProcessError(fmt::format("The credential_process of profile \"{}\" {}.", profile, why));
}

struct Outcome
{
    // Empty unless the child was seen to exit normally.
    std::optional<int> exit_code;
    std::string out;
};

// Reads one chunk; false once the stream has ended.
bool read_chunk(core::UniqueFd& fd, std::string* into)
{
    std::array<char, READ_CHUNK_BYTES> buffer{};
    for (;;)
    {
        // Reads once per call and may block, so run() calls it only for a descriptor that poll has
        // reported.
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0)
        {
            if (into != nullptr)
            {
                into->append(buffer.data(), static_cast<std::size_t>(n));
            }
            return true;
        }
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // End of stream and read errors are treated alike: closing the descriptor makes valid()
        // false, which takes the stream out of the poll loop.
        fd.reset();
        return false;
    }
}

Outcome run(const std::string& profile, const std::vector<std::string>& argv, const core::EnvMap& env,
            std::chrono::milliseconds timeout, const core::CancelToken& cancel)
{
    using Clock = std::chrono::steady_clock;
    // A steady clock, so changing the system time neither shortens nor extends the wait.
    const auto deadline = Clock::now() + timeout;
    // Tested before spawning, so a call that is already cancelled starts no process.
    cancel.throw_if_cancelled();
    // Gives poll a descriptor that wakes it on cancellation; without it a cancel would be noticed
    // only when the wait ran out.
    const core::CancelWake cancel_wake(cancel);
    core::SpawnedProcess spawned;
    try
    {
        spawned = core::spawn_process(argv, env);
    }
    catch (const core::ProcessError& e)
    {
        process_failure(profile, fmt::format("could not be started: {}", e.what()));
    }
    // At the end the whole group is killed, while the unreaped leader still holds the group's id, and reaped.
    const core::ChildGuard guard(spawned.pid);
    Outcome outcome;
    bool exited = false;
    // The pipes and the process can end in either order: a child may close its output and keep
    // running, or exit while a descendant still holds the pipes. The loop therefore waits for all
    // three.
    while (spawned.out.valid() || spawned.err.valid() || !exited)
    {
        if (!exited)
        {
            if (const auto end = core::peek_child_exit(spawned.pid))
            {
                exited = true;
                outcome.exit_code = end->exit_code; // absent when a signal ended it, or someone else reaped it
            }
        }
        // The exit may have been noticed just now with both pipes already closed; leaving here
        // avoids a poll with nothing left to wait for.
        if (exited && !spawned.out.valid() && !spawned.err.valid())
        {
            break;
        }
        // Rounded up, so 0.4 ms left counts as 1 and not as 0, which would report a timeout before
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
        {
            if (exited)
            {
                break; // a descendant still holds the output open; the guard kills the group
            }
            process_failure(profile, fmt::format("did not finish within {} ms", timeout.count()));
        }
        std::array<pollfd, 3> fds{};
        // Runs parallel to fds. With both pipes open they take slots 0 and 1 and the cancel
        // descriptor slot 2; with one closed, the cancel descriptor moves to slot 1. Its owner
        // stays null, which keeps the read loop below from reading it.
        std::array<core::UniqueFd*, 3> owners{};
        nfds_t count = 0;
        for (core::UniqueFd* stream : {&spawned.out, &spawned.err})
        {
            if (stream->valid())
            {
                owners[count] = stream;
                fds[count++] = {stream->get(), POLLIN, 0};
            }
        }
        if (cancel_wake.fd() >= 0)
        {
            fds[count++] = {cancel_wake.fd(), POLLIN, 0};
        }
        // An exit does not wake poll, so a running child is checked in short slices: with 5000 ms
        // left the wait is 20 ms. After the exit only the pipes matter and the wait is the full
        // 5000 ms, capped so that a huge timeout still fits an int.
        const int wait_ms = static_cast<int>(exited ? std::min<long long>(left, 1'000'000)
                                                    : std::min<long long>(left, EXIT_CHECK_SLICE_MS));
        // An interrupted poll is no failure: the events of this pass are still zero, so nothing is
        // read and the loop goes round again.
        if (::poll(fds.data(), count, wait_ms) < 0 && errno != EINTR)
        {
            process_failure(profile, "could not be watched");
        }
        // A prompt the user will never answer now: the guard ends the whole group on the way out.
        cancel.throw_if_cancelled();
        for (nfds_t k = 0; k < count; ++k)
        {
            // Any event leads to a read, not just POLLIN: a hang-up without data has to be read to
            // find the end of the stream and close it.
            if (owners[k] != nullptr && fds[k].revents != 0)
            {
                // Standard error may hold secrets: it is drained and dropped.
                read_chunk(*owners[k], owners[k] == &spawned.out ? &outcome.out : nullptr);
            }
        }
        // Checked after each pass, which adds at most one chunk, so the buffer exceeds the limit
        // by no more than 16384 bytes. Output of exactly the limit is accepted.
        if (outcome.out.size() > CREDENTIAL_PROCESS_MAX_OUTPUT_BYTES)
        {
            process_failure(profile, fmt::format("wrote more than {} bytes", CREDENTIAL_PROCESS_MAX_OUTPUT_BYTES));
        }
    }
    return outcome;
}

// The pointer refers into `object` and is valid only while that lives unchanged. Null stands for
// both a missing key and a value that is not a string.
const std::string* string_member(const core::Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

} // namespace

Credentials parse_credential_process_output(const std::string& profile, std::string_view output)
{
    core::Json parsed;
    try
    {
        parsed = core::parse_json_text(std::string(output));
    }
    catch (const core::JsonParseError&)
    {
        process_failure(profile, "did not answer valid JSON"); // the parser's text may quote the output
    }
    if (!parsed.is_object())
    {
        process_failure(profile, "did not answer a JSON object");
    }
    const auto version = parsed.find("Version");
    // The number may be written 1 or 1.0; the string "1" is refused.
    if (version == parsed.end() || !version->is_number() || version->get<double>() != 1.0)
    {
        process_failure(profile, "answered an unsupported Version (only 1 is supported)");
    }
    Credentials credentials;
    // Both keys are required and may not be empty. The error names the key and never its value.
    for (const auto& [key, target] : {std::pair{"AccessKeyId", &credentials.access_key_id},
                                      std::pair{"SecretAccessKey", &credentials.secret_access_key}})
    {
        const std::string* value = string_member(parsed, key);
        if (value == nullptr || value->empty())
        {
            process_failure(profile, fmt::format("answered no {}", key));
        }
        *target = *value;
    }
    // An explicit null counts as absent, but another type is refused rather than dropped, since
    // requests signed without a needed token would fail later with a less clear error.
    if (const auto token = parsed.find("SessionToken"); token != parsed.end() && !token->is_null())
    {
        if (!token->is_string())
        {
            process_failure(profile, "answered a SessionToken that is not a string");
        }
        credentials.session_token = token->get<std::string>();
    }
    if (const auto expiration = parsed.find("Expiration"); expiration != parsed.end() && !expiration->is_null())
    {
        const std::string* text = string_member(parsed, "Expiration");
        // A value that is not a string gives a null `text` and so ends in the same error as a
        // malformed time.
        const auto when = text != nullptr ? parse_iso8601(*text) : std::nullopt;
        if (!when)
        {
            process_failure(profile, "answered an Expiration that is not an ISO 8601 timestamp");
        }
        credentials.expiration = when;
    }
    return credentials;
}

Credentials run_credential_process(const std::string& profile, const std::string& command, const core::EnvMap& env,
                                   std::chrono::milliseconds timeout, const core::CancelToken& cancel)
{
    std::vector<std::string> argv;
    try
    {
        argv = split_shell_words(command);
    }
    catch (const ShellWordsError& e)
    {
        process_failure(profile, fmt::format("cannot be split into words: {}", e.what()));
    }
    // Without a first word there is no program to start.
    if (argv.empty())
    {
        process_failure(profile, "is empty");
    }
    const Outcome outcome = run(profile, argv, env, timeout, cancel);
    // An absent exit code also compares unequal to 0, so a child ended by a signal is refused here
    // even if it wrote complete JSON first.
    if (outcome.exit_code != 0)
    {
        core::logger("tarnlink.aws.api.credentials")
            ->debug("credential_process of profile \"{}\" ended with {}.", profile,
                    outcome.exit_code ? fmt::format("exit code {}", *outcome.exit_code) : std::string("a signal"));
        process_failure(profile, outcome.exit_code ? fmt::format("failed with exit code {}", *outcome.exit_code)
                                                   : std::string("was ended by a signal"));
    }
    return parse_credential_process_output(profile, outcome.out);
}

} // namespace velmora::aws::api
