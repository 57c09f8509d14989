// Decoder intervals over a live rtl_tcp stream that stalls: the real program, the real jt9 and
// the rtl_tcp_serve stand-in on loopback, which holds its stream now and then and sends what it
// held at once, as a server does when its device or link falters, with no sample lost.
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
#include <sstream>
#include <string>
#include <vector>

#include "core/wall_clock.hpp"
#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/wsjt_recordings.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/utc_stamp.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRateHz = 240000;

struct Spot {
    std::int64_t utc = 0;
    std::string message;
    double dt = 0;
};

// ALL.TXT lines: "yymmdd_hhmmss dial Rx FT8 snr dt audio message".
std::vector<Spot> spots_in(fs::path const& all_txt)
{
    std::vector<Spot> spots;
    for (std::string const& line : file_lines(all_txt)) {
        std::istringstream fields(line);
        std::string stamp, dial, rx, mode, snr, audio;
        Spot spot;
        fields >> stamp >> dial >> rx >> mode >> snr >> spot.dt >> audio >> std::ws;
        std::getline(fields, spot.message);
        EXPECT_FALSE(fields.fail()) << line;
        spot.utc = utc_stamp_seconds(stamp);
        spots.push_back(spot);
    }
    return spots;
}

// "PORT n", the first line the stand-in writes.
int server_port(fs::path const& out)
{
    std::string text;
    while (text.find('\n') == std::string::npos) {
        if (!wait_for_size_above(out, text.size(), 30s))
            return 0;
        text = file_text(out);
    }
    int port = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "PORT %d", &port), 1) << text;
    return port;
}

// The seconds past a whole minute of a UTC time, as --pause takes them.
std::string past_the_minute(double utc)
{
    return std::to_string(std::fmod(utc, 60.0));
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
    auto const audio = testbed::ft8sim_audio(tmp.path(), "CQ K1ABC FN42", 1200);
    // The noise of the whole capture fills the 8-bit range without clipping (as in the other
    // rtl_tcp decoder tests); the stand-in repeats the 15 s from each 15 s boundary of UTC on.
    testbed::IqSynthConfig const config = testbed::on_the_air_ft8_capture(kRateHz);
    fs::path const recording = tmp / "ft8.iq";
    testbed::write_iq_file(recording, testbed::synthesize_iq(config, {{audio, 14074000, 0}}));

    // The interval with the holds: the first to begin four seconds from now or later, which
    // leaves the program room to start and catch the interval whole.
    double const interval = std::ceil((wall_clock_seconds() + 4.0) / 15.0) * 15.0;
    BackgroundProcess server({NORVANE_TESTBED_DIR "/rtl_tcp_serve", "--rate", std::to_string(kRateHz), "--iq",
                              recording.string(), "--loop", "--align", "15", "--pause",
                              past_the_minute(interval + 4.0) + ":0.7", "--pause",
                              past_the_minute(interval + 9.0) + ":1.5"},
                             environment_with({}), (tmp / "server.out").string());
    int const port = server_port(tmp / "server.out");
    ASSERT_GT(port, 0) << server.errors();

    fs::path const all_txt = tmp / "ALL.TXT";
    BackgroundProcess norvane({NORVANE_EXE, "--mode", "decoder", "--backend", "rtl-sdr", "--rtl-port",
                               std::to_string(port), "--sample-rate", std::to_string(kRateHz), "--frequencies",
                               "14.074M", "--center-frequency", "14.08M", "--decoder-timeout", "60", "--all-txt",
                               all_txt.string()},
                              environment_with({}), (tmp / "norvane.out").string());
    // Until the interval after the holds is in ALL.TXT, or long after it should have been.
    auto const next = static_cast<std::int64_t>(interval) + 15;
    auto const deadline = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        std::vector<Spot> const spots = spots_in(all_txt);
        if (!spots.empty() && spots.back().utc >= next)
            break;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::error_code error;
        std::uintmax_t const size = fs::file_size(all_txt, error);
        if (left.count() <= 0 || !wait_for_size_above(all_txt, error ? 0 : size, left))
            break;
    }
    int const status = norvane.stop(SIGTERM);
    std::string const err = norvane.errors();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << '\n' << err;

    EXPECT_THAT(err, testing::Not(testing::HasSubstr("IQ discontinuity")));
    std::map<std::int64_t, std::vector<Spot>> by_interval;
    for (Spot const& spot : spots_in(all_txt))
        by_interval[spot.utc].push_back(spot);
    for (std::int64_t const utc : {static_cast<std::int64_t>(interval), next}) {
        ASSERT_EQ(by_interval[utc].size(), 1u) << "interval " << utc << " of\n" << file_text(all_txt) << err;
        Spot const& spot = by_interval[utc].front();
        EXPECT_EQ(spot.message, "CQ K1ABC FN42");
        EXPECT_NEAR(spot.dt, 0.0, 0.1) << "interval " << utc << " of\n" << file_text(all_txt);
    }
}
