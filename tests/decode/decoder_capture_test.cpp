#include "decode/decoder_capture.hpp"

#include "testbed/lib/cpu_receive_engine.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_line.hpp"

namespace {

constexpr double rate_hz = 64000.0;  // hop 2048: t0 lies 16 ms before a timeline's first block
constexpr double half_hop_s = 2048.0 / (2.0 * rate_hz);
constexpr double centre_hz = 14074000.0;
constexpr std::uint64_t block_samples = 6400;  // 0.1 s
constexpr double block_s = static_cast<double>(block_samples) / rate_hz;
// A UTC second that begins an interval of every length (a multiple of 7.5, 6, 10, 30 and 120 s).
constexpr double base_utc = 1700000040.0;

// A capture over the real channelizer with one channel per slot, collecting its jobs and
// counting timeline starts; blocks of zeros stand in for the air.
struct Harness {
    explicit Harness(std::vector<DigitalMode> const& modes, double start_utc) : utc(start_utc)
    {
        std::vector<double> frequencies;
        std::vector<DecoderCapture::Slot> slots;
        for (std::size_t i = 0; i < modes.size(); ++i) {
            frequencies.push_back(centre_hz - 20000.0 + 8000.0 * static_cast<double>(i));
            slots.push_back({frequencies.back(), modes[i], i});
        }
        auto channelizer =
            std::make_unique<Channelizer::Impl>(rate_hz, centre_hz, 2500.0, 1.0, frequencies, nullptr);
        capture = std::make_unique<DecoderCapture>(std::move(channelizer), slots, [this](DecodeJob job) {
            if (!release_jobs) {
                jobs.push_back(std::move(job));
                return;
            }
            // A decoder that finishes each job at once: what it saw, then the job is gone.
            released.push_back({job.start_utc, job.audio.size(), job.audio.front(), job.audio.back()});
        });
        capture->set_reset_hook([this] {
            ++timeline_starts;
            reset_at.push_back(utc - base_utc);
        });
    }

    // utc is when the block's first sample was taken; late_s how much later it is stamped.
    void push(IqBlock const& block, double late_s = 0.0)
    {
        capture->push_block(block, utc + late_s);
        utc += static_cast<double>(block.length()) / rate_hz;
    }

    void feed(double seconds)
    {
        for (long i = std::lround(seconds * 10.0); i > 0; --i) {
            IqBlock block;
            block.samples.assign(block_samples, {0.0f, 0.0f});
            push(block);
        }
    }

    // A block that follows `missing` lost samples; its UTC says so.
    void after_gap(std::uint64_t missing, std::uint32_t flags)
    {
        IqBlock block;
        block.samples.assign(block_samples, {0.0f, 0.0f});
        block.discontinuity = true;
        block.gap_flags = flags;
        block.gap_samples = missing;
        utc += static_cast<double>(missing) / rate_hz;
        push(block);
    }

    std::vector<double> job_starts(DigitalMode mode) const
    {
        std::vector<double> starts;
        for (DecodeJob const& job : jobs) {
            if (job.mode == mode)
                starts.push_back(job.start_utc - base_utc);
        }
        return starts;
    }

    struct Seen {
        double start_utc;
        std::size_t size;
        float front;
        float back;
    };

    std::vector<DecodeJob> jobs;
    bool release_jobs = false;
    std::vector<Seen> released;
    std::unique_ptr<DecoderCapture> capture;
    double utc;
    int timeline_starts = 0;
    std::vector<double> reset_at;  // when each timeline started, seconds after base_utc
};

// A block of noise, the same for the same index: two runs fed the same blocks give the same
// audio exactly when they cut it at the same samples.
IqBlock noise_block(std::uint64_t index)
{
    IqBlock block;
    block.samples.resize(block_samples);
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (index + 1);
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<float>(state >> 40) / static_cast<float>(1 << 24) - 0.5f;
    };
    for (auto& sample : block.samples)
        sample = {next(), next()};
    return block;
}

// Feeds noise blocks until `until_s` after base_utc, each stamped late by late(t), t being when
// its first sample was taken (seconds after base_utc). Blocks are numbered from base_utc - 1.
// The block taken at source_reset_at_s, when given, is marked as following a source restart.
template <typename Late>
void feed_noise(Harness& h, double until_s, Late late, std::optional<double> source_reset_at_s = {})
{
    auto index = static_cast<std::uint64_t>(std::llround((h.utc - base_utc + 1.0) / block_s));
    for (double t = -1.0 + static_cast<double>(index) * block_s; t < until_s - block_s / 2;
         t = -1.0 + static_cast<double>(++index) * block_s) {
        IqBlock block = noise_block(index);
        if (source_reset_at_s && std::fabs(t - *source_reset_at_s) < block_s / 2) {
            block.discontinuity = true;
            block.gap_flags = GAP_SOURCE_RESET;
        }
        h.push(block, late(t));
    }
}

double on_time(double) { return 0.0; }

// A live receiver holding its stream from at_s for hold_s (seconds after base_utc), then
// handing over at once everything that fell due meanwhile, nothing lost. A block is stamped on
// arrival minus its own length, so one that became complete during the hold is late by the
// rest of the hold.
struct Hold {
    double at_s;
    double hold_s;
};

double held_back(double t, std::vector<Hold> const& holds)
{
    double const complete = t + block_s;
    for (Hold const& hold : holds) {
        if (complete >= hold.at_s - 1e-9 && complete < hold.at_s + hold.hold_s - 1e-9)
            return hold.at_s + hold.hold_s - complete;
    }
    return 0.0;
}

void expect_same_jobs(std::vector<DecodeJob> const& jobs, std::vector<DecodeJob> const& reference)
{
    ASSERT_EQ(jobs.size(), reference.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].mode, reference[i].mode) << i;
        EXPECT_EQ(jobs[i].start_utc - base_utc, reference[i].start_utc - base_utc) << i;
        ASSERT_EQ(jobs[i].audio.size(), reference[i].audio.size()) << i;
        EXPECT_TRUE(std::equal(jobs[i].audio.data(), jobs[i].audio.data() + jobs[i].audio.size(),
                               reference[i].audio.data()))
            << "job " << i << " (" << digital_mode_name(jobs[i].mode) << " at +" << jobs[i].start_utc - base_utc
            << " s) cut at other samples";
    }
}

std::string drop_message(char const* length)
{
    return std::string("IQ gap: the ") + length +
           " s interval in progress lost too much to decode and was dropped; other intervals continue\n";
}

// Rows of n samples per channel whose values are their channel sample numbers.
DecoderCapture::Rows counting_rows(std::size_t channels, std::uint64_t first, std::uint64_t n)
{
    DecoderCapture::Rows rows(channels);
    for (auto& row : rows) {
        for (std::uint64_t i = 0; i < n; ++i)
            row.push_back(static_cast<float>(first + i));
    }
    return rows;
}

void feed_counting(Harness& h, std::size_t channels, std::uint64_t total, std::uint64_t step)
{
    for (std::uint64_t done = 0; done < total; done += step)
        h.capture->append(counting_rows(channels, done, std::min(step, total - done)));
}

}  // namespace

struct FirstIntervalCase {
    DigitalMode mode;
    double t0;
    double start_utc;
    std::uint64_t start_sample;
};

