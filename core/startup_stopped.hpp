#pragma once

#include <stdexcept>

#include "core/stop_flag.hpp"
#include "core/tell_stop_request.hpp"

// A stop request (stop_requested, core/stop_flag.hpp) that cut short a wait of the start-up,
// before reception began: connecting to a receiver, waiting for it to come up, or for the sound
// server. It is the run ending as the signal asked, not a failure: main ends such a run with
// status 0 and no error line, as it ends any other stopped run. The message is only for a
// handler that takes every exception alike; none on the way up to main does.
class StartupStopped : public std::runtime_error {
public:
    StartupStopped() : std::runtime_error("Stopped before reception started") {}
};

// Called by a start-up wait as it goes: once a stop is requested, tells which signal asked
// (before any line the unwinding brings) and ends the wait with StartupStopped.
inline void end_startup_if_stopped()
{
    if (stop_requested.load() != 0) {
        tell_stop_request();
        throw StartupStopped();
    }
}
