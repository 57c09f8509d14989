#pragma once

#include <filesystem>

#include "core/unique_fd.hpp"

// A Unix socket of `type` (SOCK_STREAM, SOCK_SEQPACKET...) bound at `path` and not listening:
// the socket file stays while the descriptor is open, and when it is closed it is left behind
// as a program that died leaves its socket. Throws std::system_error when it cannot be made.
UniqueFd bound_unix_socket(std::filesystem::path const& path, int type);
