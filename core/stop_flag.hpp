#pragma once

#include <atomic>

// Set to 1 by the stop-signal handler (app/stop_signals.hpp), polled (never reset) by the run
// loops. The handler and several threads touch it at once, so it must be a lock-free atomic:
// only lock-free atomics may be stored from a signal handler.
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag must be signal-safe");

inline std::atomic<int> stop_requested{0};

// Which signal asked for the stop: 0 until one does, then the number of the first (the handler
// stores it only over a 0, and before it sets stop_requested), negated once the run has told it
// (core/tell_stop_request.hpp). A stop set without a signal leaves it 0.
inline std::atomic<int> stop_signal{0};
