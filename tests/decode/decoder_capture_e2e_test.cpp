// Decoder intervals over a live rtl_tcp stream that misbehaves: the real program, the real jt9
// and the rtl_tcp_serve stand-in on loopback, serving a looped FT8 recording aligned to UTC. The
// stream stalls and catches up, loses samples, or runs on a sample clock off nominal; rtl_tcp
// carries no sample counter, so the program sees all of it only in the arrival times of blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/wall_clock.hpp"
#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/wsjt_recordings.hpp"
#include "tests/support/all_txt_spot.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/rtl_tcp_serve_port.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/utc_stamp.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRateHz = 240000;
constexpr char const* kMessage = "CQ K1ABC FN42";

// The seconds past a whole minute of a UTC time, as --pause, --drop and --delay take them.
std::string past_the_minute(double utc)
{
    return std::to_string(std::fmod(utc, 60.0));
}

// One FT8 transmission on the air at DT 0 in every 15 s interval: the stand-in repeats the 15 s
// recording from each 15 s boundary of UTC on. The noise of the whole capture fills the 8-bit
// range without clipping (as in the other rtl_tcp decoder tests).
fs::path ft8_recording(TempDir const& tmp)
{
    auto const audio = testbed::ft8sim_audio(tmp.path(), kMessage, 1200);
    testbed::IqSynthConfig const config = testbed::on_the_air_ft8_capture(kRateHz);
    fs::path const recording = tmp / "ft8.iq";
    testbed::write_iq_file(recording, testbed::synthesize_iq(config, {{audio, 14074000, 0}}));
    return recording;
}

// The first 15 s interval to begin four seconds from now or later, which leaves the program
// room to start and catch the interval whole.
double first_whole_interval()
{
    return std::ceil((wall_clock_seconds() + 4.0) / 15.0) * 15.0;
}

struct LiveRun {
    std::map<std::int64_t, std::vector<AllTxtSpot>> by_interval;  // the spots of each interval
    std::string all_txt;
    std::string err;  // the program's standard error
};

// Serves the recording with the stand-in's extra options, runs the decoder on it until the
// interval starting at `last` is in ALL.TXT (or long after it should have been), and stops it.
LiveRun run_live(TempDir const& tmp, fs::path const& recording, std::vector<std::string> const& misbehaviour,
                 std::int64_t last)
{
    std::vector<std::string> serve = {NORVANE_TESTBED_DIR "/rtl_tcp_serve", "--rate", std::to_string(kRateHz),
                                      "--iq", recording.string(), "--loop", "--align", "15"};
    serve.insert(serve.end(), misbehaviour.begin(), misbehaviour.end());
    BackgroundProcess server(serve, environment_with({}), (tmp / "server.out").string());
    int const port = rtl_tcp_serve_port(tmp / "server.out");
    EXPECT_GT(port, 0) << server.errors();

    fs::path const all_txt = tmp / "ALL.TXT";
    BackgroundProcess norvane({NORVANE_EXE, "--mode", "decoder", "--backend", "rtl-sdr", "--rtl-port",
                               std::to_string(port), "--sample-rate", std::to_string(kRateHz), "--frequencies",
                               "14.074M", "--center-frequency", "14.08M", "--decoder-timeout", "60", "--all-txt",
                               all_txt.string()},
                              environment_with({}), (tmp / "norvane.out").string());
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(
        static_cast<std::int64_t>(last - wall_clock_seconds()) + 75);
    for (;;) {
        std::vector<AllTxtSpot> const spots = all_txt_spots(all_txt);
        if (!spots.empty() && spots.back().utc >= last)
            break;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::error_code error;
        std::uintmax_t const size = fs::file_size(all_txt, error);
        if (left.count() <= 0 || !wait_for_size_above(all_txt, error ? 0 : size, left))
            break;
    }
    int const status = norvane.stop(SIGTERM);
    LiveRun run;
    run.err = norvane.errors();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << '\n' << run.err;
    for (AllTxtSpot const& spot : all_txt_spots(all_txt))
        run.by_interval[spot.utc].push_back(spot);
    run.all_txt = file_text(all_txt);
    return run;
}

// The interval's one spot, the transmission heard at DT 0.
void expect_heard_on_time(LiveRun& run, std::int64_t utc)
{
    std::vector<AllTxtSpot> const& spots = run.by_interval[utc];
    ASSERT_EQ(spots.size(), 1u) << "interval " << utc << " of\n" << run.all_txt << run.err;
    EXPECT_EQ(spots.front().message, kMessage);
    EXPECT_NEAR(spots.front().dt, 0.0, 0.1) << "interval " << utc << " of\n" << run.all_txt;
}

}  // namespace

// The stream stops for 0.7 s and, later in the same FT8 interval, for 1.5 s; each time what was
// held back then arrives in one burst. Blocks are stamped as they arrive, so those of the burst
// are late by what was still held, and the first after each hold by all of it. None of it is a
// loss: that interval and the next are decoded, the timing is never restarted, and the
// transmission, on the air at DT 0 in every interval, is heard at DT 0.
TEST(DecoderCaptureLive, StallsOfTheStreamCostNoIntervalAndShiftNoDt)
{
    TempDir tmp;
    fs::path const recording = ft8_recording(tmp);
    double const interval = first_whole_interval();
    auto const next = static_cast<std::int64_t>(interval) + 15;
    LiveRun run = run_live(tmp, recording,
                           {"--pause", past_the_minute(interval + 4.0) + ":0.7", "--pause",
                            past_the_minute(interval + 9.0) + ":1.5"},
                           next);

    EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("IQ discontinuity")));
    EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("IQ gap")));
    for (std::int64_t const utc : {static_cast<std::int64_t>(interval), next})
        expect_heard_on_time(run, utc);
}

