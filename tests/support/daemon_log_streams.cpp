/*
 * The constructor puts descriptors 1 and 2 on the daemon log and starts following it. The
 * destructor ends the following, then puts the saved descriptors back.
 */
#include "tests/support/daemon_log_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/followed_log.hpp"
#include "core/log_line.hpp"
#include "core/unique_fd.hpp"

DaemonLogStreams::DaemonLogStreams(std::string const& path, std::vector<RunFile> run_files)
{
    OpenRefusal refusal = reopened_file_check(std::move(run_files), RunFile::Kind::daemon_log, "--log-file", path);
    UniqueFd const log = open_daemon_log(path, refusal);
    // What stdio holds so far goes to the old streams, not into the log.
    std::fflush(nullptr);
    // Copies from descriptor 3 up stay clear of 0 to 2, and close-on-exec keeps them out of
    // spawned programs.
    saved_output_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_error_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_output_ < 0 || saved_error_ < 0 || ::dup2(log.get(), STDOUT_FILENO) < 0
        || ::dup2(log.get(), STDERR_FILENO) < 0)
        throw std::runtime_error(std::string("cannot make the standard streams a log: ") + std::strerror(errno));
    follow_log(std::make_unique<FollowedLog>(path, std::move(refusal)));
}

DaemonLogStreams::~DaemonLogStreams()
{
    follow_log(nullptr);
    // Output buffered while the log was in place is written to it before the streams are restored.
    std::fflush(nullptr);
    ::dup2(saved_output_, STDOUT_FILENO);
    ::dup2(saved_error_, STDERR_FILENO);
    ::close(saved_output_);
    ::close(saved_error_);
}
