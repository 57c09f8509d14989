/*
 * Rotates a file in three steps: the caller creates the successor at name.new, renameat2 swaps the
 * two names atomically, and the old file is then moved from name.new to moved_to.
 */
#include "tests/support/rotate_into.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

void rotate_into(std::filesystem::path const& name, std::filesystem::path const& moved_to,
                 std::function<void(std::filesystem::path const& at)> const& make)
{
    std::filesystem::path const beside = name.string() + ".new";
    make(beside);
    if (::renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0)
        throw std::filesystem::filesystem_error("exchange names", beside, name,
                                                std::error_code(errno, std::generic_category()));
    std::filesystem::rename(beside, moved_to);
}
