/*
 * Tests the decoder-program layer: finding the program on PATH, parsing and formatting UTC stamps,
 * building each mode's command line, running a decoder as a child process, and parsing its output
 * lines into spots. The run tests start small programs from the testbed decoders directory and
 * read back what they print, write to files or leave in FIFOs. Each test makes its own TempDir,
 * and the scoped helpers put the process-wide environment and working directory back when they go
 * out of scope. Line parsing is driven by per-mode tables, where `none` marks a line that must
 * yield no spot and must not throw.
 */
#include "decode/decoder_programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

std::string const decoders_dir = NORVANE_SOURCE_DIR "/testbed/decoders";
// Turns a test program's bare name into its path under the decoders directory, so every run test
// starts a known program without relying on PATH.
std::string stand_in(std::string const& name) { return decoders_dir + "/" + name; }

// 2024-03-15 12:04:15 UTC, a FT8 interval start; 12:04:00 is a WSPR interval start.
constexpr double ft8_start = 1710504255.0;
// These two instants appear in decoder lines as 120415 and 1204, and the lines below are accepted
// only when they carry those texts.
constexpr double wspr_start = 1710504240.0;

// Sets an environment variable for one scope. On destruction it puts back the earlier value, or
// unsets the variable if it had none. The variable is process-wide, so tests using it must not run
// in parallel with others that read it.
class ScopedEnvironment {
public:
    ScopedEnvironment(char const* name, std::string const& value) : name_(name)
    {
        if (char const* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    char const* name_;
    std::optional<std::string> old_;
};

// Changes the process's working directory for one scope and restores the earlier one on
// destruction. This affects every thread, not just the test.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(fs::path const& path) : old_(fs::current_path()) { fs::current_path(path); }
    ~ScopedWorkingDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Writes a shell script that exits 0 and gives it owner read, write and execute. That is all the
// PATH search needs in order to treat the file as a runnable program.
void make_executable(fs::path const& path)
{
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
}

// Reads a pid that a test program wrote to a file. A missing or empty file records a test failure
// and returns 0, which process_ends then reports as false.
pid_t read_pid(fs::path const& file)
{
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    EXPECT_GT(pid, 0) << file;
    return pid;
}

// Waits (on the process itself, not a clock) until pid has ended; false if it is still alive
// after a minute.
bool process_ends(pid_t pid)
{
    if (pid <= 0)
        return false;
    // A pidfd refers to this exact process, so a reused pid cannot confuse the wait. ESRCH means
    // the process is already gone, which counts as ended.
    int const fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd entry{fd, POLLIN, 0};
    // The pidfd becomes readable once the process exits, so poll returning 1 means it ended. It
    // returns 0 if the process is still alive after 60000 ms.
    int const ready = ::poll(&entry, 1, 60000);
    ::close(fd);
    return ready == 1;
}

// Collects the key=value lines the argument-dump program prints. Argument lines are skipped so
// that an argument containing '=' cannot overwrite a real key. A repeated key keeps its last
// value.
std::map<std::string, std::string> key_values(std::string const& output)
{
    std::map<std::string, std::string> values;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        auto const equals = line.find('=');
        if (equals != std::string::npos && line.compare(0, 4, "arg=") != 0)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// Returns the text after "arg=" on each such line, in output order. The test compares this list
// with the command line that was built.
std::vector<std::string> dumped_arguments(std::string const& output)
{
    std::vector<std::string> arguments;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "arg=") == 0)
            arguments.push_back(line.substr(4));
    }
    return arguments;
}

// Runs one of the test programs with fixed FT8 settings (depth 3, high 4000 Hz, 14.074 MHz dial,
// x.wav). Only the working directory, stop flag and time limit vary.
DecoderRun run_stand_in(std::string const& name, fs::path const& dir, std::atomic<bool> const& stop,
                        double limit_s = 60.0)
{
    return run_decoder_process(stand_in(name), dir, "x.wav", DigitalMode::FT8, 3, 4000, stop, ft8_start,
                               14074000.0, limit_s);
}

// --- finding the program ---------------------------------------------------------------

TEST(FindDecoderExecutable, SearchesPathInOrderWithEmptyEntryAsCurrentDirectory)
{
    TempDir tmp;
    fs::create_directories(tmp / "first");
    fs::create_directories(tmp / "here");
    fs::create_directories(tmp / "third");
    // first/dec and first/other sit earlier on PATH than the runnable programs, so the search must
    // pass over a file without execute permission and over a directory.
    std::ofstream(tmp / "first" / "dec") << "not executable\n";  // present but not runnable
    fs::create_directories(tmp / "first" / "other");             // a directory is no program
    make_executable(tmp / "here" / "dec");
    make_executable(tmp / "third" / "dec");
    make_executable(tmp / "third" / "other");
    make_executable(tmp / "third" / "only");

    ScopedWorkingDirectory cwd(tmp / "here");
    // The empty entry between the two colons stands for the current directory, here/. So "dec"
    // resolves to here/dec rather than third/dec, and the result is still an absolute path.
    ScopedEnvironment path("PATH", (tmp / "first").string() + "::" + (tmp / "third").string());
    EXPECT_TRUE(fs::equivalent(find_decoder_executable("dec", DigitalMode::FT8), tmp / "here" / "dec"));
    EXPECT_TRUE(fs::path(find_decoder_executable("dec", DigitalMode::FT8)).is_absolute());
    EXPECT_EQ(find_decoder_executable("other", DigitalMode::FT8), (tmp / "third" / "other").string());
    EXPECT_EQ(find_decoder_executable("only", DigitalMode::WSPR), (tmp / "third" / "only").string());
}

