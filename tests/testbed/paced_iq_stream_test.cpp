// The paced rtl_tcp stream: a recording once between quiet bytes, or again and again, held up
// where told.
#include "testbed/lib/paced_iq_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/wall_clock.hpp"

namespace {

// The first `pairs` I,Q pairs the generator hands out.
std::vector<std::uint8_t> first_pairs(testbed::PacedIqStream stream, std::size_t pairs)
{
    auto generate = testbed::paced_iq_generator(std::move(stream));
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> chunk;
    while (bytes.size() < 2 * pairs) {
        generate(chunk);
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    bytes.resize(2 * pairs);
    return bytes;
}

TEST(PacedIqStream, SendsTheRecordingOnceOrInALoop)
{
    std::vector<std::uint8_t> const recording {1, 2, 3, 4, 5, 6};  // three pairs
    for (bool const loop : {false, true}) {
        testbed::PacedIqStream stream;
        stream.recording = recording;
        stream.rate_hz = 4000;  // 40 pairs per 10 ms step
        stream.loop = loop;
        std::vector<std::uint8_t> const bytes = first_pairs(stream, 8);
        std::vector<std::uint8_t> const expected =
            loop ? std::vector<std::uint8_t> {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4}
                 : std::vector<std::uint8_t> {1, 2, 3, 4, 5, 6, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
        EXPECT_EQ(bytes, expected) << (loop ? "loop" : "once");
    }
}

// A hold sends nothing for its length and then everything that fell due meanwhile in one
// go: the bytes that follow are the stream's next, none skipped.
TEST(PacedIqStream, AHoldDelaysThePairsDueMeanwhileAndLosesNone)
{
    using Clock = std::chrono::steady_clock;
    double const hold_s = 0.3;
    testbed::PacedIqStream stream;
    for (int i = 0; i < 250; ++i)
        stream.recording.push_back(static_cast<std::uint8_t>(i));  // 125 pairs, each unlike its neighbours
    stream.rate_hz = 4000;
    stream.loop = true;
    stream.holds.push_back({wall_clock_seconds() + 0.2, hold_s});
    auto generate = testbed::paced_iq_generator(std::move(stream));

    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> chunk;
    std::size_t pairs_after_hold = 0;
    Clock::duration longest_wait{};
    Clock::time_point last = Clock::now();
    while (bytes.size() < 2 * 4000) {  // a second of pairs
        generate(chunk);
        Clock::time_point const now = Clock::now();
        if (now - last > longest_wait) {
            longest_wait = now - last;
            pairs_after_hold = chunk.size() / 2;
        }
        last = now;
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    EXPECT_GE(std::chrono::duration<double>(longest_wait).count(), hold_s);
    // What fell due during the hold came in one chunk, not paced out over the time after it.
    EXPECT_GE(pairs_after_hold, static_cast<std::size_t>(hold_s * 4000));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i % 250)) << "byte " << i;
}

}  // namespace

// A dropped span is never sent: the pairs after it follow the pairs before it at once, and none
// of the others is missing.
TEST(PacedIqStream, ADropLeavesOutThePairsOfItsSpanOnly)
{
    testbed::PacedIqStream stream;
    for (int i = 0; i < 250; ++i)
        stream.recording.push_back(static_cast<std::uint8_t>(i));  // 125 pairs, each unlike its neighbours
    stream.rate_hz = 4000;
    stream.loop = true;
    double const at = wall_clock_seconds() + 0.2;
    stream.gaps.push_back({at, 0.05});  // 200 pairs
    std::vector<std::uint8_t> const bytes = first_pairs(stream, 2000);

    // Where the pairs jump: by 200 pairs of the looped recording, once.
    std::vector<std::size_t> jumps;
    for (std::size_t i = 1; i < bytes.size() / 2; ++i) {
        if (bytes[2 * i] != static_cast<std::uint8_t>((bytes[2 * i - 2] + 2) % 250))
            jumps.push_back(i);
    }
    ASSERT_EQ(jumps.size(), 1u);
    std::size_t const i = jumps.front();
    EXPECT_EQ(bytes[2 * i], static_cast<std::uint8_t>((bytes[2 * i - 2] + 2 + 2 * 200) % 250));
    EXPECT_NEAR(static_cast<double>(i), 0.2 * 4000, 0.1 * 4000);  // at about the time asked for
}

// A sample clock off nominal takes more or fewer pairs per second: a recording aligned to UTC
// begins again at the pair taken at each multiple of the alignment, that many pairs apart, and
// holds the same pairs each time.
TEST(PacedIqStream, OffNominalClockRepeatsTheRecordingAtItsOwnPairsOfEachAlignment)
{
    for (double const ppm : {100000.0, -100000.0}) {
        testbed::PacedIqStream stream;
        stream.recording = std::vector<std::uint8_t>(2 * 150, 7);  // 150 pairs, quiet (128) after them
        stream.rate_hz = 40000;
        stream.align_s = 0.005;  // 200 pairs at the nominal rate
        stream.loop = true;
        stream.ppm = ppm;
        // The recording begins half a second in or later (up to 22000 pairs), then repeats.
        std::vector<std::uint8_t> const bytes = first_pairs(stream, 26000);

        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
            if (bytes[2 * i] == 7 && (i == 0 || bytes[2 * i - 2] != 7))
                starts.push_back(i);
        }
        ASSERT_GE(starts.size(), 8u) << ppm;
        double const per_repeat = 0.005 * 40000 * (1.0 + ppm * 1e-6);
        for (std::size_t k = 1; k < starts.size(); ++k) {
            EXPECT_NEAR(static_cast<double>(starts[k] - starts[0]), static_cast<double>(k) * per_repeat, 1.0)
                << ppm << " repeat " << k;
            std::size_t held = 0;
            while (bytes[2 * (starts[k - 1] + held)] == 7)
                ++held;
            EXPECT_EQ(held, 150u) << ppm << " repeat " << k - 1;
        }
    }
}
