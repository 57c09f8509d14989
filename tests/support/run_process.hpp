#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs a program as a real child process (fork and exec, no shell) and collects what it wrote.
// The child gets the signal dispositions a program expects (every signal at its default action,
// none blocked) whatever the test process has set up, unless the run asks for what a starter may
// hand down instead.

struct ProcessRun {
  std::vector<std::string> argv;                 // argv[0] is the program; searched in PATH without a "/"
  std::optional<std::vector<std::string>> env;   // "NAME=value" entries; nullopt inherits ours
  std::string stdin_text;                        // written to the child's standard input, then closed
  std::string working_directory;                 // empty: ours
  std::string stdout_file;                       // when set, standard output goes to this file
                                                 // (opened for writing) and `out` stays empty
  int timeout_ms = 60000;                        // the child is killed (SIGKILL) after this long

  // What a starter (a supervisor, a shell, a script) may leave to the program through exec:
  std::vector<int> blocked_signals;              // left blocked in the signal mask
  std::vector<int> ignored_signals;              // left ignored (SIG_IGN outlives exec)
  std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE in bytes, as ulimit -f sets it
  std::vector<std::pair<int, int>> descriptors;  // {number in the child, our descriptor}: open
                                                 // there besides 0, 1 and 2, as "3>&1" leaves one
};

struct ProcessResult {
  int exit_status = -1;  // the status passed to exit, or -1 when a signal ended the child
  int term_signal = 0;   // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

// Throws std::runtime_error when the child cannot be started at all.
ProcessResult run_process(const ProcessRun& run);

// The common case: our environment and directory, nothing on standard input.
ProcessResult run_process(std::vector<std::string> argv);

// Starts the program as run_process does but does not wait for it: standard input from
// /dev/null, standard output and error into the files out_file and err_file (created or
// emptied); stdin_text, stdout_file and timeout_ms are not used. The caller reaps the child.
// Throws std::runtime_error when it cannot be started.
pid_t start_process(const ProcessRun& run, const std::string& out_file, const std::string& err_file);

// Our environment with the given "NAME=value" entries added or replacing the same name, and the
// names listed in `remove` left out.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                          const std::vector<std::string>& remove = {});
