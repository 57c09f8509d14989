#pragma once

// The thread that writes standard error while the program runs, so that a standard error that
// takes nothing never holds anyone who logs (core/log_line.hpp says why).
//
// log_line queues each line under a short lock; this thread writes the lines in order, whole
// lines only in each write (as many as fit in PIPE_BUF bytes, or one longer line), and never
// waits inside a write: it writes through a descriptor that cannot block and waits for room with
// poll, with an end in sight once it is asked to stop. The flags of the
// inherited open file description are left alone, since other processes share it (the shell,
// a tee, the other programs of a pipeline). Instead:
// - a pipe, a FIFO or a terminal is opened again through /proc/self/fd, non-blocking: a new
//   description of the same pipe or terminal, ours alone;
// - a socket (journald's stream) is written with MSG_DONTWAIT, which asks for no flag at all;
// - a regular file never makes a write wait: it gets no thread, and each line is written at
//   once as before. Opening it again would be wrong too: a description of our own has its own
//   offset, and a `2>file` that standard output shares would be written over;
// - anything else, or a pipe or terminal that cannot be opened again (one of another user), is
//   written in pieces of at most PIPE_BUF bytes, each once poll says there is room, which such
//   a pipe takes whole. Only another writer that fills it between the poll and the write could
//   then hold the thread.
// A pipe takes a write of up to PIPE_BUF bytes on a non-blocking descriptor whole or not at all,
// so such a write of lines is never cut. A longer line, or lines to a terminal or stream socket,
// may go out in parts; the rest follows before anything else, and only a stop that finds
// standard error taking nothing for its whole bound, or a write that fails, leaves a line
// unfinished.
//
// While standard error takes nothing the lines wait in the queue, up to its capacity; beyond it
// the oldest are dropped and counted. Once standard error takes lines again the count is told
// first, then the lines kept, the latest ones, in the order they were logged.
//
// The owner destroys the writer at the end of the run: what is queued is written as far as
// standard error takes it within stop_bound, the rest is counted, the count told if standard
// error takes it, and the thread joined. From then on lines are written at once again.

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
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
#include <vector>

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

        // Whole lines taken from the queue to go out in one write: up to PIPE_BUF bytes, which a
        // pipe takes in one piece, or one longer line alone; the count of lost lines before them
        // when there is one. One write per line would leave a burst of lines behind a reader
        // that keeps up.
        struct Batch {
            std::string text;
            std::uint64_t told = 0;          // the count at the head of the text, or 0
            std::size_t told_end = 0;        // where it ends in the text
            std::vector<std::string> lines;  // as queued
            std::vector<std::size_t> ends;   // where each ends in the text
        };

        // Under the log state's mutex, which it holds only to move the lines out; the queue
        // holds a line.
        Batch take(log_detail::State& state)
        {
            Batch batch;
            batch.told = state.dropped;
            std::size_t size = batch.told > 0 ? stderr_dropped_line(batch.told).size() + 1 : 0;
            while (!queue.lines.empty()) {
                std::string& line = queue.lines.front();
                if (!batch.lines.empty() && size + line.size() > PIPE_BUF)
                    break;
                size += line.size();
                queue.bytes -= line.size();
                batch.lines.push_back(std::move(line));
                queue.lines.pop_front();
            }
            return batch;
        }

        // Outside the mutex: the text of the batch, the count first.
        static void compose(Batch& batch)
        {
            if (batch.told > 0)
                batch.text = stderr_dropped_line(batch.told) + "\n";
            batch.told_end = batch.text.size();
            for (std::string const& line : batch.lines) {
                batch.text += line;
                batch.ends.push_back(batch.text.size());
            }
        }

        // Under the log state's mutex, after `done` bytes of the batch went out (all of them, or
        // those before a failure): what did not go out whole is counted; when nothing went out
        // for want of room, the lines go back to the head of the queue, where they are the
        // oldest, the first to go should the queue overflow meanwhile.
        void settle(log_detail::State& state, Batch& batch, std::size_t done, bool no_room)
        {
            if (no_room) {
                for (auto line = batch.lines.rbegin(); line != batch.lines.rend(); ++line) {
                    queue.bytes += line->size();
                    queue.lines.push_front(std::move(*line));
                }
                while (queue.bytes > queue.capacity && queue.lines.size() > 1) {
                    queue.bytes -= queue.lines.front().size();
                    queue.lines.pop_front();
                    ++state.dropped;
                }
                return;
            }
            if (batch.told > 0 && done >= batch.told_end)
                state.dropped -= batch.told;
            for (std::size_t const end : batch.ends) {
                if (end > done)
                    ++state.dropped;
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
                Batch batch = take(state);
                lock.unlock();
                compose(batch);
                std::size_t done = 0;
                bool const no_room = send(batch.text, done) == Sent::no_room;
                lock.lock();
                settle(state, batch, done, no_room);
                if (!no_room) {
                    room_promised = false;
                    continue;
                }
                lock.unlock();
                // Room was promised and none found (another writer took it): a pause, so that
                // this never turns into a loop of polls and writes.
                room_promised = wait_for_room(room_promised);
                lock.lock();
            }
            // The stop: what is left is counted; the count goes out if standard error takes it
            // now. Lines logged from here on are written at once, after everything of ours.
            state.dropped += queue.lines.size();
            bool const left_lines = !queue.lines.empty();
            queue.lines.clear();
            queue.bytes = 0;
            state.queue = nullptr;
            if (state.dropped > 0) {
                std::string const notice = stderr_dropped_line(state.dropped) + "\n";
                if (outlet.try_write(notice.data(), notice.size()) == static_cast<ssize_t>(notice.size()))
                    state.dropped = 0;
            }
            state.stuck = left_lines || state.dropped > 0;
        }

        enum class Sent {
            whole,
            no_room,  // nothing went out, for want of room
            short_,   // what went out is all that will: the write failed, or the stop's deadline passed
        };

        // Writes the text whole, waiting for room only once part of it is out: its rest must
        // come before anything else. `done` says how much went out.
        Sent send(std::string const& text, std::size_t& done)
        {
            bool room_promised = false;
            for (;;) {
                ssize_t const written = outlet.try_write(text.data() + done, text.size() - done);
                if (written > 0) {
                    done += static_cast<std::size_t>(written);
                    if (done == text.size())
                        return Sent::whole;
                    room_promised = false;
                    continue;
                }
                if (written < 0)
                    return Sent::short_;
                if (done == 0)
                    return Sent::no_room;
                if (!wait_for_room(room_promised))
                    return Sent::short_;
                room_promised = true;
            }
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
        UniqueFd wake;  // readable once the owner asks the thread to stop
        log_detail::LineQueue queue;
        // Under the log state's mutex:
        bool stopping = false;
        std::chrono::steady_clock::time_point deadline;
        std::thread thread;
    };

    std::unique_ptr<Impl> impl_;
};
