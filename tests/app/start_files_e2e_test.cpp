// The files a run is given, as the real program meets them at start: a symbolic link whose
// target is not made yet names the file opening through it would make, and a daemon, which
// points its standard streams at /dev/null and its log and keeps files of its own on other
// descriptors, is given no path through its descriptors, nor is any run one through a descriptor
// closed at start. All are refused before anything is created, as is a wideband replay not told
// its recording's centre; a configuration read through a descriptor stays the file it was. A
// journal the run opens but could append no record to is refused in the journal's own words.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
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
#include "tests/support/directory_snapshot.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/read_only_mount.hpp"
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
    // a shell that applies it to the program's standard streams ("< my.conf", ">&-"); with
    // `wrapper`, by the command it begins (a read-only mount's).
    ProcessResult norvane(std::vector<std::string> const& arguments, std::string const& redirection = {},
                          std::vector<std::string> const& wrapper = {}) const
    {
        ProcessRun run;
        run.argv = {NORVANE_EXE};
        if (!redirection.empty())
            run.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection, NORVANE_EXE};
        run.argv.insert(run.argv.begin(), wrapper.begin(), wrapper.end());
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

// A receivers-mode run on 14.08 MHz that replays capture.iq, relative to the run's directory;
// then `extra`.
std::vector<std::string> receivers_replay_with(std::vector<std::string> const& extra)
{
    std::vector<std::string> arguments = {"--mode", "receivers", "--iq-file", "capture.iq", "--iq-rate", "64000",
                                          "--start-utc", "20250101_120000", "--center-frequency", "14.08M",
                                          "--all-txt", "ALL.TXT"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

struct JournalCase {
    std::string name;
    std::vector<std::string> arguments;  // what makes the run open the journal, and the journal
    std::string path;                    // the journal, as given
    std::string why;                     // the refusal after "Signal journal PATH: "
    bool read_only = false;              // "ro" is a read-only file system for the run
};

void PrintTo(JournalCase const& c, std::ostream* out) { *out << c.name; }

class JournalNoRecordCanReach : public StartFiles, public testing::WithParamInterface<JournalCase> {};

// A journal the run opens but could append no record to refuses the start, in the foreground
// and as a daemon, in the journal's own words with the reason, instead of a run that drops
// every record and ends well. Nothing in the test directory is made or changed: not the file a
// link leads to, not an earlier journal, no PID file or log, no directory for the journal.
TEST_P(JournalNoRecordCanReach, RefusesTheStart)
{
    JournalCase const& c = GetParam();
    tmp.write_file("target.jsonl", "{\"an\":\"earlier record\"}\n");
    fs::create_symlink("target.jsonl", tmp / "link.jsonl");
    fs::create_directory(tmp / "ro");
    tmp.write_file("ro/events.jsonl", "{\"an\":\"earlier record\"}\n");
    std::vector<std::string> wrapper;
    if (c.read_only) {
        ReadOnlyMount const mount = read_only_mount(tmp / "ro");
        if (mount.command.empty())
            GTEST_SKIP() << "no read-only file system for this case: " << mount.why_not;
        wrapper = mount.command;
    }
    std::map<std::string, std::string> const before = directory_snapshot(tmp.path());

    for (bool const daemon : {false, true}) {
        std::vector<std::string> arguments = receivers_replay_with(c.arguments);
        if (daemon)
            arguments.push_back("--daemon");
        ProcessResult const result = norvane(arguments, {}, wrapper);
        EXPECT_EQ(result.exit_status, 1) << "daemon " << daemon << "\n" << result.out << result.err;
        EXPECT_EQ(result.err, "Error: Signal journal " + c.path + ": " + c.why + "\n") << "daemon " << daemon;
        EXPECT_EQ(result.out, "") << "daemon " << daemon;
        EXPECT_TRUE(directory_snapshot(tmp.path()) == before) << "daemon " << daemon;
    }
}

std::vector<std::string> const analysed = {"--analysis-channel", "id=fax,frequency=14070000,modes=wefax"};

std::vector<std::string> with(std::vector<std::string> arguments, std::vector<std::string> const& more)
{
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

INSTANTIATE_TEST_SUITE_P(
    Journals, JournalNoRecordCanReach,
    testing::Values(
        JournalCase{"signal_journal_link", with(analysed, {"--signal-journal", "link.jsonl"}), "link.jsonl",
                    "Too many levels of symbolic links"},
        JournalCase{"survey_journal_link", {"--survey", "--survey-journal", "link.jsonl"}, "link.jsonl",
                    "Too many levels of symbolic links"},
        JournalCase{"known_channels_journal_under_proc",
                    {"--known-channels", "--signal-journal", "/proc/norvane-events.jsonl"},
                    "/proc/norvane-events.jsonl", "on a kernel file system, which holds no files"},
        JournalCase{"earlier_signal_journal_on_read_only", with(analysed, {"--signal-journal", "ro/events.jsonl"}),
                    "ro/events.jsonl", "Read-only file system", true},
        JournalCase{"new_survey_journal_on_read_only", {"--survey", "--survey-journal", "ro/survey/events.jsonl"},
                    "ro/survey/events.jsonl", "Read-only file system", true},
        // A name ending in "/" names a directory, which the run would make and then append
        // nothing to; the next run would be refused for it.
        JournalCase{"signal_journal_ending_in_a_slash", with(analysed, {"--signal-journal", "events.out/"}),
                    "events.out/", "Is a directory"},
        JournalCase{"survey_journal_ending_in_a_slash", {"--survey", "--survey-journal", "survey/events.out/"},
                    "survey/events.out/", "Is a directory"}),
    [](testing::TestParamInfo<JournalCase> const& info) { return info.param.name; });

// A journal no channel of the run can write (no analysis, no survey, no control socket to add
// them) is not opened, so not looked at either.
TEST_F(StartFiles, AJournalTheRunDoesNotOpenIsNotRefused)
{
    tmp.write_file("target.jsonl", "{\"an\":\"earlier record\"}\n");
    fs::create_symlink("target.jsonl", tmp / "link.jsonl");
    ProcessResult const result = norvane(
        receivers_replay_with({"--duration", "1", "--signal-journal", "link.jsonl", "--survey-journal", "link.jsonl"}));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_text(tmp / "target.jsonl"), "{\"an\":\"earlier record\"}\n");
}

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

struct DescriptorCase {
    std::string name;
    bool daemon;
    std::string path_options;  // in the shell's words: "$$" is the program's own PID
    std::string redirection;   // of the program's descriptors, "held.txt" among them; one the case
                               // needs closed is closed here, whatever the run was given
    std::string message;       // "$$" as above
};

void PrintTo(DescriptorCase const& c, std::ostream* out) { *out << c.name; }

class ADescriptorPath : public StartFiles, public testing::WithParamInterface<DescriptorCase> {};

// A path through one of the program's own descriptors names, by the time it is opened, whatever
// the descriptor then holds: for a daemon (which has its streams on /dev/null and its log, its
// own files on other descriptors, and another PID) never the file given, and in any run, when the
// descriptor was closed at start, a file the program opened itself. Refused before anything is
// created or written.
TEST_P(ADescriptorPath, IsRefusedBeforeAnythingIsCreated)
{
    DescriptorCase const& c = GetParam();
    tmp.write_file("held.txt", "what the user keeps\n");
    fs::create_symlink("/dev/fd/5", tmp / "link");
    std::set<std::string> const before = entries(tmp.path());

    std::vector<std::string> arguments = decoder_replay_with({"--center-frequency", "14.08M"});
    if (c.daemon)
        arguments.push_back("--daemon");
    ProcessRun run;
    // The shell tells its PID, which the program keeps when the shell hands over to it.
    run.argv = {"/bin/sh", "-c", "echo $$; exec \"$0\" \"$@\" " + c.path_options + " " + c.redirection, NORVANE_EXE};
    run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
    run.env = environment_with({"XDG_STATE_HOME=" + (tmp / "state").string()});
    run.working_directory = tmp.path().string();
    ProcessResult const result = run_process(run);

    std::string const pid = result.out.substr(0, result.out.find('\n'));
    std::string message = c.message;
    if (std::size_t const at = message.find("$$"); at != std::string::npos)
        message.replace(at, 2, pid);
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_EQ(result.err, "Error: " + message + "\n");
    EXPECT_EQ(result.out, pid + "\n");
    EXPECT_EQ(entries(tmp.path()), before);
    EXPECT_EQ(file_text(tmp / "held.txt"), "what the user keeps\n");
}

std::string const daemon_not_kept = ", which a daemon does not keep; give the file's own path";
std::string const closed_at_start = ", which was closed when the program started; give the file's own path";

INSTANTIATE_TEST_SUITE_P(
    Paths, ADescriptorPath,
    testing::Values(
        // Where a daemon held its PID file, its log, /dev/null or its start-up pipe.
        DescriptorCase{"daemon_all_txt_dev_fd", true, "--all-txt /dev/fd/5", "",
                       "--all-txt /dev/fd/5 names the program's descriptor 5" + daemon_not_kept},
        DescriptorCase{"daemon_all_txt_proc_self", true, "--all-txt /proc/self/fd/3", "",
                       "--all-txt /proc/self/fd/3 names the program's descriptor 3" + daemon_not_kept},
        DescriptorCase{"daemon_all_txt_thread_self", true, "--all-txt /proc/thread-self/fd/4", "",
                       "--all-txt /proc/thread-self/fd/4 names the program's descriptor 4" + daemon_not_kept},
        DescriptorCase{"daemon_all_txt_own_pid", true, "--all-txt /proc/$$/fd/6", "",
                       "--all-txt /proc/$$/fd/6 names the program's descriptor 6" + daemon_not_kept},
        DescriptorCase{"daemon_all_txt_through_a_link", true, "--all-txt link", "",
                       "--all-txt link names the program's descriptor 5" + daemon_not_kept},
        // Open when the command was typed: the daemon, another process, does not hold it as such.
        DescriptorCase{"daemon_all_txt_open_at_start", true, "--all-txt /proc/$$/fd/9", "9>>held.txt",
                       "--all-txt /proc/$$/fd/9 names the program's descriptor 9" + daemon_not_kept},
        DescriptorCase{"daemon_history", true, "--history-db /dev/fd/7", "",
                       "--history-db /dev/fd/7 names the program's descriptor 7" + daemon_not_kept},
        DescriptorCase{"daemon_signal_journal", true, "--signal-journal /dev/fd/8", "8>>held.txt",
                       "--signal-journal /dev/fd/8 names the program's descriptor 8" + daemon_not_kept},
        DescriptorCase{"daemon_channel_wav", true, "--audio-channel id=w,frequency=14.075M,wav=/dev/fd/5", "",
                       "The WAV file of audio channel w (/dev/fd/5) names the program's descriptor 5"
                           + daemon_not_kept},
        DescriptorCase{"daemon_pid_file", true, "--pid-file /proc/self/fd/3", "",
                       "--pid-file /proc/self/fd/3 names the program's descriptor 3" + daemon_not_kept},
        DescriptorCase{"daemon_log", true, "--log-file /dev/fd/64", "",
                       "--log-file /dev/fd/64 names the program's descriptor 64" + daemon_not_kept},
        DescriptorCase{"daemon_iq_input", true, "--iq-file /dev/fd/5", "5<held.txt",
                       "--iq-file /dev/fd/5 names the program's descriptor 5" + daemon_not_kept},
        // Closed at start: by the time the file is opened, one of the program's own is there.
        DescriptorCase{"all_txt_closed", false, "--all-txt /dev/fd/5", "5>&-",
                       "--all-txt /dev/fd/5 names the program's descriptor 5" + closed_at_start},
        DescriptorCase{"channel_wav_closed", false, "--audio-channel id=w,frequency=14.075M,wav=/proc/self/fd/999", "",
                       "The WAV file of audio channel w (/proc/self/fd/999) names the program's descriptor 999"
                           + closed_at_start},
        DescriptorCase{"history_closed", false, "--history-db /proc/$$/fd/4", "4>&-",
                       "--history-db /proc/$$/fd/4 names the program's descriptor 4" + closed_at_start},
        DescriptorCase{"all_txt_standard_output_closed", false, "--all-txt /dev/stdout", ">&-",
                       "--all-txt /dev/stdout names the program's standard output" + closed_at_start},
        DescriptorCase{"iq_input_standard_input_closed", false, "--iq-file /proc/self/fd/0", "<&-",
                       "--iq-file /proc/self/fd/0 names the program's standard input" + closed_at_start}),
    [](testing::TestParamInfo<DescriptorCase> const& info) { return info.param.name; });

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

struct ConfigurationCase {
    std::string name;
    std::string path;         // of --config
    std::string redirection;  // that gives it my.conf
};

void PrintTo(ConfigurationCase const& c, std::ostream* out) { *out << c.name; }

class ADaemonsConfiguration : public StartFiles, public testing::WithParamInterface<ConfigurationCase> {};

// The configuration, read through a descriptor before detaching, is the file it was then: a
// channel added to the daemon over its control socket may not write into it, nor into the log
// that standard output has become.
TEST_P(ADaemonsConfiguration, ReadThroughADescriptorKeepsItsFile)
{
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(240000));
    fs::path const config = tmp.write_file("my.conf", "# the station\nfrequencies = 14.074M\n");
    fs::path const control = tmp.private_directory("ctl") / "s";
    fs::path const pid_file = tmp / "norvane.pid";

    ProcessResult const started = norvane({"--daemon", "--config", GetParam().path, "--mode", "decoder", "--backend",
                                           "rtl-sdr", "--rtl-port", std::to_string(server.port()), "--sample-rate",
                                           "240000", "--all-txt", "ALL.TXT", "--audio-control", control.string()},
                                          GetParam().redirection);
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

INSTANTIATE_TEST_SUITE_P(Descriptors, ADaemonsConfiguration,
                         testing::Values(ConfigurationCase{"standard_input", "/dev/stdin", "< my.conf"},
                                         ConfigurationCase{"above_the_streams", "/dev/fd/5", "5< my.conf"},
                                         ConfigurationCase{"own_descriptor_directory", "/proc/self/fd/7", "7< my.conf"}),
                         [](testing::TestParamInfo<ConfigurationCase> const& info) { return info.param.name; });

}  // namespace
