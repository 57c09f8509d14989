// The start-up pipe and PID-file record, the detached start and --kill: what a waiting parent
// reads, what is left behind, and which processes a stop request may reach.
#include "app/daemonize.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "core/unique_fd.hpp"
#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/fifo_reader_got.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/lock_owner.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/stop_told.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Everything written to the pipe until its last write end closes.
std::string read_all(int fd)
{
    // read returns 0 only once every write end is closed, so each test must close the write end it
    // holds or hand it to a Daemon that closes it.
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// Pipe has no destructor; its ends are closed by read_all, by Daemon or by hand.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read_end = ends[0];
        write_end = ends[1];
    }
};

// ready writes "S" and the PID once, then closes the write end and sets startup_pipe to -1. That
// close is what lets read_all reach end of file.
TEST(Daemon, ReadySendsSAndThePidOnceAndClosesThePipe)
{
    Pipe pipe;
    {
        Daemon daemon;
        daemon.startup_pipe = pipe.write_end;
        daemon.ready();
        EXPECT_EQ(daemon.startup_pipe, -1);
        daemon.ready();  // nothing more to say
    }
    EXPECT_EQ(read_all(pipe.read_end), "S" + std::to_string(::getpid()));
}

TEST(Daemon, EndingBeforeReadyTellsTheWaitingParent)
{
    Pipe pipe;
    {
        Daemon daemon;
        daemon.startup_pipe = pipe.write_end;
    }
    std::string const status = read_all(pipe.read_end);
    // The size of 39 is 1 for 'E' plus 38 message characters, so no terminating NUL byte is
    // written.
    EXPECT_EQ(status, "EDaemon exited before startup completed");
    EXPECT_EQ(status.size(), 39u);
}

TEST(Daemon, AnErrorStatusIsTheOnlyMessage)
{
    Pipe pipe;
    {
        Daemon daemon;
        daemon.startup_pipe = pipe.write_end;
        std::string const message = "ECannot open IQ input";
        daemon.send_status(message.data(), message.size());
        // After an E status has been sent, ready adds nothing.
        daemon.ready();
    }
    EXPECT_EQ(read_all(pipe.read_end), "ECannot open IQ input");
}

TEST(Daemon, AParentThatWentAwayIsNoFailure)
{
    // The program ignores SIGPIPE from its first line on; the write then fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    ::close(pipe.read_end);
    Daemon daemon;
    daemon.startup_pipe = pipe.write_end;
    daemon.ready();
    EXPECT_EQ(daemon.startup_pipe, -1);
}

