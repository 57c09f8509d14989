/*
 * Hands out a clock function that reads a manually advanced time point under one mutex, counts
 * every read and can park the reader. Test threads drive it with advance, wait_reads and
 * hold_readers/release_readers. read_ is notified on each read and each parking, and released_
 * wakes the parked readers.
 */
#include "tests/support/test_clock.hpp"

std::function<TestClock::time_point()> TestClock::function()
{
    return [this] {
        time_point now;
        {
            std::unique_lock lock(mutex_);
            // The read is counted and the time taken before parking, so a held reader returns the
            // time at which it arrived, not a time advanced while it waited.
            ++reads_;
            now = now_;
            if (held_) {
                ++parked_;
                read_.notify_all();
                // The wait releases the mutex, so advance() and the other calls go on while a
                // reader is parked.
                released_.wait(lock, [&] { return !held_; });
                --parked_;
            }
        }
        // Wakes wait_reads for every read, held or not; a parked reader has already notified once
        // for hold_readers.
        read_.notify_all();
        return now;
    };
}

void TestClock::advance(std::chrono::steady_clock::duration by)
{
    std::scoped_lock lock(mutex_);
    now_ += by;
}

TestClock::time_point TestClock::now() const
{
    std::scoped_lock lock(mutex_);
    return now_;
}

std::uint64_t TestClock::reads() const
{
    std::scoped_lock lock(mutex_);
    return reads_;
}

bool TestClock::wait_reads(std::uint64_t more, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // Counting starts from the reads made so far, so reads before this call do not count towards
    // `more`.
    std::uint64_t const wanted = reads_ + more;
    return read_.wait_for(lock, timeout, [&] { return reads_ >= wanted; });
}

bool TestClock::hold_readers(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    held_ = true;
    if (read_.wait_for(lock, timeout, [&] { return parked_ > 0; }))
        return true;
    // On timeout the hold is lifted before the lock is released, so no later reader parks.
    held_ = false;
    lock.unlock();
    released_.notify_all();
    return false;
}

void TestClock::release_readers()
{
    {
        std::scoped_lock lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}
