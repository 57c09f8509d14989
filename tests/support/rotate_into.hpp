#pragma once

#include <filesystem>
#include <functional>

// Rotates the file at `name` as a keeper would, in one step: what `make` creates (given the path
// to create it at, beside `name`) takes the name, and the file that had it is moved to `moved_to`.
// The names are exchanged at once, so a daemon that follows the name never finds it missing and
// makes a file of its own there meanwhile. Throws std::filesystem::filesystem_error.
void rotate_into(std::filesystem::path const& name, std::filesystem::path const& moved_to,
                 std::function<void(std::filesystem::path const& at)> const& make);
