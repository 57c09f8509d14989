// ALL.TXT rotated while a live run goes on, as logrotate does by default: the real program, the
// real jt9, and the rtl_tcp_serve stand-in on loopback looping an FT8 recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/wsjt_recordings.hpp"
#include "tests/support/all_txt_spot.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/count_of.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/rtl_tcp_serve_port.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRateHz = 240000;

}  // namespace

// The first interval's spot is in ALL.TXT; then ALL.TXT is renamed to ALL.TXT.1 and an empty one
// made in its place. The next interval's spot lands in the new ALL.TXT, the run says once that it
// opened it, and ends at SIGTERM with status 0; ALL.TXT.1 keeps what it had.
TEST(AllTxtRotation, SpotsAfterALogrotateRenameLandInTheNewFile)
{
    TempDir tmp;
    auto const audio = testbed::ft8sim_audio(tmp.path(), "CQ K1ABC FN42", 1200);
    testbed::IqSynthConfig const config = testbed::on_the_air_ft8_capture(kRateHz);
    fs::path const recording = tmp / "ft8.iq";
    testbed::write_iq_file(recording, testbed::synthesize_iq(config, {{audio, 14074000, 0}}));
    BackgroundProcess server({NORVANE_TESTBED_DIR "/rtl_tcp_serve", "--rate", std::to_string(kRateHz), "--iq",
                              recording.string(), "--loop", "--align", "15"},
                             environment_with({}), (tmp / "server.out").string());
    int const port = rtl_tcp_serve_port(tmp / "server.out");
    ASSERT_GT(port, 0) << server.errors();

    fs::path const all_txt = tmp / "ALL.TXT";
    fs::path const rotated = tmp / "ALL.TXT.1";
    BackgroundProcess norvane({NORVANE_EXE, "--mode", "decoder", "--backend", "rtl-sdr", "--rtl-port",
                               std::to_string(port), "--sample-rate", std::to_string(kRateHz), "--frequencies",
                               "14.074M", "--center-frequency", "14.08M", "--decoder-timeout", "60", "--all-txt",
                               all_txt.string()},
                              environment_with({}), (tmp / "norvane.out").string());
    // The first complete interval ends at most 30 s after the start; its decode follows.
    ASSERT_TRUE(wait_for_size_above(all_txt, 0, 90s)) << norvane.errors();
    fs::rename(all_txt, rotated);
    std::ofstream(all_txt).close();
    std::string const told = "ALL.TXT was moved or removed; appending to a new ALL.TXT\n";
    bool const reopened = norvane.wait_for_error_text(told, 60s) && wait_for_size_above(all_txt, 0, 30s);
    int const status = norvane.stop(SIGTERM);
    std::string const err = norvane.errors();
    ASSERT_TRUE(reopened) << err;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << '\n' << err;

    EXPECT_EQ(count_of(err, told), 1u) << err;
    std::vector<AllTxtSpot> const before = all_txt_spots(rotated);
    std::vector<AllTxtSpot> const after = all_txt_spots(all_txt);
    ASSERT_FALSE(before.empty()) << err;
    ASSERT_FALSE(after.empty()) << err;
    for (AllTxtSpot const& spot : before)
        EXPECT_EQ(spot.message, "CQ K1ABC FN42");
    for (AllTxtSpot const& spot : after) {
        EXPECT_EQ(spot.message, "CQ K1ABC FN42");
        EXPECT_GT(spot.utc, before.back().utc) << "an interval in both files";
    }
}