TEST(FindDecoderExecutable, NameWithSlashIsTakenAsPathMadeAbsolute)
{
    TempDir tmp;
    make_executable(tmp / "dec");
    ScopedWorkingDirectory cwd(tmp.path());
    EXPECT_TRUE(fs::equivalent(find_decoder_executable("./dec", DigitalMode::FT8), tmp / "dec"));
    EXPECT_TRUE(fs::path(find_decoder_executable("./dec", DigitalMode::FT8)).is_absolute());
}

struct MissingCase {
    DigitalMode mode;
    char const* hint;
};

class MissingDecoder : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingDecoder, DirectoryOrUnknownNameIsRefusedWithTheModesHint)
{
    TempDir tmp;
    fs::create_directories(tmp / "dir");
    ScopedEnvironment path("PATH", tmp.path().string());
    // One directory path and one name found nowhere on PATH. Both must raise the same message,
    // ending in the hint for the given mode.
    for (std::string const& name : {(tmp / "dir").string(), std::string("no-such-decoder")}) {
        try {
            find_decoder_executable(name, GetParam().mode);
            FAIL() << name;
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(error.what(), "Cannot find decoder executable: " + name + GetParam().hint);
        }
    }
}

// FT8 and FT4 share a hint, as do JS8 and JS8_SLOW. WSPR points to its own option.
INSTANTIATE_TEST_SUITE_P(
    Modes, MissingDecoder,
    ::testing::Values(
        MissingCase{DigitalMode::FT8, " (install wsjtx or use --decoder PATH)"},
        MissingCase{DigitalMode::FT4, " (install wsjtx or use --decoder PATH)"},
        MissingCase{DigitalMode::JS8, " (build the separate extras/js8-decoder program and use --js8-decoder PATH)"},
        MissingCase{DigitalMode::JS8_SLOW,
                    " (build the separate extras/js8-decoder program and use --js8-decoder PATH)"},
        MissingCase{DigitalMode::WSPR, " (install wsjtx or use --wspr-decoder PATH)"}));

// --- UTC texts ------------------------------------------------------------------------

struct StampCase {
    char const* text;
    std::time_t seconds;  // when valid
    char const* error;    // nullptr when valid
};

class UtcStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(UtcStamp, ParsesOrRefuses)
{
    // Valid rows must give their exact epoch seconds. Refused rows must throw runtime_error with
    // one of the two messages, so a wrong form and an impossible date can be told apart.
    auto const& c = GetParam();
    if (c.error == nullptr) {
        EXPECT_EQ(parse_utc_timestamp(c.text), c.seconds);
        return;
    }
    try {
        parse_utc_timestamp(c.text);
        FAIL() << c.text;
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), c.error);
    }
}

constexpr char const* bad_form = "UTC timestamp must be YYYYMMDD_HHMMSS";
constexpr char const* bad_time = "Invalid UTC timestamp";

// Worked values: 20240229_235959 is 1709251199, and 20240315_120415 is 1710504255, which is
// ft8_start. Hour 25 fails the form check. 30 February, 29 February 2023 and any time before 1970
// pass the form but are refused as invalid times.
INSTANTIATE_TEST_SUITE_P(
    Table, UtcStamp,
    ::testing::Values(StampCase{"20240315_120415", 1710504255, nullptr}, StampCase{"19700101_000000", 0, nullptr},
                      StampCase{"20240229_235959", 1709251199, nullptr},
                      StampCase{"20240230_120000", 0, bad_time},   // 30 February
                      StampCase{"20230229_120000", 0, bad_time},   // not a leap year
                      StampCase{"20240315_250000", 0, bad_form},
                      StampCase{"19691231_235959", 0, bad_time},   // before the epoch
                      StampCase{"2024-03-15_1204", 0, bad_form},   // dashes
                      StampCase{"20240315_1204", 0, bad_form},     // too short
                      StampCase{"20240315_120415Z", 0, bad_form},  // too long
                      StampCase{"", 0, bad_form}));

TEST(FormatUtc, FormatsAndRefusesEmptyResults)
{
    // %y gives two digits, so 2024 becomes 24. An empty format gives an empty result, which is
    // refused. Negative or NaN seconds are refused, and 1710504255.9 is cut down to 1710504255,
    // not rounded up.
    EXPECT_EQ(format_utc(1710504255, "%y%m%d_%H%M%S"), "240315_120415");
    EXPECT_EQ(format_utc(1710504255, "%H%M"), "1204");
    EXPECT_THROW(format_utc(1710504255, ""), std::runtime_error);
    EXPECT_THROW(utc_whole_seconds(-1.0), std::runtime_error);
    EXPECT_THROW(utc_whole_seconds(std::numeric_limits<double>::quiet_NaN()), std::runtime_error);
    EXPECT_EQ(utc_whole_seconds(1710504255.9), 1710504255);
}

