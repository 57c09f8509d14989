/*
 * A poll that does not wait first reports a hangup, which a writer that closed leaves behind.
 * Otherwise it reads up to 64 bytes, giving an empty string when none came.
 */
#include "tests/support/fifo_reader_got.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstddef>

std::string fifo_reader_got(int reader)
{
    pollfd seen {reader, POLLIN, 0};
    if (::poll(&seen, 1, 0) > 0 && (seen.revents & POLLHUP) != 0)
        return "a writer came and went";
    char buffer[64];
    ssize_t const got = ::read(reader, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}
