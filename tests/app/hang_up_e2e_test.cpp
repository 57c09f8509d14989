// A hang-up in the foreground (a closed terminal, a dropped remote session) as the real program
// meets it: reception from a live rtl_tcp stand-in into a WAV file, SIGHUP once the file holds
// audio, and the run ends as a SIGTERM stop does, with a WAV whose header counts its samples.
// Started with hang-ups ignored (nohup), the run outlives one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testbed/lib/paced_iq_stream.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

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

std::uint32_t little_endian_u32(std::string const& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// A WAV file whose header counts the samples it holds, as a run that ended in order leaves it.
void expect_finished_wav(fs::path const& wav)
{
    std::ifstream in(wav, std::ios::binary);
    std::string const bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(little_endian_u32(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(little_endian_u32(bytes, 40), bytes.size() - 44);
}

struct HangUpCase {
    std::string name;
    std::vector<std::string> arguments;  // after the rtl_tcp options; "@" is the test directory
};

void PrintTo(HangUpCase const& c, std::ostream* out) { *out << c.name; }

class HangUp : public testing::TestWithParam<HangUpCase> {};

TEST_P(HangUp, InTheForegroundFinishesTheWavAndEndsWithStatusZero)
{
    TempDir tmp;
    testbed::RtlTcpServerScript script;
    script.generator = testbed::paced_iq_generator({{}, kRateHz, 0.0});
    testbed::RtlTcpServer server(std::move(script));

    std::vector<std::string> argv = {NORVANE_EXE, "--backend", "rtl-sdr", "--rtl-port", std::to_string(server.port()),
                                     "--sample-rate", std::to_string(kRateHz)};
    std::string const base = tmp.path().string();
    for (std::string argument : GetParam().arguments) {
        for (auto at = argument.find('@'); at != std::string::npos; at = argument.find('@', at + base.size()))
            argument.replace(at, 1, base);
        argv.push_back(argument);
    }
    fs::path const wav = tmp / "out.wav";
    BackgroundProcess norvane(argv, environment_with({}), (tmp / "norvane.out").string());
    ASSERT_TRUE(wait_for_size_above(wav, 44, 30s)) << norvane.errors();

    int const status = norvane.stop(SIGHUP);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << norvane.errors();
    EXPECT_EQ(WEXITSTATUS(status), 0) << norvane.errors();

    expect_finished_wav(wav);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HangUp,
    testing::Values(HangUpCase {"receivers_audio_channel",
                                {"--mode", "receivers", "--center-frequency", "14.08M", "--all-txt", "@/ALL.TXT",
                                 "--audio-channel", "id=w,frequency=14.075M,wav=@/out.wav"}},
                    HangUpCase {"hybrid_audio_channel",
                                {"--mode", "hybrid", "--frequencies", "14.074M", "--center-frequency", "14.08M",
                                 "--all-txt", "@/ALL.TXT", "--audio-channel", "id=w,frequency=14.075M,wav=@/out.wav"}},
                    HangUpCase {"audio_mode", {"-f", "14.074M", "--wav", "@/out.wav"}}),
    [](testing::TestParamInfo<HangUpCase> const& info) { return info.param.name; });

// Started as nohup or a shell's trap '' HUP start it, with SIGHUP ignored: the hang-up is
// dropped, the recording goes on, and SIGTERM still ends it in order.
TEST(HangUpIgnored, KeepsTheRunGoingUntilSigterm)
{
    TempDir tmp;
    testbed::RtlTcpServerScript script;
    script.generator = testbed::paced_iq_generator({{}, kRateHz, 0.0});
    testbed::RtlTcpServer server(std::move(script));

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

    int const status = norvane.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << norvane.errors();
    EXPECT_EQ(WEXITSTATUS(status), 0) << norvane.errors();
    expect_finished_wav(wav);
}

}  // namespace
