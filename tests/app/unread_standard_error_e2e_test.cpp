// The real program with a standard error that nobody reads, as a terminal paused with Ctrl-S, a
// stuck `| tee` or a stalled log collector leave it: a pipe filled to the brim before the
// program starts. Reception, decoding and the stop go on as if it were read; what it logged
// meanwhile comes out whole and in order once it is read, and nothing is cut at the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/help_text.hpp"
#include "core/unique_fd.hpp"
#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/paced_iq_stream.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"
#include "testbed/lib/wsjt_recordings.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wav_sizes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRateHz = 240000;

std::runtime_error system_error(std::string const& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Fills the pipe until it takes not a single byte more, through a non-blocking description of
// our own (the descriptor the program inherits stays blocking, as a shell hands it over). Every
// write is a line of '~' ending in a newline, down to a line of a newline alone, so that what
// the program writes in between stays a line of its own.
void fill_to_the_brim(int pipe_fd)
{
    UniqueFd filler(::open(("/proc/self/fd/" + std::to_string(pipe_fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (filler.get() < 0)
        throw system_error("open the pipe again");
    for (std::size_t size = 4096; size > 0; size /= 2) {
        std::string const line = std::string(size - 1, '~') + "\n";
        for (;;) {
            ssize_t const written = ::write(filler.get(), line.data(), line.size());
            if (written < 0 && errno == EAGAIN)
                break;
            if (written != static_cast<ssize_t>(line.size()))
                throw system_error("fill the pipe");
        }
    }
}

// What the pipe gives until the text holds `wanted` (empty: until every writer has closed it),
// or until nothing came for `quiet`.
std::string drain(int read_fd, std::string const& wanted, std::chrono::milliseconds quiet)
{
    std::string text;
    char buffer[65536];
    while (wanted.empty() || text.find(wanted) == std::string::npos) {
        pollfd readable {read_fd, POLLIN, 0};
        int const ready = ::poll(&readable, 1, static_cast<int>(quiet.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t const got = ::read(read_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// The program's lines in what was drained: the filler's lines taken out.
std::vector<std::string> program_lines(std::string const& drained)
{
    std::vector<std::string> lines;
    for (std::string const& line : lines_of(drained)) {
        if (line.find_first_not_of('~') != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(UnreadStandardError, HoldsNeitherReceptionNorDecodingNorTheStop)
{
    TempDir tmp;
    auto const audio = testbed::ft8sim_audio(tmp.path(), "CQ K1ABC FN42", 1200);
    testbed::IqSynthConfig const config = testbed::on_the_air_ft8_capture(kRateHz);
    testbed::RtlTcpServerScript script;
    script.generator = testbed::paced_iq_generator(
        {testbed::rtl_tcp_bytes(testbed::synthesize_iq(config, {{audio, 14074000, 0}})), kRateHz, 15.0, true});
    testbed::RtlTcpServer server(std::move(script));

    // The write end is left open across exec for the shell, which hands it to the program as its
    // standard error and closes it otherwise.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, 0), 0);
    UniqueFd const read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    ASSERT_EQ(::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC), 0);
    fill_to_the_brim(write_end.get());

    fs::path const all_txt = tmp / "ALL.TXT";
    fs::path const wav = tmp / "out.wav";
    std::string const fd = std::to_string(write_end.get());
    BackgroundProcess norvane({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&" + fd + " " + fd + ">&-", NORVANE_EXE,
                               "--mode", "hybrid", "--backend", "rtl-sdr", "--rtl-port", std::to_string(server.port()),
                               "--sample-rate", std::to_string(kRateHz), "--frequencies", "14.074M",
                               "--center-frequency", "14.08M", "--decoder-timeout", "60", "--all-txt",
                               all_txt.string(), "--audio-channel", "id=w,frequency=14.075M,wav=" + wav.string()},
                              environment_with({}), (tmp / "norvane.out").string());
    write_end.reset();
    // What the program says, for a failure's message, once it cannot hold anything any more.
    auto const said = [&] {
        std::string text = norvane.errors();
        for (std::string const& line : program_lines(drain(read_end.get(), "", 0ms)))
            text += line + "\n";
        return text;
    };

    // A program held by its standard error does not end on SIGTERM: a failure kills it first.
    bool const connected = server.wait_for_client(30s);
    if (!connected)
        norvane.stop(SIGKILL);
    ASSERT_TRUE(connected) << "the program did not connect\n" << said();
    bool const spotted =
        wait_for_file(all_txt, [&] { return file_text(all_txt).find("CQ K1ABC FN42") != std::string::npos; }, 90s);
    if (!spotted)
        norvane.stop(SIGKILL);
    ASSERT_TRUE(spotted) << "no spot in ALL.TXT\n" << said();

    // Read once: what the program logged while nothing was read comes out, from its banner on,
    // whole; nothing was lost, since it logged far less than it keeps.
    std::string const receiver_line = "Receiver: RTL-SDR via rtl_tcp 127.0.0.1:" + std::to_string(server.port());
    std::string const first = drain(read_end.get(), receiver_line, 30s);
    std::vector<std::string> const early = program_lines(first);
    ASSERT_FALSE(early.empty());
    EXPECT_EQ(early.front() + "\n", version_banner());
    EXPECT_THAT(early, testing::Contains(testing::StartsWith(receiver_line)));
    EXPECT_THAT(first, testing::Not(testing::HasSubstr("could not take")));

    // Full again, and the stop asked for: the run ends in order, within seconds.
    fill_to_the_brim(read_end.get());
    ASSERT_EQ(::kill(norvane.pid(), SIGTERM), 0);
    int status = 0;
    bool const ended = norvane.wait_exit(15s, status);
    if (!ended)
        norvane.stop(SIGKILL);
    ASSERT_TRUE(ended) << "SIGTERM did not end the run\n" << said();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string const spots = file_text(all_txt);
    EXPECT_THAT(spots, testing::HasSubstr("CQ K1ABC FN42"));
    EXPECT_EQ(spots.back(), '\n');
    expect_whole_wav(wav);

    // What the stop could not write is not there in part: every line is whole, and a count of
    // lost lines, if the stop could tell it, is the last.
    std::string const rest = drain(read_end.get(), "", 30s);
    EXPECT_TRUE(!rest.empty() && rest.back() == '\n');
    std::vector<std::string> const late = program_lines(rest);
    for (std::size_t i = 0; i < late.size(); ++i) {
        EXPECT_EQ(late[i].find('~'), std::string::npos) << "a line cut into: " << late[i];
        if (late[i].rfind("Standard error could not take ", 0) == 0) {
            EXPECT_EQ(i + 1, late.size()) << "a line after the count of the lost ones: " << late.back();
        }
    }
}
