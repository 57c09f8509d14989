// The real program started by a starter that ignores SIGCHLD (to be rid of zombies; the setting
// outlives exec): its decoders are still its own to wait for, so a replay through the real jt9
// puts its spot in ALL.TXT and ends with status 0, in the foreground and as a daemon.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/wsjt_recordings.hpp"
#include "tests/support/all_txt_spot.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/process_end.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StartCase {
    std::string name;
    bool daemon;
};

void PrintTo(StartCase const& c, std::ostream* out) { *out << c.name; }

class StartedWithChildSignalIgnored : public testing::TestWithParam<StartCase> {};

TEST_P(StartedWithChildSignalIgnored, DecodesLikeAnyRun)
{
    TempDir tmp;
    // One FT8 call from one second into the recording, which begins one second before an FT8
    // boundary: one complete interval.
    testbed::IqSynthConfig config = testbed::on_the_air_ft8_capture(64000);
    config.duration_s = 17;
    auto const call = testbed::ft8sim_audio(tmp.path(), "CQ K1ABC FN42", 1200);
    ASSERT_EQ(testbed::write_iq_file(tmp / "ft8.iq", testbed::synthesize_iq(config, {{call, 14074000, 1}})), 0u);

    ProcessRun run;
    run.argv = {NORVANE_EXE, "--mode", "decoder", "--frequencies", "14.074M", "--center-frequency", "14.08M",
                "--iq-file", "ft8.iq", "--iq-rate", "64000", "--start-utc", "20240315_120359",
                "--decoder-timeout", "60", "--all-txt", "ALL.TXT"};
    if (GetParam().daemon)
        run.argv.insert(run.argv.end(), {"--daemon", "--pid-file", "d.pid", "--log-file", "d.log"});
    run.ignored_signals = {SIGCHLD};
    run.working_directory = tmp.path().string();
    run.timeout_ms = 180000;
    ProcessResult const result = run_process(run);
    ASSERT_EQ(result.exit_status, 0) << result.err;

    std::string diagnostics = result.err;
    if (GetParam().daemon) {
        // The daemon goes on after its starter returned: the replay ends it.
        std::string const prefix = "Daemon started: PID ";
        ASSERT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
        pid_t const daemon = std::stoi(result.out.substr(prefix.size()));
        ASSERT_TRUE(wait_for_process_end(daemon, 180s)) << file_text(tmp / "d.log");
        diagnostics = file_text(tmp / "d.log");
        EXPECT_EQ(diagnostics.find("Error"), std::string::npos) << diagnostics;
        EXPECT_EQ(file_text(tmp / "d.pid"), "");
    }
    EXPECT_NE(diagnostics.find("FT8 240315_120400 14.074000 MHz: 1 spots; callsigns=K1ABC\n"), std::string::npos)
        << diagnostics;
    expect_only_ft8_spot(file_text(tmp / "ALL.TXT"),
                         {.dial = "14.074", .message = "CQ K1ABC FN42", .audio_hz = 1200, .snr_db = 0, .dt_s = 0},
                         diagnostics);
}

INSTANTIATE_TEST_SUITE_P(Runs, StartedWithChildSignalIgnored,
                         testing::Values(StartCase {"foreground", false}, StartCase {"daemon", true}),
                         [](testing::TestParamInfo<StartCase> const& info) { return info.param.name; });

}  // namespace
