/*
 * Each search restarts one past the last match, so "aa" occurs twice in "aaa".
 */
#include "tests/support/count_of.hpp"

std::size_t count_of(std::string const& text, std::string const& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
