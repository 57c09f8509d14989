#pragma once

// The thread that writes standard error while the program runs, so that a standard error that
// takes nothing never holds anyone who logs (core/log_line.hpp says why).
//
// log_line queues each line under a short lock; this thread writes the lines in order, whole
// lines only in each write (as many as fit in PIPE_BUF bytes, or one longer line), and never
// waits inside a write: it writes through a descriptor that cannot block and waits for room with
// poll, with an end in sight once it is asked to stop. So it can make each write under that
// lock, and no line is dropped between what a write is made of and what it took (but for the
// last kind below). The flags of
// the inherited open file description are left alone, since other processes share it (the
// shell, a tee, the other programs of a pipeline). Instead:
// - a pipe, a FIFO or a terminal is opened again through /proc/self/fd, non-blocking: a new
//   description of the same pipe or terminal, ours alone;
// - a socket (journald's stream) is written with MSG_DONTWAIT, which asks for no flag at all;
// - a regular file never makes a write wait: it gets no thread, and each line is written at
//   once as before. Opening it again would be wrong too: a description of our own has its own
//   offset, and a `2>file` that standard output shares would be written over;
// - anything else, or a pipe or terminal that cannot be opened again (one of another user), is
//   written in pieces of at most PIPE_BUF bytes, each once poll says there is room, which such
//   a pipe takes whole. Only another writer that fills it between the poll and the write could
//   then hold the thread. That write is made without the lock, so that it never holds whoever
//   logs, and only once poll said there is room: the lines it takes stay at the head of the
//   queue meanwhile, counted against its capacity, and an overflow drops the lines after them.
//   A count of lines dropped meanwhile then follows them.
// A pipe takes a write of up to PIPE_BUF bytes on a non-blocking descriptor whole or not at all,
// so such a write of lines is never cut. A longer line, or lines to a terminal or stream socket,
// may go out in parts; the rest follows before anything else, and only a stop that finds
// standard error taking nothing for its whole bound, or a write that fails, leaves a line
// unfinished. What is written after it, here or at once, then begins on a line of its own.
//
// While standard error takes nothing the lines wait in the queue, up to its capacity; beyond it
// the oldest are dropped and counted. Once standard error takes lines again the count is told
// first, then the lines kept, the latest ones, in the order they were logged. Only the rest of a
// line that a write cut comes before the count: it was under way.
//
// The owner destroys the writer at the end of the run: what is queued is written as far as
// standard error takes it within stop_bound, the rest is counted, the count told if standard
// error takes it, and the thread joined. From then on lines are written at once again.

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/log_line.hpp"
#include "core/stderr_outlet.hpp"
#include "core/unique_fd.hpp"

class StderrWriter {
public:
    // Text queued at most while standard error takes nothing: some 2,600 lines of 100 bytes.
    static constexpr std::size_t default_capacity = 256 * 1024;
    // How long the end of the run waits for a standard error that takes nothing.
    static constexpr std::chrono::milliseconds stop_bound {2000};

    // Takes over the lines of log_line, unless standard error is a regular file. Only one
    // writer runs at a time. When its thread cannot be set up, lines go on being written at once.
    explicit StderrWriter(std::size_t capacity = default_capacity)
    {
        StderrOutlet outlet = StderrOutlet::open(STDERR_FILENO);
        if (outlet.kind() == StderrOutlet::Kind::file)
            return;
        UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.get() < 0)
            return;
        try {
            impl_ = std::make_unique<Impl>(std::move(outlet), std::move(wake), capacity);
        } catch (std::logic_error const&) {
            throw;
        } catch (...) {
        }
    }

    ~StderrWriter() = default;
    StderrWriter(StderrWriter const&) = delete;
    StderrWriter& operator=(StderrWriter const&) = delete;

    // Whether a thread writes the lines (false for a regular file, and when it could not start).
    bool threaded() const { return impl_ != nullptr; }

