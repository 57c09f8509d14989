#include "core/file_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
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

// The paths that reach one of the process's own descriptors, followed as the kernel follows
// them, open or closed, and paths that only look alike.
TEST_F(FileIdentityTest, ADescriptorIsFoundWhateverPathLeadsThere)
{
    for (int fd = 0; fd <= 2; ++fd)
        ASSERT_GE(::fcntl(fd, F_GETFD), 0) << "the test runs with standard stream " << fd << " closed";
    UniqueFd const other(::open("data/a.txt", O_RDONLY | O_CLOEXEC));
    ASSERT_GT(other.get(), 2);
    std::string const open = std::to_string(other.get());
    std::string const self = "/proc/" + std::to_string(::getpid());
    std::string const parent = "/proc/" + std::to_string(::getppid());
    fs::create_symlink("/dev/stdout", "out");
    fs::create_symlink("out", "chain");
    fs::create_symlink("/proc/self", "me");
    fs::create_symlink("../../me/fd/2", "data/sub/err");
    fs::create_symlink(parent + "/fd/1", "parents");
    fs::create_symlink("/dev/fd/" + open, "held");
    fs::create_symlink("/proc/self/fd/4093", "closed");

    std::vector<std::pair<std::string, std::optional<int>>> const cases = {
        {"/dev/stdin", 0},
        {"/dev/stdout", 1},
        {"/dev/stderr", 2},
        {"/dev/fd/1", 1},
        {"/dev/fd/./0", 0},
        {"/proc/self/fd/2", 2},
        {"/proc/thread-self/fd/0", 0},
        {self + "/fd/1", 1},
        {self + "/task/" + std::to_string(::getpid()) + "/fd/2", 2},
        {"/proc/self/../self/fd/0", 0},
        {"out", 1},
        {"chain", 1},
        {"./me/fd/0", 0},
        {"data/sub/err", 2},
        {"via/sub/err", 2},
        {"/dev/stdout/../1", 1},  // through the stream, whatever lies beyond
        // Any descriptor above the streams, open or closed, by any of the same ways.
        {"/proc/self/fd/" + open, other.get()},
        {"/dev/fd/" + open, other.get()},
        {self + "/fd/" + open, other.get()},
        {"held", other.get()},
        {"/dev/fd/4093", 4093},
        {"/proc/thread-self/fd/4093", 4093},
        {"closed", 4093},
        // Another process's descriptors, names the kernel takes for no descriptor, and paths
        // that only look alike.
        {parent + "/fd/1", std::nullopt},
        {parent + "/fd/" + open, std::nullopt},
        {"parents", std::nullopt},
        {"/dev/fd/0" + open, std::nullopt},
        {"/dev/fd/+1", std::nullopt},
        {"/dev/fd/99999999999", std::nullopt},
        {"/proc/self/fdinfo/1", std::nullopt},
        {"/dev/null", std::nullopt},
        {"data/a.txt", std::nullopt},
        {"soft.txt", std::nullopt},
        {"dangling", std::nullopt},
        {"fd/1", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& [path, descriptor] : cases)
        EXPECT_EQ(descriptor_reached(path), descriptor) << path;

    fs::create_symlink("loop-b", "loop-a");
    fs::create_symlink("loop-a", "loop-b");
    EXPECT_EQ(descriptor_reached("loop-a"), std::nullopt);
}

TEST_F(FileIdentityTest, AnEmptyPathIsNoFile)
{
    EXPECT_FALSE(file_identity(""));
    EXPECT_FALSE(same_file("", ""));
    EXPECT_FALSE(same_file("", "data/a.txt"));
}

}  // namespace