void PrintTo(FirstIntervalCase const& c, std::ostream* os)
{
    *os << digital_mode_name(c.mode) << " after t0=" << c.t0;
}

class FirstInterval : public testing::TestWithParam<FirstIntervalCase> {};

// The first interval after a reset begins at least 0.1 s after t0, on a whole multiple of its
// length, at the channel sample that UTC corresponds to.
TEST_P(FirstInterval, StartsOnTheNextWholeIntervalAtTheMatchingSample)
{
    FirstIntervalCase const c = GetParam();
    Harness h({c.mode}, c.t0 + half_hop_s);
    h.capture->push_block(IqBlock{}, h.utc);  // starts the timeline, feeds nothing
    EXPECT_EQ(h.capture->resets(), 0u);
    EXPECT_EQ(h.timeline_starts, 1);

    auto const length = static_cast<std::uint64_t>(digital_mode_interval_samples(c.mode));
    feed_counting(h, 1, c.start_sample + length + 5000, 50000);
    ASSERT_EQ(h.jobs.size(), 1u);
    DecodeJob const& job = h.jobs[0];
    EXPECT_DOUBLE_EQ(job.start_utc, c.start_utc);
    EXPECT_EQ(job.mode, c.mode);
    ASSERT_EQ(job.audio.size(), length);
    EXPECT_EQ(job.audio.front(), static_cast<float>(c.start_sample));
    EXPECT_EQ(job.audio.back(), static_cast<float>(c.start_sample + length - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstInterval,
    testing::Values(FirstIntervalCase{DigitalMode::FT8, 1000.05, 1005.0, 59400},
                    FirstIntervalCase{DigitalMode::FT8, 1004.95, 1020.0, 180600},
                    FirstIntervalCase{DigitalMode::FT4, 1000.05, 1005.0, 59400},
                    FirstIntervalCase{DigitalMode::JS8_TURBO, 1001.95, 1008.0, 72600},
                    FirstIntervalCase{DigitalMode::WSPR, 1000.05, 1080.0, 959400}));

namespace recording {

// Sample n of a recording counted from base_utc (negative before it) is zero but for a marker,
// one impulse, 0.25 s after and 0.25 s before every multiple of 7.5 s: a job cut where the
// interval begins and ends holds one 3000 channel samples from either end.
constexpr std::int64_t period = 480000;
constexpr std::int64_t marker_offset = 16000;
constexpr std::size_t marker_channel_offset = 3000;

std::int64_t at(double seconds) { return std::llround(seconds * rate_hz); }

bool is_marker(std::int64_t n)
{
    std::int64_t const phase = ((n % period) + period) % period;
    return phase == marker_offset || phase == period - marker_offset;
}

// Where the marker near channel sample `around` lies: the centre of its energy.
double marker_at(float const* audio, std::size_t around)
{
    double energy = 0.0;
    double moment = 0.0;
    for (std::size_t i = around - 150; i <= around + 150; ++i) {
        double const e = static_cast<double>(audio[i]) * audio[i];
        energy += e;
        moment += e * static_cast<double>(i);
    }
    return energy > 0.0 ? moment / energy : -1.0;
}

struct Case {
    char const* name;
    std::vector<DigitalMode> modes;
    bool exact;         // stamped as a replay is, exactly; otherwise as a live stream may be
    std::int64_t from;  // its first sample, counted from base_utc
    std::int64_t to;    // one past its last
    std::vector<std::pair<DigitalMode, double>> jobs;  // in the order they go out: mode, start after base_utc
    // How far the stamps lie after the samples' place in the recording, in samples: a start time
    // given between two samples.
    double stamped_late = 0.0;
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

}  // namespace recording

class WholeIntervals : public testing::TestWithParam<recording::Case> {};

// A recording gives every interval that lies wholly inside it, the first beginning at its first
// sample and the last ending at its last when they lie so, and none that reaches out of it. Each
// job is cut at the samples of its interval's UTC: its markers lie where they were recorded,
// within half a channel sample.
TEST_P(WholeIntervals, AreTheIntervalsCutFromARecording)
{
    using namespace recording;
    Case const& c = GetParam();
    double const first_utc = base_utc + (static_cast<double>(c.from) + c.stamped_late) / rate_hz;
    Harness h(c.modes, first_utc);
    h.capture->set_exact_stamps(c.exact);
    for (std::int64_t n = c.from; n < c.to;) {
        std::int64_t const end = std::min(c.to, n + static_cast<std::int64_t>(block_samples));
        IqBlock block;
        block.samples.assign(static_cast<std::size_t>(end - n), {0.0f, 0.0f});
        for (std::int64_t i = n; i < end; ++i) {
            if (is_marker(i))
                block.samples[static_cast<std::size_t>(i - n)] = {0.5f, 0.5f};
        }
        h.capture->push_block(block, first_utc + static_cast<double>(n - c.from) / rate_hz);
        n = end;
    }
    h.capture->finish();

    std::vector<std::pair<DigitalMode, double>> jobs;
    for (DecodeJob const& job : h.jobs)
        jobs.emplace_back(job.mode, job.start_utc - base_utc);
    ASSERT_EQ(jobs, c.jobs);
    EXPECT_EQ(h.capture->resets(), 0u);
    for (DecodeJob const& job : h.jobs) {
        auto const length = static_cast<std::size_t>(digital_mode_interval_samples(job.mode));
        ASSERT_EQ(job.audio.size(), length);
        std::size_t const last = length - marker_channel_offset;
        EXPECT_NEAR(marker_at(job.audio.data(), marker_channel_offset), marker_channel_offset, 0.5)
            << digital_mode_name(job.mode) << " at +" << job.start_utc - base_utc;
        EXPECT_NEAR(marker_at(job.audio.data(), last), last, 0.5)
            << digital_mode_name(job.mode) << " at +" << job.start_utc - base_utc;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WholeIntervals,
    testing::Values(
        recording::Case{"Ft8FromABoundary", {DigitalMode::FT8}, true, 0, recording::at(20), {{DigitalMode::FT8, 0}}},
        recording::Case{"Ft8ToABoundary", {DigitalMode::FT8}, true, recording::at(-5), recording::at(15),
                        {{DigitalMode::FT8, 0}}},
        recording::Case{"Ft8To5msAfterABoundary", {DigitalMode::FT8}, true, recording::at(-5), recording::at(15.005),
                        {{DigitalMode::FT8, 0}}},
        recording::Case{"Ft8ExactlyOneInterval", {DigitalMode::FT8}, true, 0, recording::at(15),
                        {{DigitalMode::FT8, 0}}},
        recording::Case{"Ft8FromASampleAfterABoundary", {DigitalMode::FT8}, true, 1, recording::at(20), {}},
        recording::Case{"Ft8ToASampleBeforeABoundary", {DigitalMode::FT8}, true, recording::at(-5),
                        recording::at(15) - 1, {}},
        // A start time between two samples: an interval begins at the first sample, and ends at
        // the last, to the nearest sample.
        recording::Case{"Ft8FromJustAfterABoundary", {DigitalMode::FT8}, true, 0, recording::at(20),
                        {{DigitalMode::FT8, 0}}, 0.4},
        recording::Case{"Ft8ToJustBeforeABoundary", {DigitalMode::FT8}, true, recording::at(-5), recording::at(15),
                        {{DigitalMode::FT8, 0}}, -0.4},
        recording::Case{"Ft8FromOverHalfASampleAfterABoundary", {DigitalMode::FT8}, true, 0, recording::at(20), {},
                        0.6},
        recording::Case{"Ft8ToOverHalfASampleBeforeABoundary", {DigitalMode::FT8}, true, recording::at(-5),
                        recording::at(15), {}, -0.6},
        recording::Case{"Ft4ExactlyTwoIntervals", {DigitalMode::FT4}, true, 0, recording::at(15),
                        {{DigitalMode::FT4, 0}, {DigitalMode::FT4, 7.5}}},
        recording::Case{"WsprExactlyOneInterval", {DigitalMode::WSPR}, true, 0, recording::at(120),
                        {{DigitalMode::WSPR, 0}}},
        // The FT4 interval ends with the recording, the FT8 interval reaches past it.
        recording::Case{"Ft4WholeFt8Partly", {DigitalMode::FT8, DigitalMode::FT4}, true, 0, recording::at(7.5),
                        {{DigitalMode::FT4, 0}}},
        recording::Case{"Ft8AndFt4EndingTogether", {DigitalMode::FT8, DigitalMode::FT4}, true, recording::at(-1),
                        recording::at(15), {{DigitalMode::FT4, 0}, {DigitalMode::FT8, 0}, {DigitalMode::FT4, 7.5}}},
        // A live stream's first stamp may be late: an interval beginning less than 0.1 s after
        // the time of its first channel sample (half a hop before the first stamp) is skipped.
        recording::Case{"ReplayFrom50msBeforeABoundary", {DigitalMode::FT8}, true, recording::at(-0.05),
                        recording::at(15.5), {{DigitalMode::FT8, 0}}},
        recording::Case{"LiveFrom50msBeforeABoundary", {DigitalMode::FT8}, false, recording::at(-0.05),
                        recording::at(15.5), {}},
        recording::Case{"LiveFrom150msBeforeABoundary", {DigitalMode::FT8}, false, recording::at(-0.15),
                        recording::at(15.5), {{DigitalMode::FT8, 0}}}),
    [](testing::TestParamInfo<recording::Case> const& info) { return std::string(info.param.name); });

TEST(DecoderCapture, JobsOfOneStepGoOutInStartOrderTiesInSlotOrder)
{
    Harness h({DigitalMode::FT4, DigitalMode::FT8, DigitalMode::FT8}, 1000.05 + half_hop_s);
    h.capture->push_block(IqBlock{}, h.utc);
    // FT4 1005 ends at 149400; FT4 1012.5 and both FT8 1005 end together at 239400.
    feed_counting(h, 3, 240000, 10000);
    ASSERT_EQ(h.jobs.size(), 4u);
    std::vector<std::pair<double, DigitalMode>> order;
    for (DecodeJob const& job : h.jobs)
        order.emplace_back(job.start_utc, job.mode);
    EXPECT_EQ(order, (std::vector<std::pair<double, DigitalMode>>{{1005.0, DigitalMode::FT4},
                                                                  {1005.0, DigitalMode::FT8},
                                                                  {1005.0, DigitalMode::FT8},
                                                                  {1012.5, DigitalMode::FT4}}));
    EXPECT_LT(h.jobs[1].dial_hz, h.jobs[2].dial_hz);
    for (DecodeJob const& job : h.jobs)
        EXPECT_EQ(job.audio.size(), static_cast<std::size_t>(digital_mode_interval_samples(job.mode)));
}

TEST(DecoderCapture, IntervalBuffersComeBackWhenTheirJobsAreFinished)
{
    // FT4 from 1005 s (channel sample 59400), 90000 samples an interval. Decoders that finish
    // each job before the next interval: two buffers serve every interval.
    Harness h({DigitalMode::FT4}, 1000.05 + half_hop_s);
    h.release_jobs = true;
    // Both are made at the start, so that no later interval faults in fresh pages.
    EXPECT_EQ(h.capture->interval_buffers(), 2u);
    h.capture->push_block(IqBlock{}, h.utc);
    feed_counting(h, 1, 59400 + 6 * 90000 + 1000, 20000);
    ASSERT_EQ(h.released.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        float const first = 59400.0f + 90000.0f * static_cast<float>(k);
        EXPECT_DOUBLE_EQ(h.released[k].start_utc, 1005.0 + 7.5 * static_cast<double>(k));
        EXPECT_EQ(h.released[k].size, 90000u);
        EXPECT_EQ(h.released[k].front, first) << k;
        EXPECT_EQ(h.released[k].back, first + 89999.0f) << k;
    }
    EXPECT_EQ(h.capture->interval_buffers(), 2u);
}

TEST(DecoderCapture, JobsStillQueuedKeepTheirSamples)
{
    // Decoders that fall behind: every queued job keeps its own storage while the capture
    // fills the next intervals; once they are done, that storage serves again.
    Harness h({DigitalMode::FT4}, 1000.05 + half_hop_s);
    h.capture->push_block(IqBlock{}, h.utc);
    feed_counting(h, 1, 59400 + 6 * 90000 + 1000, 20000);
    ASSERT_EQ(h.jobs.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        float const first = 59400.0f + 90000.0f * static_cast<float>(k);
        ASSERT_EQ(h.jobs[k].audio.size(), 90000u);
        EXPECT_EQ(h.jobs[k].audio.front(), first) << k;
        EXPECT_EQ(h.jobs[k].audio.back(), first + 89999.0f) << k;
    }
    EXPECT_EQ(h.capture->interval_buffers(), 7u);  // six queued, one filling

    h.jobs.clear();
    h.release_jobs = true;
    feed_counting(h, 1, 3 * 90000, 20000);
    EXPECT_EQ(h.released.size(), 3u);
    EXPECT_EQ(h.capture->interval_buffers(), 7u);
}

TEST(DecoderCapture, RowsMustMatchTheChannels)
{
    Harness h({DigitalMode::FT8, DigitalMode::FT4}, 1000.0);
    h.capture->push_block(IqBlock{}, h.utc);

    DecoderCapture::Rows uneven = counting_rows(2, 0, 10);
    uneven[1].pop_back();
    try {
        h.capture->append(uneven);
        FAIL() << "rows of different lengths were accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Channel clocks diverged");
    }
    try {
        h.capture->append(counting_rows(3, 0, 10));
        FAIL() << "a third row was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Channel count changed during capture");
    }
}

TEST(DecoderCapture, ShortGapIsZeroFilledAndTheIntervalKeepsItsTiming)
{
    Harness h({DigitalMode::FT8}, base_utc - 1.0);
    h.feed(6.0);
    testing::internal::CaptureStderr();
    h.after_gap(3200, GAP_DROPPED);  // 50 ms: within the 0.1 s budget
    std::string const log = testing::internal::GetCapturedStderr();
    h.feed(11.0);

    EXPECT_EQ(log, "IQ gap: zero-filled 3200 samples (50 ms) to preserve decoder timing; gap fills=1\n");
    EXPECT_EQ(h.capture->gap_fills(), 1u);
    EXPECT_EQ(h.capture->zero_filled(), 3200u);
    EXPECT_EQ(h.capture->intervals_dropped(), 0u);
    EXPECT_EQ(h.capture->resets(), 0u);
    EXPECT_EQ(h.timeline_starts, 1);
    EXPECT_EQ(h.job_starts(DigitalMode::FT8), std::vector<double>{0.0});
    ASSERT_EQ(h.jobs.size(), 1u);
    EXPECT_EQ(h.jobs[0].audio.size(), 180000u);
}

struct BudgetCase {
    double gap_seconds;
    std::vector<char const*> dropped;  // interval lengths in message form, in tracker order
    std::vector<double> ft4_jobs;      // FT4 intervals decoded (seconds after base_utc)
};

void PrintTo(BudgetCase const& c, std::ostream* os) { *os << "gap of " << c.gap_seconds << " s"; }

class GapBudget : public testing::TestWithParam<BudgetCase> {};

// Each interval length has its own loss budget: 0.1 s, or L/150 s beyond 15 s intervals.
TEST_P(GapBudget, DropsTheIntervalsThatLostMoreThanTheirBudget)
{
    BudgetCase const c = GetParam();
    Harness h({DigitalMode::FT8, DigitalMode::FT4, DigitalMode::JS8, DigitalMode::JS8_SLOW, DigitalMode::WSPR},
              base_utc - 1.0);
    h.feed(3.0);
    auto const missing = static_cast<std::uint64_t>(std::llround(c.gap_seconds * rate_hz));
    testing::internal::CaptureStderr();
    h.after_gap(missing, GAP_DROPPED);
    std::string const log = testing::internal::GetCapturedStderr();
    h.feed(14.0 - c.gap_seconds);

    std::string expected;
    for (char const* length : c.dropped)
        expected += drop_message(length);
    EXPECT_EQ(log.substr(0, expected.size()), expected);
    EXPECT_NE(log.find("IQ gap: zero-filled " + std::to_string(missing) + " samples"), std::string::npos);
    EXPECT_EQ(h.capture->intervals_dropped(), c.dropped.size());
    EXPECT_EQ(h.capture->zero_filled(), missing);
    EXPECT_EQ(h.capture->resets(), 0u);
    EXPECT_EQ(h.job_starts(DigitalMode::FT4), c.ft4_jobs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GapBudget,
    testing::Values(BudgetCase{0.05, {}, {0.0, 7.5}},
                    BudgetCase{0.15, {"15", "7.5"}, {7.5}},
                    BudgetCase{0.3, {"15", "7.5", "30"}, {7.5}},
                    BudgetCase{0.9, {"15", "7.5", "30", "120"}, {7.5}}));

// A gap that runs from an interval dropped earlier into the next one charges its tail to the
// next interval, which is dropped when the tail exceeds the budget.
TEST(DecoderCapture, GapCrossingIntoTheNextIntervalDropsItToo)
{
    Harness h({DigitalMode::FT4}, base_utc - 1.0);
    h.feed(3.0);
    testing::internal::CaptureStderr();
    h.after_gap(19200, GAP_DROPPED);  // 0.3 s at +2 s: interval 0 dropped
    h.feed(5.0);                      // to +7.4 s
    h.after_gap(19200, GAP_DROPPED);  // 0.3 s from about +7.38 s: about 0.18 s falls in 7.5
    std::string const log = testing::internal::GetCapturedStderr();
    h.feed(23.0);  // to +30.8 s

    EXPECT_EQ(h.capture->intervals_dropped(), 2u);
    EXPECT_NE(log.find(drop_message("7.5")), log.rfind(drop_message("7.5")));
    EXPECT_EQ(h.job_starts(DigitalMode::FT4), (std::vector<double>{15.0, 22.5}));
}

TEST(DecoderCapture, GapCrossingWithinBudgetKeepsBothIntervals)
{
    Harness h({DigitalMode::FT4}, base_utc - 1.0);
    h.feed(8.4);  // to +7.4 s
    testing::internal::CaptureStderr();
    h.after_gap(6400, GAP_SEQUENCE);  // 0.1 s split across the 7.5 s boundary
    testing::internal::GetCapturedStderr();
    h.feed(8.0);
    EXPECT_EQ(h.capture->intervals_dropped(), 0u);
    EXPECT_EQ(h.job_starts(DigitalMode::FT4), (std::vector<double>{0.0, 7.5}));
}

struct RestartCase {
    char const* name;
    std::uint32_t flags;
    std::uint64_t missing;  // gap_samples of the block; the samples say that much time passed
    double late_s;          // how much later than the samples say the block is stamped
    bool stays_late;        // every later block too (a clock that moved), or this one alone
    bool discontinuity;
    char const* message;  // empty: no restart
};

void PrintTo(RestartCase const& c, std::ostream* os) { *os << c.name; }

class Restart : public testing::TestWithParam<RestartCase> {};

TEST_P(Restart, RestartsTheTimelineWithItsReasons)
{
    RestartCase const c = GetParam();
    Harness h({DigitalMode::FT8}, base_utc - 1.0);
    h.feed(6.0);
    IqBlock block;
    block.samples.assign(block_samples, {0.0f, 0.0f});
    block.discontinuity = c.discontinuity;
    block.gap_flags = c.flags;
    block.gap_samples = c.missing;
    block.expected_sample = 1000;
    block.received_sample = 900;
    h.utc += static_cast<double>(c.missing) / rate_hz;
    testing::internal::CaptureStderr();
    h.push(block, c.late_s);
    if (c.stays_late)
        h.utc += c.late_s;
    h.feed(12.0);
    std::string const log = testing::internal::GetCapturedStderr();

    std::string const expected = *c.message == '\0'
                                     ? std::string()
                                     : std::string("IQ discontinuity: discarded incomplete decoder intervals (resets=1") +
                                           c.message + ")\n";
    EXPECT_EQ(log, expected);
    bool const restarted = *c.message != '\0';
    EXPECT_EQ(h.capture->resets(), restarted ? 1u : 0u);
    EXPECT_EQ(h.timeline_starts, restarted ? 2 : 1);
    EXPECT_EQ(h.capture->gap_fills(), 0u);
    // A restart discards the interval in progress; without one it completes.
    EXPECT_EQ(h.job_starts(DigitalMode::FT8), restarted ? std::vector<double>{} : std::vector<double>{0.0});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Restart,
    testing::Values(
        RestartCase{"GapBeyondFillLimit", GAP_DROPPED, 76800, 0.0, false, true,
                    ", receive queue overflow, gap exceeds fill limit"},
        RestartCase{"DriverReset", GAP_SOURCE_RESET, 0, 0.0, false, true, ", driver reset"},
        RestartCase{"SequenceGapOfUnknownSize", GAP_SEQUENCE | GAP_UNKNOWN_SIZE, 0, 0.0, false, true,
                    ", sample-counter gap: expected=1000, received=900, missing=0, unknown stream discontinuity"},
        RestartCase{"ResetEvenWithKnownCount", GAP_SOURCE_RESET | GAP_DROPPED, 3200, 0.0, false, true,
                    ", driver reset, receive queue overflow"},
        // A block 0.6 s late with those behind it on time again: the receiver was held up.
        RestartCase{"LateBlockIsLatency", 0, 0, 0.6, false, false, ""},
        // Early blocks move the timeline back; only beyond the latency limit (13 s) either way
        // did the clock itself move.
        RestartCase{"EarlyBlocksMoveTheTimelineBack", 0, 0, -0.6, true, false, ""},
        RestartCase{"LateBeyondTheLatencyLimit", 0, 0, 13.5, true, false, ", sample/UTC clock drift"},
        RestartCase{"EarlyBeyondTheLatencyLimit", 0, 0, -13.5, true, false, ", sample/UTC clock drift"},
        RestartCase{"SmallDriftIgnored", 0, 0, 0.4, true, false, ""}),
    [](testing::TestParamInfo<RestartCase> const& info) { return std::string(info.param.name); });

// Delivery held up 0.7 s and then 1.5 s, each time followed by everything held back at once,
// with the arrival stamps jittering by up to 15 ms: nothing was lost, so the capture cuts every
// interval at the very samples it cuts when every stamp is as late as the first.
TEST(DecoderCapture, DeliveryStallsAndStampJitterCostNothing)
{
    std::vector<Hold> const holds{{4.0, 0.7}, {17.0, 1.5}};
    auto const jitter = [](double t) { return 0.015 * std::fabs(std::sin(37.0 * t)); };
    Harness stalled({DigitalMode::FT8, DigitalMode::FT4}, base_utc - 1.0);
    Harness steady({DigitalMode::FT8, DigitalMode::FT4}, base_utc - 1.0);
    testing::internal::CaptureStderr();
    feed_noise(stalled, 31.0, [&](double t) { return held_back(t, holds) + jitter(t); });
    std::string const log = testing::internal::GetCapturedStderr();
    feed_noise(steady, 31.0, [&](double) { return jitter(-1.0); });

    EXPECT_EQ(log, "");
    EXPECT_EQ(stalled.capture->resets(), 0u);
    EXPECT_EQ(stalled.timeline_starts, 1);
    EXPECT_EQ(stalled.job_starts(DigitalMode::FT8), (std::vector<double>{0.0, 15.0}));
    EXPECT_EQ(stalled.job_starts(DigitalMode::FT4), (std::vector<double>{0.0, 7.5, 15.0, 22.5}));
    expect_same_jobs(stalled.jobs, steady.jobs);
}

class LateAnchor : public testing::TestWithParam<double> {};

// A source restart whose first block arrives late, together with the blocks behind it: the
// new timeline is anchored on a late stamp, and the blocks that follow, stamped earlier, move
// it back before the first interval begins, so the intervals are cut as with exact stamps.
TEST_P(LateAnchor, TheBlocksBehindItMoveTheTimelineBack)
{
    double const late_s = GetParam();
    double const restart_s = 4.0;
    std::vector<Hold> const holds{{restart_s + block_s, late_s}};
    Harness late({DigitalMode::FT8, DigitalMode::FT4}, base_utc - 1.0);
    Harness exact({DigitalMode::FT8, DigitalMode::FT4}, base_utc - 1.0);
    testing::internal::CaptureStderr();
    feed_noise(late, 31.0, [&](double t) { return held_back(t, holds); }, restart_s);
    std::string const log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    feed_noise(exact, 31.0, on_time, restart_s);
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(log, "IQ discontinuity: discarded incomplete decoder intervals (resets=1, driver reset)\n");
    EXPECT_EQ(late.capture->resets(), 1u);
    ASSERT_EQ(late.reset_at.size(), 2u);
    EXPECT_NEAR(late.reset_at[1], restart_s, 1e-3);
    EXPECT_EQ(late.job_starts(DigitalMode::FT8), std::vector<double>{15.0});
    EXPECT_EQ(late.job_starts(DigitalMode::FT4), (std::vector<double>{7.5, 15.0, 22.5}));
    expect_same_jobs(late.jobs, exact.jobs);
}

INSTANTIATE_TEST_SUITE_P(Lateness, LateAnchor, testing::Values(0.3, 1.2));

// An interval being filled keeps its audio whole when the timeline moves back; the next
// interval begins where the moved timeline puts it, as it would have with the earlier stamps
// all along.
TEST(DecoderCapture, AnIntervalInProgressKeepsItsAudioAndTheNextStartsWhereTheTimelineMoved)
{
    // Every block up to 3 s is stamped 0.3 s late, every one after on time: the capture learns
    // of the late anchor only once FT8 interval 0 has begun.
    Harness h({DigitalMode::FT8}, base_utc - 1.0);
    Harness anchored_late({DigitalMode::FT8}, base_utc - 1.0);
    Harness exact({DigitalMode::FT8}, base_utc - 1.0);
    feed_noise(h, 31.0, [](double t) { return t < 3.0 ? 0.3 : 0.0; });
    feed_noise(anchored_late, 31.0, [](double) { return 0.3; });
    feed_noise(exact, 31.0, on_time);

    EXPECT_EQ(h.capture->resets(), 0u);
    EXPECT_EQ(h.job_starts(DigitalMode::FT8), (std::vector<double>{0.0, 15.0}));
    ASSERT_EQ(anchored_late.jobs.size(), 2u);
    ASSERT_EQ(exact.jobs.size(), 2u);
    // Interval 0 as the late anchor cut it; interval 15 where the exact stamps put it.
    std::vector<DecodeJob> reference;
    reference.push_back(std::move(anchored_late.jobs[0]));
    reference.push_back(std::move(exact.jobs[1]));
    expect_same_jobs(h.jobs, reference);
}

// The stamps turn late for good while the first intervals wait to begin (the system clock stepped
// forward by 1.2 s): the timeline moves forward past the start of those intervals, which then
// begin at once, short of what fell before. Each slot's later intervals start where the moved
// timeline puts them, as if the stamps had been late all along, not late by that shortfall.
TEST(DecoderCapture, AnIntervalBegunByAForwardMoveLeavesTheLaterOnesWhereTheTimelinePutsThem)
{
    double const start_s = 12.0;  // the first intervals of both slots begin at +15 s
    Harness h({DigitalMode::FT8, DigitalMode::FT4}, base_utc + start_s);
    Harness late_all_along({DigitalMode::FT8, DigitalMode::FT4}, base_utc + start_s);
    feed_noise(h, 46.0, [&](double t) { return t < start_s + 0.2 ? 0.0 : 1.2; });
    feed_noise(late_all_along, 46.0, [](double) { return 1.2; });

    EXPECT_EQ(h.capture->resets(), 0u);
    EXPECT_EQ(h.job_starts(DigitalMode::FT8), (std::vector<double>{15.0, 30.0}));
    EXPECT_EQ(h.job_starts(DigitalMode::FT4), (std::vector<double>{15.0, 22.5, 30.0, 37.5}));
    // The intervals at +15 s began where the move found the capture; every one after them is
    // cut at the samples of the capture whose timeline stood 1.2 s later from the start.
    std::vector<DecodeJob> later;
    for (DecodeJob& job : h.jobs) {
        if (job.start_utc > base_utc + 15.0)
            later.push_back(std::move(job));
    }
    std::vector<DecodeJob> reference;
    for (DecodeJob& job : late_all_along.jobs) {
        if (job.start_utc > base_utc + 15.0)
            reference.push_back(std::move(job));
    }
    expect_same_jobs(later, reference);
}

// The timeline against the true times of the samples. A true stream of noise, every sample known
// by its index and taken by a sample clock that may run off nominal, reaches the capture in
// blocks stamped as a receiver without a sample counter stamps them: on arrival, less their own
// length. Parts of the stream may never be delivered, and delivery may pause, catch up or lag.
// The same samples all go through a reference channelizer; each job's audio is found in the
// reference audio, which tells the true time of the job's first sample.
namespace timeline {

std::complex<float> true_sample(std::uint64_t n)
{
    std::uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return {static_cast<float>(x >> 40) / static_cast<float>(1 << 24) - 0.5f,
            static_cast<float>((x >> 16) & 0xFFFFFF) / static_cast<float>(1 << 24) - 0.5f};
}

struct Span {
    double from_s;   // true time, seconds after base_utc
    double seconds;
};

struct TimelineCase {
    char const* name;
    bool unmarked;                  // the stream marks no losses of its own
    double ppm;                     // the sample clock's error: positive runs fast
    std::vector<Span> lost;         // never delivered
    double (*arrival)(double t);    // when a block complete at true time t arrives (both after base_utc)
    double until_s;
    std::vector<double> ft8_jobs;          // start_utc of each job, seconds after base_utc
    double (*true_offset)(double start);   // true time of a job's first sample minus its start_utc
    std::vector<std::string> told;         // the lines on standard error; "..." at the end: a prefix
    double within_s = 0.003;
    std::uint64_t restarts = 0;
};

void PrintTo(TimelineCase const& c, std::ostream* os) { *os << c.name; }

struct Run {
    std::vector<DecodeJob> jobs;
    std::string told;
    std::uint64_t restarts = 0;
    std::vector<float> reference;  // the channel's audio of the whole true stream
    double ppm = 0.0;

    // True time of the sample with this index, seconds after base_utc: the stream begins 1 s
    // before it.
    double true_time(double index) const { return -1.0 + index / (rate_hz * (1.0 + ppm * 1e-6)); }

    // The true time of a job's first sample: where a piece of its audio lies in the reference,
    // searched within 0.2 s of where `guess` puts it. Channel sample c of a channelizer fed from
    // index 0 holds what was taken half a hop before sample c x rate / 12000.
    double true_start(DecodeJob const& job, double guess) const
    {
        constexpr std::size_t at = 1200;
        constexpr std::size_t length = 1200;
        double const hop_half = 1024.0;
        double const channel_per_iq = 12000.0 / rate_hz;
        auto const expected = static_cast<std::int64_t>(std::llround(
            ((guess + 1.0) * rate_hz * (1.0 + ppm * 1e-6) + hop_half) * channel_per_iq)) + static_cast<std::int64_t>(at);
        float const* piece = job.audio.data() + at;
        double piece_energy = 0.0;
        for (std::size_t i = 0; i < length; ++i)
            piece_energy += static_cast<double>(piece[i]) * piece[i];
        double best = -1.0;
        std::int64_t best_at = 0;
        for (std::int64_t c = expected - 2400; c <= expected + 2400; ++c) {
            if (c < 0 || c + static_cast<std::int64_t>(length) > static_cast<std::int64_t>(reference.size()))
                continue;
            float const* r = reference.data() + c;
            double dot = 0.0;
            double energy = 0.0;
            for (std::size_t i = 0; i < length; ++i) {
                dot += static_cast<double>(piece[i]) * r[i];
                energy += static_cast<double>(r[i]) * r[i];
            }
            double const match = dot / std::sqrt(energy * piece_energy + 1e-30);
            if (match > best) {
                best = match;
                best_at = c;
            }
        }
        // Zeros of a length that is no whole number of channel samples leave the job's audio
        // taken between the reference's samples: about 0.7 then, near 1 otherwise.
        EXPECT_GT(best, 0.5) << "job at +" << job.start_utc - base_utc << " s not found in the true stream";
        return true_time(static_cast<double>(best_at - static_cast<std::int64_t>(at)) / channel_per_iq - hop_half);
    }
};

Run run(TimelineCase const& c)
{
    Run result;
    result.ppm = c.ppm;
    Harness h({DigitalMode::FT8}, base_utc - 1.0);
    h.capture->set_unmarked_losses(c.unmarked);
    double const per_second = rate_hz * (1.0 + c.ppm * 1e-6);
    auto const index_at = [&](double t) { return static_cast<std::uint64_t>(std::ceil((t + 1.0) * per_second - 1e-6)); };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lost;
    for (Span const& span : c.lost)
        lost.emplace_back(index_at(span.from_s), index_at(span.from_s + span.seconds));
    std::uint64_t const total = index_at(c.until_s);

    std::vector<double> frequencies{centre_hz - 20000.0};
    Channelizer::Impl reference(rate_hz, centre_hz, 2500.0, 1.0, frequencies, nullptr);
    DecoderCapture::Rows rows(1);
    testing::internal::CaptureStderr();
    for (std::uint64_t n = 0; n < total;) {
        std::uint64_t end = std::min(total, n + block_samples);
        bool delivered = true;
        for (auto const& [from, to] : lost) {
            if (n >= from && n < to) {
                end = std::min(end, to);
                delivered = false;
            } else if (n < from) {
                end = std::min(end, from);
            }
        }
        IqBlock block;
        block.samples.resize(end - n);
        for (std::uint64_t k = n; k < end; ++k)
            block.samples[k - n] = true_sample(k);
        rows[0].clear();
        reference.push_iq(block.samples.data(), block.samples.size(), rows);
        result.reference.insert(result.reference.end(), rows[0].begin(), rows[0].end());
        if (delivered) {
            double const complete = result.true_time(static_cast<double>(end));
            double const stamp = c.arrival(complete) - static_cast<double>(end - n) / rate_hz;
            h.capture->push_block(block, base_utc + stamp);
        }
        n = end;
    }
    result.told = testing::internal::GetCapturedStderr();
    result.restarts = h.capture->resets();
    for (DecodeJob& job : h.jobs) {
        if (job.mode == DigitalMode::FT8)
            result.jobs.push_back(std::move(job));
    }
    return result;
}

double on_time(double t) { return t; }
double same_start(double) { return 0.0; }

std::string drop_line(char const* length)
{
    return "IQ gap: the " + std::string(length) +
           " s interval in progress lost too much to decode and was dropped; other intervals continue";
}

std::string lost_line(std::uint64_t samples, char const* ms)
{
    return "IQ gap: the receiver's stream lost about " + std::to_string(samples) + " samples (" + ms +
           " ms), seen in its arrival times; zero-filled to preserve decoder timing";
}

std::vector<double> every_interval(double from, double to)
{
    std::vector<double> starts;
    for (double start = from; start <= to; start += 15.0)
        starts.push_back(start);
    return starts;
}

}  // namespace timeline

class Timeline : public testing::TestWithParam<timeline::TimelineCase> {};

// Which intervals are cut, where their samples come from, which are dropped and what is told.
TEST_P(Timeline, CutsEachIntervalWhereTheTrueTimesOfItsSamplesPutIt)
{
    timeline::TimelineCase const& c = GetParam();
    timeline::Run const r = timeline::run(c);

    std::vector<std::string> lines;
    std::istringstream told(r.told);
    for (std::string line; std::getline(told, line);)
        lines.push_back(line);
    EXPECT_EQ(lines.size(), c.told.size()) << r.told;
    for (std::size_t i = 0; i < std::min(lines.size(), c.told.size()); ++i) {
        std::string const& wanted = c.told[i];
        bool const prefix = wanted.size() >= 3 && wanted.compare(wanted.size() - 3, 3, "...") == 0;
        if (prefix)
            EXPECT_EQ(lines[i].substr(0, wanted.size() - 3), wanted.substr(0, wanted.size() - 3)) << r.told;
        else
            EXPECT_EQ(lines[i], wanted) << r.told;
    }
    EXPECT_EQ(r.restarts, c.restarts);

    std::vector<double> starts;
    for (DecodeJob const& job : r.jobs)
        starts.push_back(job.start_utc - base_utc);
    ASSERT_EQ(starts, c.ft8_jobs);
    for (DecodeJob const& job : r.jobs) {
        double const start = job.start_utc - base_utc;
        double const wanted = start + c.true_offset(start);
        EXPECT_NEAR(r.true_start(job, wanted), wanted, c.within_s) << "job at +" << start << " s";
    }
}

using timeline::Span;
using timeline::TimelineCase;

INSTANTIATE_TEST_SUITE_P(
    Table, Timeline,
    testing::Values(
        // Samples never sent: the stamps after them are late by the gap for good. Found a window
        // of 2 s after, told with its size, bridged with zeros: only the interval in progress
        // is lost, and every later one is cut where it was on the air.
        TimelineCase{"TrueGapOf300ms", true, 0, {{5.0, 0.3}}, timeline::on_time, 46, {15, 30}, timeline::same_start,
                     {timeline::drop_line("15"), timeline::lost_line(19200, "300")}},
        TimelineCase{"TrueGapOf2s", true, 0, {{5.0, 2.0}}, timeline::on_time, 46, {15, 30}, timeline::same_start,
                     {timeline::drop_line("15"), timeline::lost_line(128000, "2000")}},
        // Found in the next interval: that one took samples at the wrong place and is dropped;
        // the one the gap fell in had its transmission whole and goes out.
        TimelineCase{"TrueGapInTheLastSeconds", true, 0, {{13.2, 0.3}}, timeline::on_time, 46, {0, 30},
                     timeline::same_start, {timeline::drop_line("15"), timeline::lost_line(19200, "300")}},
        // Bridged across the boundary: the interval it fell in goes before the zeros complete it,
        // and the next one, whose start they fill, after them.
        TimelineCase{"TrueGapOf2sBridgedAcrossABoundary", true, 0, {{11.3, 2.0}}, timeline::on_time, 46, {30},
                     timeline::same_start,
                     {timeline::drop_line("15"), timeline::drop_line("15"), timeline::lost_line(128000, "2000")}},
        TimelineCase{"TrueGapJustBeforeTheLastSeconds", true, 0, {{12.8, 0.3}}, timeline::on_time, 46, {15, 30},
                     timeline::same_start, {timeline::drop_line("15"), timeline::lost_line(19200, "300")}},
        // Each bridged in turn (the loss line at most every 5 s): nothing adds up.
        TimelineCase{"ThreeGapsOf150ms", true, 0, {{3.0, 0.15}, {6.5, 0.15}, {10.0, 0.15}}, timeline::on_time, 61,
                     {15, 30, 45}, timeline::same_start, {timeline::drop_line("15"), timeline::lost_line(9600, "150")}},
        // A lasting step below 50 ms is followed like a clock, quietly; from 50 ms on it is a loss.
        TimelineCase{"TrueGapOf40ms", true, 0, {{5.0, 0.04}}, timeline::on_time, 46, {0, 15, 30},
                     timeline::same_start, {}},
        TimelineCase{"TrueGapOf60ms", true, 0, {{5.0, 0.06}}, timeline::on_time, 46, {0, 15, 30},
                     timeline::same_start, {timeline::lost_line(3840, "60")}},
        // Delivery held up, then caught up at once, or at 1.5 and at 1.03 times real time:
        // lateness falls, nothing was lost. At 1.015 times real time the catch-up is too slow to
        // tell from a loss: bridged, and the timeline moves back as the blocks come early.
        TimelineCase{"PauseOf1sWithBurst", true, 0, {}, [](double t) { return t < 5.0 ? t : std::max(t, 6.0); }, 46,
                     {0, 15, 30}, timeline::same_start, {}},
        TimelineCase{"SlowCatchUpOf3s", true, 0, {},
                     [](double t) { return t < 5.0 ? t : std::max(t, 8.0 + (t - 5.0) / 1.5); }, 46, {0, 15, 30},
                     timeline::same_start, {}},
        TimelineCase{"CatchUpAt103Percent", true, 0, {},
                     [](double t) { return t < 5.0 ? t : std::max(t, 5.3 + (t - 5.0) / 1.03); }, 46, {0, 15, 30},
                     timeline::same_start, {}},
        TimelineCase{"CatchUpAt1015Permille", true, 0, {},
                     [](double t) { return t < 5.0 ? t : std::max(t, 5.3 + (t - 5.0) / 1.015); }, 46, {15, 30},
                     [](double start) { return start == 15 ? -0.167 : 0.0; },
                     {timeline::drop_line("15"), "IQ gap: the receiver's stream lost about ..."}, 0.021},
        // A sample clock off nominal: followed interval after interval, never restarted.
        TimelineCase{"SampleClock2000ppmFast", true, 2000, {}, timeline::on_time, 301, timeline::every_interval(0, 285),
                     timeline::same_start, {}, 0.021},
        TimelineCase{"SampleClock2000ppmSlow", true, -2000, {}, timeline::on_time, 301,
                     timeline::every_interval(0, 285), timeline::same_start, {}, 0.006},
        TimelineCase{"MarkedSampleClock1PercentFast", false, 10000, {}, timeline::on_time, 70,
                     timeline::every_interval(0, 45), timeline::same_start, {}, 0.025},
        TimelineCase{"MarkedSampleClock1PercentSlow", false, -10000, {}, timeline::on_time, 70,
                     timeline::every_interval(0, 45), timeline::same_start, {}, 0.025},
        // A lasting delay looks like a loss in the stamps and is taken for one; on a stream that
        // marks its losses it is followed. Either way the stamps are all there is to go by.
        TimelineCase{"LastingDelayOf800ms", true, 0, {}, [](double t) { return t < 5.0 ? t : t + 0.8; }, 46, {15, 30},
                     [](double) { return -0.8; }, {timeline::drop_line("15"), timeline::lost_line(51200, "800")}},
        TimelineCase{"MarkedLastingDelayOf800ms", false, 0, {}, [](double t) { return t < 5.0 ? t : t + 0.8; }, 46,
                     {0, 15, 30}, [](double start) { return start > 0 ? -0.8 : 0.0; }, {}},
        // Stamps early by 0.3 s for a while (a clock stepped back, then forward again).
        TimelineCase{"EarlyBy300msThenOnTime", true, 0, {},
                     [](double t) { return t >= 3.0 && t < 20.0 ? t - 0.3 : t; }, 46, {0, 30}, timeline::same_start,
                     {timeline::drop_line("15"), timeline::lost_line(19200, "300")}},
        TimelineCase{"MarkedEarlyBy300msThenOnTime", false, 0, {},
                     [](double t) { return t >= 3.0 && t < 20.0 ? t - 0.3 : t; }, 46, {0, 15, 30},
                     [](double start) { return start == 15 ? 0.3 : 0.0; }, {}},
        TimelineCase{"MarkedSteppedBack600ms", false, 0, {}, [](double t) { return t < 20.0 ? t : t - 0.6; }, 61,
                     {0, 15, 30, 45}, [](double start) { return start > 15 ? 0.6 : 0.0; }, {}},
        // Beyond what any receive path holds back (13 s): the clock itself moved.
        TimelineCase{"LaterThanTheLatencyLimit", true, 0, {}, [](double t) { return t < 5.0 ? t : t + 14.0; }, 47,
                     {30, 45}, [](double) { return -14.0; },
                     {"IQ discontinuity: discarded incomplete decoder intervals (resets=1, sample/UTC clock drift)"},
                     0.003, 1},
        TimelineCase{"EarlierThanTheLatencyLimit", true, 0, {}, [](double t) { return t < 5.0 ? t : t - 14.0; }, 46,
                     {0, 15}, [](double) { return 14.0; },
                     {"IQ discontinuity: discarded incomplete decoder intervals (resets=1, sample/UTC clock drift)"},
                     0.003, 1}),
    [](testing::TestParamInfo<TimelineCase> const& info) { return std::string(info.param.name); });

TEST(DecoderCapture, FirstBlockCountsAsARestartOnlyWhenMarked)
{
    Harness quiet({DigitalMode::FT8}, base_utc - 1.0);
    testing::internal::CaptureStderr();
    quiet.feed(0.1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(quiet.capture->resets(), 0u);

    Harness marked({DigitalMode::FT8}, base_utc - 1.0);
    IqBlock block;
    block.samples.assign(block_samples, {0.0f, 0.0f});
    block.discontinuity = true;
    block.gap_flags = GAP_SOURCE_RESET;
    testing::internal::CaptureStderr();
    marked.push(block);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "IQ discontinuity: discarded incomplete decoder intervals (resets=1, driver reset)\n");
    EXPECT_EQ(marked.capture->resets(), 1u);
    EXPECT_EQ(marked.timeline_starts, 1);
}

TEST(DecoderCapture, RestartMessagesAreRateLimitedButCounted)
{
    Harness h({DigitalMode::FT8}, base_utc - 1.0);
    h.feed(1.0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        IqBlock block;
        block.samples.assign(block_samples, {0.0f, 0.0f});
        block.discontinuity = true;
        block.gap_flags = GAP_SOURCE_RESET;
        h.push(block);
    }
    std::string const log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.capture->resets(), 3u);
    EXPECT_EQ(log, "IQ discontinuity: discarded incomplete decoder intervals (resets=1, driver reset)\n");
}

// Decoder workers and the other threads log while the capture reports its gaps: a capture line
// still arrives whole, never cut by another thread's line (a log reader would see neither).
TEST(DecoderCapture, DiagnosticsArriveAsWholeLinesWhileOtherThreadsLog)
{
    Harness h({DigitalMode::FT4}, base_utc - 1.0);
    h.feed(1.0);
    std::string const other = "FT8 240315_120415 14.074000 MHz: 3 spots; callsigns=DL1ABC,K1ABC,W9XYZ";
    std::string const dropped = drop_message("7.5").substr(0, drop_message("7.5").size() - 1);
    std::atomic<bool> done{false};
    testing::internal::CaptureStderr();
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i) {
        loggers.emplace_back([&] {
            while (!done.load()) {
                log_line(other);
                std::this_thread::yield();
            }
        });
    }
    // A gap of 0.15 s, over the 0.1 s budget, in each of 20 FT4 intervals in turn.
    for (int i = 0; i < 20; ++i) {
        h.after_gap(9600, GAP_DROPPED);
        h.feed(7.3);
    }
    done = true;
    for (std::thread& logger : loggers)
        logger.join();
    std::string const log = testing::internal::GetCapturedStderr();

    std::uint64_t drop_lines = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line == other)
            continue;
        if (line == dropped)
            ++drop_lines;
        else if (line.rfind("IQ gap: zero-filled 9600 samples (150 ms) to preserve decoder timing; gap fills=", 0) != 0)
            ADD_FAILURE() << "line cut by another: " << line;
    }
    EXPECT_EQ(drop_lines, h.capture->intervals_dropped());
    EXPECT_GE(drop_lines, 20u);
}

