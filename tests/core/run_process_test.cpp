#include "tests/support/run_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "tests/support/file_text.hpp"
#include "tests/support/process_end.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing::HasSubstr;

TEST(RunProcess, FeedsStandardInputAndCollectsBothStreams) {
  // Larger than any pipe buffer, so the runner must write and read at the same time.
  ProcessRun run;
  run.argv = {"cat"};
  run.stdin_text.assign(1 << 20, 'x');
  ProcessResult result = run_process(run);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, run.stdin_text);
  EXPECT_EQ(result.err, "");

  result = run_process({"ls", "/no/such/path/at/all"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("/no/such/path/at/all"), std::string::npos);
}

TEST(RunProcess, ReportsExitStatusAndSignal) {
  EXPECT_EQ(run_process({"false"}).exit_status, 1);

  ProcessRun run;
  run.argv = {"sleep", "30"};
  run.timeout_ms = 50;
  ProcessResult killed = run_process(run);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.exit_status, -1);
  EXPECT_EQ(killed.term_signal, SIGKILL);
}

TEST(RunProcess, PassesEnvironmentDirectoryAndOutputFile) {
  ProcessRun run;
  run.argv = {"env"};
  run.env = std::vector<std::string>{"ONLY=1"};
  EXPECT_EQ(run_process(run).out, "ONLY=1\n");

  run.env = environment_with({"ADDED=2"}, {"PATH"});
  std::string out = run_process(run).out;
  EXPECT_NE(out.find("ADDED=2\n"), std::string::npos);
  EXPECT_EQ(("\n" + out).find("\nPATH="), std::string::npos);

  run = ProcessRun{};
  run.argv = {"pwd"};
  run.working_directory = "/";
  EXPECT_EQ(run_process(run).out, "/\n");

  // Writing to a full device fails in the child, which reports it.
  run = ProcessRun{};
  run.argv = {"echo", "text"};
  run.stdout_file = "/dev/full";
  ProcessResult result = run_process(run);
  EXPECT_NE(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
}

TEST(RunProcess, ChildDoesNotInheritIgnoredSigpipe) {
  // With SIGPIPE ignored, `yes` would see EPIPE once `head` has gone and complain on standard
  // error; with the default action it ends silently.
  std::signal(SIGPIPE, SIG_IGN);
  ProcessResult result = run_process({"sh", "-c", "yes | head -c 1 >/dev/null"});
  std::signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

// What a supervisor or a script may leave to the program it starts, through run_process and,
// in the background, start_process.
TEST(RunProcess, HandsDownWhatAStarterLeaves) {
  TempDir tmp;
  const int file = ::open(tmp.write_file("handed", "through descriptor 3\n").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ProcessRun run;
  run.argv = {"cat", "/proc/self/status", "/proc/self/limits", "/dev/fd/3"};
  run.blocked_signals = {SIGTERM};
  run.ignored_signals = {SIGCHLD};
  run.file_size_limit = 1048576;
  run.descriptors = {{3, file}};
  const ProcessResult result = run_process(run);
  const pid_t started = start_process(run, (tmp / "out").string(), (tmp / "err").string());
  const int status = child_end_status(started, std::chrono::seconds(60));
  ::close(file);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text(tmp / "err");

  for (const std::string& out : {result.out, file_text(tmp / "out")}) {
    EXPECT_THAT(out, HasSubstr("\nSigBlk:\t0000000000004000\n"));  // SIGTERM, 15
    EXPECT_THAT(out, HasSubstr("\nSigIgn:\t0000000000010000\n"));  // SIGCHLD, 17
    EXPECT_THAT(out, testing::ContainsRegex("\nMax file size +1048576 "));
    EXPECT_THAT(out, testing::EndsWith("\nthrough descriptor 3\n"));
  }
}

TEST(RunProcess, RefusesAProgramThatCannotStart) {
  EXPECT_THROW(run_process({"/no/such/program"}), std::runtime_error);
}

}  // namespace
