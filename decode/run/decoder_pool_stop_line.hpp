#pragma once

#include <cstdint>
#include <optional>
#include <string>

// After the decoder pool closed: "Decoder pool stopped: " and the intervals it gave up, those
// it cancelled before their decoder ran and those whose decoder it killed. Nothing when it gave
// up none.
std::optional<std::string> decoder_pool_stop_line(std::uint64_t cancelled, std::uint64_t abandoned);
