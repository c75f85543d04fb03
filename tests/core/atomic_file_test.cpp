/*
 * Tests file writing that goes through a temporary sibling and a rename, so that a target holds
 * either its old content or the new one in full. Failures are forced at different steps, and the
 * folder is compared before and after. The last large test lets two threads and a child process
 * write one file while the main thread reads it. Its documents carry a stamp at both ends, which
 * lets the reader recognise a mixed or cut text.
 */
#include "core/atomic_file.h"

#include "support/file_size_limit.h"
#include "support/scoped_umask.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
    {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no set order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, WritesWholeFilesInEveryModeAndLeavesOnlyTheTarget)
{
    // Fixes the umask so that the result does not depend on the shell that started the tests. 0600
    // passes through 022 unchanged.
    const test::ScopedUmask umask(022);
    for (const Durability durability : {Durability::RENAME, Durability::RENAME_SYNC})
    {
        test::TempDir dir;
        // Neither folder exists yet, so the first write has to create both.
        const fs::path target = dir / "nested/deeper/state.json";
        // The length of 4 is passed because the text holds a NUL byte. Built from the bare
        // literal, it would end after the a.
        const std::string binary("a\0b\xff", 4);

        write_file_atomically(target, "first", durability, 0600);
        EXPECT_EQ(read_file(target), "first");
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        write_file_atomically(target, binary, durability, 0600);
        EXPECT_EQ(read_file(target), binary);
        EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
    }
}

TEST(AtomicFile, AFailedWriteLeavesTheTargetAsItWasAndNoTemporary)
{
    test::TempDir dir;
    // The rename cannot replace a non-empty directory: the write fails at its very last step.
    const fs::path occupied = dir / "occupied";
    test::write_text(occupied / "inside.txt", "keep");
    EXPECT_THROW(write_file_atomically(occupied, "new"), fs::filesystem_error);
    EXPECT_EQ(test::read_text(occupied / "inside.txt"), "keep");

    // A parent that is a file cannot hold the temporary sibling at all.
    test::write_text(dir / "plain", "file");
    EXPECT_THROW(write_file_atomically(dir / "plain/child.json", "x"), fs::filesystem_error);

    // Neither failed write may leave anything behind, so the folder holds just the two entries
    // made above.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"occupied", "plain"}));
}

