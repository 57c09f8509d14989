#include "app/stop_signals.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/stop_flag.hpp"

namespace {

using SignalAction = void (*)(int);

// Which signals stop a run in order, in the foreground and in a run about to detach, with
// SIGHUP at its default action or ignored by whoever started the run (nohup).
struct StopCase {
  std::string name;
  bool detaching;
  SignalAction hang_up_at_start;
  std::vector<int> stopping;
  std::vector<int> left_alone;  // raised too: each must be ignored, or the test process ends
  SignalAction hang_up_after;   // SIGHUP's action once the handlers are installed
};

void PrintTo(StopCase const& c, std::ostream* out) { *out << c.name; }

SignalAction hang_up_action() {
  struct sigaction current {};
  EXPECT_EQ(::sigaction(SIGHUP, nullptr, &current), 0);
  return current.sa_handler;
}

class StopSignalsOfARun : public testing::TestWithParam<StopCase> {};

TEST_P(StopSignalsOfARun, OnlyTheStoppingSignalsSetTheFlag) {
  ASSERT_NE(std::signal(SIGHUP, GetParam().hang_up_at_start), SIG_ERR);
  install_stop_signals(GetParam().detaching);
  EXPECT_EQ(hang_up_action(), GetParam().hang_up_after);
  for (int signal : GetParam().left_alone) {
    stop_requested.store(0);
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_EQ(stop_requested.load(), 0) << signal;
  }
  for (int signal : GetParam().stopping) {
    stop_requested.store(0);
    ASSERT_EQ(::raise(signal), 0);  // the process survives to look
    EXPECT_EQ(stop_requested.load(), 1) << signal;
  }
  stop_requested.store(0);
  std::signal(SIGHUP, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StopSignalsOfARun,
    testing::Values(
        StopCase{"foreground", false, SIG_DFL, {SIGINT, SIGTERM, SIGHUP}, {}, request_stop},
        StopCase{"foreground_under_nohup", false, SIG_IGN, {SIGINT, SIGTERM}, {SIGHUP}, SIG_IGN},
        // Raising SIGHUP at its default action would end the test: its action is what shows.
        StopCase{"detaching", true, SIG_DFL, {SIGINT, SIGTERM}, {}, SIG_DFL},
        StopCase{"detaching_under_nohup", true, SIG_IGN, {SIGINT, SIGTERM}, {SIGHUP}, SIG_IGN}),
    [](testing::TestParamInfo<StopCase> const& info) { return info.param.name; });

TEST(StopSignals, BrokenPipeIsAnErrorNotDeath) {
  ignore_broken_pipes();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  errno = 0;
  EXPECT_EQ(::write(pipe_fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(pipe_fds[1]);
}

// A starter that ignored SIGCHLD would leave the kernel to reap our children: the wait for a
// decoder would find none.
TEST(StopSignals, ChildrenAreOursToWaitFor) {
  ASSERT_NE(std::signal(SIGCHLD, SIG_IGN), SIG_ERR);
  restore_child_signal();
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(7);
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(waited, child) << std::strerror(errno);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

}  // namespace
