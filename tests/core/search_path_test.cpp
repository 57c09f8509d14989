#include "core/search_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Directories = std::vector<std::string>;

TEST(SearchPath, EveryEntryInOrderAnEmptyOneBeingTheCurrentDirectory)
{
    struct Case {
        char const* value;
        char const* separators;
        Directories directories;
    };
    Case const cases[] = {
        {"/usr/local/bin:/usr/bin:/bin", ":", {"/usr/local/bin", "/usr/bin", "/bin"}},
        {"/opt/bin", ":", {"/opt/bin"}},
        // Empty entries anywhere, and the empty value itself, are the current directory.
        {"", ":", {"."}},
        {"/a::/b", ":", {"/a", ".", "/b"}},
        {":/a", ":", {".", "/a"}},
        {"/a:", ":", {"/a", "."}},
        {"::", ":", {".", ".", "."}},
        // Entries are kept as written: relative, with blanks, "." itself.
        {"bin: /x :.", ":", {"bin", " /x ", "."}},
        // The loader also cuts at ";"; PATH does not.
        {"/a;/b:/c", ":;", {"/a", "/b", "/c"}},
        {"/a;;/b", ":;", {"/a", ".", "/b"}},
        {"/a;/b", ":", {"/a;/b"}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(search_path(c.value, c.separators), c.directories) << '"' << c.value << "\" at " << c.separators;
}

}  // namespace
