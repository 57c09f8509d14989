// A start that fails destroys no recording, as the real program meets it: a run refused for its
// control socket (a directory open to others, a socket another receiver holds) or by a receiver
// that will not start streaming leaves every WAV file it names as it found it, the recording of
// the receiver already running included, and a channel's WAV name that no recording can be
// written to refuses the start instead of a run that records nothing. Live runs take their IQ
// from our rtl_tcp stand-in, or from the SDRplay stand-in loaded as the receiver library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/wav_header.hpp"
#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/paced_iq_stream.hpp"
#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/directory_snapshot.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/read_only_mount.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tone_measure.hpp"
#include "tests/support/unwritable_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EndsWith;

constexpr int kRtlRate = 240000;
constexpr char const* kStartUtc = "20240315_120000";

// A recording of an earlier run: a header and two seconds of a 700 Hz tone at 48000 Hz.
std::string earlier_recording()
{
    std::uint32_t const samples = 96000;
    auto const header = pcm16_mono_wav_header(48000, 2 * samples);
    std::string bytes(header.begin(), header.end());
    for (std::uint32_t i = 0; i < samples; ++i) {
        double const t = static_cast<double>(i) / 48000;
        auto const value = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 700 * t)));
        bytes += static_cast<char>(value & 0xFF);
        bytes += static_cast<char>((value >> 8) & 0xFF);
    }
    return bytes;
}

// "@" stands for the test directory, "PORT" for the stand-in's port.
std::vector<std::string> expanded(std::vector<std::string> arguments, TempDir const& dir, int port)
{
    for (std::string& argument : arguments) {
        argument = dir.expand(argument);
        if (argument == "PORT")
            argument = std::to_string(port);
    }
    return arguments;
}

struct RefusedStart {
    std::string name;
    std::vector<std::string> arguments;  // after the program
    bool live = false;                   // receives from the rtl_tcp stand-in
    std::string refusal = "Audio control directory must be private to this user";
    std::vector<std::string> environment = {};  // "NAME=value" added to ours
};

std::ostream& operator<<(std::ostream& out, RefusedStart const& c) { return out << c.name; }

std::string const sdrplay_standin = std::string(NORVANE_TESTBED_DIR) + "/libsdrplay_standin.so";

class RefusedStartKeepsTheRecording : public testing::TestWithParam<RefusedStart> {};

// A check that comes after the run's outputs are made refuses the start (the control socket's
// directory may be read by others; the receiver fails to start its stream), and the WAV file
// named for the run keeps every byte of the earlier recording it holds.
TEST_P(RefusedStartKeepsTheRecording, RefusesTheStartAndLeavesTheRecordingWhole)
{
    RefusedStart const& c = GetParam();
    TempDir tmp;
    fs::create_directory(tmp / "pub");
    fs::permissions(tmp / "pub", fs::perms(0755));
    std::string const recording = earlier_recording();
    tmp.write_file("old.wav", recording);
    ASSERT_EQ(testbed::write_iq_file(tmp / "c.iq", std::vector<std::complex<float>>(64000)), 0u);
    std::unique_ptr<testbed::RtlTcpServer> const server =
        c.live ? std::make_unique<testbed::RtlTcpServer>(testbed::quiet_rtl_tcp_script(kRtlRate)) : nullptr;

    ProcessRun run;
    run.argv = {NORVANE_EXE};
    for (std::string const& argument : expanded(c.arguments, tmp, server ? server->port() : 0))
        run.argv.push_back(argument);
    run.env = environment_with(c.environment);
    run.timeout_ms = 120000;
    ProcessResult const result = run_process(run);

    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_THAT(result.err, EndsWith("Error: " + c.refusal + "\n"));
    EXPECT_TRUE(file_text(tmp / "old.wav") == recording) << "old.wav now holds " << fs::file_size(tmp / "old.wav")
                                                         << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    ControlDirectoryOpenToOthers, RefusedStartKeepsTheRecording,
    testing::Values(
        RefusedStart {"hybrid_replay_channel",
                      {"--mode", "hybrid", "--iq-file", "@/c.iq", "--iq-rate", "64000", "--start-utc", kStartUtc,
                       "--frequencies", "14.074M", "--center-frequency", "14.08M", "--all-txt", "@/ALL.TXT",
                       "--audio-channel", "id=a,frequency=14.08M,wav=@/old.wav", "--audio-control", "@/pub/s"}},
        RefusedStart {"receivers_live_channel",
                      {"--mode", "receivers", "--backend", "rtl-sdr", "--rtl-port", "PORT", "--sample-rate",
                       std::to_string(kRtlRate), "--center-frequency", "14.08M", "--all-txt", "@/ALL.TXT",
                       "--audio-channel", "id=a,frequency=14.08M,wav=@/old.wav", "--audio-control", "@/pub/s"},
                      true},
        RefusedStart {"audio_mode_wav",
                      {"-f", "14.074M", "--backend", "rtl-sdr", "--rtl-port", "PORT", "--sample-rate",
                       std::to_string(kRtlRate), "--wav", "@/old.wav", "--audio-control", "@/pub/s"},
                      true}),
    [](testing::TestParamInfo<RefusedStart> const& info) { return info.param.name; });

