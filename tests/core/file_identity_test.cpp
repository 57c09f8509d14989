#include "core/file_identity.hpp"

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Runs in a directory of its own, so that relative spellings can be tried as well.
class FileIdentityTest : public testing::Test {
protected:
    FileIdentityTest() : old_(fs::current_path())
    {
        fs::create_directories(dir / "data/sub");
        dir.write_file("data/a.txt", "a");
        dir.write_file("data/b.txt", "b");
        fs::create_hard_link(dir / "data/a.txt", dir / "hard.txt");
        fs::create_symlink(dir / "data/a.txt", dir / "soft.txt");
        fs::create_directory_symlink(dir / "data", dir / "via");
        fs::create_symlink(dir / "nowhere", dir / "dangling");
        fs::current_path(dir.path());
    }
    ~FileIdentityTest() override { fs::current_path(old_); }

    TempDir dir;
    fs::path old_;
};

TEST_F(FileIdentityTest, OneFileThroughEverySpelling)
{
    for (std::string const& other : std::vector<std::string>{"data/a.txt", "./data/a.txt", "data/sub/../a.txt", "hard.txt", "soft.txt",
                                    "via/a.txt", (dir / "data/a.txt").string()}) {
        EXPECT_TRUE(same_file("data/a.txt", other)) << other;
    }
    EXPECT_FALSE(same_file("data/a.txt", "data/b.txt"));
    EXPECT_FALSE(same_file("data/a.txt", "data"));
    // Through a directory that does not exist, written out: the file it lands on.
    EXPECT_TRUE(same_file("data/a.txt", "data/later/../a.txt"));
    EXPECT_TRUE(same_file("hard.txt", "data/later/../a.txt"));
}

TEST_F(FileIdentityTest, AFileNotWrittenYetIsItsDirectoryAndName)
{
    for (std::string const& other : std::vector<std::string>{"data/new.txt", "./data/./new.txt", "data/sub/../new.txt", "via/new.txt",
                                    (dir / "data/new.txt").string()}) {
        EXPECT_TRUE(same_file("data/new.txt", other)) << other;
    }
    EXPECT_FALSE(same_file("data/new.txt", "data/other.txt"));
    EXPECT_FALSE(same_file("data/new.txt", "data/sub/new.txt"));
    EXPECT_FALSE(same_file("data/new.txt", "new.txt"));

    // Below a directory that does not exist either: the nearest existing one and the rest.
    EXPECT_TRUE(same_file("data/later/new.txt", "via/./later/new.txt"));
    EXPECT_TRUE(same_file("later/new.txt", "./later/x/../new.txt"));
    EXPECT_FALSE(same_file("later/new.txt", "data/later/new.txt"));

    // A new directory named with and without its trailing separators.
    EXPECT_TRUE(same_file("pictures", "pictures/"));
    EXPECT_TRUE(same_file("pictures", "pictures/."));
}

// A link whose target does not exist yet names the file that opening through it creates.
struct DanglingCase {
    char const* name;
    std::vector<std::pair<char const*, char const*>> links;  // link, target: made in the test's directory
    char const* through;                                      // the path with the links
    char const* same;                                         // the file it would create
    char const* other;                                        // a file it is not
};

void PrintTo(DanglingCase const& c, std::ostream* out) { *out << c.name; }

class DanglingLink : public FileIdentityTest, public testing::WithParamInterface<DanglingCase> {};

TEST_P(DanglingLink, IsTheFileItWouldCreate)
{
    for (auto const& [link, target] : GetParam().links)
        fs::create_symlink(target, link);
    EXPECT_TRUE(same_file(GetParam().through, GetParam().same));
    EXPECT_TRUE(same_file(GetParam().same, GetParam().through));
    EXPECT_TRUE(same_file(GetParam().through, GetParam().through));
    EXPECT_FALSE(same_file(GetParam().through, GetParam().other));
    EXPECT_FALSE(fs::exists(GetParam().same)) << "a lookup made it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DanglingLink,
    testing::Values(
        DanglingCase{"to_a_name_beside_it", {{"spots.txt", "d.pid"}}, "spots.txt", "./d.pid", "spots2.txt"},
        DanglingCase{"through_its_own_name", {}, "dangling", "nowhere", "dangling2"},
        // A relative target is read from the link's own directory, not from where we stand.
        DanglingCase{"relative_to_its_directory", {{"data/spots.txt", "h.db-journal"}}, "data/spots.txt",
                     "data/h.db-journal", "h.db-journal"},
        DanglingCase{"up_from_its_directory", {{"data/spots.txt", "../events.jsonl"}}, "data/spots.txt",
                     "events.jsonl", "data/events.jsonl"},
        DanglingCase{"absolute", {{"spots.txt", "/nonexistent-norvane-dir/d.log"}}, "spots.txt",
                     "/nonexistent-norvane-dir/./d.log", "d.log"},
        DanglingCase{"chain_of_links", {{"spots.txt", "data/next"}, {"data/next", "sub/h.db"}}, "spots.txt",
                     "data/sub/h.db", "data/h.db"},
        DanglingCase{"reached_through_a_directory_link", {{"data/spots.txt", "h.db"}}, "via/spots.txt",
                     "data/h.db", "h.db"},
        // A dangling link as a directory of the path: the file is made below where it points.
        DanglingCase{"as_a_directory", {{"logs", "data/later"}}, "logs/d.log", "data/later/d.log", "later/d.log"},
        DanglingCase{"through_a_missing_directory_spelled_out", {{"spots.txt", "d.pid"}}, "later/../spots.txt",
                     "d.pid", "spots.txt2"}),
    [](testing::TestParamInfo<DanglingCase> const& info) { return std::string(info.param.name); });

TEST_F(FileIdentityTest, ALoopOfLinksIsNoOtherFile)
{
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    EXPECT_TRUE(same_file("loop-a", "./loop-a"));
    EXPECT_FALSE(same_file("loop-a", "data/a.txt"));
    EXPECT_FALSE(same_file("loop-a", "nowhere"));
}

TEST_F(FileIdentityTest, AnEmptyPathIsNoFile)
{
    EXPECT_FALSE(file_identity(""));
    EXPECT_FALSE(same_file("", ""));
    EXPECT_FALSE(same_file("", "data/a.txt"));
}

}  // namespace
