#include "core/executable_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "tests/support/scoped_environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct LookupCase {
    char const* name;
    std::optional<std::string> path;  // "@" stands for the test's directory; nullopt: PATH unset
    char const* program;
    std::optional<std::string> found;  // below the test's directory; nullopt: none
};

void PrintTo(LookupCase const& c, std::ostream* out) { *out << c.name; }

// The test's directory holds "here" (the current directory), "bin" and "other", each with a
// program "prog"; "bin" also has a file "plain" that is not executable and a directory "dir".
class ExecutableLookup : public testing::Test {
protected:
    ExecutableLookup() : old_directory_(fs::current_path())
    {
        for (char const* program : {"here/prog", "bin/prog", "other/prog", "bin/only"}) {
            fs::create_directories((dir / program).parent_path());
            fs::permissions(dir.write_file(program, "#!/bin/sh\nexit 0\n"), fs::perms(0755));
        }
        dir.write_file("bin/plain", "#!/bin/sh\nexit 0\n");
        fs::create_directories(dir / "bin/dir");
        fs::current_path(dir / "here");
    }
    ~ExecutableLookup() override { fs::current_path(old_directory_); }

    TempDir dir;
    ScopedEnvironment env_;
    fs::path old_directory_;
};

class FindExecutable : public ExecutableLookup, public testing::WithParamInterface<LookupCase> {};

TEST_P(FindExecutable, TakesTheFirstExecutableFileAlongPathTheCurrentDirectoryForAnEmptyEntry)
{
    if (GetParam().path)
        env_.set("PATH", dir.expand(*GetParam().path));
    else
        env_.unset("PATH");
    std::optional<std::string> const expected =
        GetParam().found ? std::optional<std::string>((dir / *GetParam().found).string()) : std::nullopt;
    EXPECT_EQ(find_executable(GetParam().program), expected);
}

// The JTTY modems look up their program as they run: a current directory removed meanwhile
// leaves its entries out, it does not throw.
TEST_F(ExecutableLookup, WithTheCurrentDirectoryGoneItsEntriesAreLeftOut)
{
    env_.set("PATH", ":" + (dir / "bin").string());
    fs::remove_all(dir / "here");
    EXPECT_EQ(find_executable("prog"), (dir / "bin/prog").string());
    EXPECT_EQ(find_executable("./prog"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindExecutable,
    testing::Values(
        LookupCase{"first_entry_that_has_it", "@/other:@/bin", "prog", "other/prog"},
        LookupCase{"later_entry_when_only_there", "@/other:@/bin", "only", "bin/only"},
        // An unset PATH is an empty one, and an empty entry anywhere is the current directory.
        LookupCase{"unset_path", std::nullopt, "prog", "here/prog"},
        LookupCase{"empty_path", "", "prog", "here/prog"},
        LookupCase{"empty_entry_between", "/nonexistent::@/bin", "prog", "here/prog"},
        LookupCase{"empty_entry_first", ":@/bin", "prog", "here/prog"},
        LookupCase{"empty_entry_last", "@/bin:", "prog", "bin/prog"},
        LookupCase{"empty_entry_after_a_miss", "@/other:", "only", std::nullopt},
        LookupCase{"unset_path_and_not_here", std::nullopt, "only", std::nullopt},
        // Neither a file without execute permission nor a directory is a program.
        LookupCase{"not_executable", "@/bin", "plain", std::nullopt},
        LookupCase{"directory", "@/bin", "dir", std::nullopt},
        // A name with "/" is a path from the current directory, never searched.
        LookupCase{"relative_path", "@/bin", "../other/prog", "here/../other/prog"},
        LookupCase{"path_not_searched", "@/bin", "./only", std::nullopt},
        LookupCase{"empty_name", "@/bin", "", std::nullopt}),
    [](testing::TestParamInfo<LookupCase> const& info) { return std::string(info.param.name); });

}  // namespace
