#pragma once

// One line to standard error, whole. Decoder workers, writer threads, the radio's stream thread
// and the run loop all log at once; a line assembled from several stream insertions can be cut
// by another thread's line, and a log reader then sees neither. Every line the program writes
// to standard error goes through here, built first and handed to the kernel in one write.
//
// Standard error may stop taking lines: a terminal paused with Ctrl-S, a `| tee` that is stuck,
// a log collector that stalls. A blocking write would then hold whoever logs, and with it
// reception, decoding, the control socket and the stop. So while the program runs, a
// StderrWriter (core/stderr_writer.hpp) owns the writing: log_line only queues the line under a
// short lock and never waits on the descriptor. When there is no writer (the start-up before the
// daemon has forked, the one-shot commands, the end of main, the unit tests, which expect a line
// to be there once log_line returns) the line is written at once, but never waiting for ever on
// a standard error that takes nothing. Either way a line that cannot be written is dropped and
// counted, and the count is told once standard error takes lines again.
//
// A daemon's log is a regular file, so its lines are written at once. It follows its name
// (core/followed_log.hpp): before each line the name is looked up, and a log rotated away is
// opened again by its name, which the new log is told first. While none can be opened by the
// name, the lines go on into the log the daemon has, which is told why first.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/followed_log.hpp"
#include "core/stop_flag.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"

// The line that tells how many lines standard error did not get.
inline std::string stderr_dropped_line(std::uint64_t count)
{
    return "Standard error could not take " + std::to_string(count) +
           (count == 1 ? " log line; it was dropped" : " log lines; they were dropped");
}

