/*
 * Builds ten fixed replay arguments and appends extra after them, so a later option comes last on
 * the command line.
 */
#include "tests/support/decoder_replay_with.hpp"

std::vector<std::string> decoder_replay_with(std::vector<std::string> const& extra)
{
    std::vector<std::string> arguments = {"--mode", "decoder", "--frequencies", "14.074M", "--iq-file", "capture.iq",
                                          "--start-utc", "20250101_000000", "--center-frequency", "14.084M"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}
