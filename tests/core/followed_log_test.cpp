// A daemon's log rotated under it, on real files: log_line writing through standard output and
// error made the log as the daemon makes them, and the log rotated the ways a keeper rotates it.
#include "core/followed_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/log_line.hpp"
#include "core/run_file.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"
#include "tests/support/daemon_log_streams.hpp"
#include "tests/support/fifo_reader_got.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/lock_owner.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string const told = "Log file was moved or removed; writing to a new ";

// A child started now, with the standard streams it inherits: one line on each.
void child_writes_to_both_streams()
{
    char const* const argv[] = {"/bin/sh", "-c", "echo child output; echo child error >&2", nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool same_file(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// How a keeper rotates the log at `log`, the old log moved to `old` where it is kept.
struct Rotation {
    std::string name;
    std::function<void(fs::path const& log, fs::path const& old)> rotate;
    bool reopened;        // a new log is opened (else the open one is written on)
    std::string kept;     // what the file found at the name held before the daemon opened it
    bool made_by_daemon;  // the daemon makes the new log (private) rather than finding one
};

void PrintTo(Rotation const& rotation, std::ostream* out) { *out << rotation.name; }

class RotatedLog : public testing::TestWithParam<Rotation> {};

// A line before the rotation, two after, a write of the daemon's own to standard output, and a
// child started after the rotation. The name leads to a log that holds, after what it held
// before, the line that tells of the new log, then every later line and both streams of the
// daemon and of the child; the old log got nothing after the rotation, and no descriptor is
// left behind.
TEST_P(RotatedLog, LaterLinesAndStreamsGoWhereTheNameLeads)
{
    Rotation const& rotation = GetParam();
    TempDir tmp;
    fs::path const log = tmp / "norvane.log";
    fs::path const old = tmp / "norvane.log.1";
    std::uintmax_t old_size = 0;
    struct stat old_after {};
    struct stat output {};
    struct stat error {};
    struct stat named {};
    std::size_t descriptors_before = 0;
    std::size_t descriptors_after = 0;
    {
        DaemonLogStreams streams(log.string());
        log_line("before");
        UniqueFd const held(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
        descriptors_before = open_descriptors_above_streams().size();
        old_size = fs::file_size(log);
        rotation.rotate(log, old);
        log_line("after one");
        log_line("after two");
        write_all(STDOUT_FILENO, "daemon output\n");
        child_writes_to_both_streams();
        descriptors_after = open_descriptors_above_streams().size();
        ::fstat(held.get(), &old_after);
        ::fstat(STDOUT_FILENO, &output);
        ::fstat(STDERR_FILENO, &error);
        ::stat(log.c_str(), &named);
    }
    std::string const later = "after one\nafter two\ndaemon output\nchild output\nchild error\n";
    if (rotation.reopened) {
        EXPECT_EQ(file_text(log), rotation.kept + told + log.string() + "\n" + later);
        EXPECT_EQ(static_cast<std::uintmax_t>(old_after.st_size), old_size) << "the old log grew";
    } else {
        EXPECT_EQ(file_text(log), later);
    }
    EXPECT_TRUE(same_file(output, named)) << "standard output";
    EXPECT_TRUE(same_file(error, named)) << "standard error";
    EXPECT_EQ(descriptors_after, descriptors_before);
    if (rotation.made_by_daemon) {
        EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, RotatedLog,
    testing::Values(
        Rotation{"RenamedAndMadeAgain",
                 [](fs::path const& log, fs::path const& old) {
                     fs::rename(log, old);
                     std::ofstream(log).close();
                 },
                 true, "", false},
        Rotation{"Renamed", [](fs::path const& log, fs::path const& old) { fs::rename(log, old); }, true, "", true},
        Rotation{"Removed", [](fs::path const& log, fs::path const&) { fs::remove(log); }, true, "", true},
        Rotation{"ReplacedByAnotherFile",
                 [](fs::path const& log, fs::path const& old) {
                     std::ofstream(old) << "kept\n";
                     fs::rename(old, log);
                 },
                 true, "kept\n", false},
        Rotation{"CopiedAndEmptied",
                 [](fs::path const& log, fs::path const& old) {
                     fs::copy_file(log, old);
                     fs::resize_file(log, 0);
                 },
                 false, "", false}),
    [](testing::TestParamInfo<Rotation> const& info) { return info.param.name; });

// A child started after a rotation and before the daemon's next line (the JTTY decoder started
// again) writes to the new log, after the line that tells of it, not into the renamed one. A log
// not rotated gets nothing from the look.
TEST(RotatedLogBeforeAChild, TheChildWritesWhereTheNameLeads)
{
    TempDir tmp;
    fs::path const log = tmp / "norvane.log";
    fs::path const old = tmp / "norvane.log.1";
    {
        DaemonLogStreams streams(log.string());
        log_line("before");
        follow_log_before_a_child();
        fs::rename(log, old);
        follow_log_before_a_child();
        child_writes_to_both_streams();
        log_line("after");
    }
    EXPECT_EQ(file_text(old), "before\n");
    EXPECT_EQ(file_text(log), told + log.string() + "\nchild output\nchild error\nafter\n");
}

// The log moved away from `log` to `old`, and something put in its place where no log may be
// opened (what `place` returns is held until then); `clear` takes it away again. `untouched`
// reads what was found there, which must still hold `expected_untouched` afterwards. `reason`:
// why no log could be opened, in the start's words.
struct Obstacle {
    std::string name;
    std::string log;  // below the temporary directory, as are the others
    std::string old;
    std::function<UniqueFd(TempDir const&, fs::path const& log)> place;
    std::function<void(TempDir const&, fs::path const& log)> clear;
    std::function<std::string(TempDir const&, int held)> untouched;
    std::string expected_untouched;
    std::string reason;
};

void PrintTo(Obstacle const& obstacle, std::ostream* out) { *out << obstacle.name; }

class RefusedLog : public testing::TestWithParam<Obstacle> {};

// While no log can be opened by the name, the lines go on into the log the daemon has, the first
// of them saying which log could not be opened and why, once; what stands at the name gets
// nothing, and is never opened: the PID file, locked as a daemon locks it, keeps its lock. Once
// a log can be opened again, it begins with the line that tells of it, then the next line.
TEST_P(RefusedLog, LinesGoOnIntoTheOpenLogUntilALogOpensAgain)
{
    Obstacle const& obstacle = GetParam();
    TempDir tmp;
    fs::create_directory(tmp / "logs");
    fs::path const log = tmp / obstacle.log;
    fs::path const pid_file = tmp.write_file("norvane.pid", "norvane 1\n");
    std::vector<RunFile> const files = {{RunFile::Kind::daemon_log, "--log-file", log.string()},
                                        {RunFile::Kind::pid_file, "--pid-file", pid_file.string()}};
    UniqueFd const pid = lock_as_a_daemon(pid_file);
    ASSERT_GE(pid.get(), 0);
    std::string untouched;
    pid_t owner = 0;
    {
        DaemonLogStreams streams(log.string(), files);
        log_line("before");
        UniqueFd const held = obstacle.place(tmp, log);
        log_line("lost one");
        log_line("lost two");
        // Asked before the PID file is read below: that read lets go of the lock.
        owner = lock_owner(pid_file);
        untouched = obstacle.untouched(tmp, held.get());
        obstacle.clear(tmp, log);
        log_line("back");
    }
    EXPECT_EQ(file_text(tmp / obstacle.old), "before\nLog file was moved or removed; a new " + log.string() +
                                                 " could not be opened (" + obstacle.reason +
                                                 "); writing on to this log\nlost one\nlost two\n");
    EXPECT_EQ(untouched, obstacle.expected_untouched);
    EXPECT_EQ(file_text(log), told + log.string() + "\nback\n");
    EXPECT_EQ(owner, ::getpid());
}

UniqueFd moved_away(TempDir const& tmp, fs::path const& log)
{
    fs::rename(log, tmp / "old.log");
    return UniqueFd();
}

void removed(TempDir const&, fs::path const& log) { fs::remove(log); }

std::string nothing(TempDir const&, int) { return ""; }

INSTANTIATE_TEST_SUITE_P(
    Obstacles, RefusedLog,
    testing::Values(
        Obstacle{"SymbolicLink", "norvane.log", "old.log",
                 [](TempDir const& tmp, fs::path const& log) {
                     UniqueFd held = moved_away(tmp, log);
                     std::ofstream(tmp / "elsewhere").close();
                     fs::create_symlink(tmp / "elsewhere", log);
                     return held;
                 },
                 removed, [](TempDir const& tmp, int) { return file_text(tmp / "elsewhere"); }, "",
                 "Open daemon log: Too many levels of symbolic links"},
        Obstacle{"FifoWithAReader", "norvane.log", "old.log",
                 [](TempDir const& tmp, fs::path const& log) {
                     moved_away(tmp, log);
                     ::mkfifo(log.c_str(), 0600);
                     return UniqueFd(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                 },
                 removed,
                 [](TempDir const&, int reader) { return fifo_reader_got(reader); },
                 "", "Daemon log must be a regular file"},
        Obstacle{"PidFileOfTheRun", "norvane.log", "old.log",
                 [](TempDir const& tmp, fs::path const& log) {
                     UniqueFd held = moved_away(tmp, log);
                     fs::create_hard_link(tmp / "norvane.pid", log);
                     return held;
                 },
                 removed, [](TempDir const& tmp, int) { return file_text(tmp / "norvane.pid"); }, "norvane 1\n",
                 "Daemon log must differ from PID file, IQ input, WAV output and ALL.TXT"},
        Obstacle{"Directory", "norvane.log", "old.log",
                 [](TempDir const& tmp, fs::path const& log) {
                     UniqueFd held = moved_away(tmp, log);
                     fs::create_directory(log);
                     return held;
                 },
                 removed, nothing, "", "Open daemon log: Is a directory"},
        Obstacle{"DirectoryMovedAway", "logs/norvane.log", "logs.old/norvane.log",
                 [](TempDir const& tmp, fs::path const&) {
                     fs::rename(tmp / "logs", tmp / "logs.old");
                     return UniqueFd();
                 },
                 [](TempDir const& tmp, fs::path const&) { fs::create_directory(tmp / "logs"); }, nothing, "",
                 "Open daemon log: No such file or directory"}),
    [](testing::TestParamInfo<Obstacle> const& info) { return info.param.name; });

}  // namespace

namespace {

// Each spell without a log at the name is told in the log the daemon has then, however many
// came before: a directory put at the name, after two rotations.
TEST(RefusedLogAgain, EachSpellIsToldInTheLogItLeftLinesIn)
{
    TempDir tmp;
    fs::path const log = tmp / "norvane.log";
    std::string const lost = "Log file was moved or removed; a new " + log.string() +
                             " could not be opened (Open daemon log: Is a directory); writing on to this log\n";
    {
        DaemonLogStreams streams(log.string());
        log_line("before");
        for (char const* spell : {"1", "2"}) {
            fs::rename(log, tmp / (std::string("old.log.") + spell));
            fs::create_directory(log);
            log_line(std::string("lost ") + spell);
            fs::remove(log);
            log_line(std::string("back ") + spell);
        }
    }
    EXPECT_EQ(file_text(tmp / "old.log.1"), "before\n" + lost + "lost 1\n");
    EXPECT_EQ(file_text(tmp / "old.log.2"), told + log.string() + "\nback 1\n" + lost + "lost 2\n");
    EXPECT_EQ(file_text(log), told + log.string() + "\nback 2\n");
}

}  // namespace
