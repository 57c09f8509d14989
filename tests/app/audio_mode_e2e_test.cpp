// The audio mode as a user runs it: an IQ recording replayed by the real program into a WAV file,
// a torn recording or a WAV name no recording can be written to refused, and a stop while the
// sound server does not answer.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "testbed/lib/wav_reader.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/directory_snapshot.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/read_only_mount.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tone_measure.hpp"

namespace {

class AudioModeProgram : public testing::Test {
protected:
    void SetUp() override
    {
        // Half a second of a 1200 Hz tone in the upper sideband, at 64000 IQ pairs per second.
        testbed::write_iq_file(tmp / "tone.iq", complex_tone(1200, 0.05, 64000, 32000));
    }

    ProcessResult norvane(std::vector<std::string> arguments)
    {
        ProcessRun run;
        run.argv = {NORVANE_EXE, "-f", "14074000", "--iq-file", (tmp / "tone.iq").string(), "--wav",
                    (tmp / "out.wav").string()};
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        run.working_directory = tmp.path().string();
        return run_process(run);
    }

    TempDir tmp;
};

bool ends_with(std::string const& text, std::string const& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(AudioModeProgram, ReplaysIntoTheWavFile)
{
    ProcessResult const result = norvane({});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(ends_with(result.err, "\nIQ replay: 1.4074e+07 Hz USB, bandwidth=3000 Hz, audio=48000 Hz mono\n"))
        << result.err;
    EXPECT_EQ(result.out, "");

    testbed::WavAudio const wav = testbed::read_wav_mono16(tmp / "out.wav");
    EXPECT_EQ(wav.rate_hz, 48000);
    ASSERT_GT(wav.samples.size(), 19200u);
    ToneMeasure const tone = measure_tone(std::span(wav.samples).subspan(4800, 14400), 48000);
    EXPECT_NEAR(tone.frequency_hz, 1200.0, 1.0);
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(AudioModeProgram, ReportsClippingAfterTheRun)
{
    ProcessResult const result = norvane({"--audio-gain", "100", "--mode", "audio", "--bandwidth", "2400",
                                          "--audio-rate", "12000"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(std::regex_search(
        result.err, std::regex("\nIQ replay: 1\\.4074e\\+07 Hz USB, bandwidth=2400 Hz, audio=12000 Hz mono\n"
                               "Clipped [0-9]+ audio samples; lower --audio-gain or RF gain\n$")))
        << result.err;
    EXPECT_EQ(testbed::read_wav_mono16(tmp / "out.wav").rate_hz, 12000);
}

class AudioModeTornInput : public AudioModeProgram, public testing::WithParamInterface<std::size_t> {};

// A recording with a stray byte or three after its last whole I,Q pair is refused at the start:
// no set-up line, no audio played before the failure, and a WAV file of an earlier run is
// left as it was.
TEST_P(AudioModeTornInput, IsRefusedBeforeAnythingIsPlayed)
{
    std::filesystem::resize_file(tmp / "tone.iq", std::filesystem::file_size(tmp / "tone.iq") + GetParam());
    std::string const earlier = tmp.write_file("out.wav", "an earlier run's recording").string();
    ProcessResult const result = norvane({});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: IQ file ends with an incomplete PCM16 I,Q pair\n");
    EXPECT_EQ(file_text(earlier), "an earlier run's recording");
}

INSTANTIATE_TEST_SUITE_P(StrayBytes, AudioModeTornInput, testing::Values(1, 3));

struct UnwritableWav {
    std::string name;
    std::string path;        // "@" is the test directory
    bool read_only = false;  // "@/ro" is a read-only file system for the run
};

void PrintTo(UnwritableWav const& c, std::ostream* out) { *out << c.name; }

class AudioModeUnwritableWav : public AudioModeProgram, public testing::WithParamInterface<UnwritableWav> {};

// A --wav name no recording can be written to refuses the start, before the run begins: a
// replay prints no banner or set-up line before the error, and a daemon on a live receiver (our
// rtl_tcp stand-in) is refused before it detaches, instead of "Daemon started" and a failure at
// its first audio. Nothing in the test directory is made or changed.
TEST_P(AudioModeUnwritableWav, IsRefusedBeforeTheRunBegins)
{
    UnwritableWav const& c = GetParam();
    std::filesystem::create_directory(tmp / "ro");
    tmp.write_file("ro/old.wav", "an earlier run's recording");
    std::vector<std::string> wrapper;
    if (c.read_only) {
        ReadOnlyMount const mount = read_only_mount(tmp / "ro");
        if (mount.command.empty())
            GTEST_SKIP() << "no read-only file system for this case: " << mount.why_not;
        wrapper = mount.command;
    }
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(240000));
    std::string const wav = tmp.expand(c.path);
    std::string const refusal = "Error: Cannot open WAV output: " + wav + "\n";
    std::map<std::string, std::string> const before = directory_snapshot(tmp.path());

    std::vector<std::vector<std::string>> const runs = {
        {NORVANE_EXE, "-f", "14074000", "--iq-file", (tmp / "tone.iq").string(), "--wav", wav},
        {NORVANE_EXE, "-f", "14074000", "--backend", "rtl-sdr", "--rtl-port", std::to_string(server.port()),
         "--sample-rate", "240000", "--wav", wav, "--daemon", "--pid-file", (tmp / "d.pid").string(), "--log-file",
         (tmp / "d.log").string()}};
    for (std::vector<std::string> const& arguments : runs) {
        ProcessRun run;
        run.argv = wrapper;
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        run.working_directory = tmp.path().string();
        ProcessResult const result = run_process(run);
        EXPECT_EQ(result.exit_status, 1) << arguments[3] << "\n" << result.out << result.err;
        EXPECT_EQ(result.err, refusal) << arguments[3];
        EXPECT_EQ(result.out, "") << arguments[3];
        EXPECT_TRUE(directory_snapshot(tmp.path()) == before) << arguments[3];
    }
}

INSTANTIATE_TEST_SUITE_P(Names, AudioModeUnwritableWav,
                         testing::Values(UnwritableWav {"new_under_proc", "/proc/norvane-out.wav"},
                                         // The program's own descriptors are refused as such (start_files_e2e_test).
                                         UnwritableWav {"another_process_descriptor", "/proc/1/fd/999"},
                                         UnwritableWav {"new_on_read_only", "@/ro/new.wav", true},
                                         UnwritableWav {"earlier_on_read_only", "@/ro/old.wav", true}),
                         [](testing::TestParamInfo<UnwritableWav> const& info) { return info.param.name; });

// A Unix socket that takes connections and never answers them: a sound server that hangs.
class SilentSoundServer {
public:
    explicit SilentSoundServer(std::filesystem::path const& path)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string const name = path.string();
        if (listener_.get() < 0 || name.size() >= sizeof address.sun_path)
            throw std::runtime_error("silent sound server socket");
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 4) != 0)
            throw std::runtime_error("silent sound server listen: " + std::string(std::strerror(errno)));
    }

    // Takes the first connection; false when none came within the timeout.
    bool accept_client(std::chrono::milliseconds timeout)
    {
        pollfd descriptor{listener_.get(), POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return client_.get() >= 0;
    }

private:
    UniqueFd listener_;
    UniqueFd client_;
};

// A sound server that takes the connection and never answers holds the start of PulseAudio
// playback in its wait for the server; a stop ends the wait and the run as any stop does. The
// wait would otherwise end it after ten seconds with "Error: PulseAudio operation timed out".
TEST_F(AudioModeProgram, AStopWhileTheSoundServerDoesNotAnswerEndsTheRunAsAStop)
{
    using namespace std::chrono_literals;
    SilentSoundServer server(tmp / "pulse.socket");
    BackgroundProcess norvane({NORVANE_EXE, "-f", "14074000", "--iq-file", (tmp / "tone.iq").string()},
                              environment_with({"PULSE_SERVER=unix:" + (tmp / "pulse.socket").string()}),
                              (tmp / "norvane.out").string());
    ASSERT_TRUE(server.accept_client(60s)) << norvane.errors();
    auto const asked = std::chrono::steady_clock::now();
    int const status = norvane.stop(SIGTERM);
    double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    // Waits for the end of its standard error, unless an error line comes first.
    EXPECT_FALSE(norvane.wait_for_error_text("Error:", 60s)) << norvane.errors();
    ASSERT_TRUE(WIFEXITED(status)) << status << '\n' << norvane.errors();
    EXPECT_EQ(WEXITSTATUS(status), 0) << norvane.errors();
    // At once, not when the ten seconds are up.
    EXPECT_LT(took, 2.0) << norvane.errors();
}

}  // namespace
