#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/unique_fd.hpp"

// The PID of the process holding a lock on the file at `path` that a whole-file write lock would
// conflict with, 0 when none does, -1 when it cannot be asked. Asked from a child process, as
// --kill or a second daemon would ask: a process is never told of its own locks, and the file is
// not opened in this process, where closing it again would let go of every lock this process
// holds on it.
pid_t lock_owner(std::filesystem::path const& path);

// The file at `path` opened and locked whole for writing, as a daemon locks its PID file; an
// empty descriptor when it cannot be. Closing any other descriptor of the file in this process
// lets go of the lock.
UniqueFd lock_as_a_daemon(std::filesystem::path const& path);
