// A daemon start refused for what can be known without detaching (a decoder program that is not
// there, a control socket another receiver owns, whose directory is open to others or whose path
// holds another file) is refused
// by the command itself: the log and the PID file of the run are left byte for byte as they
// were, as after any failed start. An audio channel whose listener or sound server is not there
// yet refuses nothing: the daemon starts, and the channel says so and tries again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/decoder_replay_with.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRtlRate = 240000;
std::string const earlier_pid_file = "norvane 4242\n";  // left by a daemon that is gone
std::string const earlier_log = "Daemon PID 4242 starting\nan earlier run's line\n";

// What else runs when the daemon is started.
enum class Beside { nothing, receiver_on_the_control_socket };

struct RefusedCase {
    std::string name;
    Beside beside;
    std::vector<std::string> arguments;  // after the decoder replay's; "@" is the test directory
    std::string message;
};

void PrintTo(RefusedCase const& c, std::ostream* out) { *out << c.name; }

class DaemonRefusedBeforeDetaching : public testing::TestWithParam<RefusedCase> {};

TEST_P(DaemonRefusedBeforeDetaching, LeavesTheLogAndPidFileAsTheyWere)
{
    RefusedCase const& c = GetParam();
    TempDir tmp;
    tmp.write_file("capture.iq", std::string(4 * 64000, '\0'));
    fs::create_directory(tmp / "pub");
    fs::permissions(tmp / "pub", fs::perms(0755));
    tmp.private_directory("ctl");
    tmp.write_file("d.log", earlier_log);
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(kRtlRate));
    tmp.write_file("ctl/plain", "not a socket\n");
    tmp.write_file("d.pid", earlier_pid_file);

    // A receiver in the foreground, live from the rtl_tcp stand-in, holding the control socket.
    std::unique_ptr<BackgroundProcess> receiver;
    if (c.beside == Beside::receiver_on_the_control_socket) {
        std::vector<std::string> const argv = {
            NORVANE_EXE, "--mode", "receivers", "--backend", "rtl-sdr", "--rtl-port", std::to_string(server.port()),
            "--sample-rate", std::to_string(kRtlRate), "--center-frequency", "14.08M", "--all-txt",
            (tmp / "first.txt").string(), "--audio-control", (tmp / "ctl" / "s").string()};
        receiver = std::make_unique<BackgroundProcess>(argv, environment_with({}), (tmp / "first.out").string());
        ASSERT_TRUE(receiver->wait_for_error_text("Live audio control: ", 30s)) << receiver->errors();
    }

    ProcessRun run;
    run.argv = {NORVANE_EXE, "--daemon", "--pid-file", "d.pid", "--log-file", "d.log"};
    std::vector<std::string> arguments = {"--center-frequency", "14.08M"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    for (std::string const& argument : decoder_replay_with(arguments))
        run.argv.push_back(tmp.expand(argument));
    run.env = environment_with({"XDG_STATE_HOME=" + (tmp / "state").string()});
    run.working_directory = tmp.path().string();
    ProcessResult const result = run_process(run);

    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_EQ(result.err, "Error: " + tmp.expand(c.message) + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(file_text(tmp / "d.log"), earlier_log);
    EXPECT_EQ(file_text(tmp / "d.pid"), earlier_pid_file);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, DaemonRefusedBeforeDetaching,
    testing::Values(
        RefusedCase {"decoder_program_missing", Beside::nothing, {"--decoder", "./no-such-jt9"},
                     "Cannot find decoder executable: ./no-such-jt9 (install wsjtx or use --decoder PATH)"},
        RefusedCase {"wspr_decoder_missing", Beside::nothing,
                     {"--frequencies", "WSPR:14.0956M", "--wspr-decoder", "@/no-such-wsprd"},
                     "Cannot find decoder executable: @/no-such-wsprd (install wsjtx or use --wspr-decoder PATH)"},
        RefusedCase {"control_socket_owned", Beside::receiver_on_the_control_socket,
                     {"--audio-control", "@/ctl/s"}, "Audio control socket is already owned by a receiver"},
        RefusedCase {"control_directory_open_to_others", Beside::nothing, {"--audio-control", "@/pub/s"},
                     "Audio control directory must be private to this user"},
        RefusedCase {"control_path_a_plain_file", Beside::nothing, {"--audio-control", "@/ctl/plain"},
                     "Unsafe existing audio control path"}),
    [](testing::TestParamInfo<RefusedCase> const& info) { return info.param.name; });

TEST(DaemonStart, AudioChannelsThatCannotReachTheirListenerYetDoNotEndIt)
{
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(kRtlRate));
    fs::path const log = tmp / "d.log";
    fs::path const pid_file = tmp / "d.pid";
    ProcessRun run;
    run.argv = {NORVANE_EXE, "--daemon", "--pid-file", pid_file.string(), "--log-file", log.string(), "--mode",
                "receivers", "--backend", "rtl-sdr", "--rtl-port", std::to_string(server.port()), "--sample-rate",
                std::to_string(kRtlRate), "--center-frequency", "14.08M", "--all-txt", (tmp / "ALL.TXT").string(),
                "--audio-channel", "id=s,frequency=14.075M,socket=" + (tmp / "nobody.sock").string(),
                "--audio-channel", "id=p,frequency=14.076M"};
    // No sound server where the channel looks for one.
    run.env = environment_with({"XDG_STATE_HOME=" + (tmp / "state").string(),
                                "XDG_RUNTIME_DIR=" + tmp.private_directory("runtime").string(),
                                "PULSE_SERVER=unix:" + (tmp / "no-sound-server").string()});
    ProcessResult const started = run_process(run);
    std::string const waiting = "\nAudio s: waiting for socket " + (tmp / "nobody.sock").string() + "\n";
    std::regex const retrying("\nAudio p: [^\n]*; retrying\n");
    bool const told = wait_for_file(
        log,
        [&] {
            std::string const text = file_text(log);
            return text.find(waiting) != std::string::npos && std::regex_search(text, retrying);
        },
        std::chrono::seconds(60));
    ProcessResult const stopped = run_process({NORVANE_EXE, "--kill", "--pid-file", pid_file.string()});
    EXPECT_EQ(started.exit_status, 0) << started.err << file_text(log);
    EXPECT_EQ(started.out.rfind("Daemon started: PID ", 0), 0u) << started.out;
    EXPECT_TRUE(told) << file_text(log);
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(stopped.out.rfind("Stopped daemon PID ", 0), 0u) << stopped.out;
}

}  // namespace
