// A daemon started with descriptors above the standard streams, as "( norvane --daemon ... 3>&1 )
// | cat" starts one: once it has started it holds none of them, so the reader of such a pipe sees
// end of file then, not when the daemon ends; a configuration given through one of them is read
// before and still holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"
#include "testbed/lib/quiet_rtl_tcp_script.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/process_end.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRtlRate = 240000;

struct DescriptorCase {
    std::string name;
    bool config_on_3;  // --config /dev/fd/3, and the watched pipe on 4; else the pipe on 3
};

void PrintTo(DescriptorCase const& c, std::ostream* out) { *out << c.name; }

class ADaemonStartedWithDescriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(ADaemonStartedWithDescriptors, LetsGoOfThemOnceStarted)
{
    TempDir tmp;
    testbed::RtlTcpServer server(testbed::quiet_rtl_tcp_script(kRtlRate));
    fs::path const wav = tmp / "out.wav";
    std::string const channel = "id=w,frequency=14.075M,wav=" + wav.string();

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd const watched(ends[0]);
    UniqueFd handed(ends[1]);

    ProcessRun run;
    run.argv = {NORVANE_EXE, "--daemon", "--mode", "receivers", "--backend", "rtl-sdr", "--rtl-port",
                std::to_string(server.port()), "--sample-rate", std::to_string(kRtlRate), "--center-frequency",
                "14.08M", "--all-txt", "ALL.TXT", "--pid-file", "d.pid", "--log-file", "d.log"};
    UniqueFd config;
    if (GetParam().config_on_3) {
        // The channel that shows the daemon at work comes only from the configuration.
        config.reset(::open(tmp.write_file("my.conf", "audio.w = " + channel + "\n").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(config.get(), 0);
        run.argv.insert(run.argv.end(), {"--config", "/dev/fd/3"});
        run.descriptors = {{3, config.get()}, {4, handed.get()}};
    } else {
        run.argv.insert(run.argv.end(), {"--audio-channel", channel});
        run.descriptors = {{3, handed.get()}};
    }
    run.working_directory = tmp.path().string();
    run.timeout_ms = 120000;
    ProcessResult const started = run_process(run);
    handed.reset();
    ASSERT_EQ(started.exit_status, 0) << started.err;
    std::string const prefix = "Daemon started: PID ";
    ASSERT_EQ(started.out.rfind(prefix, 0), 0u) << started.out;
    pid_t const daemon = std::stoi(started.out.substr(prefix.size()));
    // Whatever happens below, the daemon does not outlive the test.
    struct Guard {
        std::function<void()> stop;
        ~Guard() { stop(); }
    } const guard {[&] {
        if (!wait_for_process_end(daemon, 0ms))
            run_process({NORVANE_EXE, "--kill", "--pid-file", (tmp / "d.pid").string()});
    }};

    // The starting command and the process between it and the daemon are gone: the daemon is the
    // only one that could still hold the pipe.
    pollfd end_of_file {watched.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&end_of_file, 1, 30000), 1) << "the daemon still holds the pipe";
    char byte = 0;
    EXPECT_EQ(::read(watched.get(), &byte, 1), 0);
    EXPECT_FALSE(wait_for_process_end(daemon, 0ms)) << file_text(tmp / "d.log");

    // And it receives, into the channel of its configuration too, until it is stopped.
    ASSERT_TRUE(wait_for_size_above(wav, 44, 30s)) << file_text(tmp / "d.log");
    ProcessResult const stopped = run_process({NORVANE_EXE, "--kill", "--pid-file", (tmp / "d.pid").string()});
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped daemon PID " + std::to_string(daemon) + "\n");
    std::string const log = file_text(tmp / "d.log");
    EXPECT_NE(log.find("Daemon PID " + std::to_string(daemon) + " starting\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ADaemonStartedWithDescriptors,
                         testing::Values(DescriptorCase {"pipe_on_3", false},
                                         DescriptorCase {"configuration_on_3_pipe_on_4", true}),
                         [](testing::TestParamInfo<DescriptorCase> const& info) { return info.param.name; });

}  // namespace