namespace log_detail {

// The lines a running StderrWriter has still to write, oldest first.
struct LineQueue {
    std::deque<std::string> lines;
    std::size_t bytes = 0;     // the text in `lines`
    std::size_t capacity = 0;  // most text held; beyond it the oldest lines are dropped
    // The oldest lines, which the writer is writing without the lock (core/stderr_writer.hpp
    // says when): they count against the capacity, but an overflow drops the lines after them.
    std::size_t pinned = 0;
    bool writer_idle = false;  // the writer waits on `more` for a line
    std::condition_variable more;
};

struct State {
    std::mutex mutex;
    LineQueue* queue = nullptr;  // the running writer's; null while lines are written at once
    std::uint64_t dropped = 0;   // lines lost and not told yet
    bool stuck = false;          // the last line written at once did not go out
    // A daemon's log, which follows its name; null when standard error is anything else.
    std::unique_ptr<FollowedLog> followed;
    // Standard error ends in part of a line: a regular file cut short by a full disk or a size
    // limit, a pipe, terminal or socket whose line was given up half written (a stop while it
    // took nothing, a write that failed). The file or stream it was, which later text checks
    // before it begins on a line of its own.
    bool torn = false;
    dev_t torn_device = 0;
    ino_t torn_inode = 0;
    // A new log was opened that does not yet hold the line saying so (a full disk took nothing):
    // it comes first once the log takes lines again, not counted among the lines lost.
    bool reopen_untold = false;
    // No log could be opened by the name, and the log the daemon has was told so and why: it is
    // told once, until a log can be opened by the name again.
    bool lost_told = false;
};

inline State& state()
{
    static State state;
    return state;
}

// How long a line written at once waits for room in a standard error that takes nothing. Far
// beyond what a reader that is alive needs on a loaded machine, short of for ever.
inline constexpr std::chrono::seconds direct_patience {10};

// Whether `at`, the status of standard error, is the file or stream that ends in part of a line.
inline bool torn_at(State const& state, struct stat const& at) noexcept
{
    return state.torn && state.torn_device == at.st_dev && state.torn_inode == at.st_ino;
}

// After the first `done` bytes of `text` went to `at`: whether it now ends in part of a line.
inline void note_end(State& state, struct stat const& at, std::string_view text, std::size_t done) noexcept
{
    if (done == 0)
        return;
    state.torn = text[done - 1] != '\n';
    state.torn_device = at.st_dev;
    state.torn_inode = at.st_ino;
}

// `at` found ending in part of a line that this run did not write.
inline void note_part_of_line(State& state, struct stat const& at) noexcept
{
    state.torn = true;
    state.torn_device = at.st_dev;
    state.torn_inode = at.st_ino;
}

// `text` after a newline, into `joined`; false when there was no memory for it.
inline bool after_newline(std::string& joined, std::string_view text) noexcept
{
    try {
        joined.reserve(text.size() + 1);
        joined.push_back('\n');
        joined.append(text);
        return true;
    } catch (...) {
        return false;
    }
}

// Appends text to the regular file at fd (`file` its status, whose size follows what goes in),
// in one write as any line was. A full disk or a size limit may take only the first part of it.
// The next text then begins on a line of its own: it is written after a newline while the file
// still ends in that part. The part is not cut back, as ALL.TXT's is under its lock: the log's
// open file description is shared by standard output, standard error and the children, all
// appending without a lock, so what was appended after the part may be another writer's whole
// line, and the part's offset no longer means anything once the file was emptied in place
// (copytruncate); a truncation there would cut others' lines, or fill the emptied file up to it
// with zeros. A line cut short is dropped and counted with the rest.
inline bool append_to_file(State& state, int fd, struct stat& file, std::string_view text) noexcept
{
    std::string joined;
    if (torn_at(state, file) && file.st_size > 0) {
        if (!after_newline(joined, text))
            return false;
        text = joined;
    }
    WriteResult const written = write_all(fd, text);
    file.st_size += static_cast<off_t>(written.done);
    note_end(state, file, text, written.done);
    return static_cast<bool>(written);
}

// Writes the line at once to fd. A regular file (a daemon's log) never makes a write wait: the
// line goes in one write, as any line did before (append_to_file). Anything else gets it in
// pieces of at most PIPE_BUF bytes, each only once poll says there is room, so that a pipe or
// terminal that takes nothing is never entered in a write. With `wait` it waits for room up to
// direct_patience, or until a stop is requested; without, it writes only what goes now. True
// when the whole line went out. A line given up half written is not finished later (what the
// reader has of it may be all it ever gets): the next text begins on a line of its own, as in a
// file, instead of being read as the end of the cut line.
inline bool write_directly(State& state, int fd, std::string_view line, bool wait) noexcept
{
    struct stat status {};
    bool const known = ::fstat(fd, &status) == 0;
    if (known && S_ISREG(status.st_mode))
        return append_to_file(state, fd, status, line);
    std::string joined;
    if (known && torn_at(state, status)) {
        if (!after_newline(joined, line))
            return false;
        line = joined;
    }
    auto const deadline = std::chrono::steady_clock::now() + direct_patience;
    std::size_t done = 0;
    while (done < line.size()) {
        pollfd room {fd, POLLOUT, 0};
        int const ready = ::poll(&room, 1, wait ? 100 : 0);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            if (!wait || stop_requested.load(std::memory_order_relaxed) != 0 ||
                std::chrono::steady_clock::now() >= deadline)
                break;
            continue;
        }
        std::size_t const piece = std::min<std::size_t>(line.size() - done, PIPE_BUF);
        ssize_t const written = ::write(fd, line.data() + done, piece);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait) {
            // A description that someone else made non-blocking, filled again since the poll.
            ::poll(nullptr, 0, 10);
            continue;
        }
        break;
    }
    if (known)
        note_end(state, status, line, done);
    return done == line.size();
}

// Under the state's mutex, a daemon's log that follows its name: the name looked up, and a new
// log begins with the line that says so (owed until it goes in); while no log can be opened by
// the name, the log the daemon has is told once which and why. `log` gets the status of the log
// standard error leads to.
inline void follow_log_name(State& state, struct stat& log) noexcept
{
    FollowedLog::Name const name = state.followed->follow(log);
    if (name == FollowedLog::Name::reopened) {
        if (standard_error_ends_in_part_of_line(log))
            note_part_of_line(state, log);
        state.reopen_untold = true;
    }
    if (name != FollowedLog::Name::lost)
        state.lost_told = false;
    if (state.reopen_untold && append_to_file(state, STDERR_FILENO, log, state.followed->reopened_line()))
        state.reopen_untold = false;
    if (name == FollowedLog::Name::lost && !state.lost_told) {
        try {
            std::string const told =
                FollowedLog::lost_text(state.followed->path(), state.followed->reason()) + "\n";
            state.lost_told = append_to_file(state, STDERR_FILENO, log, told);
        } catch (...) {
        }
    }
}

