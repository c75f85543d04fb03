#pragma once

// The process calls whose best form differs between systems, each behind one function: Linux's own calls,
// macOS's own calls, or a portable POSIX form. VELMORA_PORTABLE_POSIX (a CMake option) picks the portable
// forms on Linux too, so they are built and tested there.

#include "core/unique_fd.h"

#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <span>
#include <string_view>

namespace velmora::core::platform
{

// "linux", "macos" or "portable": which forms this build uses.
std::string_view forms();

// Makes a pipe whose two ends are close-on-exec before any spawn_program can start a child, and
// non-blocking when asked. Answers 0, or the errno value of the failure with `fds` untouched.
int open_pipe(std::array<int, 2>& fds, bool nonblocking);

// posix_spawn, the child keeping only descriptors 0-2: those `actions` set up, plus each open one in
// `passed_through` as it is. No other descriptor of ours reaches it, close-on-exec or not. Answers 0, or the
// error number, as posix_spawn does. May add to `actions` and `attributes`.
int spawn_program(pid_t& pid, const char* path, posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes,
                  char* const argv[], char* const envp[], std::span<const int> passed_through);

// A close-on-exec descriptor that poll() finds readable once our child `pid` has ended (also when it has
// already). Empty where the system offers none: the caller then looks with waitid from time to time.
UniqueFd open_exit_watch(pid_t pid);

} // namespace velmora::core::platform
