#include "app/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "core/stop_flag.hpp"

namespace {

// Which signals stop a run in order, in the foreground and in a run about to detach. SIGHUP
// starts ignored here, so that a run which leaves it alone survives raising it.
struct StopCase {
  std::string name;
  bool detaching;
  std::vector<int> stopping;
  std::vector<int> left_alone;
};

void PrintTo(StopCase const& c, std::ostream* out) { *out << c.name; }

class StopSignalsOfARun : public testing::TestWithParam<StopCase> {};

TEST_P(StopSignalsOfARun, OnlyTheStoppingSignalsSetTheFlag) {
  ASSERT_NE(std::signal(SIGHUP, SIG_IGN), SIG_ERR);
  install_stop_signals(GetParam().detaching);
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
    testing::Values(StopCase{"foreground", false, {SIGINT, SIGTERM, SIGHUP}, {}},
                    StopCase{"detaching", true, {SIGINT, SIGTERM}, {SIGHUP}}),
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

}  // namespace
