/*
 * Checks split_words against a table of texts and separator sets: the result is the non-empty runs
 * between separator characters, in order, so repeated, leading or trailing separators add nothing,
 * and a text of only separators gives an empty list.
 */
#include "core/split_words.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using Words = std::vector<std::string_view>;

TEST(SplitWords, TheRunsBetweenSeparatorsWithoutEmptyOnes)
{
    struct Case {
        std::string_view text;
        std::string_view separators;
        Words words;
    };
    // Space, tab, newline, vertical tab, form feed and carriage return; the last call below
    // expects this same splitting when no separators are given.
    constexpr std::string_view blanks = " \t\n\v\f\r";
    Case const cases[] = {
        {"120000 -5 0.3 1500 A", blanks, {"120000", "-5", "0.3", "1500", "A"}},
        {"  \t lead\vand\ftrail \r\n", blanks, {"lead", "and", "trail"}},
        {"", blanks, {}},
        {" \t\r\n", blanks, {}},
        {"one", blanks, {"one"}},
        // Other separators: a loader configuration line.
        {"/opt/b1:/opt/b2, /opt/b3", " \t\r\v\f:,", {"/opt/b1", "/opt/b2", "/opt/b3"}},
        {"::,,", " \t\r\v\f:,", {}},
        {"a:b", blanks, {"a:b"}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(split_words(c.text, c.separators), c.words) << '"' << c.text << '"';
    // Blanks are the default separators.
    EXPECT_EQ(split_words("x\ty\nz"), (Words{"x", "y", "z"}));
}

}  // namespace
