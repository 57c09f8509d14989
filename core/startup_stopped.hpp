#pragma once

#include <stdexcept>

// A stop request (stop_requested, core/stop_flag.hpp) that cut short a wait of the start-up,
// before reception began: connecting to a receiver, waiting for it to come up, or for the sound
// server. It is the run ending as the signal asked, not a failure: main ends such a run with
// status 0 and no error line, as it ends any other stopped run. The message is only for a
// handler that takes every exception alike; none on the way up to main does.
class StartupStopped : public std::runtime_error {
public:
    StartupStopped() : std::runtime_error("Stopped before reception started") {}
};
