#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

// Waits until `ready` holds for the file, asked again at every change in its directory; false
// when the timeout passed first (or its directory cannot be watched). `ready` may find the file
// missing or short: it is asked before the file exists too.
bool wait_for_file(std::filesystem::path const& path, std::function<bool()> const& ready,
                   std::chrono::milliseconds timeout);

// Waits until the file holds more than `bytes` bytes.
bool wait_for_size_above(std::filesystem::path const& path, std::uintmax_t bytes, std::chrono::milliseconds timeout);
