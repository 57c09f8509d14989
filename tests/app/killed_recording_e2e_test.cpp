// A recording cut short, as SIGKILL or a crash cuts it: the real program receives from a live
// rtl_tcp stand-in into a WAV file. While it records, the file's header already counts the audio
// it holds, brought up to date every two seconds, so a run that never ends in order leaves a
// recording every player plays up to its last seconds instead of one they all take for empty.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wav_sizes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRateHz = 240000;
constexpr std::uint64_t kSecondOfAudio = 48000 * 2;  // 16-bit mono at the default audio rate

// The header counts audio the file holds, at most the two seconds between updates (and the
// block written last) behind it.
void expect_playable(WavSizes const& sizes, std::string const& when)
{
    EXPECT_GT(sizes.declared, 0u) << when;
    EXPECT_LE(sizes.declared, sizes.held) << when;
    EXPECT_LT(sizes.held - sizes.declared, 3 * kSecondOfAudio) << when;
    EXPECT_EQ(sizes.riff, sizes.declared + 36) << when;
}

struct RecordingCase {
    std::string name;
    std::vector<std::string> arguments;  // after the rtl_tcp options; "@" is the test directory
};

void PrintTo(RecordingCase const& c, std::ostream* out) { *out << c.name; }

class KilledRecording : public testing::TestWithParam<RecordingCase> {};

TEST_P(KilledRecording, LeavesAHeaderThatCountsItsAudio)
{
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(kRateHz));
    std::vector<std::string> argv = {NORVANE_EXE, "--backend", "rtl-sdr", "--rtl-port", std::to_string(server.port()),
                                     "--sample-rate", std::to_string(kRateHz)};
    for (std::string const& argument : GetParam().arguments)
        argv.push_back(tmp.expand(argument));
    fs::path const wav = tmp / "out.wav";
    BackgroundProcess norvane(argv, environment_with({}), (tmp / "norvane.out").string());

    // While it records.
    std::optional<WavSizes> running;
    ASSERT_TRUE(wait_for_file(
        wav,
        [&] {
            running = read_wav_sizes(wav);
            return running && running->declared > 0;
        },
        30s))
        << "the header still counts no audio: " << (running ? running->held : 0) << " bytes of it held\n"
        << norvane.errors();
    expect_playable(*running, "while recording");
    EXPECT_GE(running->declared, 2 * kSecondOfAudio) << "brought up to date before two seconds of audio";

    // Cut a second of audio later, between two updates.
    ASSERT_TRUE(wait_for_size_above(wav, 44 + running->held + kSecondOfAudio, 30s)) << norvane.errors();
    int const status = norvane.stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << '\n' << norvane.errors();
    std::optional<WavSizes> const cut = read_wav_sizes(wav);
    ASSERT_TRUE(cut);
    expect_playable(*cut, "after SIGKILL");
    EXPECT_GT(cut->held, running->held);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KilledRecording,
    testing::Values(RecordingCase {"audio_mode", {"-f", "14.074M", "--wav", "@/out.wav"}},
                    RecordingCase {"receivers_audio_channel",
                                   {"--mode", "receivers", "--center-frequency", "14.08M", "--all-txt", "@/ALL.TXT",
                                    "--audio-channel", "id=w,frequency=14.075M,wav=@/out.wav"}}),
    [](testing::TestParamInfo<RecordingCase> const& info) { return info.param.name; });

}  // namespace
