#pragma once

#include <sys/types.h>

#include <filesystem>

// The PID of the process holding a lock on the file at `path` that a whole-file write lock would
// conflict with, 0 when none does, -1 when it cannot be asked. Asked from a child process, as
// --kill or a second daemon would ask: a process is never told of its own locks, and the file is
// not opened in this process, where closing it again would let go of every lock this process
// holds on it.
pid_t lock_owner(std::filesystem::path const& path);
