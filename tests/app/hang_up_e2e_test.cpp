// A hang-up as the real program meets it, receiving from a live rtl_tcp stand-in into a WAV
// file. In the foreground (a closed terminal, a dropped remote session) SIGHUP ends the run as a
// SIGTERM stop does, with a WAV whose header counts its samples, and the run tells that SIGHUP
// stopped it; started with hang-ups ignored (nohup), the run outlives one; a daemon has left its
// terminal and goes on receiving until --kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/stop_told.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wav_sizes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRateHz = 240000;

std::uintmax_t size_of(fs::path const& path)
{
    std::error_code error;
    std::uintmax_t const size = fs::file_size(path, error);
    return error ? 0 : size;
}

// The status line of a receivers run, the first of its end.
std::string const receivers_status = "Audio-only wideband capture";

// Stops the run with the signal: it ends in order, with status 0, tells the signal by its name
// before `end_line` (when given), and leaves a finished WAV.
void expect_stopped_in_order(BackgroundProcess& norvane, int signal_number, std::string const& signal_name,
                             fs::path const& wav, std::string const& end_line = "")
{
    int const status = norvane.stop(signal_number);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << norvane.errors();
    EXPECT_EQ(WEXITSTATUS(status), 0) << norvane.errors();
    EXPECT_TRUE(norvane.wait_for_errors_closed(30s)) << norvane.errors();
    expect_stop_told(norvane.errors(), signal_name, end_line);
    expect_whole_wav(wav);
}

struct HangUpCase {
    std::string name;
    std::vector<std::string> arguments;  // after the rtl_tcp options; "@" is the test directory
    std::string end_line;                // the first line of the run's end; the audio mode has none
};

void PrintTo(HangUpCase const& c, std::ostream* out) { *out << c.name; }

class HangUp : public testing::TestWithParam<HangUpCase> {};

TEST_P(HangUp, InTheForegroundFinishesTheWavAndEndsWithStatusZero)
{
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(kRateHz));

    std::vector<std::string> argv = {NORVANE_EXE, "--backend", "rtl-sdr", "--rtl-port", std::to_string(server.port()),
                                     "--sample-rate", std::to_string(kRateHz)};
    for (std::string const& argument : GetParam().arguments)
        argv.push_back(tmp.expand(argument));
    fs::path const wav = tmp / "out.wav";
    BackgroundProcess norvane(argv, environment_with({}), (tmp / "norvane.out").string());
    ASSERT_TRUE(wait_for_size_above(wav, 44, 30s)) << norvane.errors();

    expect_stopped_in_order(norvane, SIGHUP, "SIGHUP", wav, GetParam().end_line);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HangUp,
    testing::Values(HangUpCase {"receivers_audio_channel",
                                {"--mode", "receivers", "--center-frequency", "14.08M", "--all-txt", "@/ALL.TXT",
                                 "--audio-channel", "id=w,frequency=14.075M,wav=@/out.wav"},
                                receivers_status},
                    HangUpCase {"hybrid_audio_channel",
                                {"--mode", "hybrid", "--frequencies", "14.074M", "--center-frequency", "14.08M",
                                 "--all-txt", "@/ALL.TXT", "--audio-channel", "id=w,frequency=14.075M,wav=@/out.wav"},
                                "Decoder jobs: submitted="},
                    HangUpCase {"audio_mode", {"-f", "14.074M", "--wav", "@/out.wav"}, ""}),
    [](testing::TestParamInfo<HangUpCase> const& info) { return info.param.name; });

