#include "decode/run/receiver_behind_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

struct BehindCase {
    const char* name;
    ReceiveBacklog backlog;
    std::optional<std::string> line;
};

void PrintTo(BehindCase const& c, std::ostream* os) { *os << c.name; }

class ReceiverBehindLineText : public testing::TestWithParam<BehindCase> {};

TEST_P(ReceiverBehindLineText, SaysNothingIsLostOnlyWhenNothingWasLost)
{
    EXPECT_EQ(receiver_behind_line(GetParam().backlog), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverBehindLineText,
    testing::Values(
        BehindCase{"keeping_up", {0.999, 8, 0, 60.0, 64000}, std::nullopt},
        BehindCase{"a_second_behind", {1.0, 8, 0, 60.0, 64000},
                   "Receiver is 1 s behind (buffer 8 s): decodes are delayed, nothing is lost"},
        BehindCase{"behind_and_dropping", {8.0, 8, 16000, 60.2, 64000},
                   "Receiver is 8 s behind (buffer 8 s): decodes are delayed, and 0.25 s of IQ (16000 samples) "
                   "were dropped in the last 60 s"},
        BehindCase{"dropping_from_the_start", {1.5, 8, 128000, std::nullopt, 64000},
                   "Receiver is 1.5 s behind (buffer 8 s): decodes are delayed, and 2 s of IQ (128000 samples) "
                   "were dropped since the receiver started"},
        // Drops are told even when the backlog has gone down again since.
        BehindCase{"caught_up_after_dropping", {0.2, 0.5, 2000000, 74.6, 2000000},
                   "Receive buffer (0.5 s) overflowed: 1 s of IQ (2000000 samples) were dropped in the last 75 s"},
        // A stalled receiver that then delivers what it held back faster than real time: the
        // interval timing restarted, nothing was dropped, and that is not "nothing is lost".
        BehindCase{"behind_after_resets",
                   {.backlog_s = 2.9, .capacity_s = 8, .since_last_line_s = std::nullopt, .rate_hz = 240000, .resets = 15},
                   "Receiver is 2.9 s behind (buffer 8 s): decodes are delayed, and 15 resets of the interval "
                   "timing discarded the decoder intervals in progress since the receiver started"},
        BehindCase{"one_reset_while_keeping_up",
                   {.backlog_s = 0.3, .capacity_s = 8, .since_last_line_s = 61.4, .rate_hz = 240000, .resets = 1},
                   "Receive stream interrupted: 1 reset of the interval timing discarded the decoder intervals in "
                   "progress in the last 61 s"},
        BehindCase{"only_dropped_intervals",
                   {.backlog_s = 0, .capacity_s = 8, .since_last_line_s = 60, .rate_hz = 240000,
                    .intervals_dropped = 2},
                   "Receive stream interrupted: 2 decoder intervals were dropped for gaps in the last 60 s"},
        BehindCase{"only_zero_fill",
                   {.backlog_s = 0, .capacity_s = 8, .since_last_line_s = std::nullopt, .rate_hz = 240000, .gap_fills = 1,
                    .zero_filled_samples = 12000},
                   "Receive stream interrupted: 1 gap (0.05 s, 12000 samples) was filled with zeros since the "
                   "receiver started"},
        BehindCase{"only_zero_fill_while_behind",
                   {.backlog_s = 1.25, .capacity_s = 8, .since_last_line_s = 60, .rate_hz = 240000, .gap_fills = 3,
                    .zero_filled_samples = 60000},
                   "Receiver is 1.25 s behind (buffer 8 s): decodes are delayed, and 3 gaps (0.25 s, 60000 samples) "
                   "were filled with zeros in the last 60 s"},
        // Every kind at once, in the order the stream loses them: the buffer, the gap, the
        // interval, the timing.
        BehindCase{"everything_with_iq_drops",
                   {.backlog_s = 8, .capacity_s = 8, .dropped_samples = 16000, .since_last_line_s = 60,
                    .rate_hz = 64000, .resets = 2, .intervals_dropped = 1, .gap_fills = 1,
                    .zero_filled_samples = 16000},
                   "Receiver is 8 s behind (buffer 8 s): decodes are delayed, and 0.25 s of IQ (16000 samples) were "
                   "dropped, 1 gap (0.25 s, 16000 samples) was filled with zeros, 1 decoder interval was dropped "
                   "for gaps and 2 resets of the interval timing discarded the decoder intervals in progress in the "
                   "last 60 s"},
        // Intervals the decoders had no room for are lost decodes too; on their own, while the
        // receiver keeps up, the pool's lines tell them.
        BehindCase{"behind_while_the_decoder_backlog_discards",
                   {.backlog_s = 1.5, .capacity_s = 8, .since_last_line_s = 60, .rate_hz = 240000,
                    .decoder_backlog_drops = 2},
                   "Receiver is 1.5 s behind (buffer 8 s): decodes are delayed, and 2 queued decoder intervals were "
                   "discarded for the decoder backlog in the last 60 s"},
        BehindCase{"only_the_decoder_backlog_while_keeping_up",
                   {.backlog_s = 0.5, .capacity_s = 8, .since_last_line_s = 60, .rate_hz = 240000,
                    .decoder_backlog_drops = 1},
                   std::nullopt},
        BehindCase{"a_reset_and_the_decoder_backlog_while_keeping_up",
                   {.backlog_s = 0.5, .capacity_s = 8, .since_last_line_s = 60, .rate_hz = 240000, .resets = 1,
                    .decoder_backlog_drops = 1},
                   "Receive stream interrupted: 1 reset of the interval timing discarded the decoder intervals in "
                   "progress and 1 queued decoder interval was discarded for the decoder backlog in the last 60 s"},
        BehindCase{"iq_drops_and_a_reset_after_catching_up",
                   {.backlog_s = 0.2, .capacity_s = 0.5, .dropped_samples = 2000000, .since_last_line_s = 74.6,
                    .rate_hz = 2000000, .resets = 1},
                   "Receive buffer (0.5 s) overflowed: 1 s of IQ (2000000 samples) were dropped and 1 reset of the "
                   "interval timing discarded the decoder intervals in progress in the last 75 s"}),
    [](testing::TestParamInfo<BehindCase> const& info) { return std::string(info.param.name); });

using Clock = ReceiverBehindLine::Clock;

// One look of the run loop's once-a-second work: when, the backlog, the running totals then,
// and the line expected.
struct Look {
    double at_s;  // since the receiver started
    double backlog_s;
    ReceiveLosses counted;
    std::optional<std::string> line;
};

struct ScheduleCase {
    const char* name;
    ReceiveLosses at_start;
    std::vector<Look> looks;
    // The receiver stops after the looks (its backlog is not looked at): the line then.
    std::optional<Look> stop;
};

void PrintTo(ScheduleCase const& c, std::ostream* os) { *os << c.name; }

Clock::time_point const start = Clock::time_point{} + std::chrono::hours(1);

Clock::time_point at(double seconds)
{
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

class ReceiverBehindLineSchedule : public testing::TestWithParam<ScheduleCase> {};

TEST_P(ReceiverBehindLineSchedule, TellsTheLossesSinceThePreviousLineAtMostOnceAMinute)
{
    ReceiverBehindLine behind(240000, start, GetParam().at_start);
    for (Look const& look : GetParam().looks) {
        SCOPED_TRACE(look.at_s);
        EXPECT_EQ(behind.look(at(look.at_s), look.backlog_s, 8, look.counted), look.line);
    }
    if (std::optional<Look> const& stop = GetParam().stop) {
        SCOPED_TRACE("stop");
        EXPECT_EQ(behind.at_stop(at(stop->at_s), stop->counted), stop->line);
    }
}

constexpr char const* kInProgress = " of the interval timing discarded the decoder intervals in progress";

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverBehindLineSchedule,
    testing::Values(
        // Counts already on the counters when the receiver started are not its losses.
        ScheduleCase{"counts_before_the_start_are_not_told",
                     {.dropped_samples = 500, .resets = 4, .gap_fills = 1, .zero_filled_samples = 500},
                     {{0, 0.5, {.dropped_samples = 500, .resets = 4, .gap_fills = 1, .zero_filled_samples = 500},
                       std::nullopt},
                      {1, 0.5, {.dropped_samples = 500, .resets = 5, .gap_fills = 1, .zero_filled_samples = 500},
                       "Receive stream interrupted: 1 reset" + std::string(kInProgress) +
                           " since the receiver started"}},
                     std::nullopt},
        // A look that has nothing to say does not start the minute: the first line comes as soon
        // as there is something.
        ScheduleCase{"quiet_until_behind",
                     {},
                     {{0, 0, {}, std::nullopt},
                      {1, 0.9, {}, std::nullopt},
                      {2, 1.5, {}, "Receiver is 1.5 s behind (buffer 8 s): decodes are delayed, nothing is lost"}},
                     std::nullopt},
        ScheduleCase{"each_line_counts_from_the_one_before",
                     {},
                     {{0, 2.9, {.resets = 15},
                       "Receiver is 2.9 s behind (buffer 8 s): decodes are delayed, and 15 resets" +
                           std::string(kInProgress) + " since the receiver started"},
                      // Within the minute: nothing, the losses wait for the next line.
                      {30, 2.0, {.resets = 16}, std::nullopt},
                      {59.5, 0, {.resets = 17, .intervals_dropped = 1}, std::nullopt},
                      {60, 0, {.resets = 17, .intervals_dropped = 1},
                       "Receive stream interrupted: 1 decoder interval was dropped for gaps and 2 resets" +
                           std::string(kInProgress) + " in the last 60 s"},
                      // Behind again with nothing lost since: the plain line.
                      {121, 1.5, {.resets = 17, .intervals_dropped = 1},
                       "Receiver is 1.5 s behind (buffer 8 s): decodes are delayed, nothing is lost"},
                      {182, 0.5, {.resets = 17, .intervals_dropped = 1}, std::nullopt},
                      {183, 0.5,
                       {.dropped_samples = 24000, .resets = 17, .intervals_dropped = 1, .gap_fills = 2,
                        .zero_filled_samples = 24000},
                       "Receive buffer (8 s) overflowed: 0.1 s of IQ (24000 samples) were dropped and 2 gaps "
                       "(0.1 s, 24000 samples) were filled with zeros in the last 62 s"}},
                     // Everything was told: the stop adds nothing.
                     Look{190, 0,
                          {.dropped_samples = 24000, .resets = 17, .intervals_dropped = 1, .gap_fills = 2,
                           .zero_filled_samples = 24000},
                          std::nullopt}},
        // The losses of the last minute, which no line is due to tell yet, are told at the stop,
        // the decoder backlog's discards among them.
        ScheduleCase{"the_last_minute_is_told_at_the_stop",
                     {},
                     {{0, 0, {.resets = 1},
                       "Receive stream interrupted: 1 reset" + std::string(kInProgress) +
                           " since the receiver started"},
                      {30, 0, {.resets = 3, .intervals_dropped = 1}, std::nullopt}},
                     Look{42.4, 0, {.resets = 3, .intervals_dropped = 1, .decoder_backlog_drops = 1},
                          "Before the stop: 1 decoder interval was dropped for gaps, 2 resets" +
                              std::string(kInProgress) +
                              " and 1 queued decoder interval was discarded for the decoder backlog in the last 42 s"}},
        // A stop before the first line: the losses since the start, without those already on
        // the counters then.
        ScheduleCase{"a_stop_before_any_line",
                     {.dropped_samples = 500},
                     {{0, 0.5, {.dropped_samples = 500}, std::nullopt}},
                     Look{0.5, 0, {.dropped_samples = 24500, .gap_fills = 1, .zero_filled_samples = 24000},
                          "Before the stop: 0.1 s of IQ (24000 samples) were dropped and 1 gap (0.1 s, 24000 "
                          "samples) was filled with zeros since the receiver started"}},
        // Discards of the decoder backlog alone stay with the pool's own lines.
        ScheduleCase{"only_the_decoder_backlog_since_the_last_line",
                     {},
                     {{0, 1.5, {}, "Receiver is 1.5 s behind (buffer 8 s): decodes are delayed, nothing is lost"}},
                     Look{20, 0, {.decoder_backlog_drops = 2}, std::nullopt}},
        // Discards of the decoder backlog while the receiver keeps up wait for the next line that
        // is due, and keep it from saying that nothing is lost.
        ScheduleCase{"decoder_backlog_discards_wait_for_the_next_line",
                     {},
                     {{0, 0.5, {.decoder_backlog_drops = 1}, std::nullopt},
                      {30, 1.5, {.decoder_backlog_drops = 2},
                       "Receiver is 1.5 s behind (buffer 8 s): decodes are delayed, and 2 queued decoder intervals "
                       "were discarded for the decoder backlog since the receiver started"},
                      {91, 1.5, {.decoder_backlog_drops = 2},
                       "Receiver is 1.5 s behind (buffer 8 s): decodes are delayed, nothing is lost"}},
                     std::nullopt}),
    [](testing::TestParamInfo<ScheduleCase> const& info) { return std::string(info.param.name); });

// A band change swaps the capture, whose counters start again from zero, while the receive
// buffer and the decoder pool stay. The run's totals keep what every replaced capture lost, so
// the losses since the last line are still told after one swap or two, at the next line or at
// the stop, each once.
TEST(ReceiverBehindLineSchedule, LossesOfReplacedCapturesAreStillTold)
{
    ReceiveLossTotals totals;
    ReceiverBehindLine behind(240000, start, totals.total({}));
    ASSERT_TRUE(behind.look(at(0), 0, 8, totals.total({.resets = 5})));
    totals.capture_replaced(totals.total({.dropped_samples = 1000, .resets = 7, .gap_fills = 1,
                                          .zero_filled_samples = 1000, .decoder_backlog_drops = 1}));
    EXPECT_EQ(behind.look(at(60), 0, 8,
                          totals.total({.dropped_samples = 25000, .resets = 1, .decoder_backlog_drops = 2})),
              "Receive buffer (8 s) overflowed: 0.104167 s of IQ (25000 samples) were dropped, 1 gap (0.00416667 s, "
              "1000 samples) was filled with zeros, 3 resets" +
                  std::string(kInProgress) + " and 2 queued decoder intervals were discarded for the decoder "
                  "backlog in the last 60 s");
    totals.capture_replaced(
        totals.total({.dropped_samples = 25000, .resets = 2, .intervals_dropped = 1, .decoder_backlog_drops = 2}));
    EXPECT_EQ(behind.at_stop(at(75), totals.total({.dropped_samples = 25000, .gap_fills = 1,
                                                   .zero_filled_samples = 12000, .decoder_backlog_drops = 2})),
              "Before the stop: 1 gap (0.05 s, 12000 samples) was filled with zeros, 1 decoder interval was dropped "
              "for gaps and 1 reset" +
                  std::string(kInProgress) + " in the last 15 s");
}

}  // namespace
