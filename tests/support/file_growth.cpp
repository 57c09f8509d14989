/*
 * Waits for a file to reach a state by asking a predicate again after each change that inotify
 * reports in the file's directory. Watching the directory sees the file being created as well as
 * written. wait_for_size_above passes a size check as the predicate.
 */
#include "tests/support/file_growth.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/unique_fd.hpp"

bool wait_for_file(std::filesystem::path const& path, std::function<bool()> const& ready,
                   std::chrono::milliseconds timeout)
{
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.get() < 0
        || ::inotify_add_watch(watch.get(), path.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0)
        return false;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready())
            return true;
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry {watch.get(), POLLIN, 0};
        // If poll is interrupted by a signal or times out, the loop just goes round again: ready()
        // is asked once more and the deadline check ends the wait.
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        char events[4096];
        // Drains the queued events without reading them, so the next poll blocks until a fresh
        // change.
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
    }
}

bool wait_for_size_above(std::filesystem::path const& path, std::uintmax_t bytes, std::chrono::milliseconds timeout)
{
    return wait_for_file(
        path,
        [&] {
            std::error_code error;
            std::uintmax_t const size = std::filesystem::file_size(path, error);
            return !error && size > bytes;
        },
        timeout);
}