// Started as nohup or a shell's trap '' HUP start it, with SIGHUP ignored: the hang-up is
// dropped, the recording goes on, and SIGTERM still ends it in order.
TEST(HangUpIgnored, KeepsTheRunGoingUntilSigterm)
{
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(kRateHz));

    fs::path const wav = tmp / "out.wav";
    BackgroundProcess norvane({"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", NORVANE_EXE, "--backend",
                               "rtl-sdr", "--rtl-port", std::to_string(server.port()), "--sample-rate",
                               std::to_string(kRateHz), "-f", "14.074M", "--wav", wav.string()},
                              environment_with({}), (tmp / "norvane.out").string());
    ASSERT_TRUE(wait_for_size_above(wav, 44, 30s)) << norvane.errors();

    // An ignored signal is dropped when it is sent: once kill returns it has been and gone.
    ASSERT_EQ(::kill(norvane.pid(), SIGHUP), 0);
    std::uintmax_t const at_hang_up = size_of(wav);
    constexpr std::uintmax_t two_seconds = 2 * 48000 * 2;  // 16-bit mono at the default audio rate
    EXPECT_TRUE(wait_for_size_above(wav, at_hang_up + two_seconds, 30s))
        << "the recording stopped at " << size_of(wav) << " bytes\n" << norvane.errors();

    // The hang-up that was dropped is not what stopped it.
    expect_stopped_in_order(norvane, SIGTERM, "SIGTERM", wav);
}

// The signals pending for the whole process, or ignored by it, from the kernel's own account
// ("ShdPnd:", "SigIgn:"), as a mask with bit n - 1 for signal n.
std::uint64_t signal_mask(pid_t pid, std::string const& field)
{
    std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(field.size()), nullptr, 16);
    }
    ADD_FAILURE() << "no " << field << " line for PID " << pid;
    return 0;
}

constexpr std::uint64_t hang_up_bit = std::uint64_t {1} << (SIGHUP - 1);

// The daemon has left its terminal: a hang-up is nothing to it. Once the kernel has delivered
// the SIGHUP (or dropped it, as it does an ignored signal), a daemon that took it for a stop
// would process at most the block it was on, and its WAV would get at most what its queue holds
// (half a second) and that block; this one goes on recording for two seconds more, and only
// --kill stops it.
TEST(DaemonHangUp, LeavesItReceivingUntilKill)
{
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(kRateHz));
    fs::path const wav = tmp / "out.wav";
    auto const norvane = [&](std::vector<std::string> const& arguments) {
        ProcessRun run;
        run.argv = {NORVANE_EXE};
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        run.working_directory = tmp.path().string();
        return run_process(run);
    };

    ProcessResult const started =
        norvane({"--daemon", "--backend", "rtl-sdr", "--rtl-port", std::to_string(server.port()), "--sample-rate",
                 std::to_string(kRateHz), "--mode", "receivers", "--center-frequency", "14.08M", "--all-txt",
                 (tmp / "ALL.TXT").string(), "--audio-channel", "id=w,frequency=14.075M,wav=" + wav.string()});
    ASSERT_EQ(started.exit_status, 0) << started.err;
    std::string const prefix = "Daemon started: PID ";
    ASSERT_EQ(started.out.rfind(prefix, 0), 0u) << started.out;
    std::string const pid_text = started.out.substr(prefix.size(), started.out.find(';') - prefix.size());
    pid_t const pid = std::stoi(pid_text);
    // Whatever happens below, the daemon does not outlive the test.
    struct Stopper {
        std::function<void()> stop;
        ~Stopper() { stop(); }
    } const stopper {[&] { norvane({"--kill"}); }};

    ASSERT_TRUE(wait_for_size_above(wav, 44, 30s)) << file_text(tmp / "norvane.log");
    EXPECT_NE(signal_mask(pid, "SigIgn:") & hang_up_bit, 0u);
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while ((signal_mask(pid, "ShdPnd:") & hang_up_bit) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(signal_mask(pid, "ShdPnd:") & hang_up_bit, 0u) << "the hang-up was never taken from the queue";
    std::uintmax_t const at_hang_up = fs::file_size(wav);
    std::uintmax_t const two_seconds = 2 * 48000 * 2;  // of the channel's 16-bit audio at 48 kHz
    EXPECT_TRUE(wait_for_size_above(wav, at_hang_up + two_seconds, 30s))
        << "the WAV stopped growing at " << fs::file_size(wav) << " bytes, " << at_hang_up
        << " at the hang-up:\n"
        << file_text(tmp / "norvane.log");

    ProcessResult const stopped = norvane({"--kill"});
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped daemon PID " + pid_text + "\n");
    std::string const log = file_text(tmp / "norvane.log");
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    // --kill's SIGTERM is what stopped it, not the hang-up.
    expect_stop_told(log, "SIGTERM", receivers_status);
}

}  // namespace
