// A daemon's log rotated while the daemon runs, as logrotate does by default: the real program
// detached, its real log, and the rtl_tcp stand-in on loopback streaming a quiet band.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

ProcessResult norvane(fs::path const& directory, std::vector<std::string> const& arguments)
{
    ProcessRun run;
    run.argv = {NORVANE_EXE};
    run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
    run.working_directory = directory.string();
    run.timeout_ms = 60000;
    return run_process(run);
}

}  // namespace

// Once the daemon has started, its log is renamed to norvane.log.1 and an empty norvane.log made
// in its place (unless a line of the daemon made it first). The lines of the stop go to the new
// log, after the line that says it was opened; the old log gets nothing more.
TEST(LogRotation, TheDaemonWritesOnInTheLogItsNameLeadsTo)
{
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(240000));
    ProcessResult const started =
        norvane(tmp.path(), {"--daemon", "--mode", "decoder", "--backend", "rtl-sdr", "--rtl-port",
                             std::to_string(server.port()), "--sample-rate", "240000", "--frequencies", "14.074M",
                             "--all-txt", (tmp / "ALL.TXT").string()});
    ASSERT_EQ(started.exit_status, 0) << started.err;

    fs::path const log = tmp / "norvane.log";
    fs::path const old = tmp / "norvane.log.1";
    fs::rename(log, old);
    std::uintmax_t const old_size = fs::file_size(old);
    int const made = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_TRUE(made >= 0 || errno == EEXIST) << errno;
    if (made >= 0)
        ::close(made);

    ProcessResult const stopped = norvane(tmp.path(), {"--kill"});
    ASSERT_EQ(stopped.exit_status, 0) << stopped.err;

    std::string const text = file_text(log);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Log file was moved or removed; writing to a new norvane.log") << text;
    EXPECT_EQ(lines_with(text, "Decoder jobs: submitted=").size(), 1u) << text;
    EXPECT_EQ(fs::file_size(old), old_size) << file_text(old);
}
