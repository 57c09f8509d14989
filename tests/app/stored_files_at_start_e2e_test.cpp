// The files that writers open minutes into a run, the history and the PSK Reporter state (its
// state directory, the suppression state and the sent-batch record), are looked at when the real
// program starts: one that could not be opened then refuses the start, in the foreground and as a
// daemon, naming what and where, instead of a run and a "Daemon started" that keep nothing.
// Nothing in the test directory is made or changed by a refused start: no state directory, no
// PID file or log.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/decoder_replay_with.hpp"
#include "tests/support/directory_snapshot.hpp"
#include "tests/support/read_only_mount.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRtlRate = 240000;

// What the program meets beside its arguments and environment.
enum class World {
    plain,
    read_only,      // "ro" is a read-only file system for the program
    password_home,  // as read_only, and the password database gives the user the home `home`
};

struct StoredCase {
    std::string name;
    bool reports;                        // a live run with --pskreporter (never an IQ replay)
    std::vector<std::string> arguments;  // after the run's own; "@" is the test directory
    std::vector<std::string> environment;
    std::vector<std::string> unset;
    World world;
    std::string home;  // the password database's home of the user, for World::password_home
    std::string message;
};

void PrintTo(StoredCase const& c, std::ostream* out) { *out << c.name; }

class AFileOpenedLaterInTheRun : public testing::TestWithParam<StoredCase> {
protected:
    AFileOpenedLaterInTheRun()
    {
        tmp.write_file("capture.iq", std::string(4 * 64000, '\0'));
        tmp.write_file("file", "a regular file\n");
        fs::create_directories(tmp / "dir");
        fs::create_directories(tmp / "ro");
        fs::create_directories(tmp / "dedup-directory" / "norvane" / "psk-dedup.sqlite3");
        fs::create_directories(tmp / "record-of-notes" / "norvane");
        tmp.write_file("record-of-notes/norvane/psk-reports.sqlite3", "notes of the station\n");
    }

    // The words before the program's own that make `world`; empty with a reason when this
    // machine lets a test make no such mount.
    std::vector<std::string> wrapper(StoredCase const& c, std::string& why_not) const
    {
        if (c.world == World::plain)
            return {};
        ReadOnlyMount const mount = read_only_mount(tmp / "ro");
        if (mount.command.empty()) {
            why_not = mount.why_not;
            return {};
        }
        std::vector<std::string> words = mount.command;
        if (c.world == World::password_home) {
            // In the mount's user namespace the program is user 0; a password file bound over the
            // system's gives that user the case's home.
            std::string const entry = "root:x:0:0:root:" + tmp.expand(c.home) + ":/bin/sh\n";
            fs::path const passwd = tmp.write_file("passwd", entry);
            words.insert(words.end(),
                         {"/bin/sh", "-c", "mount --bind \"$0\" /etc/passwd && exec \"$@\"", passwd.string()});
            ProcessRun probe;
            probe.argv = words;
            probe.argv.insert(probe.argv.end(), {"getent", "passwd", "0"});
            ProcessResult const found = run_process(probe);
            if (found.out != entry) {
                why_not = "a password file bound over /etc/passwd is not what the user's entry is read from: "
                          + found.out + found.err;
                return {};
            }
        }
        return words;
    }

    TempDir tmp;
};

