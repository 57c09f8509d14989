#pragma once

// The one loop that hands a whole buffer to a descriptor, for plain and for positional writes.
// A write may take only part of what it is given (a pipe or socket interrupted by a signal
// after some bytes went, a file reaching its size limit), and one interrupted before it took
// anything says EINTR; neither is the end. Every caller, whatever it does on failure (throw,
// log, cut a torn record back, count whole samples), goes through here.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

// How far a write of a whole buffer got: `done` bytes reached the descriptor, all of them or
// those before the failure. `error` is 0 when all did, else the errno of the write that
// failed; errno holds it too.
struct WriteResult {
    std::size_t done = 0;
    int error = 0;

    explicit operator bool() const noexcept { return error == 0; }
};

namespace write_all_detail {

// `step(bytes, size, done)` makes one write of the `size` bytes at `bytes`, which lie `done`
// bytes into the buffer, and returns what write(2) returns. A step that takes nothing would
// take nothing again: it ends the loop as a failure with the error number `took_nothing`.
template <class Step>
WriteResult write_whole(Step step, void const* data, std::size_t size, int took_nothing) noexcept
{
    auto const* bytes = static_cast<unsigned char const*>(data);
    WriteResult result;
    while (result.done < size) {
        ssize_t const count = step(bytes + result.done, size - result.done, result.done);
        if (count > 0) {
            result.done += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        result.error = count == 0 ? took_nothing : errno;
        errno = result.error;
        break;
    }
    return result;
}

}  // namespace write_all_detail

// Writes all `size` bytes of data to fd at its file offset. A write that takes nothing fails
// with `took_nothing` (EIO unless the caller has a truer word for it).
inline WriteResult write_all(int fd, void const* data, std::size_t size, int took_nothing = EIO) noexcept
{
    return write_all_detail::write_whole(
        [fd](unsigned char const* bytes, std::size_t count, std::size_t) { return ::write(fd, bytes, count); }, data,
        size, took_nothing);
}

inline WriteResult write_all(int fd, std::string_view text) noexcept
{
    return write_all(fd, text.data(), text.size());
}

// Writes all `size` bytes of data to fd at `offset`, leaving the file offset where it was: a
// header and the data after it stay where they belong whatever an earlier failure did to the
// offset. A write that takes nothing fails with EIO.
inline WriteResult pwrite_all(int fd, void const* data, std::size_t size, off_t offset) noexcept
{
    return write_all_detail::write_whole(
        [fd, offset](unsigned char const* bytes, std::size_t count, std::size_t done) {
            return ::pwrite(fd, bytes, count, offset + static_cast<off_t>(done));
        },
        data, size, EIO);
}
