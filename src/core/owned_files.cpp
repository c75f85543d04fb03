/*
 * Creates and checks the folders the application keeps to itself, and opens and reads its files.
 * Both paths open first and then judge the descriptor with fstat, so the object examined is the
 * one used afterwards. ensure_private_directory makes or finds a folder and hands its descriptor
 * to make_private, which checks the owner and tightens the mode; read_owned_file goes through
 * open_owned_file. Refusals the user can act on become SupportFolderError with a reason and a
 * remedy, while other system errors go through fail as filesystem_error.
 */
#include "core/owned_files.h"

#include "core/atomic_file.h"
#include "core/errors.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

// `err` is an errno value; the generic category lets a catcher compare the code with std::errc.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err)
{
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// The remedy where a chmod by the user would not help: the folder or link is another user's, or
// the folder is shared.
std::string own_folder_action(const fs::path& dir)
{
    return fmt::format("Set TARNLINK_HOME to a folder of your own, or move {} aside so that Velmora can create "
                       "its own there.",
                       dir.string());
}

[[noreturn]] void refuse_link(const fs::path& dir)
{
    throw SupportFolderError(
        fmt::format("{} is a symbolic link, not a folder of Velmora's own.", dir.string()),
        fmt::format("Delete the link {}; Velmora creates the folder again at its next start.", dir.string()));
}

// The folder behind `fd` must be the user's alone; tightened when it is theirs and open to others. `dir` is
// the path it was reached by, `shown` how a message names it.
void make_private(int fd, const fs::path& dir, const std::string& shown)
{
    struct stat st
    {};
    if (::fstat(fd, &st) != 0)
    {
        fail("cannot examine directory", dir, errno);
    }
    // The owner comes before the mode: root could chmod another user's folder, so a failing fchmod
    // alone would not stop that case.
    if (st.st_uid != ::geteuid())
    {
        throw SupportFolderError(fmt::format("The folder {} belongs to another user (uid {}), who could change "
                                             "the files Velmora keeps there.",
                                             shown, st.st_uid),
                                 own_folder_action(dir));
    }
    const mode_t others_write = S_IWGRP | S_IWOTH;
    // Both conditions are needed: 01777 is refused here, while 0775 has no sticky bit and is
    // tightened to 0700 below.
    if ((st.st_mode & S_ISVTX) != 0 && (st.st_mode & others_write) != 0)
    {
        // Made to be shared, like /tmp: closing it would break everybody else who uses it.
        throw SupportFolderError(fmt::format("The folder {} is shared by all users of this computer, who could "
                                             "change the files Velmora keeps there.",
                                             shown),
                                 own_folder_action(dir));
    }
    const auto mode = static_cast<mode_t>(PRIVATE_DIR_MODE);
    // The mask takes in setuid, setgid and sticky, so 02700 also counts as different and is reset.
    // A folder already at 0700 is not touched.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
    {
        const std::string reason = std::generic_category().message(errno);
        throw SupportFolderError(
            fmt::format("The folder {} is open to other users (mode {:04o}) and could not be made private: {}.", shown,
                        st.st_mode & 07777, reason),
            fmt::format("Make it yours alone (chmod 700 {}), or set TARNLINK_HOME to a folder of your own.",
                        dir.string()));
    }
}

} // namespace

void throw_link_in_place(const fs::path& path)
{
    throw SupportFolderError(
        fmt::format("{} is a symbolic link; Velmora never opens its own files through one.", path.string()),
        fmt::format("Delete the link {} (what it points to is left alone); Velmora then writes a file of its own "
                    "there.",
                    path.string()));
}

void ensure_private_directory(const fs::path& dir, FolderLink links)
{
    // "home/" would make lstat look through a link at "home".
    const fs::path folder = dir.has_filename() || !dir.has_parent_path() ? dir : dir.parent_path();
    if (folder.has_parent_path())
    {
        fs::create_directories(folder.parent_path());
    }
    // EEXIST says only that the name is taken, be it by a folder, a file or a link, even a
    // dangling one; the steps below tell them apart.
    if (::mkdir(folder.c_str(), static_cast<mode_t>(PRIVATE_DIR_MODE)) != 0 && errno != EEXIST)
    {
        fail("cannot create directory", folder, errno);
    }
    struct stat entry
    {};
    if (::lstat(folder.c_str(), &entry) != 0)
    {
        fail("cannot create directory", folder, errno);
    }
    const bool is_link = S_ISLNK(entry.st_mode);
    if (is_link && links == FolderLink::REFUSE)
    {
        refuse_link(folder);
    }
    // Whoever owns the link can point it elsewhere later, so its owner matters even if the target
    // is the user's today.
    if (is_link && entry.st_uid != ::geteuid())
    {
        throw SupportFolderError(
            fmt::format("{} is a symbolic link that belongs to another user (uid {}).", folder.string(), entry.st_uid),
            own_folder_action(folder));
    }
    // One descriptor for looking and tightening: the entry cannot be swapped in between.
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_link ? 0 : O_NOFOLLOW)));
    // A plain file in the folder's place ends here, since O_DIRECTORY makes the open fail with
    // ENOTDIR.
    if (!fd.valid())
    {
        const int err = errno;
        if (err == ELOOP && !is_link)
        {
            refuse_link(folder); // put there since the lstat
        }
        fail("cannot create directory", folder, err);
    }
    std::string shown = folder.string();
    // Owner and mode belong to the folder behind the link, so messages name that one first.
    if (is_link)
    {
        std::error_code ignored;
        shown = fmt::format("{} (where the link {} leads)", fs::weakly_canonical(folder, ignored).string(), shown);
    }
    make_private(fd.get(), folder, shown);
}

UniqueFd open_owned_file(const fs::path& path, int flags, unsigned mode)
{
    // O_NONBLOCK: a pipe put in the file's place must not hang the open; it is refused below.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode)));
    if (!fd.valid())
    {
        const int err = errno;
        struct stat entry
        {};
        // ELOOP can also come from looping links among the parent folders, so lstat confirms that
        // the last component is itself a link. It may overwrite errno, hence the copy above.
        if (err == ELOOP && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
        {
            throw_link_in_place(path);
        }
        fail("cannot open", path, err);
    }
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0)
    {
        fail("cannot examine", path, errno);
    }
    // Opening a folder with O_RDONLY succeeds, so it has to be caught here, as EISDIR; other
    // kinds, such as a pipe, give EINVAL.
    if (!S_ISREG(st.st_mode))
    {
        fail(S_ISDIR(st.st_mode) ? "cannot read" : "not a regular file", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // Only the open needed O_NONBLOCK. Clearing that one bit in the flags read back keeps others
    // the caller asked for, such as O_APPEND.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    {
        fail("cannot open", path, errno);
    }
    return fd;
}

// Without O_CREAT a missing file is an error (ENOENT), not an empty text.
std::string read_owned_file(const fs::path& path)
{
    const UniqueFd fd = open_owned_file(path, O_RDONLY);
    return read_to_end(fd.get(), path);
}

} // namespace velmora::core
