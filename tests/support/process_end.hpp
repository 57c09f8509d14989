#pragma once

#include <sys/types.h>

#include <chrono>

// Waits, at most `bound`, for any process (ours or not, such as a daemon that detached from its
// starter) to end; true when it has.
bool wait_for_process_end(pid_t pid, std::chrono::milliseconds bound);

// The wait status of our child once it has ended, at most `bound` from now; -1 when it has not
// (it is then killed and reaped, so that nothing outlives the test).
int child_end_status(pid_t child, std::chrono::milliseconds bound);
