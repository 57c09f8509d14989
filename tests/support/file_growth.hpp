#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

// Waits until the file holds more than `bytes` bytes, woken by every change in its directory;
// false when the timeout passed first (or its directory cannot be watched).
bool wait_for_size_above(std::filesystem::path const& path, std::uintmax_t bytes, std::chrono::milliseconds timeout);
