// A daemon's files rotated while the daemon runs, as logrotate does by default, or linked to
// another file of the run: the real program detached, its real log, and the rtl_tcp stand-in on
// loopback streaming a quiet band (or a PSK31 call for the journals).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/paced_iq_stream.hpp"
#include "testbed/lib/psk_modulator.hpp"
#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/process_end.hpp"
#include "tests/support/rotate_into.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

ProcessResult norvane(fs::path const& directory, std::vector<std::string> const& arguments,
                      std::vector<std::string> const& prefix = {NORVANE_EXE})
{
    ProcessRun run;
    run.argv = prefix;
    run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
    run.working_directory = directory.string();
    run.timeout_ms = 60000;
    return run_process(run);
}

// Daemons a test started: whatever the test finds, none outlives it.
struct Daemons {
    std::vector<pid_t> pids;
    ~Daemons()
    {
        for (pid_t const daemon : pids)
            ::kill(daemon, SIGKILL);
    }
};

std::string const started_prefix = "Daemon started: PID ";

// Starts a daemon in `directory`, kept in `daemons`; its PID as it said it, empty (and the test
// failed) when it did not start.
// `program`: how the program is started (another user's, say).
std::string start_daemon(fs::path const& directory, std::vector<std::string> const& arguments, Daemons& daemons,
                         std::vector<std::string> const& program = {NORVANE_EXE})
{
    ProcessResult const started = norvane(directory, arguments, program);
    if (started.exit_status != 0 || started.out.rfind(started_prefix, 0) != 0) {
        ADD_FAILURE() << "the daemon did not start: " << started.out << started.err;
        return "";
    }
    std::string const pid = started.out.substr(started_prefix.size(), started.out.find(';') - started_prefix.size());
    daemons.pids.push_back(std::stoi(pid));
    return pid;
}

// The daemon `pid`, started in `directory` with `arguments`, still holds its PID file's lock: a
// second daemon on the same PID file is refused as it takes the PID file, before it would reach
// the server, and --kill stops the first.
void expect_the_pid_file_held(fs::path const& directory, std::vector<std::string> const& arguments,
                              std::string const& pid, Daemons& daemons)
{
    ProcessResult const second = norvane(directory, arguments);
    if (second.exit_status == 0 && second.out.rfind(started_prefix, 0) == 0)
        daemons.pids.push_back(std::stoi(second.out.substr(started_prefix.size())));
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err, "Error: A daemon already holds the PID file: norvane.pid\n");

    ProcessResult const stopped = norvane(directory, {"--kill"});
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped daemon PID " + pid + "\n");
}

}  // namespace

// Once the daemon has started, its log is renamed to norvane.log.1 and an empty norvane.log made
// in its place (unless a line of the daemon made it first). The lines of the stop go to the new
// log, after the line that says it was opened; the old log gets nothing more.
TEST(LogRotation, TheDaemonWritesOnInTheLogItsNameLeadsTo)
{
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(240000));
    ProcessResult const started =
        norvane(tmp.path(), {"--daemon", "--mode", "decoder", "--backend", "rtl-sdr", "--rtl-port",
                             std::to_string(server.port()), "--sample-rate", "240000", "--frequencies", "14.074M",
                             "--all-txt", (tmp / "ALL.TXT").string()});
    ASSERT_EQ(started.exit_status, 0) << started.err;

    fs::path const log = tmp / "norvane.log";
    fs::path const old = tmp / "norvane.log.1";
    fs::rename(log, old);
    std::uintmax_t const old_size = fs::file_size(old);
    int const made = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_TRUE(made >= 0 || errno == EEXIST) << errno;
    if (made >= 0)
        ::close(made);

    ProcessResult const stopped = norvane(tmp.path(), {"--kill"});
    ASSERT_EQ(stopped.exit_status, 0) << stopped.err;

    std::string const text = file_text(log);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Log file was moved or removed; writing to a new norvane.log") << text;
    EXPECT_EQ(lines_with(text, "Decoder jobs: submitted=").size(), 1u) << text;
    EXPECT_EQ(fs::file_size(old), old_size) << file_text(old);
}