struct TrueGap {
    char const* name;
    double at_s;                 // seconds into the first whole interval
    double seconds;
    std::vector<bool> decoded;   // that interval and the ones after it
};

void PrintTo(TrueGap const& gap, std::ostream* os) { *os << gap.name; }

class DecoderCaptureLiveGap : public testing::TestWithParam<TrueGap> {};

// The stand-in leaves out the samples of a span: they are never sent, and the stream goes on
// with those after them on time. The program sees the gap only as blocks that arrive late and
// stay so; it tells the loss with its size before the next interval is decoded, bridges it with
// zeros and loses at most the interval the gap fell in (the one it reached, for the gap across
// a boundary): every later interval is heard at DT 0, without a restart of the timing.
TEST_P(DecoderCaptureLiveGap, CostsAtMostItsIntervalAndIsToldWithItsSize)
{
    TrueGap const& gap = GetParam();
    TempDir tmp;
    fs::path const recording = ft8_recording(tmp);
    double const interval = first_whole_interval();
    auto const first = static_cast<std::int64_t>(interval);
    auto const last = first + 15 * static_cast<std::int64_t>(gap.decoded.size() - 1);
    LiveRun run = run_live(tmp, recording,
                           {"--drop", past_the_minute(interval + gap.at_s) + ":" + std::to_string(gap.seconds)}, last);

    EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("IQ discontinuity")));
    std::vector<std::string> const lost = lines_with(run.err, "IQ gap: the receiver's stream lost about ");
    ASSERT_EQ(lost.size(), 1u) << run.err;
    std::smatch size;
    std::regex const line(R"(IQ gap: the receiver's stream lost about ([0-9]+) samples \(([0-9.e+]+) ms\), seen in its )"
                          R"(arrival times; zero-filled to preserve decoder timing)");
    ASSERT_TRUE(std::regex_match(lost.front(), size, line)) << lost.front();
    EXPECT_NEAR(std::stod(size[2]), gap.seconds * 1000.0, 40.0) << lost.front();
    EXPECT_NEAR(std::stod(size[1]), gap.seconds * kRateHz, 0.04 * kRateHz) << lost.front();
    EXPECT_EQ(lines_with(run.err, "IQ gap: the 15 s interval in progress lost too much to decode and was dropped; "
                                  "other intervals continue")
                  .size(),
              1u)
        << run.err;

    // Told before the decoder's line for the first interval that began after the gap.
    std::size_t const told_at = run.err.find(lost.front());
    for (std::string const& decoded : lines_of(run.err)) {
        if (decoded.rfind("FT8 ", 0) != 0)
            continue;
        std::istringstream fields(decoded);
        std::string mode, stamp;
        fields >> mode >> stamp;
        if (utc_stamp_seconds(stamp) > interval + gap.at_s) {
            EXPECT_LT(told_at, run.err.find(decoded)) << run.err;
            break;
        }
    }

    for (std::size_t k = 0; k < gap.decoded.size(); ++k) {
        std::int64_t const utc = first + 15 * static_cast<std::int64_t>(k);
        if (gap.decoded[k])
            expect_heard_on_time(run, utc);
        else
            EXPECT_EQ(run.by_interval.count(utc), 0u) << "interval " << utc << " of\n" << run.all_txt;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecoderCaptureLiveGap,
    testing::Values(TrueGap{"Of400msInAnInterval", 5.0, 0.4, {false, true}},
                    TrueGap{"Of2sAcrossABoundary", 14.0, 2.0, {true, false, true}}),
    [](testing::TestParamInfo<TrueGap> const& info) { return std::string(info.param.name); });

class DecoderCaptureLiveClock : public testing::TestWithParam<int> {};

// The stand-in's sample clock runs 2 % fast or slow: 15 s of UTC hold 0.3 s of samples more or
// less than the count says, and each transmission begins at the sample taken at its UTC
// boundary. The program follows the arrival times interval after interval: every interval is
// heard at DT 0, the timing is never restarted, and no loss is told.
TEST_P(DecoderCaptureLiveClock, AnOffNominalSampleClockKeepsEveryIntervalOnTime)
{
    TempDir tmp;
    fs::path const recording = ft8_recording(tmp);
    double const interval = first_whole_interval();
    auto const first = static_cast<std::int64_t>(interval);
    LiveRun run = run_live(tmp, recording, {"--ppm", std::to_string(GetParam())}, first + 30);

    EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("IQ discontinuity")));
    EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("IQ gap")));
    for (std::int64_t utc = first; utc <= first + 30; utc += 15)
        expect_heard_on_time(run, utc);
}

INSTANTIATE_TEST_SUITE_P(Ppm, DecoderCaptureLiveClock, testing::Values(20000, -20000),
                         [](testing::TestParamInfo<int> const& info) {
                             return std::string(info.param > 0 ? "Fast" : "Slow");
                         });
