#pragma once

// Text read as words: the external decoders' output lines and the loader's configuration lines
// are both taken apart here.

#include <string_view>
#include <vector>

// The non-empty runs of `text` between any of `separators` (by default blanks, tabs and line
// ends), in order. The words point into `text`, which must outlive them.
inline std::vector<std::string_view> split_words(std::string_view text, std::string_view separators = " \t\n\v\f\r")
{
    std::vector<std::string_view> words;
    std::size_t at = text.find_first_not_of(separators);
    while (at != std::string_view::npos) {
        std::size_t const end = text.find_first_of(separators, at);
        words.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? end : text.find_first_not_of(separators, end);
    }
    return words;
}