// The receiver is opened and set up, but its stream does not start: by then the outputs exist.
INSTANTIATE_TEST_SUITE_P(
    ReceiverStreamFailsToStart, RefusedStartKeepsTheRecording,
    testing::Values(RefusedStart {"audio_mode_wav",
                                  {"--api-library", sdrplay_standin, "-f", "14.074M", "--wav", "@/old.wav"},
                                  false,
                                  "Start SDRplay stream: Fail",
                                  {"NORVANE_SDRPLAY_FAIL=Init"}},
                    RefusedStart {"receivers_channel",
                                  {"--api-library", sdrplay_standin, "--mode", "receivers", "--sample-rate", "2M",
                                   "--center-frequency", "14.08M", "--all-txt", "@/ALL.TXT", "--audio-channel",
                                   "id=a,frequency=14.085M,wav=@/old.wav"},
                                  false,
                                  "Start SDRplay stream: Fail",
                                  {"NORVANE_SDRPLAY_FAIL=Init"}}),
    [](testing::TestParamInfo<RefusedStart> const& info) { return info.param.name; });

// A receiver records a channel while it runs; a second run started with the same channel and
// the same control socket is refused, and the first run's recording goes on whole: what it had
// written before the second start is still there when it ends.
TEST(SecondRun, RefusedOnTheControlSocketLeavesTheRunningRecordingWhole)
{
    TempDir tmp;
    fs::path const control = tmp.private_directory("ctl") / "s";
    fs::path const wav = tmp / "rec.wav";
    std::string const channel = "id=a,frequency=14.085M,wav=" + wav.string();
    ASSERT_EQ(testbed::write_iq_file(tmp / "c.iq", std::vector<std::complex<float>>(64000)), 0u);

    // A carrier beside the channel's dial: the recording holds a tone, never silence.
    testbed::RtlTcpServerScript script;
    script.generator = testbed::paced_iq_generator(
        {testbed::rtl_tcp_bytes(complex_tone(6000, 0.25, kRtlRate, kRtlRate)), kRtlRate, 0.0, true});
    testbed::RtlTcpServer server(std::move(script));
    BackgroundProcess first({NORVANE_EXE, "--mode", "receivers", "--backend", "rtl-sdr", "--rtl-port",
                             std::to_string(server.port()), "--sample-rate", std::to_string(kRtlRate),
                             "--center-frequency", "14.08M", "--all-txt", (tmp / "ALL.TXT").string(),
                             "--audio-channel", channel, "--audio-control", control.string()},
                            environment_with({}), (tmp / "first.out").string());
    ASSERT_TRUE(first.wait_for_error_text("Live audio control: " + control.string() + "\n", 30s)) << first.errors();
    ASSERT_TRUE(wait_for_size_above(wav, 44 + 96000, 30s)) << first.errors();  // a second of audio
    std::string const before = file_text(wav);

    ProcessRun second;
    second.argv = {NORVANE_EXE, "--mode", "receivers", "--iq-file", (tmp / "c.iq").string(), "--iq-rate", "64000",
                   "--start-utc", kStartUtc, "--center-frequency", "14.08M", "--all-txt", (tmp / "ALL.TXT").string(),
                   "--audio-channel", channel, "--audio-control", control.string()};
    ProcessResult const refused = run_process(second);
    EXPECT_EQ(refused.exit_status, 1) << refused.err;
    EXPECT_THAT(refused.err, EndsWith("Error: Audio control socket is already owned by a receiver\n"));

    int const status = first.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first.errors();
    std::string const after = file_text(wav);
    ASSERT_GE(after.size(), before.size());
    EXPECT_EQ(after.size() % 2, 0u);
    EXPECT_TRUE(after.compare(44, before.size() - 44, before, 44) == 0)
        << "the audio written before the second start changed";
    // The part compared is the tone, so a hole of zeros would show.
    EXPECT_NE(before.substr(44).find_first_not_of('\0'), std::string::npos);
    auto const header = pcm16_mono_wav_header(48000, static_cast<std::uint32_t>(after.size() - 44));
    EXPECT_TRUE(after.compare(0, 44, std::string(header.begin(), header.end())) == 0);
}

