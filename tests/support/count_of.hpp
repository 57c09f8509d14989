#pragma once

#include <cstddef>
#include <string>

// How many times part occurs in text, overlapping occurrences each counted.
std::size_t count_of(std::string const& text, std::string const& part);