// The descriptor is opened without a lock. Destroying the Daemon truncates the file to zero but
// keeps the path.
TEST(Daemon, EndingEmptiesThePidFileWithoutRemovingIt)
{
    TempDir tmp;
    auto const path = tmp.write_file("norvane.pid", "norvane 4242\n");
    {
        Daemon daemon;
        daemon.pid_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(daemon.pid_fd, 0);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// The parent's command ends as soon as it reads the failure, so the PID file must already be
// free by then: the failing process here is held back after reporting and checked while it
// still runs.
TEST(Daemon, AFailedStartFreesThePidFileBeforeTheParentHearsOfIt)
{
    TempDir tmp;
    auto const path = tmp.write_file("norvane.pid", "");
    Pipe status;
    Pipe hold;
    // The child takes the write lock and writes a PID line, as a daemon would. After fail it
    // blocks on the hold pipe, so the parent checks the file and the lock while the child still
    // runs.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(status.read_end);
        ::close(hold.write_end);
        int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // Exit code 3 marks a setup failure, and 4 means fail left a descriptor open. _exit skips
        // gtest's teardown in the forked copy.
        if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0 || ::write(fd, "norvane 1\n", 10) != 10)
            ::_exit(3);
        Daemon daemon;
        daemon.startup_pipe = status.write_end;
        daemon.pid_fd = fd;
        std::string const message = "ECannot open IQ input";
        daemon.fail(message.data(), message.size());
        char byte = 0;
        // The read returns 0 when the parent closes hold.write_end; an EINTR retries it.
        while (::read(hold.read_end, &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(daemon.startup_pipe == -1 && daemon.pid_fd == -1 ? 0 : 4);
    }
    ::close(status.write_end);
    ::close(hold.read_end);
    // The parent closed its own status.write_end, so this end of file comes from fail closing the
    // child's copy.
    EXPECT_EQ(read_all(status.read_end), "ECannot open IQ input");
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // A lock owner of 0 means nobody holds the lock, even though the child is still alive.
    EXPECT_EQ(lock_owner(path), 0);
    ::close(hold.write_end);
    int child_status = 0;
    while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    // Only exit status 0 confirms that fail reset both startup_pipe and pid_fd to -1.
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;
}

// A forked copy of this test program that holds the write lock on a PID file, as a daemon
// would, until it is signalled. Its content is written by the holder itself: "norvane" and its
// own PID unless the test asks for other text.
class LockHolder {
public:
    // The child writes "R" only after taking the lock and writing the content. The constructor
    // therefore returns with the lock held, or gets end of file and fails the EXPECT if the child
    // exited with 3 or 4.
    LockHolder(std::filesystem::path const& path, bool ignore_term, std::string const& content = {})
    {
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // With SIGTERM ignored, only the SIGKILL from the destructor ends the holder.
            if (ignore_term)
                std::signal(SIGTERM, SIG_IGN);
            int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0)
                ::_exit(3);
            char text[64];
            int length = 0;
            if (content.empty())
                length = std::snprintf(text, sizeof text, "norvane %ld\n", static_cast<long>(::getpid()));
            // The truncate drops earlier content such as "norvane 4242\n" before the new text is
            // written.
            if (::ftruncate(fd, 0) != 0 ||
                (content.empty() ? ::write(fd, text, static_cast<std::size_t>(length))
                                 : ::write(fd, content.data(), content.size())) < 0 ||
                ::write(ready[1], "R", 1) != 1)
                ::_exit(4);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the lock holder did not start";
        ::close(ready[0]);
    }

    // SIGKILL is used because the holder may ignore SIGTERM. Waiting reaps the child so no zombie
    // is left.
    ~LockHolder()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    pid_t pid() const { return pid_; }

    // The signal that ended the holder, after waiting for it to end.
    int wait()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        // This returns the ending signal, or 0 for a normal exit such as _exit(3).
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

Options kill_options(std::filesystem::path const& pid_file)
{
    Options options;
    options.kill = true;
    options.pid_file = pid_file.string();
    return options;
}

TEST(KillDaemon, StopsTheHolderOfThePidFileLock)
{
    TempDir tmp;
    auto const path = tmp / "norvane.pid";
    LockHolder holder(path, false);
    // kill_daemon returns the report text rather than printing it.
    EXPECT_EQ(kill_daemon(kill_options(path)), "Stopped daemon PID " + std::to_string(holder.pid()) + "\n");
    EXPECT_EQ(holder.wait(), SIGTERM);
}

TEST(KillDaemon, NothingToStopIsNoError)
{
    TempDir tmp;
    auto const path = tmp / "norvane.pid";
    std::string const none = "No daemon is running (PID file: " + path.string() + ")\n";
    EXPECT_EQ(kill_daemon(kill_options(path)), none);  // no file
    tmp.write_file("norvane.pid", "norvane 4242\n");
    // A file with no lock holder gets the same answer as a missing file and keeps its content.
    EXPECT_EQ(kill_daemon(kill_options(path)), none);  // nobody holds its lock
    EXPECT_EQ(file_text(path), "norvane 4242\n");
}

class KillDaemonContent : public testing::TestWithParam<std::string> {};

TEST_P(KillDaemonContent, AFileThatDoesNotNameItsLockOwnerIsNotSignalled)
{
    TempDir tmp;
    auto const path = tmp / "norvane.pid";
    // Each content fails to name the holder's PID. The cases are a wrong PID, a blank line, no
    // PID, another name, trailing characters and a number too large to parse.
    LockHolder holder(path, false, GetParam());
    try {
        kill_daemon(kill_options(path));
        ADD_FAILURE() << "signalled despite " << GetParam();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Daemon PID file does not match its lock owner; refusing to signal");
    }
    EXPECT_EQ(lock_owner(path), holder.pid());  // still running
}

INSTANTIATE_TEST_SUITE_P(Contents, KillDaemonContent,
                         testing::Values("norvane 1\n", " \n", "norvane\n", "other 1\n", "norvane 12abc\n",
                                         "norvane 99999999999999999999\n"));

TEST(KillDaemon, ExtraWordsAfterTheOwnersPidAreRefused)
{
    TempDir tmp;
    auto const path = tmp / "norvane.pid";
    // The holder writes "norvane" and its own PID; the extra word comes after.
    LockHolder holder(path, false);
    // The temporary stream is flushed and closed at the end of the statement, before kill_daemon
    // reads the file.
    std::ofstream(path, std::ios::app) << "extra\n";
    EXPECT_THROW(
        {
            try {
                kill_daemon(kill_options(path));
            } catch (std::runtime_error const& error) {
                EXPECT_STREQ(error.what(), "Daemon PID file does not match its lock owner; refusing to signal");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(lock_owner(path), holder.pid());
}

TEST(KillDaemon, ADaemonThatIgnoresTheStopRequestIsReportedAfterTenSeconds)
{
    TempDir tmp;
    auto const path = tmp / "norvane.pid";
    // Because the holder ignores SIGTERM, this test runs for about ten seconds before kill_daemon
    // gives up.
    LockHolder holder(path, true);
    try {
        kill_daemon(kill_options(path));
        ADD_FAILURE() << "reported as stopped";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "SIGTERM sent, but daemon did not exit within ten seconds");
    }
    EXPECT_EQ(lock_owner(path), holder.pid());
}

// The whole program: norvane started detached against a live rtl_tcp stand-in, in a directory
// of its own (the PID and log files are relative to it).
class DaemonProgram : public testing::Test {
protected:
    // Running in tmp puts the default relative norvane.pid and norvane.log there, and gives
    // --pid-file paths their base.
    ProcessResult norvane(std::vector<std::string> const& arguments) const
    {
        ProcessRun run;
        run.argv = {NORVANE_EXE};
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        run.working_directory = tmp.path().string();
        run.timeout_ms = 60000;
        return run_process(run);
    }

    std::vector<std::string> daemon_arguments(int port, std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> arguments = {"--daemon",        "--mode",       "decoder",    "--backend",
                                              "rtl-sdr",         "--rtl-port",   std::to_string(port),
                                              "--sample-rate",   "240000",       "--frequencies", "14.074M",
                                              "--all-txt",       (tmp / "ALL.TXT").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    TempDir tmp;
};

// A port on loopback where nothing accepts: bound, never listening, so connects are refused.
class RefusingPort {
public:
    RefusingPort()
    {
        // Binding port 0 lets the kernel pick a free port, which getsockname then reads. Holding
        // the bound socket without listening keeps the port taken and makes connects to it
        // refused.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(DaemonProgram, StartsDetachedRefusesASecondStartAndStopsOnKill)
{
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(240000));

    ProcessResult const started = norvane(daemon_arguments(server.port()));
    ASSERT_EQ(started.exit_status, 0) << started.err;
    EXPECT_EQ(started.err, "");
    std::string const prefix = "Daemon started: PID ";
    ASSERT_EQ(started.out.rfind(prefix, 0), 0u) << started.out;
    // The PID is the text between the prefix and the first ';'.
    std::string const pid = started.out.substr(prefix.size(), started.out.find(';') - prefix.size());
    EXPECT_EQ(started.out, prefix + pid + "; log: norvane.log\n");
    auto const pid_file = tmp / "norvane.pid";
    EXPECT_EQ(file_text(pid_file), "norvane " + pid + "\n");
    EXPECT_EQ(std::to_string(lock_owner(pid_file)), pid);
    // Only owner read and write are allowed, that is mode 0600.
    EXPECT_EQ(std::filesystem::status(pid_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The same PID file again: refused by the detached process, reported by its parent.
    RefusingPort unused;
    // The refused port means a start that got past the PID file would fail with a connect error
    // instead of the PID-file refusal.
    ProcessResult const second = norvane(daemon_arguments(unused.port()));
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Error: A daemon already holds the PID file: norvane.pid\n");
    EXPECT_EQ(file_text(pid_file), "norvane " + pid + "\n");

    ProcessResult const stopped = norvane({"--kill"});
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped daemon PID " + pid + "\n");
    EXPECT_TRUE(std::filesystem::exists(pid_file));
    EXPECT_EQ(std::filesystem::file_size(pid_file), 0u);
    EXPECT_EQ(lock_owner(pid_file), 0);

    std::string const log = file_text(tmp / "norvane.log");
    EXPECT_NE(log.find("Daemon PID " + pid + " starting\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Error: A daemon already holds the PID file: norvane.pid\n"), std::string::npos) << log;
    // What stopped it is told before its end, the pool's status line.
    expect_stop_told(log, "SIGTERM", "Decoder jobs: submitted=");

    // A second --kill finds no lock holder and still exits 0.
    ProcessResult const again = norvane({"--kill"});
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.out, "No daemon is running (PID file: norvane.pid)\n");
}

TEST_F(DaemonProgram, AFailureAfterDetachingReachesTheWaitingCommand)
{
    RefusingPort unused;
    std::string const port = std::to_string(unused.port());
    // The connect error arises after detaching. The parent learns of it only through the startup
    // pipe, and it is also written to the log.
    std::string const message = "Cannot connect to rtl_tcp at 127.0.0.1:" + port +
                                "; start the external server with rtl_tcp -a HOST -p PORT -d INDEX_OR_SERIAL";
    ProcessResult const result = norvane(daemon_arguments(unused.port()));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: " + message + "\n");
    std::string const log = file_text(tmp / "norvane.log");
    EXPECT_NE(log.find("Error: " + message + "\n"), std::string::npos) << log;
    // It held the lock, so it leaves the file empty and unlocked.
    EXPECT_EQ(std::filesystem::file_size(tmp / "norvane.pid"), 0u);
    EXPECT_EQ(lock_owner(tmp / "norvane.pid"), 0);
}

TEST_F(DaemonProgram, ALongErrorIsCutForTheParentAndWholeInTheLog)
{
    // A PID file path long enough that the refusal naming it is 3000 bytes.
    std::string const lead = "A daemon already holds the PID file: ";
    std::string relative;
    // Each step adds a 199-byte directory name plus '/', 200 bytes in all. The lead is 37 bytes,
    // leaving 2963, so the loop stops at 2800 bytes (14 directories) and the file name gets 163
    // 'p's.
    while (relative.size() + 200 < 3000 - lead.size())
        relative += std::string(199, 'd') + "/";
    std::filesystem::create_directories(tmp / relative);
    relative += std::string(3000 - lead.size() - relative.size(), 'p');
    std::string const message = lead + relative;
    ASSERT_EQ(message.size(), 3000u);
    LockHolder holder(tmp / relative, false);

    RefusingPort unused;
    ProcessResult const result = norvane(daemon_arguments(unused.port(), {"--pid-file", relative}));
    EXPECT_EQ(result.exit_status, 1);
    // The parent shows only the first 2047 bytes of the message, while the log keeps all 3000.
    EXPECT_EQ(result.err, "Error: " + message.substr(0, 2047) + "\n");
    EXPECT_EQ(file_text(tmp / "norvane.log"), "Error: " + message + "\n");
    EXPECT_EQ(lock_owner(tmp / relative), holder.pid());
}

TEST_F(DaemonProgram, APidFileOfSomeoneElseIsNeitherFollowedNorTaken)
{
    auto const victim = tmp.write_file("victim", "precious\n");
    if (::geteuid() == 0) {
        // As root, the victim is handed to uid 65534 so that it belongs to another user.
        ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
    }
    std::filesystem::create_symlink(victim, tmp / "link.pid");
    RefusingPort unused;
    ProcessResult const linked = norvane(daemon_arguments(unused.port(), {"--pid-file", "link.pid"}));
    EXPECT_EQ(linked.exit_status, 1);
    // The symbolic link is not followed: opening it fails with ELOOP, and the victim is unchanged.
    EXPECT_EQ(linked.err, "Error: Open daemon PID file: Too many levels of symbolic links\n");
    EXPECT_EQ(file_text(victim), "precious\n");

    if (::geteuid() != 0)
        GTEST_SKIP() << "a file of another user can only be made as root";
    ProcessResult const foreign = norvane(daemon_arguments(unused.port(), {"--pid-file", "victim"}));
    EXPECT_EQ(foreign.exit_status, 1);
    EXPECT_EQ(foreign.err, "Error: Daemon PID file must be a regular file owned by the current user\n");
    EXPECT_EQ(file_text(victim), "precious\n");
}

// What --log-file names at start that no log may be: refused before the daemon detaches, and
// left as it was. `place` puts it at "norvane.log" and returns what stays open meanwhile;
// `untouched` tells what it leads to afterwards, which must be what it held.
struct RefusedStartLog {
    std::string name;
    std::function<UniqueFd(TempDir const&)> place;
    std::string error;
    std::function<std::string(TempDir const&, int held)> untouched;
    std::string expected_untouched;
};

void PrintTo(RefusedStartLog const& log, std::ostream* out) { *out << log.name; }

class DaemonProgramStartLog : public DaemonProgram, public testing::WithParamInterface<RefusedStartLog> {};

TEST_P(DaemonProgramStartLog, IsRefusedAndLeftAsItWas)
{
    RefusedStartLog const& c = GetParam();
    // held keeps, for example, the FIFO's reader open while norvane runs.
    UniqueFd const held = c.place(tmp);
    RefusingPort unused;
    ProcessResult const result = norvane(daemon_arguments(unused.port()));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: " + c.error + "\n");
    EXPECT_EQ(c.untouched(tmp, held.get()), c.expected_untouched);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, DaemonProgramStartLog,
    testing::Values(
        RefusedStartLog{"HardLinkToThePidFile",
                        [](TempDir const& tmp) {
                            tmp.write_file("norvane.pid", "kept\n");
                            // The hard link makes the log and the PID file one inode, which is
                            // refused even though the names differ.
                            std::filesystem::create_hard_link(tmp / "norvane.pid", tmp / "norvane.log");
                            return UniqueFd();
                        },
                        "Daemon log must differ from PID file, IQ input, WAV output and ALL.TXT",
                        [](TempDir const& tmp, int) { return file_text(tmp / "norvane.pid"); }, "kept\n"},
        RefusedStartLog{"SymbolicLink",
                        [](TempDir const& tmp) {
                            tmp.write_file("elsewhere", "kept\n");
                            std::filesystem::create_symlink("elsewhere", tmp / "norvane.log");
                            return UniqueFd();
                        },
                        "Open daemon log: Too many levels of symbolic links",
                        [](TempDir const& tmp, int) { return file_text(tmp / "elsewhere"); }, "kept\n"},
        RefusedStartLog{"FifoWithAReader",
                        [](TempDir const& tmp) {
                            EXPECT_EQ(::mkfifo((tmp / "norvane.log").c_str(), 0600), 0);
                            // The reader opens with O_NONBLOCK so opening a FIFO with no writer
                            // does not block. An empty result from fifo_reader_got means nothing
                            // reached the reader.
                            return UniqueFd(::open((tmp / "norvane.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                        },
                        "Daemon log must be a regular file",
                        [](TempDir const&, int reader) { return fifo_reader_got(reader); },
                        ""}),
    [](testing::TestParamInfo<RefusedStartLog> const& info) { return info.param.name; });

TEST_F(DaemonProgram, KillRefusesALockHeldByAnotherProgram)
{
    // The holder is this test program; the --kill comes from norvane.
    LockHolder holder(tmp / "norvane.pid", false);
    // The lock holder is this test binary, not norvane, so --kill refuses to signal it and the
    // holder keeps the lock.
    ProcessResult const result = norvane({"--kill"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: PID file is held by another executable; refusing to signal\n");
    EXPECT_EQ(lock_owner(tmp / "norvane.pid"), holder.pid());
}

}  // namespace
