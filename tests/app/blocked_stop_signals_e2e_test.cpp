// The real program started by a starter that left SIGINT, SIGTERM and SIGHUP blocked in the mask
// it inherits (a supervisor, a script that blocked them for itself before it ran the program):
// a stop still ends the run in order, in the foreground and as a daemon, with status 0, a WAV
// whose header counts its samples, the signal that stopped it told before the end of the run
// (a daemon's in its log) and, for a daemon, its PID file emptied.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/process_end.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/stop_told.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wav_sizes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRtlRate = 240000;

// Starts the program as such a starter does: the three signals are blocked between the fork and
// the exec. Standard output and error go to `out` and `err`.
pid_t start_with_stop_signals_blocked(std::vector<std::string> const& argv, fs::path const& out, fs::path const& err)
{
    ProcessRun run;
    run.argv = argv;
    run.blocked_signals = {SIGINT, SIGTERM, SIGHUP};
    return start_process(run, out, err);
}

struct StopCase {
    std::string name;
    bool daemon;
    int signal;        // 0: stopped with --kill
    std::string told;  // the signal's name in the stop line
};

// The status line of a receivers run, the first of its end.
std::string const status_line = "Audio-only wideband capture";

void PrintTo(StopCase const& c, std::ostream* out) { *out << c.name; }

class StartedWithStopSignalsBlocked : public testing::TestWithParam<StopCase> {};

TEST_P(StartedWithStopSignalsBlocked, StopsInOrder)
{
    StopCase const& c = GetParam();
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(kRtlRate));
    fs::path const wav = tmp / "out.wav";
    fs::path const pid_file = tmp / "d.pid";
    std::vector<std::string> argv = {NORVANE_EXE,
                                     "--mode",
                                     "receivers",
                                     "--backend",
                                     "rtl-sdr",
                                     "--rtl-port",
                                     std::to_string(server.port()),
                                     "--sample-rate",
                                     std::to_string(kRtlRate),
                                     "--center-frequency",
                                     "14.08M",
                                     "--all-txt",
                                     (tmp / "ALL.TXT").string(),
                                     "--audio-channel",
                                     "id=w,frequency=14.075M,wav=" + wav.string()};
    if (c.daemon)
        argv.insert(argv.end(), {"--daemon", "--pid-file", pid_file.string(), "--log-file", (tmp / "d.log").string()});
    pid_t const started = start_with_stop_signals_blocked(argv, tmp / "out", tmp / "err");
    auto const kill_command = [&] { return run_process({NORVANE_EXE, "--kill", "--pid-file", pid_file.string()}); };

    if (!c.daemon) {
        ASSERT_TRUE(wait_for_size_above(wav, 44, 30s)) << file_text(tmp / "err");
        ASSERT_EQ(::kill(started, c.signal), 0);
        int const status = child_end_status(started, 30s);
        ASSERT_NE(status, -1) << "still running 30 s after signal " << c.signal << "\n" << file_text(tmp / "err");
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << file_text(tmp / "err");
        expect_stop_told(file_text(tmp / "err"), c.told, status_line);
        expect_whole_wav(wav);
        return;
    }

    // The starting command returns once the daemon receives; the daemon took the mask with it.
    int const command_status = child_end_status(started, 60s);
    ASSERT_TRUE(WIFEXITED(command_status) && WEXITSTATUS(command_status) == 0) << file_text(tmp / "err");
    std::string const prefix = "Daemon started: PID ";
    std::string const said = file_text(tmp / "out");
    ASSERT_EQ(said.rfind(prefix, 0), 0u) << said;
    pid_t const daemon = std::stoi(said.substr(prefix.size()));
    // Whatever happens below, the daemon does not outlive the test.
    struct Guard {
        std::function<void()> stop;
        ~Guard() { stop(); }
    } const guard {[&] {
        if (!wait_for_process_end(daemon, 0ms))
            ::kill(daemon, SIGKILL);
    }};
    ASSERT_TRUE(wait_for_size_above(wav, 44, 30s)) << file_text(tmp / "d.log");

    if (c.signal != 0) {
        ASSERT_EQ(::kill(daemon, c.signal), 0);
        ASSERT_TRUE(wait_for_process_end(daemon, 30s)) << "still running 30 s after signal " << c.signal;
    } else {
        ProcessResult const stopped = kill_command();
        EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
        EXPECT_EQ(stopped.out, "Stopped daemon PID " + std::to_string(daemon) + "\n");
        ASSERT_TRUE(wait_for_process_end(daemon, 30s));
    }
    EXPECT_EQ(file_text(pid_file), "");
    std::string const log = file_text(tmp / "d.log");
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    expect_stop_told(log, c.told, status_line);
    expect_whole_wav(wav);
}

INSTANTIATE_TEST_SUITE_P(Stops, StartedWithStopSignalsBlocked,
                         testing::Values(StopCase {"foreground_sigterm", false, SIGTERM, "SIGTERM"},
                                         StopCase {"foreground_sigint", false, SIGINT, "SIGINT"},
                                         StopCase {"foreground_sighup", false, SIGHUP, "SIGHUP"},
                                         StopCase {"daemon_sigterm", true, SIGTERM, "SIGTERM"},
                                         StopCase {"daemon_kill_command", true, 0, "SIGTERM"}),
                         [](testing::TestParamInfo<StopCase> const& info) { return info.param.name; });

}  // namespace
