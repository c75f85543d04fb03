#include "core/process.h"

#include "core/process_group.h"
#include "core/process_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>
#include <system_error>

extern char** environ;

namespace velmora::core
{

namespace
{

// What execvp searches when PATH is not set at all (glibc's confstr(_CS_PATH)).
constexpr const char* DEFAULT_SEARCH_PATH = "/bin:/usr/bin";
// Without an exit watch we look for the exit this often once both pipes are closed.
constexpr int EXIT_POLL_SLICE_MS = 5;
constexpr std::size_t READ_CHUNK_BYTES = 65536;

std::string error_text(int error)
{
    return std::generic_category().message(error);
}

class FileActions
{
public:
    FileActions() { check(posix_spawn_file_actions_init(&actions_)); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void open(int fd, const char* path, int flags)
    {
        check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
    }
    void dup2(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions_, from, to)); }
    posix_spawn_file_actions_t& native() { return actions_; }

private:
    static void check(int rc)
    {
        if (rc != 0)
        {
            throw ProcessError(error_text(rc));
        }
    }
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes
{
public:
    explicit SpawnAttributes(ChildGroup group)
    {
        posix_spawnattr_init(&attr_);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (group == ChildGroup::NEW_SESSION)
        {
            flags |= POSIX_SPAWN_SETSID;
        }
        else
        {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr_, 0);
        }
        posix_spawnattr_setflags(&attr_, flags);
        // A signal we block or ignore (SIGPIPE, say) must not stay blocked or ignored in the child.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigdefault(&attr_, &all);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t& native() { return attr_; }

private:
    posix_spawnattr_t attr_{};
};

struct Pipe
{
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe()
{
    std::array<int, 2> fds{-1, -1};
    if (const int error = platform::open_pipe(fds, false); error != 0)
    {
        throw ProcessError(error_text(error));
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::optional<std::string> path_of(const std::optional<EnvMap>& env)
{
    if (env)
    {
        const auto it = env->find("PATH");
        return it == env->end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // Read through environ: the application never changes its own environment once threads run.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string_view item(*entry);
        if (item.rfind("PATH=", 0) == 0)
        {
            return std::string(item.substr(5));
        }
    }
    return std::nullopt;
}

// "KEY=value" texts kept alive next to the pointer array execve wants.
class EnvBlock
{
public:
    explicit EnvBlock(const std::optional<EnvMap>& env)
    {
        if (!env)
        {
            return;
        }
        items_.reserve(env->size());
        for (const auto& [key, value] : *env)
        {
            std::string item = key;
            item += '=';
            item += value;
            items_.push_back(std::move(item));
        }
        for (auto& item : items_)
        {
            pointers_.push_back(item.data());
        }
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.empty() ? environ : pointers_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

std::string timeout_text(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    if (ms % 1000 == 0)
    {
        return fmt::format("timed out after {} second{}", ms / 1000, ms == 1000 ? "" : "s");
    }
    return fmt::format("timed out after {:g} seconds", static_cast<double>(ms) / 1000.0);
}

// Reads what is there; false once the stream has ended or failed.
bool drain(int fd, std::string& into)
{
    std::array<char, READ_CHUNK_BYTES> buffer{};
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0)
        {
            into.append(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

} // namespace

ProgramLookup find_program(const std::string& name, const std::optional<std::string>& path_value)
{
    if (name.empty())
    {
        return {std::nullopt, ENOENT};
    }
    if (name.find('/') != std::string::npos)
    {
        return {name, 0};
    }
    const std::string search = path_value.value_or(DEFAULT_SEARCH_PATH);
    int error = ENOENT;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t colon = search.find(':', start);
        std::string candidate = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry means the current directory, as it does for execvp.
        if (candidate.empty())
        {
            candidate = name;
        }
        else
        {
            candidate += '/';
            candidate += name;
        }
        struct stat info = {};
        if (::stat(candidate.c_str(), &info) == 0)
        {
            if (S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            {
                return {candidate, 0};
            }
            error = EACCES;
        }
        if (colon == std::string::npos)
        {
            break;
        }
        start = colon + 1;
    }
    return {std::nullopt, error};
}

SpawnedProcess spawn_process(const std::vector<std::string>& argv, const std::optional<EnvMap>& env,
                             const SpawnOptions& options)
{
    if (argv.empty())
    {
        throw ProcessError("no program given");
    }
    const ProgramLookup program = find_program(argv.front(), path_of(env));
    if (!program.path)
    {
        throw ProcessError(error_text(program.error));
    }

    FileActions actions;
    if (options.input == ChildInput::DEV_NULL)
    {
        actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    }
    Pipe out;
    Pipe err;
    if (options.output == ChildOutput::PIPES)
    {
        out = make_pipe();
        err = make_pipe();
        actions.dup2(out.write.get(), STDOUT_FILENO);
        actions.dup2(err.write.get(), STDERR_FILENO);
    }
    else
    {
        actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
        actions.open(STDERR_FILENO, "/dev/null", O_WRONLY);
    }
    SpawnAttributes attributes(options.group);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
    {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const EnvBlock env_block(env);

    // Our own descriptors are close-on-exec; the platform layer also keeps out any a library opened without it.
    const std::array<int, 1> inherited_input{STDIN_FILENO};
    pid_t pid = -1;
    const int rc = platform::spawn_program(
        pid, program.path->c_str(), actions.native(), attributes.native(), args.data(), env_block.get(),
        options.input == ChildInput::INHERIT ? std::span<const int>(inherited_input) : std::span<const int>());
    if (rc != 0)
    {
        throw ProcessError(error_text(rc));
    }
    return {pid, std::move(out.read), std::move(err.read)};
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::optional<EnvMap>& env, const CancelToken& cancel)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    cancel.throw_if_cancelled();
    const CancelWake cancel_wake(cancel);
    SpawnedProcess child = spawn_process(argv, env);
    // Kills the group and reaps the child when the call ends early, so a failure leaves neither behind.
    ChildGuard guard(child.pid);
    // Exit and output then wake the same poll. Where the system has no such watch, a short poll slice
    // stands in once the output has ended.
    const UniqueFd exit_fd = platform::open_exit_watch(child.pid);

    ProcessResult result;
    bool exited = false;
    bool timed_out = false;
    while (child.out.valid() || child.err.valid() || !exited)
    {
        // The exit is only noted here: the unreaped leader keeps its group's id ours until the reap below.
        if (!exited && peek_child_exit(child.pid))
        {
            exited = true;
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
        {
            timed_out = true;
            break;
        }
        std::array<pollfd, 4> fds{};
        std::array<UniqueFd*, 4> owners{};
        nfds_t count = 0;
        for (UniqueFd* stream : {&child.out, &child.err})
        {
            if (stream->valid())
            {
                owners[count] = stream;
                fds[count++] = {stream->get(), POLLIN, 0};
            }
        }
        int wait_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
        if (cancel_wake.fd() >= 0)
        {
            fds[count++] = {cancel_wake.fd(), POLLIN, 0};
        }
        if (!exited)
        {
            if (exit_fd.valid())
            {
                fds[count++] = {exit_fd.get(), POLLIN, 0};
            }
            else if (count == 0)
            {
                wait_ms = std::min(wait_ms, EXIT_POLL_SLICE_MS);
            }
        }
        if (::poll(fds.data(), count, wait_ms) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            throw ProcessError(error_text(errno));
        }
        // The guard kills the whole group on the way out, as on a timeout.
        cancel.throw_if_cancelled();
        for (nfds_t i = 0; i < count; ++i)
        {
            if (owners[i] != nullptr && fds[i].revents != 0)
            {
                std::string& into = owners[i] == &child.out ? result.out : result.err;
                if (!drain(fds[i].fd, into))
                {
                    owners[i]->reset();
                }
            }
        }
    }

    if (timed_out && !exited)
    {
        // The guard kills the whole group: a grandchild holding our pipes must not outlive the call.
        throw ProcessError(timeout_text(timeout));
    }
    guard.release();
    // The program finished. When whatever of its group still holds the pipes outlasted the deadline, it goes
    // too, signalled before the leader is reaped.
    const ChildExit end = timed_out ? kill_and_reap(child.pid).value_or(ChildExit{}) : reap_child(child.pid);
    result.exit_code = end.exit_code;
    result.signal = end.signal;
    return result;
}

} // namespace velmora::core
