#pragma once

// Where a program named on the command line or in the environment is found, the way the run
// starts it: both the decoder pool, which runs the program it finds, and the start-up checks,
// which keep every output off it, ask here.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/search_path.hpp"

inline bool is_executable_file(std::filesystem::path const& path)
{
    struct stat info {};
    return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The absolute path of the program `name`: a name with "/" is taken as it is (relative to the
// current directory), any other is searched along PATH, an empty entry being the current
// directory. Empty when no executable regular file is there.
inline std::optional<std::string> find_executable(std::string const& name)
{
    namespace fs = std::filesystem;
    if (name.empty())
        return std::nullopt;
    std::vector<fs::path> candidates;
    if (name.find('/') != std::string::npos) {
        candidates.push_back(fs::absolute(name));
    } else {
        char const* const path_variable = std::getenv("PATH");
        for (std::string const& directory : search_path(path_variable ? path_variable : ""))
            candidates.push_back(fs::absolute(fs::path(directory) / name));
    }
    for (auto const& candidate : candidates) {
        if (is_executable_file(candidate))
            return candidate.string();
    }
    return std::nullopt;
}
