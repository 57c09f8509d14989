#pragma once

#include <string>
#include <vector>

#include "core/run_file.hpp"

// Standard output and error of this test process made a daemon's log while the object lives, as
// daemonize makes them: `path` opened as the daemon opens its log, put on descriptors 1 and 2, and
// followed by its name by log_line, a log opened again being no file of `run_files`. The streams
// come back, and the following ends, when the object goes. What the test framework prints
// meanwhile goes into the log too: tests look at what they found once the object is gone.
class DaemonLogStreams {
public:
    explicit DaemonLogStreams(std::string const& path, std::vector<RunFile> run_files = {});
    ~DaemonLogStreams();
    DaemonLogStreams(DaemonLogStreams const&) = delete;
    DaemonLogStreams& operator=(DaemonLogStreams const&) = delete;

private:
    int saved_output_ = -1;
    int saved_error_ = -1;
};