// Under the state's mutex, a daemon's log that follows its name: the name looked up first, then
// the count of lost lines, then the line. Its status comes from the look-up: one stat of the
// name more per line than any other regular file costs.
inline void write_to_followed_log(State& state, std::string_view line) noexcept
{
    struct stat log {};
    follow_log_name(state, log);
    if (state.dropped > 0) {
        try {
            if (append_to_file(state, STDERR_FILENO, log, stderr_dropped_line(state.dropped) + "\n"))
                state.dropped = 0;
        } catch (...) {
        }
    }
    if (!append_to_file(state, STDERR_FILENO, log, line))
        ++state.dropped;
}

// Under the state's mutex, without a writer: the count of lost lines first, then the line. Once
// a line did not go out, later ones do not wait until one does.
inline void write_now(State& state, std::string_view line) noexcept
{
    if (state.followed != nullptr) {
        write_to_followed_log(state, line);
        return;
    }
    bool const wait = !state.stuck;
    if (state.dropped > 0) {
        try {
            if (write_directly(state, STDERR_FILENO, stderr_dropped_line(state.dropped) + "\n", wait))
                state.dropped = 0;
        } catch (...) {
        }
    }
    state.stuck = !write_directly(state, STDERR_FILENO, line, wait);
    if (state.stuck)
        ++state.dropped;
}

// Under the state's mutex, with a writer: the line joins the queue; the oldest lines go when
// the queue holds more than its capacity (the newest line always stays). What is told after a
// stall is then the count and the latest lines, in the order they happened.
inline void queue_line(State& state, LineQueue& queue, std::string&& line) noexcept
{
    std::size_t const size = line.size();
    try {
        queue.lines.push_back(std::move(line));
    } catch (...) {
        ++state.dropped;
        return;
    }
    queue.bytes += size;
    while (queue.bytes > queue.capacity && queue.lines.size() > queue.pinned + 1) {
        auto const oldest = queue.lines.begin() + static_cast<std::ptrdiff_t>(queue.pinned);
        queue.bytes -= oldest->size();
        queue.lines.erase(oldest);
        ++state.dropped;
    }
    if (queue.writer_idle)
        queue.more.notify_one();
}

}  // namespace log_detail

// From the next line on, standard output and error are a daemon's log that follows its name;
// null ends that. The one before is let go.
inline void follow_log(std::unique_ptr<FollowedLog> log) noexcept
{
    log_detail::State& state = log_detail::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.followed = std::move(log);
    state.reopen_untold = false;
    state.lost_told = false;
    struct stat taken {};
    if (state.followed != nullptr && ::fstat(STDERR_FILENO, &taken) == 0
        && standard_error_ends_in_part_of_line(taken))
        log_detail::note_part_of_line(state, taken);
}

// Before a child that inherits standard output and error is started: a daemon's log rotated
// since the last line is followed now, so that the child writes to the log its name leads to
// and not to the renamed or deleted one, which nobody reads. Does nothing for any other standard
// error; while no log can be opened by the name, the child writes where the daemon does.
inline void follow_log_before_a_child() noexcept
{
    log_detail::State& state = log_detail::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.followed == nullptr)
        return;
    struct stat log {};
    log_detail::follow_log_name(state, log);
}

// Standard error found at start ending in part of a line: a regular file (as `2>>station.log`
// gives) whose last line an earlier run's full disk cut short. This run's first line then begins
// on a line of its own. A daemon's log is looked at when it is taken (follow_log).
inline void note_standard_error_ending() noexcept
{
    struct stat error {};
    if (::fstat(STDERR_FILENO, &error) != 0 || !standard_error_ends_in_part_of_line(error))
        return;
    log_detail::State& state = log_detail::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    log_detail::note_part_of_line(state, error);
}

// Writes text followed by a newline (unless it already ends in one). A log that cannot be
// written is no reason to stop reception, so failures are counted, never thrown.
inline void log_line(std::string_view text) noexcept
{
    std::string line;
    log_detail::State& state = log_detail::state();
    try {
        line.reserve(text.size() + 1);
        line.append(text);
        if (line.empty() || line.back() != '\n')
            line.push_back('\n');
    } catch (...) {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.dropped;
        return;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.queue != nullptr)
        log_detail::queue_line(state, *state.queue, std::move(line));
    else
        log_detail::write_now(state, line);
}
