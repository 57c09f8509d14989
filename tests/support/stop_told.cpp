/*
 * Checks a captured log for the stop line: the prefix occurs exactly once, the line for the named
 * signal is present, and, when an end line is given, it follows that line.
 */
#include "tests/support/stop_told.hpp"

#include <gtest/gtest.h>

#include "tests/support/count_of.hpp"

void expect_stop_told(std::string const& log, std::string const& signal_name, std::string const& end_line)
{
    EXPECT_EQ(count_of(log, "Stop requested by "), 1u) << log;
    // The newlines on both sides make the match exact, so a longer name that only begins with
    // signal_name does not count.
    std::size_t const told = log.find("\nStop requested by " + signal_name + "\n");
    ASSERT_NE(told, std::string::npos) << "no line tells the stop by " << signal_name << ":\n" << log;
    // The search starts after the stop line's leading newline, so an end line that appears only
    // before the stop does not count.
    if (!end_line.empty())
        EXPECT_NE(log.find("\n" + end_line, told + 1), std::string::npos)
            << "\"" << end_line << "\" does not follow the stop line:\n"
            << log;
}