TEST(RemoveDirectoryTree, RemovesTreeAndIgnoresMissingOrEmptyPaths)
{
    TempDir tmp;
    fs::create_directories(tmp / "ws" / "worker-1");
    std::ofstream(tmp / "ws" / "worker-1" / "a.wav") << "x";
    remove_directory_tree(tmp / "ws");
    EXPECT_FALSE(fs::exists(tmp / "ws"));
    // A second call on the removed tree and a call with an empty path must both return without
    // throwing. The temp directory itself must stay.
    remove_directory_tree(tmp / "ws");
    remove_directory_tree("");
    EXPECT_TRUE(fs::exists(tmp.path()));
}

// --- command lines --------------------------------------------------------------------

struct CommandCase {
    char const* name;
    DigitalMode mode;
    int depth;
    int high_hz;
    double dial_hz;
    // Holds only the arguments between the program path and the WAV name. The test adds those two
    // ends before comparing.
    std::vector<std::string> expected;  // after the program path, before the WAV name
};

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

// Builds the shared argument list for FT8 and FT4, which differ only in mode flag, period, depth
// and high frequency. The other flags are fixed.
std::vector<std::string> jt9_arguments(char const* mode_flag, char const* period, char const* depth,
                                       char const* high)
{
    return {mode_flag, "-p", period, "-d", depth, "-w", "0", "-m", "1", "-L", "0", "-H", high,
            "-c", "b", "-x", "b", "-Q", "0", "-a", ".", "-t", "."};
}

TEST_P(CommandLine, IsExactAndReachesTheProgramUnchanged)
{
    auto const& c = GetParam();
    std::vector<std::string> expected{"/opt/dec"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.push_back("240315_120415.wav");
    // The built line is checked exactly, then the same inputs are run through the argument-dump
    // program to show the arguments reach the child unchanged and that it runs in the given
    // directory.
    EXPECT_EQ(decoder_command_line("/opt/dec", "240315_120415.wav", c.mode, c.depth, c.high_hz, ft8_start, c.dial_hz),
              expected);

    // The same arguments arrive in a real process, which runs in the given directory.
    TempDir tmp;
    std::atomic<bool> stop{false};
    auto const run = run_decoder_process(stand_in("argv_dump"), tmp.path(), "240315_120415.wav", c.mode, c.depth,
                                         c.high_hz, stop, ft8_start, c.dial_hz, 60.0);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    // The child's argv[0] is its own path, not /opt/dec, so the comparison starts after the first
    // element.
    std::vector<std::string> arrived(expected.begin() + 1, expected.end());
    EXPECT_THAT(dumped_arguments(run.output), ElementsAreArray(arrived));
    EXPECT_TRUE(fs::equivalent(key_values(run.output)["cwd"], tmp.path()));
}

// FT8 uses -8 with a 15 s period and FT4 uses -5 with 7.5 s. JS8 speeds map to letters A, B, C and
// E, with the UTC as HHMMSS. JS8_FAST's 6000 Hz high is capped to 5000. WSPR gives the dial in MHz
// with six decimals (14095600 becomes 14.095600, 474200 becomes 0.474200) and adds -d at depth 3,
// nothing at depth 2 and -q at depth 1.
INSTANTIATE_TEST_SUITE_P(
    Modes, CommandLine,
    ::testing::Values(
        CommandCase{"ft8_depth3", DigitalMode::FT8, 3, 4000, 14074000.0, jt9_arguments("-8", "15", "3", "4000")},
        CommandCase{"ft4_depth1", DigitalMode::FT4, 1, 3000, 14080000.0, jt9_arguments("-5", "7.5", "1", "3000")},
        CommandCase{"ft8_wide", DigitalMode::FT8, 2, 6000, 7074000.0, jt9_arguments("-8", "15", "2", "6000")},
        CommandCase{"js8", DigitalMode::JS8, 3, 4000, 14078000.0,
                    {"--mode", "A", "--utc", "120415", "--high", "4000"}},
        CommandCase{"js8_fast_capped", DigitalMode::JS8_FAST, 3, 6000, 14078000.0,
                    {"--mode", "B", "--utc", "120415", "--high", "5000"}},
        CommandCase{"js8_turbo", DigitalMode::JS8_TURBO, 1, 3000, 14078000.0,
                    {"--mode", "C", "--utc", "120415", "--high", "3000"}},
        CommandCase{"js8_slow", DigitalMode::JS8_SLOW, 2, 5000, 14078000.0,
                    {"--mode", "E", "--utc", "120415", "--high", "5000"}},
        CommandCase{"wspr_depth3", DigitalMode::WSPR, 3, 4000, 14095600.0, {"-a", ".", "-f", "14.095600", "-d"}},
        CommandCase{"wspr_depth2", DigitalMode::WSPR, 2, 4000, 14095600.0, {"-a", ".", "-f", "14.095600"}},
        CommandCase{"wspr_depth1", DigitalMode::WSPR, 1, 4000, 474200.0, {"-a", ".", "-f", "0.474200", "-q"}}),
    [](auto const& info) { return std::string(info.param.name); });

// --- running a decoder ------------------------------------------------------------------

TEST(RunDecoderProcess, ChildGetsOwnGroupNiceDevNullStdinAndDefaultSignals)
{
    // The daemon ignores SIGPIPE and its threads may block signals; a decoder must see neither.
    struct sigaction ignore {};
    struct sigaction old_pipe {};
    ignore.sa_handler = SIG_IGN;
    // The test process ignores SIGPIPE and blocks SIGUSR1 in this thread before the run, then
    // restores both right after it, so the child can only show default dispositions if the spawn
    // resets them.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    TempDir tmp;
    std::atomic<bool> stop{false};
    auto const run = run_stand_in("argv_dump", tmp.path(), stop);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    auto values = key_values(run.output);
    // A pgid equal to the pid means the child leads its own process group, which is what lets a
    // kill reach everything it started.
    EXPECT_EQ(values["pgid"], values["pid"]);
    EXPECT_EQ(values["nice"], "10");
    EXPECT_EQ(values["stdin"], "/dev/null");
    // sigign and sigblk are hexadecimal masks where signal n is bit n-1. SIGPIPE (13 on Linux) is
    // bit 12, and it must be clear in both.
    EXPECT_EQ(std::stoull(values["sigign"], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(std::stoull(values["sigblk"], nullptr, 16) & (1ull << (SIGUSR1 - 1)), 0u);
    EXPECT_THAT(run.output, HasSubstr("stderr line\n"));  // standard error is captured too
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(run.stopped);
}

class ExitStatus : public ::testing::TestWithParam<int> {};

TEST_P(ExitStatus, IsReportedWithTheOutput)
{
    TempDir tmp;
    // The program prints output.txt and exits with the code in exit_code, so the output and the
    // status are checked together.
    tmp.write_file("output.txt", "120415 -10  0.3 1500 ~  CQ K1ABC FN42\n<DecodeFinished>\n");
    tmp.write_file("exit_code", std::to_string(GetParam()));
    std::atomic<bool> stop{false};
    auto const run = run_stand_in("replay_output", tmp.path(), stop);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), GetParam());
    EXPECT_EQ(run.output, "120415 -10  0.3 1500 ~  CQ K1ABC FN42\n<DecodeFinished>\n");
    EXPECT_FALSE(run.timed_out);
}

// 255 is the largest exit status a process can report.
INSTANTIATE_TEST_SUITE_P(Codes, ExitStatus, ::testing::Values(0, 1, 3, 255));

TEST(RunDecoderProcess, TimeLimitKillsTheWholeGroup)
{
    TempDir tmp;
    std::atomic<bool> stop{false};
    // Long enough for the stand-in to have started its helper, whatever the machine's load.
    auto const run = run_stand_in("run_forever", tmp.path(), stop, 2.0);
    // With a 2 s limit the run must end as timed out, not stopped, through SIGKILL. The output
    // printed before the kill is kept, and the helper whose pid is in grandchild.pid must also
    // end, which shows the whole group was killed.
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.stopped);
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGKILL);
    EXPECT_THAT(run.output, HasSubstr("running"));
    EXPECT_TRUE(process_ends(read_pid(tmp / "grandchild.pid")));
}

