/*
 * Table-driven test of decoder_pool_stop_line, which turns counts of cancelled and abandoned
 * decoder intervals into an optional stop message. The cases expect no message when both counts
 * are zero, singular or plural wording per count, and one sentence joining both clauses with "and"
 * when both are nonzero.
 */
#include "decode/run/decoder_pool_stop_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

struct PoolStopCase {
    std::uint64_t cancelled;
    std::uint64_t abandoned;
    // std::nullopt means no message is expected for that pair of counts.
    std::optional<std::string> line;
};

class DecoderPoolStopLine : public testing::TestWithParam<PoolStopCase> {};

TEST_P(DecoderPoolStopLine, NamesTheIntervalsTheStopGaveUp)
{
    EXPECT_EQ(decoder_pool_stop_line(GetParam().cancelled, GetParam().abandoned), GetParam().line);
}

// Each clause is covered alone with a count of 1 (singular), and together with counts 2 and 3
// (plural).
INSTANTIATE_TEST_SUITE_P(
    Table, DecoderPoolStopLine,
    testing::Values(PoolStopCase{0, 0, std::nullopt},
                    PoolStopCase{1, 0, "Decoder pool stopped: 1 decoder interval was cancelled before decoding"},
                    PoolStopCase{2, 3,
                                 "Decoder pool stopped: 2 decoder intervals were cancelled before decoding and 3 "
                                 "decoder intervals were abandoned while being decoded"},
                    PoolStopCase{0, 1, "Decoder pool stopped: 1 decoder interval was abandoned while being decoded"}));

}  // namespace
