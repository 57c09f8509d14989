#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/write_all.hpp"

// Appends `text` to the open file fd (opened for appending, its exclusive lock held by the
// caller, so the end cannot move meanwhile) whole or not at all: a write that stops part-way
// (disk full, file size limit) is cut back off, so the file never keeps a torn record for the
// next one to be glued to. Returns 0, or the error number of the failure (ENOSPC for a write
// that took nothing); errno is left as the failure set it.
inline int append_whole(int fd, std::string_view text)
{
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return errno;
    WriteResult const appended = write_all(fd, text.data(), text.size(), ENOSPC);
    if (appended)
        return 0;
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
    errno = appended.error;
    return appended.error;
}
