/*
 * Takes an exclusive, non-blocking flock on ALL.TXT, trying again every 20 ms and giving up once
 * `stopping` turns true. Then it appends the block and releases the lock, also when the append
 * fails.
 */
#include "decode/all_txt_append.hpp"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/append_whole.hpp"
#include "core/errno_error.hpp"

namespace {

// How often a waiting worker tries the lock again and looks at the stop request.
constexpr auto lock_step = std::chrono::milliseconds(20);

int lock_retrying(int fd, int operation)
{
    int result = 0;
    // A signal that interrupts flock is not a refusal, so the same lock is asked for again.
    while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace

bool lock_all_txt(int fd, std::function<bool()> const& stopping)
{
    for (;;) {
        if (lock_retrying(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            throw errno_error("Lock ALL.TXT");
        if (stopping && stopping())
            return false;
        std::this_thread::sleep_for(lock_step);
        if (stopping && stopping())
            return false;
    }
}

void append_locked_all_txt(int fd, std::string_view text)
{
    if (append_whole(fd, text) != 0) {
        // The error is built before unlocking so that it carries the failed write's errno, not
        // whatever the unlock leaves.
        auto error = errno_error("Append ALL.TXT");
        lock_retrying(fd, LOCK_UN);
        throw error;
    }
    if (lock_retrying(fd, LOCK_UN) != 0)
        throw errno_error("Unlock ALL.TXT");
}
