#pragma once

// Where a program named on the command line or in the environment is found, the way the run
// starts it: the decoder pool and the JTTY bridge, which run the program they find, and the
// start-up checks, which keep every output off it, all ask here.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/search_path.hpp"

inline bool is_executable_file(std::filesystem::path const& path)
{
    struct stat info {};
    return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The absolute path of the program `name`: a name with "/" is taken as it is (relative to the
// current directory), any other is searched along PATH, an unset PATH counting as an empty one
// and an empty entry being the current directory. Empty when no executable regular file is
// there. This is the one rule of the program: what it starts, it starts by the path found here
// (posix_spawn, never posix_spawnp, whose C library reads an unset PATH otherwise).
inline std::optional<std::string> find_executable(std::string const& name)
{
    namespace fs = std::filesystem;
    if (name.empty())
        return std::nullopt;
    std::vector<fs::path> candidates;
    if (name.find('/') != std::string::npos) {
        candidates.emplace_back(name);
    } else {
        char const* const path_variable = std::getenv("PATH");
        for (std::string const& directory : search_path(path_variable ? path_variable : ""))
            candidates.push_back(directory == "." ? fs::path(name) : fs::path(directory) / name);
    }
    for (auto const& candidate : candidates) {
        // A relative candidate has no absolute path while the current directory is gone; the
        // modems look up their program as they run, so this throws nothing.
        std::error_code error;
        fs::path const absolute = fs::absolute(candidate, error);
        if (!error && is_executable_file(absolute))
            return absolute.string();
    }
    return std::nullopt;
}
