#pragma once

#include <string_view>

// Writes the product of a one-shot command (help, version, lists, the --kill result, a control
// reply) to standard output, all of it. A full disk, a closed pipe or a standard output that was
// closed when the program started fails the command with "Cannot write to standard output: "
// and the system's error text ("Bad file descriptor" for the closed one), instead of passing
// for success.
void write_standard_output(std::string_view text);
