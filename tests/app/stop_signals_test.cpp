#include "app/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/stop_flag.hpp"
#include "core/tell_stop_request.hpp"
#include "tests/support/stderr_tap.hpp"
#include "tests/support/temp_dir.hpp"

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
    EXPECT_EQ(stop_signal.load(), 0) << signal;
  }
  for (int signal : GetParam().stopping) {
    stop_requested.store(0);
    stop_signal.store(0);
    ASSERT_EQ(::raise(signal), 0);  // the process survives to look
    EXPECT_EQ(stop_requested.load(), 1) << signal;
    EXPECT_EQ(stop_signal.load(), signal);  // which one, for the run to tell
  }
  stop_requested.store(0);
  stop_signal.store(0);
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

// A second signal while the run stops (Ctrl-C pressed again, systemd's SIGTERM after a hang-up)
// does not change what the run tells: the signal that asked first. A run that asked before any
// signal came (its input ended, and it drains) still tells the one that cuts the drain short.
TEST(StopSignals, TheRunTellsTheFirstSignalOnce) {
  ASSERT_NE(std::signal(SIGHUP, SIG_DFL), SIG_ERR);
  install_stop_signals(false);
  StderrTap tap;
  tell_stop_request();
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  tell_stop_request();
  ASSERT_EQ(::raise(SIGTERM), 0);
  tell_stop_request();
  EXPECT_EQ(tap.text_until_now(), "Stop requested by SIGHUP\n");
  stop_requested.store(0);
  stop_signal.store(0);
  std::signal(SIGHUP, SIG_DFL);
}

// A write that cannot go fails with an error its writer reports, instead of ending the process:
// a pipe without reader, a file at the file size limit (ulimit -f). Each case starts from the
// signal's default action, which would end the test.
struct WriteCase {
  std::string name;
  int signal;
  int error;
  // Makes one write that cannot go and returns what write returned.
  std::function<ssize_t(TempDir const&)> write;
};

void PrintTo(WriteCase const& c, std::ostream* out) { *out << c.name; }

class WriteSignals : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteSignals, LeaveTheFailureToTheWriter) {
  TempDir tmp;
  ASSERT_NE(std::signal(GetParam().signal, SIG_DFL), SIG_ERR);
  ignore_write_signals();
  errno = 0;
  EXPECT_EQ(GetParam().write(tmp), -1);
  EXPECT_EQ(errno, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, WriteSignals,
    testing::Values(WriteCase{"pipe_without_reader", SIGPIPE, EPIPE,
                              [](TempDir const&) {
                                int ends[2];
                                if (::pipe(ends) != 0) return ssize_t{0};
                                ::close(ends[0]);
                                ssize_t const written = ::write(ends[1], "x", 1);
                                int const error = errno;
                                ::close(ends[1]);
                                errno = error;
                                return written;
                              }},
                    WriteCase{"file_at_the_size_limit", SIGXFSZ, EFBIG,
                              [](TempDir const& tmp) {
                                int const fd = ::open((tmp / "limited").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                                if (fd < 0) return ssize_t{0};
                                rlimit saved{};
                                ::getrlimit(RLIMIT_FSIZE, &saved);
                                rlimit limited = saved;
                                limited.rlim_cur = 4;
                                ssize_t written = 0;
                                if (::setrlimit(RLIMIT_FSIZE, &limited) == 0 && ::write(fd, "abcd", 4) == 4)
                                  written = ::write(fd, "e", 1);
                                int const error = errno;
                                ::setrlimit(RLIMIT_FSIZE, &saved);
                                ::close(fd);
                                errno = error;
                                return written;
                              }}),
    [](testing::TestParamInfo<WriteCase> const& info) { return info.param.name; });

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
