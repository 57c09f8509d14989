/*
 * Builds the decoder pool's closing line from its cancelled and abandoned counts, each worded by
 * count_of and joined by listed.
 */
#include "decode/run/decoder_pool_stop_line.hpp"

#include <vector>

#include "decode/run/loss_words.hpp"

std::optional<std::string> decoder_pool_stop_line(std::uint64_t cancelled, std::uint64_t abandoned)
{
    std::vector<std::string> given_up;
    if (cancelled > 0)
        given_up.push_back(count_of(cancelled, "decoder interval was", "decoder intervals were") +
                           " cancelled before decoding");
    if (abandoned > 0)
        given_up.push_back(count_of(abandoned, "decoder interval was", "decoder intervals were") +
                           " abandoned while being decoded");
    // With both counts zero there is nothing given up, so the pool prints no line.
    if (given_up.empty())
        return std::nullopt;
    return "Decoder pool stopped: " + listed(given_up);
}
