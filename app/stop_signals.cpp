#include "app/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <initializer_list>

#include "core/stop_flag.hpp"

namespace {

void unblock(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Whether SIGHUP still has the action a program starts with: not ignored by whoever started us.
bool hang_up_at_default() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

}  // namespace

void request_stop(int signal) {
  // The first signal is the one the run tells; the number goes in before the flag, so that a loop
  // that sees the flag finds it. Both are lock-free atomics, safe to store from a handler.
  int none = 0;
  stop_signal.compare_exchange_strong(none, signal);
  stop_requested.store(1);
}

void install_stop_signals(bool detaching) {
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  if (!detaching && hang_up_at_default()) {
    std::signal(SIGHUP, request_stop);
    unblock({SIGHUP});
  }
}

void unblock_stop_signals() {
  unblock({SIGINT, SIGTERM});
}

void restore_child_signal() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(SIGCHLD, &standard, nullptr);
}

void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}
