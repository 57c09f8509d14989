#include "app/loader_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Directories = std::vector<std::string>;

// A configuration laid out as distributions lay theirs out: a main file that includes a
// directory of pieces by a pattern relative to itself, pieces with comments, several
// directories on one line, a legacy "DIR=TYPE" entry, and an include that comes back to the
// main file.
TEST(LoaderDirectories, LibraryPathThenConfigurationWithItsIncludesThenTrustedDirectories)
{
    TempDir dir;
    fs::create_directories(dir / "etc/ld.so.conf.d");
    dir.write_file("etc/ld.so.conf", "# main\n/opt/first\ninclude ld.so.conf.d/*.conf\nhwcap 0 nosegneg\n");
    dir.write_file("etc/ld.so.conf.d/a.conf", "# multiarch\n/usr/lib/x86_64-linux-gnu   # the main one\n\n");
    dir.write_file("etc/ld.so.conf.d/b.conf", "/opt/b1:/opt/b2, /opt/b3\n/opt/legacy=libc6\n");
    dir.write_file("etc/ld.so.conf.d/c.txt", "/opt/not-a-conf-file\n");
    dir.write_file("etc/ld.so.conf.d/z.conf", "include " + (dir / "etc/ld.so.conf").string() + "\n");

    Directories const found = loader_directories("/lp/one::/lp/two", (dir / "etc/ld.so.conf").string());
    Directories const once = {"/opt/first", "/usr/lib/x86_64-linux-gnu", "/opt/b1", "/opt/b2", "/opt/b3",
                              "/opt/legacy"};
    // The leading entries, then the configuration as often as the include loop goes round
    // before it is cut off, then the trusted directories.
    Directories const head = {"/lp/one", ".", "/lp/two"};
    ASSERT_GT(found.size(), head.size() + once.size() + 4);
    EXPECT_EQ(Directories(found.begin(), found.begin() + 3), head);
    EXPECT_EQ(Directories(found.begin() + 3, found.begin() + 3 + static_cast<long>(once.size())), once);
    EXPECT_EQ(Directories(found.end() - 4, found.end()), (Directories{"/lib", "/usr/lib", "/lib64", "/usr/lib64"}));
    for (std::string const& directory : found)
        EXPECT_NE(directory, "/opt/not-a-conf-file");
}

TEST(LoaderDirectories, NoConfigurationFileLeavesTheTrustedDirectories)
{
    TempDir dir;
    EXPECT_EQ(loader_directories("", (dir / "missing.conf").string()),
              (Directories{"/lib", "/usr/lib", "/lib64", "/usr/lib64"}));
}

}  // namespace
