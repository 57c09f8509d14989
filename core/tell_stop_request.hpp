#pragma once

// "Stop requested by SIGTERM": a run ended by a signal says so, and which one. Its status (0) and
// its last lines are those of any run that ends in order, and a station that a stray signal ended
// (a log rotation's `kill -HUP` in the foreground, a supervisor's stop) would otherwise leave no
// trace of why it went.

#include <signal.h>

#include <string_view>

#include "core/log_line.hpp"
#include "core/stop_flag.hpp"

// The line for a stop asked by `signal`; empty for anything but the three stop signals, so that
// a number the handler never stores is not told as a name it is not.
inline std::string_view stop_request_line(int signal) noexcept
{
    switch (signal) {
    case SIGINT:
        return "Stop requested by SIGINT";
    case SIGTERM:
        return "Stop requested by SIGTERM";
    case SIGHUP:
        return "Stop requested by SIGHUP";
    default:
        return {};
    }
}

// Tells which signal asked the run to stop, once in the whole run: called where a loop notices
// the stop and leaves, before the end-of-run lines, and again on the way out of the run so that
// no path misses it. Says nothing while no signal has asked (a run that ends with its input or
// its --duration, a stop set without a signal), and such a call does not use up the once: a
// signal that comes later, while the run drains, is still told. Logs, so never from the handler.
inline void tell_stop_request() noexcept
{
    int signal = stop_signal.load();
    // Whoever negates the number tells it; every other caller, on any thread, finds it told.
    if (signal <= 0 || !stop_signal.compare_exchange_strong(signal, -signal))
        return;
    if (std::string_view const line = stop_request_line(signal); !line.empty())
        log_line(line);
}
