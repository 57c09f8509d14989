#pragma once

// The directories of a search path such as PATH or LD_LIBRARY_PATH, in the order they are
// searched. Both the program lookup and the list of places the loader may take a library from
// split their variable here, so the two never read one spelling differently.

#include <string>
#include <string_view>
#include <vector>

// `value` cut at every one of `separators` (":" for PATH; the loader also takes ";"), each piece
// a directory, an empty one meaning the current directory ("."), as the C library and the loader
// both read it. An empty `value` is one empty piece; a caller whose variable means nothing when
// empty (LD_LIBRARY_PATH) does not ask.
inline std::vector<std::string> search_path(std::string_view value, std::string_view separators = ":")
{
    std::vector<std::string> directories;
    std::size_t begin = 0;
    for (;;) {
        std::size_t const end = value.find_first_of(separators, begin);
        std::string_view const entry = value.substr(begin, end == std::string_view::npos ? end : end - begin);
        directories.emplace_back(entry.empty() ? std::string_view(".") : entry);
        if (end == std::string_view::npos)
            return directories;
        begin = end + 1;
    }
}
