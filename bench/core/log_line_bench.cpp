#include "core/log_line.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/followed_log.hpp"
#include "core/unique_fd.hpp"

namespace {

// Standard output and error made a log in a directory of its own, as a daemon makes them, for as
// long as the object lives; the directory goes with it.
class LogStreams {
public:
    explicit LogStreams(bool followed)
    {
        char pattern[] = "/tmp/norvane-log-bench-XXXXXX";
        directory_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
        path_ = directory_ + "/norvane.log";
        UniqueFd const log = open_daemon_log(path_);
        std::fflush(nullptr);
        saved_output_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        saved_error_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        ::dup2(log.get(), STDOUT_FILENO);
        ::dup2(log.get(), STDERR_FILENO);
        if (followed)
            follow_log(std::make_unique<FollowedLog>(path_, OpenRefusal()));
    }

    ~LogStreams()
    {
        follow_log(nullptr);
        ::dup2(saved_output_, STDOUT_FILENO);
        ::dup2(saved_error_, STDERR_FILENO);
        ::close(saved_output_);
        ::close(saved_error_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    LogStreams(LogStreams const&) = delete;
    LogStreams& operator=(LogStreams const&) = delete;

private:
    std::string directory_;
    std::string path_;
    int saved_output_ = -1;
    int saved_error_ = -1;
};

// One line of 100 bytes to a daemon's log, written at once: range(0) 1 when the log follows its
// name (a stat of the name and of standard error before each line), 0 for a plain file.
void BM_LogLineToDaemonLog(benchmark::State& state)
{
    LogStreams const streams(state.range(0) != 0);
    std::string const line(99, 'x');
    for (auto _ : state)
        log_line(line);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToDaemonLog)->ArgName("followed")->Arg(0)->Arg(1);

}  // namespace
