// The real program started with standard input, output or error closed, as a careless service
// manager or a shell's "2>&-" starts it: no file, socket or connection it opens may take the
// closed descriptor, or log lines would land in ALL.TXT, in the middle of a recording or on an
// rtl_tcp server as commands. Every output holds only what it should, and a closed standard input
// holds no configuration.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wav_sizes.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRtlRate = 240000;

// What the scripted decoder prints for the one complete FT8 interval of the replay, and the
// line ALL.TXT gets for it.
std::string const decoder_output = "{hhmmss} -10  0.1 1200 ~  CQ K1ABC FN42\n";
std::string const spot_line = "250101_000015    14.074 Rx FT8    -10  0.1 1200 CQ K1ABC FN42\n";

enum class Run { decoder_replay, hybrid_replay_channel_wav, rtl_tcp_decoder };

struct Closed {
    std::string name;
    std::string redirection;  // as a shell applies it to the program
    bool error_open;          // standard error stays open, so the run's lines can be seen
};

void PrintTo(Run run, std::ostream* out);

void PrintTo(Closed const& c, std::ostream* out) { *out << c.name; }

std::string run_name(Run run)
{
    switch (run) {
    case Run::decoder_replay:
        return "decoder_replay";
    case Run::hybrid_replay_channel_wav:
        return "hybrid_replay_channel_wav";
    case Run::rtl_tcp_decoder:
        return "rtl_tcp_decoder";
    }
    return "?";
}

void PrintTo(Run run, std::ostream* out) { *out << run_name(run); }

class ClosedStandardStream : public testing::TestWithParam<std::tuple<Run, Closed>> {};

TEST_P(ClosedStandardStream, TakesNoOutput)
{
    auto const& [run, closed] = GetParam();
    TempDir tmp;
    // A decoder that reports one spot for every interval, so that ALL.TXT has lines of its own.
    fs::create_symlink(NORVANE_SOURCE_DIR "/testbed/decoders/scripted_decoder", tmp / "jt9");
    tmp.write_file("jt9.out", decoder_output);
    // From one second before an FT8 boundary to just past the next: one complete interval.
    tmp.write_file("c.iq", std::string(4 * 64000 * 17, '\0'));
    std::unique_ptr<testbed::RtlTcpServer> const server =
        run == Run::rtl_tcp_decoder ? std::make_unique<testbed::RtlTcpServer>(testbed::quiet_rtl_tcp_script(kRtlRate))
                                    : nullptr;

    std::vector<std::string> arguments = {"--frequencies", "14.074M", "--center-frequency", "14.08M",
                                          "--all-txt", "ALL.TXT", "--decoder", "./jt9"};
    std::vector<std::string> const replay = {"--iq-file", "c.iq", "--iq-rate", "64000", "--start-utc",
                                             "20250101_000014"};
    switch (run) {
    case Run::decoder_replay:
        arguments.insert(arguments.end(), {"--mode", "decoder"});
        arguments.insert(arguments.end(), replay.begin(), replay.end());
        break;
    case Run::hybrid_replay_channel_wav:
        arguments.insert(arguments.end(), {"--mode", "hybrid", "--audio-channel", "id=w,frequency=14.075M,wav=out.wav"});
        arguments.insert(arguments.end(), replay.begin(), replay.end());
        break;
    case Run::rtl_tcp_decoder:
        arguments.insert(arguments.end(), {"--mode", "decoder", "--backend", "rtl-sdr", "--rtl-port",
                                           std::to_string(server->port()), "--sample-rate", std::to_string(kRtlRate),
                                           "--duration", "1"});
        break;
    }

    ProcessRun process;
    process.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + closed.redirection, NORVANE_EXE};
    process.argv.insert(process.argv.end(), arguments.begin(), arguments.end());
    process.env = environment_with({"XDG_STATE_HOME=" + (tmp / "state").string()});
    process.working_directory = tmp.path().string();
    process.timeout_ms = 120000;
    ProcessResult const result = run_process(process);

    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    if (closed.error_open) {
        EXPECT_EQ(result.err.rfind("norvane ", 0), 0u) << result.err;
    }
    if (run == Run::rtl_tcp_decoder) {
        // The start-up commands of the default options and nothing else: no log line as commands.
        std::vector<testbed::RtlTcpCommand> const expected = {{9, 0},  {2, kRtlRate}, {5, 0}, {1, 14080000},
                                                              {7, 0},  {8, 0},        {10, 0}, {3, 0}};
        EXPECT_EQ(server->commands(), expected);
        EXPECT_EQ(file_text(tmp / "ALL.TXT"), "");
    } else {
        EXPECT_EQ(file_text(tmp / "ALL.TXT"), spot_line);
    }
    if (run == Run::hybrid_replay_channel_wav)
        expect_whole_wav(tmp / "out.wav");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ClosedStandardStream,
    testing::Combine(testing::Values(Run::decoder_replay, Run::hybrid_replay_channel_wav, Run::rtl_tcp_decoder),
                     testing::Values(Closed {"input", "<&-", true}, Closed {"output", ">&-", true},
                                     Closed {"error", "2>&-", false}, Closed {"all_three", "<&- >&- 2>&-", false})),
    [](testing::TestParamInfo<std::tuple<Run, Closed>> const& info) {
        return run_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// A configuration named through standard input that was closed at start is not there to read:
// the run is refused as it always was, never run on an empty configuration read from the
// /dev/null that now stands in for the stream.
TEST(ClosedStandardInput, HoldsNoConfiguration)
{
    TempDir tmp;
    tmp.write_file("c.iq", std::string(4 * 64000, '\0'));
    tmp.write_file("my.conf", "frequencies = 14.074M\n");
    ProcessRun process;
    process.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-", NORVANE_EXE, "--config", "/dev/stdin", "--mode",
                    "decoder", "--iq-file", "c.iq", "--iq-rate", "64000", "--start-utc", "20250101_000014",
                    "--center-frequency", "14.08M", "--all-txt", "ALL.TXT"};
    process.working_directory = tmp.path().string();
    ProcessResult const result = run_process(process);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: Cannot open configuration file: /dev/stdin\n");
    EXPECT_FALSE(fs::exists(tmp / "ALL.TXT"));
}

}  // namespace
