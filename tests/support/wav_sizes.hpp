#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// What a player reads of a 16-bit mono WAV file: the sizes its header declares, and the data it
// really holds behind the 44-byte header.
struct WavSizes {
    std::uint64_t riff = 0;      // the RIFF chunk size
    std::uint64_t declared = 0;  // the data chunk size
    std::uint64_t held = 0;      // bytes after the header
};

// Empty when the file is shorter than a header or not a RIFF file with its data chunk where a
// 44-byte header puts it. The header is read before the data behind it, so a header brought up
// to date after its data is never seen counting more than the file holds.
std::optional<WavSizes> read_wav_sizes(std::filesystem::path const& path);

// A WAV file as a run that ended in order leaves it: audio behind a header that is the program's
// own for its rate and counts exactly the samples that follow.
void expect_whole_wav(std::filesystem::path const& path);
