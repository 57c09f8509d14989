// The files a run is given, as the real program meets them at start: a symbolic link whose
// target is not made yet names the file opening through it would make, and a daemon, which
// points its standard streams at /dev/null and its log, is given no path through them. Both are
// refused before anything is created, as is a wideband replay not told its recording's centre; a
// configuration read through standard input stays the file it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/control_request.hpp"
#include "tests/support/decoder_replay_with.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names in a directory.
std::set<std::string> entries(fs::path const& directory)
{
    std::set<std::string> names;
    for (fs::directory_entry const& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// A test directory holding an IQ recording, where the program runs and keeps its state.
class StartFiles : public testing::Test {
protected:
    StartFiles() { tmp.write_file("capture.iq", std::string(4 * 64000, '\0')); }

    // The program with these arguments, started in the test directory; with `redirection`, through
    // a shell that applies it to the program's standard streams ("< my.conf", ">&-").
    ProcessResult norvane(std::vector<std::string> const& arguments, std::string const& redirection = {}) const
    {
        ProcessRun run;
        run.argv = {NORVANE_EXE};
        if (!redirection.empty())
            run.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection, NORVANE_EXE};
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        run.env = environment_with({"XDG_STATE_HOME=" + (tmp / "state").string()});
        run.working_directory = tmp.path().string();
        run.timeout_ms = 60000;
        return run_process(run);
    }

    TempDir tmp;
};

struct LinkCase {
    std::string name;
    std::string target;                  // where spots.txt, given as ALL.TXT, points: not made yet
    std::vector<std::string> arguments;  // what else the run is given that names it
    std::string message;
};

void PrintTo(LinkCase const& c, std::ostream* out) { *out << c.name; }

class LinkToAFileNotMadeYet : public StartFiles, public testing::WithParamInterface<LinkCase> {};

TEST_P(LinkToAFileNotMadeYet, IsRefusedBeforeAnythingIsCreated)
{
    fs::create_symlink(GetParam().target, tmp / "spots.txt");
    std::vector<std::string> arguments = {"--all-txt", "spots.txt"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    std::set<std::string> const before = entries(tmp.path());

    ProcessResult const result = norvane(decoder_replay_with(arguments));
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_EQ(result.err, "Error: " + GetParam().message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(tmp / GetParam().target));
    EXPECT_EQ(entries(tmp.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LinkToAFileNotMadeYet,
    testing::Values(
        LinkCase{"pid_file", "d.pid", {"--daemon", "--pid-file", "d.pid", "--log-file", "d.log"},
                 "Daemon PID file must differ from the log, IQ input, WAV output and ALL.TXT"},
        LinkCase{"daemon_log", "d.log", {"--daemon", "--pid-file", "d.pid", "--log-file", "d.log"},
                 "Daemon log must differ from PID file, IQ input, WAV output and ALL.TXT"},
        LinkCase{"history", "h.db", {"--history-db", "h.db"}, "--all-txt and --history-db refer to the same file"},
        LinkCase{"history_rollback_journal", "h.db-journal", {"--history-db", "h.db"},
                 "--all-txt and the side file h.db-journal of --history-db refer to the same file"},
        LinkCase{"signal_journal", "events.jsonl", {"--signal-journal", "events.jsonl"},
                 "--all-txt and --signal-journal refer to the same file"}),
    [](testing::TestParamInfo<LinkCase> const& info) { return info.param.name; });

std::string const not_kept = ", which a daemon does not keep; give the file's own path";

// Given on standard input, the recording would be read from /dev/null once detached.
TEST_F(StartFiles, ADaemonIsRefusedTheIqInputAsStandardInput)
{
    std::set<std::string> const before = entries(tmp.path());
    ProcessResult const result = norvane(
        {"--daemon", "--mode", "decoder", "--frequencies", "14.074M", "--iq-file", "/dev/stdin", "--start-utc",
         "20250101_000000", "--center-frequency", "14.084M", "--all-txt", "ALL.TXT"},
        "< capture.iq");
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_EQ(result.err, "Error: --iq-file /dev/stdin names the program's standard input" + not_kept + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(entries(tmp.path()), before);
}

// Given as standard output, the spots would go into the daemon's log: also when the program
// was started with standard output closed, since the daemon opens its log there.
TEST_F(StartFiles, ADaemonIsRefusedAllTxtAsStandardOutput)
{
    for (std::string const redirection : {"", ">&-"}) {
        std::set<std::string> const before = entries(tmp.path());
        ProcessResult const result =
            norvane(decoder_replay_with({"--daemon", "--all-txt", "/dev/stdout"}), redirection);
        EXPECT_EQ(result.exit_status, 1) << redirection << result.out;
        EXPECT_EQ(result.err, "Error: --all-txt /dev/stdout names the program's standard output" + not_kept + "\n")
            << redirection;
        EXPECT_EQ(result.out, "") << redirection;
        EXPECT_EQ(entries(tmp.path()), before) << redirection;
    }
}

struct CentreCase {
    std::string name;
    std::vector<std::string> arguments;  // the mode and its channels
};

void PrintTo(CentreCase const& c, std::ostream* out) { *out << c.name; }

class ReplayWithoutCentre : public StartFiles, public testing::WithParamInterface<CentreCase> {};

// A recording holds no centre frequency, as it holds no start time: a wideband replay not told
// where it was tuned would decode every channel off frequency, so it is refused before anything
// is opened or made.
TEST_P(ReplayWithoutCentre, IsRefusedBeforeAnythingIsMade)
{
    std::string const spots = "250101_000000    14.074 Rx FT8    -10  0.1 1500 CQ K1ABC FN42\n";
    tmp.write_file("ALL.TXT", spots);
    std::set<std::string> const before = entries(tmp.path());
    std::vector<std::string> arguments = GetParam().arguments;
    arguments.insert(arguments.end(),
                     {"--iq-file", "capture.iq", "--start-utc", "20250101_000000", "--all-txt", "ALL.TXT"});

    ProcessResult const result = norvane(arguments);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.err, "Error: Decoder IQ replay requires --center-frequency HZ: an IQ file does not record the "
                          "frequency it was tuned to\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(file_text(tmp / "ALL.TXT"), spots);
    EXPECT_EQ(entries(tmp.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReplayWithoutCentre,
    testing::Values(CentreCase{"decoder", {"--mode", "decoder", "--frequencies", "14.074M"}},
                    CentreCase{"hybrid",
                               {"--mode", "hybrid", "--frequencies", "14.074M", "--audio-channel",
                                "id=w,frequency=14.08M,wav=w.wav"}},
                    CentreCase{"receivers", {"--mode", "receivers", "--audio-channel", "id=w,frequency=14.08M,wav=w.wav"}}),
    [](testing::TestParamInfo<CentreCase> const& info) { return info.param.name; });

// In audio mode the frequency only labels the run: the recording is demodulated at its centre.
TEST_F(StartFiles, AnAudioReplayNeedsNoCentre)
{
    ProcessResult const result = norvane({"--iq-file", "capture.iq", "--wav", "out.wav"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err.find("Error"), std::string::npos) << result.err;
    EXPECT_GT(fs::file_size(tmp / "out.wav"), 44u);
}

// Stops the daemon of the test directory, whatever the test found.
class DaemonStop {
public:
    explicit DaemonStop(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
    ~DaemonStop() { run_process({NORVANE_EXE, "--kill", "--pid-file", pid_file_.string()}); }

private:
    fs::path pid_file_;
};

// The configuration, read from standard input before detaching, is the file it was then: a
// channel added to the daemon over its control socket may not write into it, nor into the log
// that standard output has become.
TEST_F(StartFiles, ADaemonsConfigurationFromStandardInputKeepsItsFile)
{
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(240000));
    fs::path const config = tmp.write_file("my.conf", "# the station\nfrequencies = 14.074M\n");
    fs::path const control = tmp.private_directory("ctl") / "s";
    fs::path const pid_file = tmp / "norvane.pid";

    ProcessResult const started = norvane({"--daemon", "--config", "/dev/stdin", "--mode", "decoder", "--backend",
                                           "rtl-sdr", "--rtl-port", std::to_string(server.port()), "--sample-rate",
                                           "240000", "--all-txt", "ALL.TXT", "--audio-control", control.string()},
                                          "< my.conf");
    DaemonStop const stop(pid_file);
    ASSERT_EQ(started.exit_status, 0) << started.err;
    ASSERT_EQ(started.out.rfind("Daemon started: PID ", 0), 0u) << started.out;
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (file_text(tmp / "norvane.log").find("Live audio control: ") == std::string::npos
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(file_text(tmp / "norvane.log").find("Live audio control: " + control.string() + "\n"),
              std::string::npos)
        << file_text(tmp / "norvane.log");

    EXPECT_EQ(ask_control(control, "ADD id=x,frequency=14075000,wav=" + config.string()),
              "ERROR --config and the WAV file of audio channel x refer to the same file");
    EXPECT_EQ(ask_control(control, "ADD id=y,frequency=14075000,wav=/dev/stdout"),
              "ERROR --log-file and the WAV file of audio channel y refer to the same file");
    EXPECT_EQ(file_text(config), "# the station\nfrequencies = 14.074M\n");

    ProcessResult const stopped = run_process({NORVANE_EXE, "--kill", "--pid-file", pid_file.string()});
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(stopped.out.rfind("Stopped daemon PID ", 0), 0u) << stopped.out;
    EXPECT_EQ(file_text(tmp / "norvane.log").find("Error"), std::string::npos) << file_text(tmp / "norvane.log");
}

}  // namespace