struct UnwritableWav {
    std::string name;
    std::string path;         // "@" is the test directory
    std::string refusal;      // the message, before the path
    bool read_only = false;   // "@/ro" is a read-only file system for the run
};

std::ostream& operator<<(std::ostream& out, UnwritableWav const& c) { return out << c.name; }

class UnwritableChannelWav : public testing::TestWithParam<UnwritableWav> {};

// A channel's WAV name no recording can be written to refuses the start, in the foreground and
// as a daemon (before it detaches), as --wav does, instead of a run that ends well having
// recorded nothing. Nothing in the test directory is made or changed: not the earlier
// recording on the read-only file system, not the file a link leads to, not ALL.TXT, no PID
// file or log, no file left from looking at the name.
TEST_P(UnwritableChannelWav, RefusesTheStart)
{
    UnwritableWav const& c = GetParam();
    TempDir tmp;
    UnwritableNames const names(tmp.path(), ".wav");
    ASSERT_EQ(testbed::write_iq_file(tmp / "c.iq", std::vector<std::complex<float>>(64000)), 0u);
    tmp.write_file("ALL.TXT", "240315_115900    14.074 Rx FT8    -10  0.1 1500 CQ K1ABC FN42\n");
    fs::create_directory(tmp / "ro");
    tmp.write_file("ro/old.wav", earlier_recording());
    std::vector<std::string> argv = {NORVANE_EXE};
    if (c.read_only) {
        ReadOnlyMount const mount = read_only_mount(tmp / "ro");
        if (mount.command.empty())
            GTEST_SKIP() << "no read-only file system for this case: " << mount.why_not;
        argv.insert(argv.begin(), mount.command.begin(), mount.command.end());
    }
    std::string const path = tmp.expand(c.path);
    std::map<std::string, std::string> const before = directory_snapshot(tmp.path());

    for (bool const daemon : {false, true}) {
        ProcessRun run;
        run.argv = argv;
        run.argv.insert(run.argv.end(),
                        {"--mode", "receivers", "--iq-file", (tmp / "c.iq").string(), "--iq-rate", "64000",
                         "--start-utc", kStartUtc, "--center-frequency", "14.08M", "--all-txt",
                         (tmp / "ALL.TXT").string(), "--audio-channel", "id=w,frequency=14.085M,wav=" + path});
        if (daemon)
            run.argv.insert(run.argv.end(), {"--daemon", "--pid-file", (tmp / "d.pid").string(), "--log-file",
                                             (tmp / "d.log").string()});
        ProcessResult const result = run_process(run);
        EXPECT_EQ(result.exit_status, 1) << "daemon " << daemon << "\n" << result.out << result.err;
        EXPECT_THAT(result.err, EndsWith("Error: " + c.refusal + path + "\n")) << "daemon " << daemon;
        EXPECT_EQ(result.out, "") << "daemon " << daemon;
        EXPECT_TRUE(directory_snapshot(tmp.path()) == before) << "daemon " << daemon;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnwritableChannelWav,
    testing::Values(UnwritableWav {"directory", "@/directory.wav", "WAV output must be a regular file: "},
                    UnwritableWav {"fifo", "@/fifo.wav", "WAV output must be a regular file: "},
                    UnwritableWav {"dev_null", "/dev/null", "WAV output must be a regular file: "},
                    UnwritableWav {"symbolic_link", "@/link.wav", "Cannot open WAV output: "},
                    UnwritableWav {"missing_directory", "@/missing/w.wav", "Cannot open WAV output: "},
                    UnwritableWav {"new_under_proc", "/proc/norvane-w.wav", "Cannot open WAV output: "},
                    UnwritableWav {"new_under_sys", "/sys/norvane-w.wav", "Cannot open WAV output: "},
                    // The program's own descriptors are refused as such (start_files_e2e_test).
                    UnwritableWav {"another_process_descriptor", "/proc/1/fd/999", "Cannot open WAV output: "},
                    UnwritableWav {"process_state", "/proc/self/status", "Cannot open WAV output: "},
                    UnwritableWav {"new_on_read_only", "@/ro/new.wav", "Cannot open WAV output: ", true},
                    UnwritableWav {"earlier_on_read_only", "@/ro/old.wav", "Cannot open WAV output: ", true}),
    [](testing::TestParamInfo<UnwritableWav> const& info) { return info.param.name; });

}  // namespace