TEST(RunDecoderProcess, StopFlagAlreadySetKillsAtOnce)
{
    TempDir tmp;
    std::atomic<bool> stop{true};
    auto const run = run_stand_in("run_forever", tmp.path(), stop);
    // A stop flag that is already set must end the run as stopped, not timed out, even though no
    // limit has passed.
    EXPECT_TRUE(run.stopped);
    EXPECT_FALSE(run.timed_out);
}

TEST(RunDecoderProcess, StopFlagSetWhileRunningKillsTheWholeGroup)
{
    TempDir tmp;
    // Opening a FIFO for reading blocks until a writer opens it, so reading "ready" proves the
    // decoder is running before the stop flag is set.
    ASSERT_EQ(::mkfifo((tmp / "ready").c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    DecoderRun run;
    // The run happens on its own thread so this thread can set the flag while the run waits.
    // join() makes the thread's write to run visible before it is read.
    std::thread worker([&] { run = run_stand_in("run_forever", tmp.path(), stop); });
    {
        std::ifstream ready(tmp / "ready");  // opens once the decoder is up and writing
        std::string word;
        ready >> word;
        EXPECT_EQ(word, "ready");
    }
    stop = true;
    worker.join();
    EXPECT_TRUE(run.stopped);
    EXPECT_FALSE(run.timed_out);
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_TRUE(process_ends(read_pid(tmp / "grandchild.pid")));
}

TEST(RunDecoderProcess, HelperHoldingThePipeDoesNotHoldTheRun)
{
    TempDir tmp;
    std::atomic<bool> stop{false};
    // The helper keeps the output pipe open after the decoder exits. With a 600 s limit, timed_out
    // being false shows the run ended when the child exited, not when the pipe closed.
    auto const run = run_stand_in("leave_helper", tmp.path(), stop, 600.0);
    EXPECT_FALSE(run.timed_out);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.output, "decoded\n");
    EXPECT_TRUE(process_ends(read_pid(tmp / "grandchild.pid")));
}

TEST(RunDecoderProcess, OutputOverOneMebibyteFailsTheJobAndKillsTheGroup)
{
    TempDir tmp;
    std::atomic<bool> stop{false};
    try {
        // More than decoder_output_limit_bytes of output must throw DecoderOutputTooLong instead
        // of returning. The helper in grandchild.pid must still be killed.
        run_stand_in("flood_output", tmp.path(), stop);
        FAIL() << "no error";
    } catch (DecoderOutputTooLong const& error) {
        EXPECT_STREQ(error.what(), "Decoder output exceeds 1 MiB");
    }
    EXPECT_TRUE(process_ends(read_pid(tmp / "grandchild.pid")));
}

TEST(RunDecoderProcess, OutputOfExactlyOneMebibyteIsKept)
{
    TempDir tmp;
    std::atomic<bool> stop{false};
    // The limit is inclusive: exactly decoder_output_limit_bytes is returned whole, and one byte
    // more throws.
    tmp.write_file("output.txt", std::string(decoder_output_limit_bytes, 'x'));
    EXPECT_EQ(run_stand_in("replay_output", tmp.path(), stop).output.size(), decoder_output_limit_bytes);
    tmp.write_file("output.txt", std::string(decoder_output_limit_bytes + 1, 'x'));
    EXPECT_THROW(run_stand_in("replay_output", tmp.path(), stop), DecoderOutputTooLong);
}

// A decoder's output is read until the pipe is empty or at its end, but never past the time
// limit: a writer that never lets the pipe run dry cannot keep the worker reading.
TEST(ReadDecoderOutput, StopsWhenEmptyAtTheEndOrOnceTheDeadlineHasPassed)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    // 65536 bytes is taken as a default pipe's capacity, so the write fits without blocking and
    // the reader has more than one chunk to take.
    std::string const pending(65536, 'x');  // what a default pipe holds
    ASSERT_EQ(::write(ends[1], pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
    auto const now = std::chrono::steady_clock::now();
    auto const later = now + std::chrono::hours(1);

    std::string output;
    // With a deadline that has already passed, the read must take some bytes, then return deadline
    // before draining the pipe.
    EXPECT_EQ(read_decoder_output(ends[0], output, now), DecoderOutputRead::deadline);
    EXPECT_FALSE(output.empty());
    EXPECT_LT(output.size(), pending.size()) << "kept reading after the deadline";
    // With an hour left the read drains the rest and returns empty. The output must then equal
    // everything written, in order. Once the write end is closed, the next read reports
    // end_of_file.
    EXPECT_EQ(read_decoder_output(ends[0], output, later), DecoderOutputRead::empty);
    EXPECT_EQ(output, pending);
    ::close(ends[1]);
    EXPECT_EQ(read_decoder_output(ends[0], output, later), DecoderOutputRead::end_of_file);
    ::close(ends[0]);
}

TEST(RunDecoderProcess, ProgramOrDirectoryThatCannotStartIsReported)
{
    TempDir tmp;
    std::atomic<bool> stop{false};
    try {
        run_decoder_process((tmp / "missing").string(), tmp.path(), "x.wav", DigitalMode::FT8, 3, 4000, stop,
                            ft8_start, 14074000.0, 10.0);
        FAIL();
    } catch (std::runtime_error const& error) {
        // A missing program is reported with the system's text for ENOENT after "Start decoder: ".
        // A working directory that does not exist must also throw.
        EXPECT_STREQ(error.what(), "Start decoder: No such file or directory");
    }
    EXPECT_THROW(run_decoder_process(stand_in("argv_dump"), tmp / "gone", "x.wav", DigitalMode::FT8, 3, 4000, stop,
                                     ft8_start, 14074000.0, 10.0),
                 std::runtime_error);
}

// --- output lines ---------------------------------------------------------------------

struct LineCase {
    char const* name;
    DigitalMode mode;
    std::string line;
    std::optional<DecodedSpot> expected;
    // Defaults fit the FT8 and FT4 rows. WSPR rows give their own start and dial, and the two
    // "start_" rows give non-finite starts that must be refused.
    double start = ft8_start;
    double dial_hz = 14074000.0;
};

// These builders set only the fields a mode fills in. Other fields keep DecodedSpot's defaults,
// and the parser must leave them at those defaults too, because every field is compared.
DecodedSpot ft_spot(int snr, double dt, int audio, std::string message)
{
    DecodedSpot spot;
    spot.snr = snr;
    spot.dt = dt;
    spot.audio_hz = audio;
    spot.message = std::move(message);
    return spot;
}

DecodedSpot js8_spot(int snr, double dt, int audio, int flags, std::string frame, std::string sender,
                     std::string grid, std::string message)
{
    DecodedSpot spot = ft_spot(snr, dt, audio, std::move(message));
    spot.flags = flags;
    spot.frame = std::move(frame);
    spot.sender = std::move(sender);
    spot.grid = std::move(grid);
    return spot;
}

DecodedSpot wspr_spot(int snr, double dt, int audio, int drift, std::string message, std::string sender,
                      std::string grid, int dbm)
{
    DecodedSpot spot = ft_spot(snr, dt, audio, std::move(message));
    spot.drift = drift;
    spot.sender = std::move(sender);
    spot.grid = std::move(grid);
    spot.dbm = dbm;
    return spot;
}

class DecoderLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(DecoderLine, ParsesToTheExpectedSpotOrNothing)
{
    auto const& c = GetParam();
    std::optional<DecodedSpot> spot;
    // Parsing must never throw, even on absurd numbers or huge lines. A bad line yields an empty
    // optional.
    ASSERT_NO_THROW(spot = parse_decoder_line(c.line, c.mode, c.start, c.dial_hz));
    ASSERT_EQ(spot.has_value(), c.expected.has_value());
    if (!spot)
        return;
    EXPECT_EQ(spot->snr, c.expected->snr);
    // dt is compared as a double with a few ulps of tolerance, since values such as 0.3 come from
    // parsed text.
    EXPECT_DOUBLE_EQ(spot->dt, c.expected->dt);
    EXPECT_EQ(spot->audio_hz, c.expected->audio_hz);
    EXPECT_EQ(spot->message, c.expected->message);
    EXPECT_EQ(spot->sender, c.expected->sender);
    EXPECT_EQ(spot->grid, c.expected->grid);
    EXPECT_EQ(spot->frame, c.expected->frame);
    EXPECT_EQ(spot->flags, c.expected->flags);
    EXPECT_EQ(spot->dbm, c.expected->dbm);
    EXPECT_EQ(spot->drift, c.expected->drift);
}

auto const none = std::optional<DecodedSpot>();
// U+0084, U+0086, U+00C5, U+2027, U+202F, U+2065, U+206A, U+1F4FB and U+10FFFF: the neighbours of
// the line breaks and direction controls, and the longest UTF-8, which a text may hold.
std::string const beside_refused =
    "\xC2\x84\xC2\x86\xC3\x85 \xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA \xF0\x9F\x93\xBB\xF4\x8F\xBF\xBF";
// 37 characters is the length the FT8 and FT4 message is cut to. Anything after it, here "  a9",
// is dropped.
std::string const msg37 = "K1ABC W9XYZ RR73; AB1CDE <XY9ZZZ> -12";  // 37 characters

INSTANTIATE_TEST_SUITE_P(
    Ft8Ft4, DecoderLine,
    ::testing::Values(
        LineCase{"jt9_padded", DigitalMode::FT8,
                 "120415 -10 -0.0 1500 ~  CQ K1ABC FN42                           ",
                 ft_spot(-10, 0.0, 1500, "CQ K1ABC FN42")},
        LineCase{"ft4", DigitalMode::FT4, "120415  12  0.3  650 +  K1ABC W9XYZ -05", ft_spot(12, 0.3, 650, "K1ABC W9XYZ -05")},
        LineCase{"leading_blanks_and_limits", DigitalMode::FT8, "  120415 -50 -10.0 6000 ~  CQ DX K1ABC",
                 ft_spot(-50, -10.0, 6000, "CQ DX K1ABC")},
        LineCase{"mode_out_of_table_reads_as_ft8", static_cast<DigitalMode>(9), "120415 1 0.1 800 ~  CQ K1ABC",
                 ft_spot(1, 0.1, 800, "CQ K1ABC")},
        LineCase{"message_cut_at_37", DigitalMode::FT8, "120415 -3  0.2 1200 ~  " + msg37 + "  a9",
                 ft_spot(-3, 0.2, 1200, msg37)},
        LineCase{"cut_then_trailing_spaces_trimmed", DigitalMode::FT8,
                 "120415 -3  0.2 1200 ~  CQ K1ABC FN42" + std::string(24, ' ') + "a2",
                 ft_spot(-3, 0.2, 1200, "CQ K1ABC FN42")},
        LineCase{"other_time", DigitalMode::FT8, "120430 -10  0.3 1500 ~  CQ K1ABC FN42", none},
        LineCase{"ft4_with_tilde", DigitalMode::FT4, "120415 -10  0.3 1500 ~  CQ K1ABC FN42", none},
        LineCase{"ft8_with_plus", DigitalMode::FT8, "120415 -10  0.3 1500 +  CQ K1ABC FN42", none},
        LineCase{"snr_too_high", DigitalMode::FT8, "120415 51  0.3 1500 ~  CQ K1ABC FN42", none},
        LineCase{"dt_too_large", DigitalMode::FT8, "120415 -1 10.1 1500 ~  CQ K1ABC FN42", none},
        LineCase{"audio_too_high", DigitalMode::FT8, "120415 -1  0.1 6001 ~  CQ K1ABC FN42", none},
        LineCase{"dt_without_decimals", DigitalMode::FT8, "120415 -1 0 1500 ~  CQ K1ABC FN42", none},
        LineCase{"absurd_snr", DigitalMode::FT8, "120415 -99999999999999999999999 0.1 1500 ~  CQ K1ABC", none},
        LineCase{"absurd_audio", DigitalMode::FT8, "120415 -1 0.1 99999999999999999999999 ~  CQ K1ABC", none},
        LineCase{"absurd_dt", DigitalMode::FT8, "120415 -1 " + std::string(400, '9') + ".0 1500 ~  CQ K1ABC",
                 none},
        LineCase{"control_character", DigitalMode::FT8, "120415 -1  0.1 1500 ~  CQ K1\x01" "BC", none},
        LineCase{"blank_message", DigitalMode::FT8, "120415 -1  0.1 1500 ~       ", none},
        LineCase{"status_line", DigitalMode::FT8, "<DecodeFinished>   0   1        0", none},
        LineCase{"huge_line_is_cut_like_any_other", DigitalMode::FT8,
                 "120415 -1  0.1 1500 ~  CQ K1ABC" + std::string(300000, 'x'),
                 ft_spot(-1, 0.1, 1500, "CQ K1ABC" + std::string(29, 'x'))},
        LineCase{"line_break_in_text", DigitalMode::FT8, "120415 -1  0.1 1500 ~  CQ K1ABC\r", none},
        LineCase{"blank_run_of_one_before_end", DigitalMode::FT8, "120415 -1  0.1 1500 ~ ", none},
        LineCase{"huge_blank_line", DigitalMode::FT8, std::string(300000, ' '), none},
        LineCase{"start_not_a_time", DigitalMode::FT8, "120415 -1  0.1 1500 ~  CQ K1ABC", none,
                 std::numeric_limits<double>::infinity()}),
    [](auto const& info) { return std::string(info.param.name); });

// JS8 lines need exactly nine fields before one tab. The speed letter must match the mode, flags
// must be 0..7, and the frame must be 12 characters from the allowed set. Sender and grid must be
// valid, or "-" for empty. The text after the tab is kept as is, trailing spaces included, but
// must be non-empty, bounded in length, valid UTF-8 and free of control, tab, line-break and
// direction characters. Unlike FT8, a dt written as "10" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Js8, DecoderLine,
    ::testing::Values(
        LineCase{"full", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJ+- K1ABC FN42\tK1ABC: @ALLCALL CQ",
                 js8_spot(-12, 0.3, 1500, 1, "ABCDEFGHIJ+-", "K1ABC", "FN42", "K1ABC: @ALLCALL CQ")},
        LineCase{"dashes_become_empty", DigitalMode::JS8_FAST, "120415 5 -1.5 900 B 0 a1b2c3d4e5f6 - -\tHELLO  ",
                 js8_spot(5, -1.5, 900, 0, "a1b2c3d4e5f6", "", "", "HELLO  ")},
        LineCase{"limits", DigitalMode::JS8_SLOW, "120415 50 10 0 E 7 /?.-+0123456 K1ABC/P FN31PR\tx",
                 js8_spot(50, 10.0, 0, 7, "/?.-+0123456", "K1ABC/P", "FN31PR", "x")},
        LineCase{"utf8_text_kept", DigitalMode::JS8_TURBO, "120415 0 0.0 1000 C 2 ABCDEFGHIJKL - -\tGR\xc3\xbc\xc3\x9f",
                 js8_spot(0, 0.0, 1000, 2, "ABCDEFGHIJKL", "", "", "GR\xc3\xbc\xc3\x9f")},
        LineCase{"ten_tokens", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42 X\tCQ", none},
        LineCase{"eight_tokens", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC\tCQ", none},
        LineCase{"frame_of_11", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJK K1ABC FN42\tCQ", none},
        LineCase{"frame_bad_character", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJK! K1ABC FN42\tCQ", none},
        LineCase{"letter_of_other_speed", DigitalMode::JS8, "120415 -12 0.3 1500 B 1 ABCDEFGHIJKL K1ABC FN42\tCQ", none},
        LineCase{"other_time", DigitalMode::JS8, "120400 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ", none},
        LineCase{"flags_8", DigitalMode::JS8, "120415 -12 0.3 1500 A 8 ABCDEFGHIJKL K1ABC FN42\tCQ", none},
        LineCase{"audio_negative", DigitalMode::JS8, "120415 -12 0.3 -1 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ", none},
        LineCase{"dt_nan", DigitalMode::JS8, "120415 -12 nan 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ", none},
        LineCase{"absurd_snr", DigitalMode::JS8,
                 "120415 -99999999999999999999 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ", none},
        LineCase{"absurd_dt", DigitalMode::JS8, "120415 -12 1e999 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ", none},
        LineCase{"snr_not_integer", DigitalMode::JS8, "120415 -12.5 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ", none},
        LineCase{"bad_call", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL k1abc FN42\tCQ", none},
        LineCase{"bad_grid", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC SN42\tCQ", none},
        LineCase{"no_tab", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42 CQ", none},
        LineCase{"empty_text", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\t", none},
        LineCase{"control_in_text", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ\x7f", none},
        LineCase{"tab_in_text", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ\tCQ", none},
        LineCase{"too_long", DigitalMode::JS8,
                 "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\t" + std::string(4096, 'x'), none},
        // The text goes into ALL.TXT as it is: what would split its line for a reader that breaks
        // lines with Unicode's rules, show the line reordered, or leave the file no UTF-8 is
        // refused like a control byte. The characters beside them stay.
        LineCase{"nel_in_text", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ\xC2\x85" "CQ", none},
        LineCase{"line_separator", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ\xE2\x80\xA8", none},
        LineCase{"paragraph_separator", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\t\xE2\x80\xA9" "CQ",
                 none},
        LineCase{"embedding_U202A", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ \xE2\x80\xAA" "x",
                 none},
        LineCase{"override_U202E", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ \xE2\x80\xAE" "x",
                 none},
        LineCase{"isolate_U2066", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ \xE2\x81\xA6" "x",
                 none},
        LineCase{"isolate_end_U2069", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ \xE2\x81\xA9" "x",
                 none},
        LineCase{"lone_lead_byte", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ \xC3", none},
        LineCase{"stray_continuation", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ \x80" "x", none},
        LineCase{"overlong_slash", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ \xC0\xAF", none},
        LineCase{"surrogate", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ \xED\xA0\x80", none},
        LineCase{"beyond_U10FFFF", DigitalMode::JS8, "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\tCQ \xF4\x90\x80\x80",
                 none},
        LineCase{"characters_beside_the_refused_kept", DigitalMode::JS8,
                 "120415 -12 0.3 1500 A 1 ABCDEFGHIJKL K1ABC FN42\t" + beside_refused,
                 js8_spot(-12, 0.3, 1500, 1, "ABCDEFGHIJKL", "K1ABC", "FN42", beside_refused)}),
    [](auto const& info) { return std::string(info.param.name); });

// WSPR audio is the frequency in MHz minus the dial, rounded: 14.097100 - 14.0956 gives 1500 Hz,
// and 14.0969496 gives 1349.6, which rounds to 1350. Per these rows 1349.4 and 1650.6 are refused.
// The time must be 1204 for this start, and a start at 12:05 is refused even when the line says
// 1205. The message is either call, grid and power or call and power. A "<...>" call leaves the
// sender empty, and other angle brackets are stripped from the sender. Drift 11, SNR -51, power
// 61, extra tokens, over-long lines and whitespace other than plain blanks are refused.
INSTANTIATE_TEST_SUITE_P(
    Wspr, DecoderLine,
    ::testing::Values(
        LineCase{"wsprd_line", DigitalMode::WSPR, "1204 -15  0.3  14.097100  0  K1ABC FN42 33",
                 wspr_spot(-15, 0.3, 1500, 0, "K1ABC FN42 33", "K1ABC", "FN42", 33), wspr_start, 14095600.0},
        LineCase{"drift_and_rounding", DigitalMode::WSPR, "1204 -28 -1.1  14.0969496 -1  <PJ4/K1ABC> FK52UD 37  ",
                 wspr_spot(-28, -1.1, 1350, -1, "<PJ4/K1ABC> FK52UD 37", "PJ4/K1ABC", "FK52UD", 37), wspr_start,
                 14095600.0},
        LineCase{"hashed_call", DigitalMode::WSPR, "1204 -20  0.1  14.097200  1  <...> FN42AB 37",
                 wspr_spot(-20, 0.1, 1600, 1, "<...> FN42AB 37", "", "FN42AB", 37), wspr_start, 14095600.0},
        LineCase{"call_and_power", DigitalMode::WSPR, "1204 -20  0.1  14.097200  1  PJ4/K1ABC 30",
                 wspr_spot(-20, 0.1, 1600, 1, "PJ4/K1ABC 30", "PJ4/K1ABC", "", 30), wspr_start, 14095600.0},
        LineCase{"odd_minute_interval", DigitalMode::WSPR, "1205 -15  0.3  14.097100  0  K1ABC FN42 33", none,
                 wspr_start + 60.0, 14095600.0},
        LineCase{"other_time", DigitalMode::WSPR, "1206 -15  0.3  14.097100  0  K1ABC FN42 33", none, wspr_start,
                 14095600.0},
        LineCase{"audio_1349_4", DigitalMode::WSPR, "1204 -15  0.3  14.0969494  0  K1ABC FN42 33", none, wspr_start,
                 14095600.0},
        LineCase{"audio_1650_6", DigitalMode::WSPR, "1204 -15  0.3  14.0972506  0  K1ABC FN42 33", none, wspr_start,
                 14095600.0},
        LineCase{"dial_below_1000", DigitalMode::WSPR, "0000 -15  0.3  0.0015000  0  K1ABC FN42 33", none, 0.0,
                 0.0},
        LineCase{"drift_11", DigitalMode::WSPR, "1204 -15  0.3  14.097100  11  K1ABC FN42 33", none, wspr_start,
                 14095600.0},
        LineCase{"snr_low", DigitalMode::WSPR, "1204 -51  0.3  14.097100  0  K1ABC FN42 33", none, wspr_start,
                 14095600.0},
        LineCase{"power_61", DigitalMode::WSPR, "1204 -15  0.3  14.097100  0  K1ABC FN42 61", none, wspr_start,
                 14095600.0},
        LineCase{"extra_token", DigitalMode::WSPR, "1204 -15  0.3  14.097100  0  K1ABC FN42 33 X", none, wspr_start,
                 14095600.0},
        LineCase{"no_message", DigitalMode::WSPR, "1204 -15  0.3  14.097100  0   ", none, wspr_start, 14095600.0},
        LineCase{"absurd_frequency", DigitalMode::WSPR, "1204 -15  0.3  1e999  0  K1ABC FN42 33", none, wspr_start,
                 14095600.0},
        LineCase{"absurd_drift", DigitalMode::WSPR, "1204 -15  0.3  14.097100  99999999999999999999  K1ABC FN42 33",
                 none, wspr_start, 14095600.0},
        LineCase{"too_long", DigitalMode::WSPR, "1204 -15  0.3  14.097100  0  K1ABC FN42 33" + std::string(220, ' '),
                 none, wspr_start, 14095600.0},
        LineCase{"carriage_return_between_words", DigitalMode::WSPR, "1204 -15  0.3  14.097100  0  K1ABC\rFN42 33",
                 none, wspr_start, 14095600.0},
        LineCase{"vertical_tab_between_words", DigitalMode::WSPR, "1204 -15  0.3  14.097100  0  K1ABC FN42\v33",
                 none, wspr_start, 14095600.0},
        LineCase{"line_separator_between_words", DigitalMode::WSPR,
                 "1204 -15  0.3  14.097100  0  K1ABC FN42 33 [drift=\xE2\x80\xA8 1]", none, wspr_start, 14095600.0},
        LineCase{"start_nan", DigitalMode::WSPR, "1204 -15  0.3  14.097100  0  K1ABC FN42 33", none,
                 std::numeric_limits<double>::quiet_NaN(), 14095600.0}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