private:
    struct Impl {
        Impl(StderrOutlet outlet_, UniqueFd wake_, std::size_t capacity) :
            outlet(std::move(outlet_)), wake(std::move(wake_))
        {
            queue.capacity = capacity;
            // Which stream a line cut short is in: the lines written at once before and after
            // this writer look for it by the status of standard error.
            if (::fstat(STDERR_FILENO, &stream) != 0)
                stream = {};
            log_detail::State& state = log_detail::state();
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.queue != nullptr)
                throw std::logic_error("Only one standard error writer may run");
            thread = std::thread([this] { run(); });
            state.queue = &queue;
        }

        ~Impl()
        {
            {
                std::lock_guard<std::mutex> lock(log_detail::state().mutex);
                stopping = true;
                deadline = std::chrono::steady_clock::now() + stop_bound;
                queue.more.notify_one();
            }
            std::uint64_t const one = 1;
            [[maybe_unused]] ssize_t const woken = ::write(wake.get(), &one, sizeof one);
            thread.join();
        }

        Impl(Impl const&) = delete;
        Impl& operator=(Impl const&) = delete;

        // Under the log state's mutex, with lines queued: one write of the count of lost lines,
        // when there is one, then the oldest lines, whole, as many as fit in PIPE_BUF bytes (which
        // a pipe takes in one piece) or one longer line alone. One write per line would leave a
        // burst of lines behind a reader that keeps up. The lines it did not take stay the oldest
        // in the queue, the first to go should it overflow; what it cut in the middle of a line,
        // or of the count, is left in `rest`. False when standard error had no room for any of it.
        bool write_oldest(log_detail::State& state, std::unique_lock<std::mutex>& lock)
        {
            bool const polled = outlet.kind() == StderrOutlet::Kind::polled;
            // Lines are taken for a write without the lock only once poll promised room: taken
            // and then not written, they would stay ahead of the later lines an overflow drops
            // meanwhile, and be kept instead of the latest ones.
            if (polled && !outlet.has_room())
                return false;
            text.clear();
            // After a line given up half written, the next text begins on a line of its own.
            if (log_detail::torn_at(state, stream))
                text += '\n';
            std::uint64_t const told = state.dropped;
            if (told > 0) {
                text += stderr_dropped_line(told);
                text += '\n';
            }
            std::size_t const told_end = text.size();
            std::size_t lines = 0;
            for (std::string const& line : queue.lines) {
                if (lines > 0 && text.size() + line.size() > PIPE_BUF)
                    break;
                text += line;
                ++lines;
            }
            ssize_t written = 0;
            if (polled) {
                queue.pinned = lines;
                lock.unlock();
                written = outlet.try_write(text.data(), text.size());
                lock.lock();
                queue.pinned = 0;
            } else {
                written = outlet.try_write(text.data(), text.size());
            }
            if (written == 0)
                return false;
            if (written < 0) {
                // Lost: the lines are counted, the count waits for a write that goes.
                state.dropped += lines;
                drop_oldest(lines);
                return true;
            }
            std::size_t const done = static_cast<std::size_t>(written);
            log_detail::note_end(state, stream, text, done);
            if (told > 0) {
                state.dropped -= told;
                if (done < told_end) {
                    rest = {text.substr(done, told_end - done), told};
                    return true;
                }
            }
            std::size_t end = told_end;
            for (; lines > 0 && end < done; --lines) {
                std::size_t const start = end;
                std::string const& line = queue.lines.front();
                end += line.size();
                if (end > done)
                    rest = {line.substr(done - start), 1};
                drop_oldest(1);
            }
            return true;
        }

        // Under the log state's mutex: the oldest lines leave the queue.
        void drop_oldest(std::size_t lines)
        {
            for (; lines > 0; --lines) {
                queue.bytes -= queue.lines.front().size();
                queue.lines.pop_front();
            }
        }

        void run()
        {
            log_detail::State& state = log_detail::state();
            std::unique_lock<std::mutex> lock(state.mutex);
            bool room_promised = false;
            for (;;) {
                if (stopping && (queue.lines.empty() || std::chrono::steady_clock::now() >= deadline))
                    break;
                if (queue.lines.empty()) {
                    queue.writer_idle = true;
                    queue.more.wait(lock);
                    queue.writer_idle = false;
                    continue;
                }
                if (!write_oldest(state, lock)) {
                    lock.unlock();
                    // Room was promised and none found (another writer took it): a pause, so
                    // that this never turns into a loop of polls and writes.
                    room_promised = wait_for_room(room_promised);
                    lock.lock();
                    continue;
                }
                room_promised = false;
                if (rest.text.empty())
                    continue;
                // The rest of a line cut in the middle goes first, whatever it waits for; lines
                // dropped meanwhile are counted after it.
                lock.unlock();
                bool const whole = send_rest();
                lock.lock();
                // Given up, the rest leaves standard error in the middle of its line.
                if (!whole)
                    state.dropped += rest.lines;
                else
                    state.torn = false;
                rest = {};
            }
            // The stop: what is left is counted; the count goes out if standard error takes it
            // now. Lines logged from here on are written at once, after everything of ours.
            state.dropped += queue.lines.size();
            bool const left_lines = !queue.lines.empty();
            queue.lines.clear();
            queue.bytes = 0;
            state.queue = nullptr;
            if (state.dropped > 0) {
                std::string notice;
                if (log_detail::torn_at(state, stream))
                    notice += '\n';
                notice += stderr_dropped_line(state.dropped);
                notice += '\n';
                ssize_t const written = outlet.try_write(notice.data(), notice.size());
                if (written > 0)
                    log_detail::note_end(state, stream, notice, static_cast<std::size_t>(written));
                if (written == static_cast<ssize_t>(notice.size()))
                    state.dropped = 0;
            }
            state.stuck = left_lines || state.dropped > 0;
        }

        // Outside the mutex: the rest of what a write cut, waiting for room for ever while
        // running, up to the deadline once stopping. True once all of it went out.
        bool send_rest()
        {
            std::size_t done = 0;
            bool room_promised = false;
            while (done < rest.text.size()) {
                ssize_t const written = outlet.try_write(rest.text.data() + done, rest.text.size() - done);
                if (written > 0) {
                    done += static_cast<std::size_t>(written);
                    room_promised = false;
                    continue;
                }
                if (written < 0 || !wait_for_room(room_promised))
                    return false;
                room_promised = true;
            }
            return true;
        }

        // Waits until standard error has room (or a condition the next write reports), for
        // ever while running, up to the deadline once stopping; false when the deadline passed.
        // `pause_first` waits a little before looking.
        bool wait_for_room(bool pause_first)
        {
            if (pause_first)
                ::poll(nullptr, 0, 10);
            for (;;) {
                int timeout = -1;
                bool watch_wake = true;
                {
                    std::lock_guard<std::mutex> lock(log_detail::state().mutex);
                    if (stopping) {
                        auto const left = std::chrono::ceil<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now());
                        if (left.count() <= 0)
                            return false;
                        timeout = static_cast<int>(left.count());
                        watch_wake = false;
                    }
                }
                pollfd watched[2] = {{outlet.fd(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
                int const ready = ::poll(watched, watch_wake ? 2 : 1, timeout);
                if (ready < 0 && errno != EINTR)
                    ::poll(nullptr, 0, 10);
                if (ready > 0 && watched[0].revents != 0)
                    return true;
            }
        }

        StderrOutlet outlet;
        struct stat stream {};  // standard error's status, which names it in the log state
        UniqueFd wake;  // readable once the owner asks the thread to stop
        log_detail::LineQueue queue;
        // The thread's own:
        std::string text;  // of the latest write, kept for its capacity
        // What a write cut in the middle of a line or of the count left to write, and the lines
        // lost should it not go out: 1, or the count it tells.
        struct Rest {
            std::string text;
            std::uint64_t lines = 0;
        } rest;
        // Under the log state's mutex:
        bool stopping = false;
        std::chrono::steady_clock::time_point deadline;
        std::thread thread;
    };

    std::unique_ptr<Impl> impl_;
};
