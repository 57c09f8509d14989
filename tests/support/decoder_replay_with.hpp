#pragma once

#include <string>
#include <vector>

// The arguments of a decoder-mode run on 14.074 MHz that replays capture.iq, relative to the run's
// directory, recorded at 14.084 MHz from a fixed start time; then `extra`.
std::vector<std::string> decoder_replay_with(std::vector<std::string> const& extra);
