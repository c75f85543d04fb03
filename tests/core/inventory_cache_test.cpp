/*
 * Tests the on-disk cache that keeps one snapshot file per profile. Snapshots are saved and loaded
 * back through a cache rooted in a temporary folder, and files are also planted by hand to see
 * what load refuses. Further tests cover how profile names become file names, which files
 * keep_only and drop remove, and that a second save leaves nothing of the first.
 */
#include "core/inventory_cache.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the snapshot the tests share. The two instances fill different fields, so a round trip
// covers set values as well as defaults, and the label includes non-ASCII text. The time ends in
// 123 ms, so storing whole seconds would break the equality check.
InventorySnapshot sample(const std::string& profile = "prod")
{
    return {.profile = profile,
            .region = "eu-west-1",
            .discovered_at = std::chrono::system_clock::time_point(1'700'000'000'123ms),
            .instances = {{.instance_id = "i-0123456789abcdef0",
                           .name = "payments-db",
                           .state = "running",
                           .ssm_status = "Online",
                           .platform = "Linux",
                           .private_ip = "10.0.0.5",
                           .region = "eu-west-1"},
                          {.instance_id = "i-0aaaaaaaaaaaaaaaa",
                           .source = "manual",
                           .label = "bastion ünïcode",
                           .managed = true,
                           .region = "us-east-1"}}};
}

TEST(InventoryCache, RoundTripsEveryFieldWithModeOwnerOnly)
{
    const test::TempDir home;
    const InventoryCache cache(home / "inventory");
    cache.save(sample());
    EXPECT_EQ(cache.load("prod"), sample());

    struct stat info
    {};
    // Asserted rather than expected, because info holds no useful mode if stat fails.
    ASSERT_EQ(::stat(cache.file_of("prod").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(info.st_mode & 0777U, 0600U);
    ASSERT_EQ(::stat(cache.dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777U, 0700U);
}

TEST(InventoryCache, AbsentFileIsNoSnapshot)
{
    const test::TempDir home;
    // Nothing has created the folder here either, so load must answer with nullopt rather than
    // throw when the whole path is absent.
    EXPECT_EQ(InventoryCache(home / "inventory").load("prod"), std::nullopt);
}

// Every file the cache must not trust is ignored and removed, so the next discovery writes a good one.
TEST(InventoryCache, IgnoresAndRemovesFilesItCannotTrust)
{
    // Valid text for "prod", used both to set the size limit and to build the oversized case.
    const std::string good = inventory_cache::to_text(sample());
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"version\": 1, \"instan"},
        {"another version", "{\"version\":2,\"profile\":\"prod\",\"discovered_at_ms\":1,\"instances\":[]}"},
        {"no version", "{\"profile\":\"prod\",\"discovered_at_ms\":1,\"instances\":[]}"},
        {"another profile's", inventory_cache::to_text(sample("dev"))},
        {"rows not a list", "{\"version\":1,\"profile\":\"prod\",\"discovered_at_ms\":1,\"instances\":{}}"},
        {"a row without an ID",
         "{\"version\":1,\"profile\":\"prod\",\"discovered_at_ms\":1,\"instances\":[{\"name\":\"x\"}]}"},
        {"an unknown source", "{\"version\":1,\"profile\":\"prod\",\"discovered_at_ms\":1,\"instances\":[{\"id\":\"i-"
                              "1\",\"source\":\"?\"}]}"},
        {"no time", "{\"version\":1,\"profile\":\"prod\",\"instances\":[]}"},
        {"bigger than the limit", good + std::string(200, ' ')},
    };
    for (const auto& c : cases)
    {
        const test::TempDir home;
        // The limit is 100 bytes above the good text, and the oversized case adds 200 blanks, so
        // it is 100 over. Blanks after a JSON value are legal, which leaves size as the only
        // ground for refusing it.
        const InventoryCache cache(home / "inventory", good.size() + 100);
        test::write_text(cache.file_of("prod"), c.text);
        EXPECT_EQ(cache.load("prod"), std::nullopt) << c.what;
        EXPECT_FALSE(fs::exists(cache.file_of("prod"))) << c.what;
    }
}

TEST(InventoryCache, NeverReadsThroughALink)
{
    const test::TempDir home;
    const InventoryCache cache(home / "inventory");
    // The link's target is a valid snapshot for the same profile, so an empty result can only come
    // from refusing the link.
    test::write_text(home / "elsewhere.json", inventory_cache::to_text(sample()));
    // The folder must exist before the link can be made, as no save has run to create it.
    fs::create_directories(cache.dir());
    fs::create_symlink(home / "elsewhere.json", cache.file_of("prod"));
    EXPECT_EQ(cache.load("prod"), std::nullopt);
}

TEST(InventoryCache, FileNamesStayInsideTheFolderAndApart)
{
    // The percent sign is itself escaped, to %25, so "a b" and "a%20b" get different files. Only a
    // leading dot is escaped: ".." becomes "%2E." and then gains ".json". A non-ASCII letter is
    // escaped byte by byte, so "ü" yields two escapes in UTF-8.
    const struct
    {
        const char* profile;
        const char* file;
    } cases[] = {
        {"prod", "prod.json"}, {"team/admin", "team%2Fadmin.json"}, {"..", "%2E..json"},  {".hidden", "%2Ehidden.json"},
        {"a b", "a%20b.json"}, {"a%20b", "a%2520b.json"},           {"ü", "%C3%BC.json"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(inventory_cache::file_name(c.profile), c.file) << c.profile;
    }
}

TEST(InventoryCache, KeepOnlyDropsTheFilesOfProfilesNoLongerConfigured)
{
    const test::TempDir home;
    const InventoryCache cache(home / "inventory");
    cache.save(sample("prod"));
    cache.save(sample("team/admin"));
    cache.save(sample("gone"));
    test::write_text(cache.dir() / "notes.txt", "not ours");

    // The result counts removed files: "gone" is the one dropped, while notes.txt is neither
    // removed nor counted.
    EXPECT_EQ(cache.keep_only({"prod", "team/admin"}), 1U);
    EXPECT_TRUE(cache.load("prod"));
    EXPECT_TRUE(cache.load("team/admin"));
    EXPECT_FALSE(fs::exists(cache.file_of("gone")));
    EXPECT_TRUE(fs::exists(cache.dir() / "notes.txt"));

    cache.drop("prod");
    EXPECT_FALSE(fs::exists(cache.file_of("prod")));
}

TEST(InventoryCache, ASaveReplacesTheEarlierSnapshotWhole)
{
    const test::TempDir home;
    const InventoryCache cache(home / "inventory");
    cache.save(sample());
    InventorySnapshot later = sample();
    // The later snapshot has one instance instead of two, so a save that merged with the old file
    // would bring the second one back and fail the comparison.
    later.instances.resize(1);
    later.discovered_at += 5min;
    cache.save(later);
    EXPECT_EQ(cache.load("prod"), later);
    // Counts the folder's entries. Exactly one means the save left no temporary or older file
    // beside the snapshot.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.dir()), fs::directory_iterator()), 1);
}

} // namespace
} // namespace velmora::core