TEST(AtomicFile, AFileTheUserChoseFailsWithAReadableReasonAndLeavesTheFolderAsItWas)
{
    struct Case
    {
        const char* what;
        std::function<fs::path(const fs::path& dir)> target; // prepares the folder, answers the path to write
        std::string reason;                                  // "{dir}" stands for the test's folder
        // Without a limit of its own, a case fails because of what its folder holds.
        rlim_t size_limit = RLIM_INFINITY;
    };
    // The limit of 8 bytes in the last case is below the 64 bytes written, so the system stops
    // that write with File too large.
    const Case cases[] = {
        {"missing folder", [](const fs::path& dir) { return dir / "gone/export.json"; },
         "the folder {dir}/gone does not exist"},
        {"parent is a file",
         [](const fs::path& dir) {
             test::write_text(dir / "plain", "file");
             return dir / "plain/export.json";
         },
         "part of {dir}/plain is not a folder"},
        {"target is a folder",
         [](const fs::path& dir) {
             fs::create_directory(dir / "export.json");
             return dir / "export.json";
         },
         "{dir}/export.json is a folder"},
        // Cut short as on a full disk: the earlier export of that name must survive whole.
        {"write cut short",
         [](const fs::path& dir) {
             test::write_text(dir / "export.json", "earlier");
             return dir / "export.json";
         },
         "{dir}/export.json: File too large", 8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path target = c.target(dir.path());
        // Taken after the case has prepared its folder, so a later difference can come from the
        // write alone.
        const std::vector<std::string> before = names_in(dir.path());
        std::optional<std::string> earlier;
        // True just for the case with an earlier export. In the others the target is missing or is
        // a folder.
        if (fs::is_regular_file(target))
        {
            earlier = test::read_text(target);
        }
        std::error_code code;
        {
            // The inner block confines the limit to this one write, so the checks below run
            // without it.
            const test::FileSizeLimit limit(c.size_limit);
            try
            {
                write_user_file(target, std::string(64, 'x'));
            }
            catch (const fs::filesystem_error& e)
            {
                code = e.code();
            }
        }
        ASSERT_TRUE(code) << "the write should have failed";
        std::string reason = c.reason;
        // Each reason holds {dir} exactly once, so find succeeds, and 5 is the length of that
        // text.
        reason.replace(reason.find("{dir}"), 5, dir.path().string());
        EXPECT_EQ(describe_write_failure(target, code), reason);
        EXPECT_EQ(names_in(dir.path()), before) << "no temporary left behind";
        if (earlier)
        {
            EXPECT_EQ(test::read_text(target), *earlier);
        }
    }
}

TEST(AtomicFile, AFileTheUserChoseReplacesAnEarlierOneWithPermissionsUnderTheUmask)
{
    const test::ScopedUmask umask(022);
    test::TempDir dir;
    const fs::path target = dir / "export.json";
    // Longer than the new text, so a write over the old bytes without shortening the file would
    // leave a visible tail.
    test::write_text(target, "earlier, and longer than what replaces it");
    write_user_file(target, "new");
    EXPECT_EQ(test::read_text(target), "new");
    // No mode is passed here: 0666 less the umask 022 gives 0644, read and write for the owner and
    // read for everybody else.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export.json"});
    // write_file_atomically creates missing folders, but a path that the user chose must already
    // have one.
    EXPECT_THROW(write_user_file(dir / "new-folder/export.json", "x"), fs::filesystem_error) << "no folder is made";
}

// A document that names its writer and sequence number at both ends, so a reader can tell a whole one from a
// torn one (the start of one write and the end of another, or a cut-off write).
std::string document(int writer, int sequence, std::size_t size)
{
    const std::string stamp = std::to_string(writer) + ":" + std::to_string(sequence) + "\n";
    std::string text = stamp;
    text.append(size, static_cast<char>('a' + writer));
    return text + stamp;
}

// Takes writer and sequence from the first line, builds the document they stand for and compares
// it in full. A wrong end, length or filling letter therefore counts as torn.
bool is_whole_document(const std::string& text, std::size_t size)
{
    const auto colon = text.find(':');
    const auto newline = text.find('\n');
    if (colon == std::string::npos || newline == std::string::npos || colon > newline)
    {
        return false;
    }
    try
    {
        // stoi stops at the line end, so the second part may run on to the end of the text. It
        // throws when there are no digits, which also counts as torn.
        return text == document(std::stoi(text.substr(0, colon)), std::stoi(text.substr(colon + 1)), size);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Answers how many of its writes failed.
int write_many(const fs::path& target, int writer, int count, std::size_t size)
{
    int failures = 0;
    for (int sequence = 0; sequence < count; ++sequence)
    {
        try
        {
            write_file_atomically(target, document(writer, sequence, size), Durability::RENAME, 0600);
        }
        catch (const fs::filesystem_error&)
        {
            // Counted and not passed on: an exception that leaves a std::thread ends the process,
            // and the child can report the count through its exit status.
            ++failures;
        }
    }
    return failures;
}

TEST(AtomicFile, WritersInThreadsAndAnotherProcessNeverShowAReaderATornFile)
{
    constexpr int WRITES_PER_WRITER = 100;
    constexpr std::size_t DOCUMENT_BYTES = 200 * 1024;
    test::TempDir dir;
    const fs::path target = dir / "shared.json";

    // Forked before any thread exists, so the child inherits no lock held by another thread.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. If it returned from here, it would run the destructors
    // and the remaining tests of the parent, including the cleanup of the shared folder.
    if (child == 0)
    {
        ::_exit(write_many(target, 2, WRITES_PER_WRITER, DOCUMENT_BYTES) == 0 ? 0 : 1);
    }

    std::atomic<int> failed_writes{0};
    // Counts the threads alone. The child may still be writing when the read loop ends, and
    // waitpid covers it.
    std::atomic<int> writers_left{2};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 2; ++writer)
    {
        // The writer number is copied because the loop variable changes. The rest is captured by
        // reference and outlives the threads, which are joined below.
        writers.emplace_back([&, writer] {
            failed_writes += write_many(target, writer, WRITES_PER_WRITER, DOCUMENT_BYTES);
            --writers_left;
        });
    }
    int reads = 0;
    int torn_reads = 0;
    // The second condition ensures at least one attempt, even if both threads finish before the
    // loop begins.
    while (writers_left.load() > 0 || reads == 0)
    {
        try
        {
            ++reads;
            torn_reads += is_whole_document(read_file(target), DOCUMENT_BYTES) ? 0 : 1;
        }
        catch (const fs::filesystem_error&)
        {
            // Not written yet.
        }
    }
    for (std::thread& writer : writers)
    {
        writer.join();
    }
    int status = 0;
    // Has to come before the last checks: while the child runs, the file can change and a
    // temporary may be in the folder.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_EQ(failed_writes.load(), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's writes failed";
    EXPECT_EQ(torn_reads, 0) << "of " << reads << " reads";
    // Which writer renamed last is not known, so the test asks for a whole document and not for a
    // certain one.
    EXPECT_TRUE(is_whole_document(read_file(target), DOCUMENT_BYTES));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(AtomicFile, ReadingAMissingFileThrows)
{
    test::TempDir dir;
    EXPECT_THROW(read_file(dir / "absent"), fs::filesystem_error);
}

} // namespace
} // namespace velmora::core
