#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The wording shared by the run's lines about what it lost or gave up.

// The count with the word that fits it: "1 gap", "3 gaps".
inline std::string count_of(std::uint64_t count, char const* one, char const* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "a", "a and b", "a, b and c".
inline std::string listed(std::vector<std::string> const& parts)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += i + 1 == parts.size() ? " and " : ", ";
        text += parts[i];
    }
    return text;
}
