#pragma once

#include <filesystem>
#include <string>

#include "core/unique_fd.hpp"

// One name of each kind that no output may be written through, made in `dir` as <kind><suffix>:
// a directory, a FIFO, a Unix socket (bound while this object lives), a symbolic link to a file
// that is someone else's, and a symbolic link that leads nowhere. Whatever is refused, the
// linked file keeps `target_text` and nothing appears at `nowhere`.
struct UnwritableNames {
    UnwritableNames(std::filesystem::path const& dir, std::string const& suffix);

    static constexpr char const* target_text = "someone's recording";

    std::filesystem::path directory;
    std::filesystem::path fifo;
    std::filesystem::path socket;
    std::filesystem::path link;
    std::filesystem::path dangling;
    std::filesystem::path target;   // where `link` leads
    std::filesystem::path nowhere;  // where `dangling` leads

private:
    UniqueFd socket_fd_;
};
