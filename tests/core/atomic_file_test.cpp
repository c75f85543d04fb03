#include "core/atomic_file.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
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
    std::sort(names.begin(), names.end());
    return names;
}

class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

TEST(AtomicFile, WritesWholeFilesInEveryModeAndLeavesOnlyTheTarget)
{
    const ScopedUmask umask(022);
    for (const Durability durability : {Durability::RENAME, Durability::RENAME_SYNC})
    {
        test::TempDir dir;
        const fs::path target = dir / "nested/deeper/state.json";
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

    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"occupied", "plain"}));
}

TEST(AtomicFile, ReadingAMissingFileThrows)
{
    test::TempDir dir;
    EXPECT_THROW(read_file(dir / "absent"), fs::filesystem_error);
}

} // namespace
} // namespace velmora::core