// A station run as its own user, its log rotated into a new log the station may not open (a
// logrotate `create 0640 root adm`): the lines go on into the log the daemon has, now
// norvane.log.1, the first of them saying which log could not be opened and why, down to the
// "Error: " line that ends the run when the rtl_tcp server goes away. The new log gets nothing.
// As root the daemon runs as user 65534 and the new log is root's; otherwise the new log is this
// user's and closed to writing.
TEST(LogRotation, ANewLogTheStationMayNotOpenLeavesTheLinesInTheLogItHas)
{
    TempDir tmp;
    bool const root = ::geteuid() == 0;
    std::vector<std::string> as_station = {NORVANE_EXE};
    if (root) {
        // The station's user must reach the program: a copy in the test's directory, which is its.
        fs::copy_file(NORVANE_EXE, tmp / "norvane");
        ASSERT_EQ(::chmod((tmp / "norvane").c_str(), 0755), 0);
        ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
        as_station = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", (tmp / "norvane").string()};
    }
    auto server = std::make_unique<testbed::RtlTcpServer>(testbed::quiet_rtl_tcp_script(240000));
    Daemons daemons;
    std::string const started =
        start_daemon(tmp.path(),
                     {"--daemon", "--mode", "decoder", "--backend", "rtl-sdr", "--rtl-port",
                      std::to_string(server->port()), "--sample-rate", "240000", "--frequencies", "14.074M",
                      "--all-txt", "ALL.TXT"},
                     daemons, as_station);
    ASSERT_FALSE(started.empty());

    fs::path const log = tmp / "norvane.log";
    fs::path const old = tmp / "norvane.log.1";
    rotate_into(log, old, [root](fs::path const& at) {
        UniqueFd const made(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, root ? 0640 : 0400));
        ASSERT_GE(made.get(), 0) << errno;
    });
    server.reset();

    std::string const lost = "Log file was moved or removed; a new norvane.log could not be opened (Open daemon log: "
                             "Permission denied); writing on to this log\n";
    std::string const error = "Error: rtl_tcp disconnected\n";
    bool const told = wait_for_file(
        old,
        [&] {
            std::string const text = file_text(old);
            std::size_t const at = text.find(lost);
            return at != std::string::npos && text.find(error, at) != std::string::npos;
        },
        std::chrono::seconds(60));
    bool const gone = wait_for_process_end(std::stoi(started), std::chrono::seconds(30));
    if (gone)
        daemons.pids.clear();
    EXPECT_TRUE(told) << file_text(old);
    EXPECT_TRUE(gone);
    EXPECT_EQ(fs::file_size(log), 0u) << file_text(log);
}

// Another file of the run put, for a while, at the log's name (and, for the PID file, at
// ALL.TXT's name too), as a hard link: the daemon refuses it without opening it. Opened and
// closed again, the PID file would lose the daemon's lock, and with it a second daemon would
// start beside the first and --kill would miss the first.
struct LinkedRunFile {
    std::string name;
    std::string file;             // the file linked at the names
    std::vector<std::string> at;  // the names it is linked at, the log's first
};

void PrintTo(LinkedRunFile const& linked, std::ostream* out) { *out << linked.name; }

class LinkedRunFiles : public testing::TestWithParam<LinkedRunFile> {};