TEST(DecoderCapture, WithoutSlotsTheChannelsStillRun)
{
    std::vector<double> frequencies{centre_hz - 1500.0};
    auto channelizer = std::make_unique<Channelizer::Impl>(rate_hz, centre_hz, 2500.0, 1.0, frequencies, nullptr);
    int jobs = 0;
    DecoderCapture capture(std::move(channelizer), {}, [&](DecodeJob) { ++jobs; });
    IqBlock block;
    block.samples.assign(64000, {0.5f, 0.0f});
    for (int i = 0; i < 20; ++i)
        capture.push_block(block, base_utc + i);
    EXPECT_EQ(jobs, 0);
    EXPECT_EQ(capture.resets(), 0u);
    EXPECT_GT(capture.channelizer().sample_index(), 0u);
}

// On the receive-engine path blocks carry raw words; the timeline counts them in IQ samples,
// and a short gap is bridged with raw zeros, so the interval completes without a restart.
TEST(DecoderCapture, RawEngineBlocksKeepTheTimelineAndFillGaps)
{
    constexpr std::uint32_t words_per_sample = 2;
    auto engine = std::make_shared<testbed::CpuReceiveEngine>(4096, words_per_sample, rate_hz * words_per_sample);
    std::vector<double> frequencies{30000.0};
    auto channelizer = std::make_unique<Channelizer::Impl>(rate_hz, 32000.0, 2500.0, 1.0, frequencies, nullptr);
    channelizer->attach_engine(engine);
    std::vector<DecodeJob> jobs;
    DecoderCapture capture(std::move(channelizer), {{30000.0, DigitalMode::FT8, 0}},
                           [&](DecodeJob job) { jobs.push_back(std::move(job)); });

    double utc = base_utc - 1.0;
    auto push_raw = [&](int blocks, std::uint64_t missing) {
        for (int i = 0; i < blocks; ++i) {
            IqBlock block;
            block.raw.assign(block_samples * words_per_sample, 100);
            block.raw_per_sample = words_per_sample;
            if (i == 0 && missing > 0) {
                block.discontinuity = true;
                block.gap_flags = GAP_DROPPED;
                block.gap_samples = missing;
                utc += static_cast<double>(missing) / rate_hz;
            }
            capture.push_block(block, utc);
            utc += static_cast<double>(block_samples) / rate_hz;
        }
    };
    push_raw(60, 0);  // to +5 s
    testing::internal::CaptureStderr();
    push_raw(1, 3200);
    testing::internal::GetCapturedStderr();
    push_raw(120, 0);  // to +17.15 s

    EXPECT_EQ(capture.resets(), 0u);
    EXPECT_EQ(capture.gap_fills(), 1u);
    EXPECT_EQ(capture.zero_filled(), 3200u);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].start_utc, base_utc);
    EXPECT_EQ(jobs[0].audio.size(), 180000u);
}
