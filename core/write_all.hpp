#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

// Writes all of `text` to fd: partial writes go on with the rest and interrupted writes are
// repeated. False when a write fails or takes nothing (the reader has gone, say), with what was
// written so far left as it is.
inline bool write_all(int fd, std::string_view text) noexcept
{
    while (!text.empty()) {
        ssize_t const written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}
