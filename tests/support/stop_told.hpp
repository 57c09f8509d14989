#pragma once

#include <string>

// What a run stopped by a signal tells in its standard error or log: "Stop requested by " and the
// signal's name (SIGTERM...), exactly once and no other signal's, as the stop begins. With an
// `end_line` (the start of a line the end of the run writes, such as its status line), that line
// must come after it.
void expect_stop_told(std::string const& log, std::string const& signal_name, std::string const& end_line = "");
