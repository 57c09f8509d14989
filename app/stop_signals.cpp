#include "app/stop_signals.hpp"

#include <signal.h>

#include <csignal>

#include "core/stop_flag.hpp"

namespace {

// Whether SIGHUP still has the action a program starts with: not ignored by whoever started us.
bool hang_up_at_default() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

}  // namespace

void request_stop(int /*signal*/) {
  stop_requested.store(1, std::memory_order_relaxed);
}

void install_stop_signals(bool detaching) {
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  if (!detaching && hang_up_at_default()) std::signal(SIGHUP, request_stop);
}

void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
}
