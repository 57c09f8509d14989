#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// A steady clock that stands still until the test moves it, for an object that keeps a
// schedule (a retry a second on, a five-second hold-off) on a thread of its own. Each reading
// is counted, so the test can wait until that thread has looked at the time again instead of
// guessing how long it takes: a loop that reads the clock once at the top of every pass has
// finished a pass at the time set once it has read the clock twice since.
class TestClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // What the object is given; it must not outlive this clock.
    std::function<time_point()> function();

    void advance(std::chrono::steady_clock::duration by);
    time_point now() const;
    std::uint64_t reads() const;
    // Waits until the clock has been read `more` times after this call, or the timeout.
    bool wait_reads(std::uint64_t more, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Parks the next reader inside its reading until release_readers(): the test then knows
    // where that thread is, and what it does not hold while it looks at the time. Returns once a
    // reader is parked; false (and nothing held) when none came within the timeout.
    bool hold_readers(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void release_readers();

private:
    mutable std::mutex mutex_;
    std::condition_variable read_;
    std::condition_variable released_;
    time_point now_ = time_point {} + std::chrono::hours(1000);
    std::uint64_t reads_ = 0;
    bool held_ = false;
    int parked_ = 0;
};