TEST_P(AFileOpenedLaterInTheRun, RefusesTheStartAndMakesNothing)
{
    StoredCase const& c = GetParam();
    std::string why_not;
    std::vector<std::string> const words = wrapper(c, why_not);
    if (c.world != World::plain && words.empty())
        GTEST_SKIP() << "no read-only file system or password file for this case: " << why_not;
    std::map<std::string, std::string> const before = directory_snapshot(tmp.path());

    for (bool const daemon : {false, true}) {
        // A live receiver that would start, were the file not refused: one client per server.
        std::unique_ptr<testbed::RtlTcpServer> server;
        std::vector<std::string> arguments;
        if (c.reports) {
            server = std::make_unique<testbed::RtlTcpServer>(testbed::quiet_rtl_tcp_script(kRtlRate));
            arguments = {"--mode", "decoder", "--backend", "rtl-sdr", "--rtl-port", std::to_string(server->port()),
                         "--sample-rate", std::to_string(kRtlRate), "--center-frequency", "14.08M", "--frequencies",
                         "14.074M", "--all-txt", "ALL.TXT", "--duration", "2", "--pskreporter", "--callsign",
                         "W1AW", "--grid", "FN31"};
        } else {
            arguments = decoder_replay_with({"--all-txt", "ALL.TXT"});
        }
        for (std::string const& argument : c.arguments)
            arguments.push_back(tmp.expand(argument));
        if (daemon)
            arguments.push_back("--daemon");

        ProcessRun run;
        run.argv = words;
        run.argv.push_back(NORVANE_EXE);
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        // The test's own state directory, unless the case says where the state is.
        std::vector<std::string> environment = {"XDG_STATE_HOME=" + (tmp / "state").string()};
        if (!c.environment.empty() || !c.unset.empty())
            environment.clear();
        for (std::string const& entry : c.environment)
            environment.push_back(tmp.expand(entry));
        run.env = environment_with(environment, c.unset);
        run.working_directory = tmp.path().string();
        ProcessResult const result = run_process(run);

        EXPECT_EQ(result.exit_status, 1) << "daemon " << daemon << "\n" << result.out << result.err;
        EXPECT_EQ(result.err, "Error: " + tmp.expand(c.message) + "\n") << "daemon " << daemon;
        EXPECT_EQ(result.out, "") << "daemon " << daemon;
        EXPECT_TRUE(directory_snapshot(tmp.path()) == before) << "daemon " << daemon;
    }
}

std::vector<std::string> const no_state_home = {"XDG_STATE_HOME"};
std::vector<std::string> const no_home = {"XDG_STATE_HOME", "HOME"};

INSTANTIATE_TEST_SUITE_P(
    Files, AFileOpenedLaterInTheRun,
    testing::Values(
        // A service user's home that does not exist, in a directory the user cannot write.
        StoredCase{"psk_home_missing_and_cannot_be_made", true, {}, {"HOME=@/ro/nonexistent"}, no_state_home,
                   World::read_only, {},
                   "PSK Reporter state directory @/ro/nonexistent/.local/state/norvane: Read-only file system"},
        StoredCase{"psk_password_home_missing_and_cannot_be_made", true, {}, {}, no_home, World::password_home,
                   "@/ro/nonexistent",
                   "PSK Reporter state directory @/ro/nonexistent/.local/state/norvane: Read-only file system"},
        StoredCase{"psk_no_home_at_all", true, {}, {}, no_home, World::password_home, "",
                   "PSK Reporter state directory: Cannot determine user's home directory"},
        StoredCase{"psk_state_home_a_regular_file", true, {}, {"XDG_STATE_HOME=@/file"}, {}, World::plain, {},
                   "PSK Reporter state directory @/file/norvane: Not a directory"},
        StoredCase{"psk_suppression_state_a_directory", true, {}, {"XDG_STATE_HOME=@/dedup-directory"}, {},
                   World::plain, {},
                   "Cannot open PSK suppression state @/dedup-directory/norvane/psk-dedup.sqlite3: not a regular "
                   "file"},
        StoredCase{"psk_sent_batch_record_holding_notes", true, {}, {"XDG_STATE_HOME=@/record-of-notes"}, {},
                   World::plain, {},
                   "PSK Reporter sent-batch record @/record-of-notes/norvane/psk-reports.sqlite3: file is not a "
                   "database"},
        StoredCase{"history_a_directory", false, {"--history-db", "dir"}, {}, {}, World::plain, {},
                   "Cannot open history file dir: not a regular file"},
        StoredCase{"history_under_a_regular_file", false, {"--history-db", "file/history.sqlite3"}, {}, {},
                   World::plain, {}, "Cannot open history file file/history.sqlite3: Not a directory"},
        StoredCase{"history_under_proc", false, {"--history-db", "/proc/norvane-history.sqlite3"}, {}, {},
                   World::plain, {},
                   "Cannot open history file /proc/norvane-history.sqlite3: on a kernel file system, which holds "
                   "no files"},
        StoredCase{"history_ending_in_a_slash", false, {"--history-db", "history/"}, {}, {}, World::plain, {},
                   "Cannot open history file history/: Is a directory"}),
    [](testing::TestParamInfo<StoredCase> const& info) { return info.param.name; });

}  // namespace
