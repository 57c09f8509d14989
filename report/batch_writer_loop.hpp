#pragma once

// The writer thread that the history and the sent-batch record share. Producers append to a
// queue under a mutex and never wait for the database: the thread takes the whole queue a pass
// at a time and stores it outside the lock on its own connection. A pass that fails is told at
// most every 30 seconds, and its entries go back to the front of the queue as far as the bound
// allows, the rest counted as dropped; the stopping pass stores what is left or drops it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/log_line.hpp"

struct BatchWriterLoop {
    std::chrono::steady_clock::duration pass_period;  // the longest a pass waits for entries
    std::size_t early_pass = 0;                        // this many queued start the pass at once
    std::size_t queue_bound = 0;                       // a failed pass refills the queue up to this
    std::string unavailable;   // a failed pass: this, the error, then `continues`
    std::string continues;
    std::string dropped;       // a loss: this, the count, then `dropped_unit`
    std::string dropped_unit;

    // Runs passes until the stop flag (read under `mutex`) ends one; `store(batch)` writes one
    // batch, in queue order, or throws.
    template <class Entry, class Store>
    void run(std::mutex& mutex, std::condition_variable& wake, std::deque<Entry>& queue, bool const& stop,
             Store&& store) const;
};

template <class Entry, class Store>
void BatchWriterLoop::run(std::mutex& mutex, std::condition_variable& wake, std::deque<Entry>& queue,
                          bool const& stop, Store&& store) const
{
    using SteadyClock = std::chrono::steady_clock;
    constexpr auto report_gap = std::chrono::nanoseconds(29999999999);
    constexpr auto retry_pause = std::chrono::seconds(1);

    // Set back so that the first failure is reported at once.
    auto last_report = SteadyClock::now() - std::chrono::seconds(60);
    for (;;) {
        std::deque<Entry> batch;
        bool stopping = false;
        {
            std::unique_lock lock(mutex);
            auto const pass_start = SteadyClock::now();
            if (!stop)
                wake.wait_until(lock, pass_start + pass_period, [&] { return stop || queue.size() >= early_pass; });
            stopping = stop;
            batch.swap(queue);
        }
        if (batch.empty()) {
            if (stopping)
                return;
            continue;
        }
        try {
            store(batch);
            if (stopping)
                return;
            continue;
        } catch (std::exception const& error) {
            auto const now = SteadyClock::now();
            if (now - last_report > report_gap) {
                log_line(unavailable + error.what() + continues);
                last_report = now;
            }
        }

        std::size_t lost = 0;
        if (stopping) {
            lost = batch.size();
        } else {
            // Back to the front, newest first, so the batch keeps its place ahead of what was
            // queued meanwhile; what no longer fits is the oldest.
            std::scoped_lock lock(mutex);
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                if (queue.size() >= queue_bound) {
                    lost = static_cast<std::size_t>(batch.rend() - it);
                    break;
                }
                queue.push_front(std::move(*it));
            }
        }
        // Outside the mutex: a producer must not wait on a stalled log.
        if (lost > 0)
            log_line(dropped + std::to_string(lost) + dropped_unit);
        if (stopping)
            return;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, retry_pause, [&] { return stop; });
    }
}
