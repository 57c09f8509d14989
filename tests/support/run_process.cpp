#include "tests/support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace {

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes on every way out, so a failed start leaks no descriptor into later tests.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

std::string name_of(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// Where argv[0] is: itself with a "/", otherwise the first executable of that name on our PATH,
// as posix_spawnp and the shells look.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string entries = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t begin = 0;;) {
    const std::size_t end = entries.find(':', begin);
    std::string directory = entries.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return name;  // exec fails with ENOENT, which start reports
}

// Starts the program with `streams` ({number in the child, our descriptor}: 0, 1 and 2, then the
// run's own) and the run's directory, signals and limit. Between fork and exec the child calls
// only what is safe in a copy of a threaded process; everything else is made ready before.
pid_t start(const ProcessRun& run, std::vector<std::pair<int, int>> streams) {
  if (run.argv.empty()) throw std::runtime_error("run_process needs a program");
  streams.insert(streams.end(), run.descriptors.begin(), run.descriptors.end());
  constexpr std::size_t most_streams = 64;
  if (streams.size() > most_streams) throw std::runtime_error("run_process hands down at most 64 descriptors");
  const std::string program = program_path(run.argv[0]);
  std::vector<char*> argv = c_strings(run.argv);
  std::vector<char*> envp = run.env ? c_strings(*run.env) : std::vector<char*>{};
  char** const environment = run.env ? envp.data() : environ;
  // The copies are made above every number the child is to have, so that placing one never
  // overwrites another that is still to be placed.
  int above = STDERR_FILENO + 1;
  for (const auto& [number, ours] : streams) above = std::max(above, number + 1);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : run.blocked_signals) sigaddset(&blocked, signal);
  rlimit limit{};
  if (run.file_size_limit) {
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw system_error("getrlimit");
    limit.rlim_cur = static_cast<rlim_t>(*run.file_size_limit);
  }
  // Tells the parent why exec failed; closed by a successful one.
  Fd report_read, report_write;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw system_error("pipe");
  report_read.fd = report[0];
  report_write.fd = report[1];

  const pid_t pid = ::fork();
  if (pid < 0) throw system_error("fork");
  if (pid == 0) {
    int copies[most_streams];
    const std::size_t count = streams.size();
    for (std::size_t i = 0; i < count; ++i) copies[i] = ::fcntl(streams[i].second, F_DUPFD_CLOEXEC, above);
    for (std::size_t i = 0; i < count; ++i) {
      if (copies[i] < 0 || ::dup2(copies[i], streams[i].first) < 0) {
        const int error = errno;
        (void)!::write(report_write.fd, &error, sizeof error);
        ::_exit(127);
      }
    }
    if (!run.working_directory.empty() && ::chdir(run.working_directory.c_str()) != 0) {
      const int error = errno;
      (void)!::write(report_write.fd, &error, sizeof error);
      ::_exit(127);
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
      action.sa_handler = std::find(run.ignored_signals.begin(), run.ignored_signals.end(), signal) !=
                                  run.ignored_signals.end()
                              ? SIG_IGN
                              : SIG_DFL;
      ::sigaction(signal, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and the reserved
    }
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    if (run.file_size_limit) ::setrlimit(RLIMIT_FSIZE, &limit);
    ::execve(program.c_str(), argv.data(), environment);
    const int error = errno;
    (void)!::write(report_write.fd, &error, sizeof error);
    ::_exit(127);
  }
  report_write.reset();
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = error;
    throw system_error("Cannot start " + run.argv[0]);
  }
  return pid;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                          const std::vector<std::string>& remove) {
  std::vector<std::string> result;
  auto dropped = [&](const std::string& name) {
    for (const std::string& r : remove)
      if (r == name) return true;
    for (const std::string& o : overrides)
      if (name_of(o) == name) return true;
    return false;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (!dropped(name_of(text))) result.push_back(text);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

ProcessResult run_process(const ProcessRun& run) {
  if (run.argv.empty()) throw std::runtime_error("run_process needs a program");

  // Standard input is a socket pair rather than a pipe so that feeding a child that already
  // exited gives EPIPE through MSG_NOSIGNAL instead of a SIGPIPE in the test process.
  Fd in_parent, in_child, out_read, out_write, err_read, err_write, out_file;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw system_error("socketpair");
  in_parent.fd = pair[0];
  in_child.fd = pair[1];
  // Our end never blocks: a child that is busy writing must not stall us while we feed it.
  ::fcntl(in_parent.fd, F_SETFL, ::fcntl(in_parent.fd, F_GETFL) | O_NONBLOCK);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw system_error("pipe");
  out_read.fd = pipe_fds[0];
  out_write.fd = pipe_fds[1];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw system_error("pipe");
  err_read.fd = pipe_fds[0];
  err_write.fd = pipe_fds[1];
  if (!run.stdout_file.empty()) {
    out_file.fd = ::open(run.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_file.fd < 0) throw system_error("Cannot open " + run.stdout_file);
    out_read.reset();
    out_write.reset();
  }

  const pid_t pid = start(run, {{STDIN_FILENO, in_child.fd},
                                {STDOUT_FILENO, run.stdout_file.empty() ? out_write.fd : out_file.fd},
                                {STDERR_FILENO, err_write.fd}});
  in_child.reset();
  out_write.reset();
  err_write.reset();
  out_file.reset();

  ProcessResult result;
  std::size_t written = 0;
  if (run.stdin_text.empty()) in_parent.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.timeout_ms);
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    pollfd fds[3] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {in_parent.fd, POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    int ready = ::poll(fds, 3, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw system_error("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& source = i == 0 ? out_read : err_read;
      char buffer[65536];
      ssize_t n = ::read(source.fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        source.reset();
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = ::send(in_parent.fd, run.stdin_text.data() + written, run.stdin_text.size() - written,
                         MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == run.stdin_text.size()) {
        in_parent.reset();  // done, or the child stopped reading: it sees end of file either way
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw system_error("waitpid");
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

pid_t start_process(const ProcessRun& run, const std::string& out_file, const std::string& err_file) {
  Fd in, out, err;
  in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw system_error("Cannot open /dev/null");
  out.fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out.fd < 0) throw system_error("Cannot open " + out_file);
  err.fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err.fd < 0) throw system_error("Cannot open " + err_file);
  return start(run, {{STDIN_FILENO, in.fd}, {STDOUT_FILENO, out.fd}, {STDERR_FILENO, err.fd}});
}

ProcessResult run_process(std::vector<std::string> argv) {
  ProcessRun run;
  run.argv = std::move(argv);
  return run_process(run);
}
