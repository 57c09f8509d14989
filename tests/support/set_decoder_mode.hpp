#pragma once

#include <filesystem>

#include "core/options.hpp"

// Decoder mode with `decoder` as the program of every mode, one worker, and the work directory
// ("work", made here) and ALL.TXT in `dir`.
void set_decoder_mode(Options& options, std::filesystem::path const& decoder, std::filesystem::path const& dir);
