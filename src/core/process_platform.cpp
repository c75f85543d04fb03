#include "core/process_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#if !defined(VELMORA_PORTABLE_POSIX) && defined(__linux__)
#include <sys/syscall.h>
#define VELMORA_FORMS "linux"
#define VELMORA_HAS_PIPE2 1
#if defined(SYS_pidfd_open)
#define VELMORA_HAS_PIDFD 1
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define VELMORA_HAS_ADDCLOSEFROM 1
#endif
#elif !defined(VELMORA_PORTABLE_POSIX) && defined(__APPLE__)
#include <sys/event.h>
#define VELMORA_FORMS "macos"
#define VELMORA_HAS_SPAWN_CLOEXEC_DEFAULT 1
#define VELMORA_HAS_KQUEUE 1
#else
#define VELMORA_FORMS "portable"
#endif

namespace velmora::core::platform
{

namespace
{

#if !defined(VELMORA_HAS_PIPE2)
// Held from pipe() to its FD_CLOEXEC and across every spawn, so no child of ours starts in between.
std::mutex g_spawn_mutex;
#endif

std::unique_lock<std::mutex> spawn_lock()
{
#if defined(VELMORA_HAS_PIPE2)
    return {}; // pipe2 sets close-on-exec in the same call: spawns need not wait for pipes
#else
    return std::unique_lock(g_spawn_mutex);
#endif
}

#if !defined(VELMORA_HAS_SPAWN_CLOEXEC_DEFAULT) && !defined(VELMORA_HAS_ADDCLOSEFROM)
// Where /dev/fd cannot be read and the system cannot say how many descriptors a process may have, this many
// are looked at.
constexpr long MAX_SCANNED_DESCRIPTORS = 65536;

bool inheritable(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) == 0;
}

// Descriptors from 3 up that a child would inherit, read from /dev/fd where the system lists them there,
// else found by trying every number below the limit.
std::vector<int> inheritable_descriptors()
{
    std::vector<int> found;
    if (DIR* dir = ::opendir("/dev/fd"))
    {
        const int own = ::dirfd(dir);
        while (const dirent* item = ::readdir(dir))
        {
            char* end = nullptr;
            const long fd = std::strtol(item->d_name, &end, 10);
            if (end != item->d_name && *end == '\0' && fd >= 3 && fd != own && inheritable(static_cast<int>(fd)))
            {
                found.push_back(static_cast<int>(fd));
            }
        }
        ::closedir(dir);
        return found;
    }
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const long limit = open_max > 0 ? std::min(open_max, MAX_SCANNED_DESCRIPTORS) : MAX_SCANNED_DESCRIPTORS;
    for (int fd = 3; fd < limit; ++fd)
    {
        if (inheritable(fd))
        {
            found.push_back(fd);
        }
    }
    return found;
}
#endif

} // namespace

std::string_view forms()
{
    return VELMORA_FORMS;
}

int open_pipe(std::array<int, 2>& fds, bool nonblocking)
{
    std::array<int, 2> made{-1, -1};
#if defined(VELMORA_HAS_PIPE2)
    if (::pipe2(made.data(), O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0)
    {
        return errno;
    }
#else
    const auto lock = spawn_lock();
    if (::pipe(made.data()) != 0)
    {
        return errno;
    }
    for (const int fd : made)
    {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
            (nonblocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0))
        {
            const int error = errno;
            ::close(made[0]);
            ::close(made[1]);
            return error;
        }
    }
#endif
    fds = made;
    return 0;
}

int spawn_program(pid_t& pid, const char* path, posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes,
                  char* const argv[], char* const envp[], std::span<const int> passed_through)
{
#if defined(VELMORA_HAS_SPAWN_CLOEXEC_DEFAULT)
    // The child gets only the descriptors the actions name, whoever opened the others and however.
    short flags = 0;
    if (const int rc = ::posix_spawnattr_getflags(&attributes, &flags); rc != 0)
    {
        return rc;
    }
    if (const int rc = ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
        rc != 0)
    {
        return rc;
    }
    for (const int fd : passed_through)
    {
        // Naming a closed descriptor would fail the spawn; a closed one simply stays closed.
        if (::fcntl(fd, F_GETFD) != -1)
        {
            if (const int rc = ::posix_spawn_file_actions_addinherit_np(&actions, fd); rc != 0)
            {
                return rc;
            }
        }
    }
#elif defined(VELMORA_HAS_ADDCLOSEFROM)
    (void)passed_through; // 0-2 are inherited unless the actions set them up
    if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0)
    {
        return rc;
    }
#else
    (void)passed_through;
#endif
    const auto lock = spawn_lock();
#if !defined(VELMORA_HAS_SPAWN_CLOEXEC_DEFAULT) && !defined(VELMORA_HAS_ADDCLOSEFROM)
    // Our own descriptors are close-on-exec; one a library opened without it is closed in the child. Listed
    // under the lock, so none of our pipes can be caught between pipe() and its FD_CLOEXEC.
    for (const int fd : inheritable_descriptors())
    {
        if (const int rc = ::posix_spawn_file_actions_addclose(&actions, fd); rc != 0)
        {
            return rc;
        }
    }
#endif
    return ::posix_spawn(&pid, path, &actions, &attributes, argv, envp);
}

UniqueFd open_exit_watch(pid_t pid)
{
#if defined(VELMORA_HAS_PIDFD)
    // glibc 2.36 declares pidfd_open without C linkage for C++, so the system call is made directly. A pidfd
    // is always close-on-exec.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#elif defined(VELMORA_HAS_KQUEUE)
    // A kqueue is never inherited by a child; the flag only says so to anyone who asks.
    UniqueFd queue(::kqueue());
    if (!queue.valid() || ::fcntl(queue.get(), F_SETFD, FD_CLOEXEC) != 0)
    {
        return {};
    }
    struct kevent change = {};
    EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
    // A child that has already ended may be refused (ESRCH); the caller's waitid look finds that end.
    if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0)
    {
        return {};
    }
    return queue;
#else
    (void)pid;
    return {};
#endif
}

} // namespace velmora::core::platform