// While the links stand, the lines go on into the log the daemon has (an interval's line among
// them, so the name was looked up), nothing goes into the linked file, and the daemon keeps its
// PID file's lock: once the names are back, a second daemon on the same PID file is refused and
// --kill stops the first.
TEST_P(LinkedRunFiles, AreRefusedWithoutCostingThePidFileItsLock)
{
    LinkedRunFile const& c = GetParam();
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(240000));
    std::vector<std::string> const arguments = {"--daemon",     "--mode",      "decoder", "--backend",
                                                "rtl-sdr",      "--rtl-port",  std::to_string(server.port()),
                                                "--sample-rate", "240000",     "--frequencies", "14.074M",
                                                "--all-txt",    "ALL.TXT"};
    Daemons daemons;
    std::string const pid = start_daemon(tmp.path(), arguments, daemons);
    ASSERT_FALSE(pid.empty());

    fs::path const linked = tmp / c.file;
    std::string const kept = file_text(linked);
    for (std::string const& name : c.at)
        rotate_into(tmp / name, tmp / (name + ".1"),
                    [&](fs::path const& beside) { fs::create_hard_link(linked, beside); });
    fs::path const old = tmp / "norvane.log.1";
    std::string const lost = "Log file was moved or removed; a new norvane.log could not be opened (Daemon log must "
                             "differ from PID file, IQ input, WAV output and ALL.TXT); writing on to this log\n";
    EXPECT_TRUE(wait_for_file(
        old,
        [&] {
            std::string const text = file_text(old);
            std::size_t const at = text.find(lost);
            return at != std::string::npos && text.find(" spots; ", at) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << file_text(old);
    for (std::string const& name : c.at)
        fs::rename(tmp / (name + ".1"), tmp / name);
    EXPECT_EQ(file_text(linked), kept);
    EXPECT_EQ(file_text(tmp / "norvane.pid"), "norvane " + pid + "\n");

    expect_the_pid_file_held(tmp.path(), arguments, pid, daemons);
}

INSTANTIATE_TEST_SUITE_P(Files, LinkedRunFiles,
                         testing::Values(LinkedRunFile{"PidFile", "norvane.pid", {"norvane.log", "ALL.TXT"}},
                                         LinkedRunFile{"AllTxt", "ALL.TXT", {"norvane.log"}}),
                         [](testing::TestParamInfo<LinkedRunFile> const& info) { return info.param.name; });

// Both journals, opened again for every record, made for a while hard links to the PID file while
// an analysis channel and the survey hear a PSK31 call: each record is refused without the PID
// file being opened, so it keeps its text and the daemon its lock.
TEST(LinkedJournals, AreRefusedWithoutCostingThePidFileItsLock)
{
    TempDir tmp;
    int const rate = 240000;
    testbed::PskSignal psk;
    psk.carrier_hz = 1500;
    std::vector<float> const call = testbed::modulate_psk_text("CQ CQ DE Q1ABC Q1ABC PSE K\n", psk);
    testbed::IqSynthConfig config;
    config.center_hz = 14080000;
    config.rate_hz = rate;
    config.duration_s = static_cast<double>(call.size()) / psk.rate_hz + 1.0;
    config.add_noise = true;
    config.snr_db = 20;
    config.gain_db = -20;
    testbed::RtlTcpServerScript script;
    script.generator = testbed::paced_iq_generator(
        {testbed::rtl_tcp_bytes(testbed::synthesize_iq(config, {{call, 14070000, 0.5}})), rate, 0.0, true});
    testbed::RtlTcpServer server(std::move(script));

    fs::path const events = tmp / "events.jsonl";
    fs::path const survey = tmp / "survey.jsonl";
    std::vector<std::string> const arguments = {
        "--daemon", "--mode", "receivers", "--backend", "rtl-sdr", "--rtl-port", std::to_string(server.port()),
        "--sample-rate", std::to_string(rate), "--center-frequency", "14.08M", "--signal-journal", events.string(),
        "--analysis-channel", "id=psk,frequency=14070000,modes=psk31", "--survey", "--survey-journal",
        survey.string()};
    Daemons daemons;
    std::string const pid = start_daemon(tmp.path(), arguments, daemons);
    ASSERT_FALSE(pid.empty());

    fs::path const log = tmp / "norvane.log";
    for (fs::path const& journal : {events, survey})
        ASSERT_TRUE(wait_for_file(journal, [&] { return !file_text(journal).empty(); }, std::chrono::seconds(60)))
            << journal << "\n" << file_text(log);
    fs::path const pid_file = tmp / "norvane.pid";
    for (fs::path const& journal : {events, survey})
        rotate_into(journal, journal.string() + ".1",
                    [&](fs::path const& at) { fs::create_hard_link(pid_file, at); });
    std::vector<std::string> const refused = {
        "Signal journal " + events.string() + ": --pid-file and --signal-journal refer to the same file\n",
        "Signal journal " + survey.string() + ": --pid-file and --survey-journal refer to the same file\n"};
    EXPECT_TRUE(wait_for_file(
        log,
        [&] {
            std::string const text = file_text(log);
            return text.find(refused[0]) != std::string::npos && text.find(refused[1]) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << file_text(log);
    for (fs::path const& journal : {events, survey})
        fs::rename(journal.string() + ".1", journal);
    EXPECT_EQ(file_text(pid_file), "norvane " + pid + "\n");

    expect_the_pid_file_held(tmp.path(), arguments, pid, daemons);
}
