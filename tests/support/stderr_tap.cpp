#include "tests/support/stderr_tap.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/count_of.hpp"

namespace {

// Far beyond what a reader that is alive takes on a loaded machine, far short of the test's own
// timeout: a reader that died fails the test with a reason instead of hanging it.
constexpr std::chrono::milliseconds reader_answer_limit {30000};

}  // namespace

StderrTap::StderrTap()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    read_end_ = ends[0];
    reader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            ssize_t const n = ::read(read_end_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            std::scoped_lock lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(n));
            grew_.notify_all();
        }
    });
}

StderrTap::~StderrTap()
{
    std::fflush(stderr);
    // Putting the old descriptor back closes the pipe's last write end: the reader sees its end.
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    reader_.join();
    ::close(read_end_);
}

std::size_t StderrTap::count(std::string const& text) const
{
    std::scoped_lock lock(mutex_);
    return count_of(text_, text);
}

bool StderrTap::wait_for(std::string const& text, std::chrono::milliseconds timeout, std::size_t wanted)
{
    std::unique_lock lock(mutex_);
    auto const enough = [&] { return count_of(text_, text) >= wanted; };
    return grew_.wait_for(lock, timeout, enough);
}

std::string StderrTap::text() const
{
    std::scoped_lock lock(mutex_);
    return text_;
}

std::string StderrTap::text_until_now()
{
    std::string const mark = "\x1b[stderr tap mark " + std::to_string(++marks_) + "]\n";
    // A reader that stopped reading leaves the pipe full at some point: the mark must not wait
    // for room any more than for its reading.
    pollfd room {STDERR_FILENO, POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&room, 1, static_cast<int>(reader_answer_limit.count()))) < 0 && errno == EINTR) {
    }
    if (ready != 1) {
        ADD_FAILURE() << "standard error tap: waited " << reader_answer_limit.count()
                      << " ms for room in the pipe to mark what was written so far; its reader has stopped reading";
        return text();
    }
    if (::write(STDERR_FILENO, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size()))
        throw std::runtime_error(std::string("cannot mark standard error: ") + std::strerror(errno));
    std::unique_lock lock(mutex_);
    if (!grew_.wait_for(lock, reader_answer_limit, [&] { return text_.find(mark) != std::string::npos; })) {
        ADD_FAILURE() << "standard error tap: waited " << reader_answer_limit.count()
                      << " ms for the reader to take from the pipe what was written so far (up to a mark written "
                         "after it); it has stopped reading. Read until then:\n"
                      << text_;
        return text_;
    }
    std::size_t const at = text_.find(mark);
    text_.erase(at, mark.size());
    return text_.substr(0, at);
}
