#pragma once

#include <filesystem>
#include <map>
#include <string>

// Everything under a directory, by path relative to it: a regular file by its bytes, anything
// else by its kind (a FIFO is never opened). Two snapshots are equal when a run made, removed
// and changed nothing there.
std::map<std::string, std::string> directory_snapshot(std::filesystem::path const& directory);
