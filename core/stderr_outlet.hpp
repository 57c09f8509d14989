#pragma once

// One descriptor written without ever waiting inside a write, for the standard error writer
// (core/stderr_writer.hpp says which way each kind of descriptor is written, and why).

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "core/unique_fd.hpp"

class StderrOutlet {
public:
    enum class Kind {
        file,         // a regular file or block device: written as it is
        nonblocking,  // our own non-blocking description of the pipe, FIFO or terminal
        socket,       // sent with MSG_DONTWAIT
        polled,       // written in pieces of PIPE_BUF bytes once poll says there is room
    };

    static StderrOutlet open(int fd)
    {
        struct stat status {};
        if (::fstat(fd, &status) != 0)
            return StderrOutlet(Kind::polled, fd);
        if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
            return StderrOutlet(Kind::file, fd);
        if (S_ISSOCK(status.st_mode))
            return StderrOutlet(Kind::socket, fd);
        if (S_ISFIFO(status.st_mode) || is_terminal(fd, status)) {
            std::string const path = "/proc/self/fd/" + std::to_string(fd);
            UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat again {};
            if (own.get() >= 0 && ::fstat(own.get(), &again) == 0 && again.st_dev == status.st_dev &&
                again.st_ino == status.st_ino && again.st_mode == status.st_mode)
                return StderrOutlet(std::move(own));
        }
        return StderrOutlet(Kind::polled, fd);
    }

    Kind kind() const { return kind_; }
    // The descriptor to poll for room.
    int fd() const { return own_.get() >= 0 ? own_.get() : fd_; }

    // Whether poll says a write now takes something. An error of poll counts as room, so that
    // the write tells what is wrong.
    bool has_room() const
    {
        for (;;) {
            pollfd room {fd(), POLLOUT, 0};
            int const ready = ::poll(&room, 1, 0);
            if (ready < 0 && errno == EINTR)
                continue;
            return ready != 0;
        }
    }

    // One attempt that does not wait: the bytes taken, 0 when standard error has no room now,
    // -1 when it cannot be written at all (errno says why).
    ssize_t try_write(char const* data, std::size_t size) const
    {
        for (;;) {
            ssize_t written = -1;
            switch (kind_) {
            case Kind::file:
            case Kind::nonblocking:
                written = ::write(fd(), data, size);
                break;
            case Kind::socket:
                written = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case Kind::polled:
                if (!has_room())
                    return 0;
                written = ::write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
                break;
            }
            if (written >= 0)
                return written;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }

private:
    StderrOutlet(Kind kind, int fd) : kind_(kind), fd_(fd) {}
    explicit StderrOutlet(UniqueFd own) : kind_(Kind::nonblocking), own_(std::move(own)) {}

    // A terminal, but not the master side of a pseudo-terminal: opening that again through
    // /proc would make a new pseudo-terminal, not reach this one.
    static bool is_terminal(int fd, struct stat const& status)
    {
        unsigned number = 0;
        return S_ISCHR(status.st_mode) && ::isatty(fd) == 1 && ::ioctl(fd, TIOCGPTN, &number) != 0;
    }

    Kind kind_;
    int fd_ = -1;  // the descriptor we were given, when we write through it
    UniqueFd own_;
};
