// The standard error writer against real descriptors that stop taking lines: a pipe filled to
// the brim that nobody reads, a stream socket whose peer reads nothing, a terminal whose output
// is suspended as Ctrl-S suspends it. This process's own standard error is pointed at them.
#include "core/stderr_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_line.hpp"
#include "core/stop_flag.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Far beyond anything the writer needs on a loaded machine; a writer that hangs fails the test
// instead of holding it until its timeout.
constexpr auto patience = 30s;

std::runtime_error system_error(std::string const& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Standard error of this process pointed at fd while the object lives.
class StderrOnto {
public:
    explicit StderrOnto(int fd) : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3))
    {
        if (saved_.get() < 0 || ::dup2(fd, STDERR_FILENO) < 0)
            throw system_error("point standard error elsewhere");
    }
    ~StderrOnto() { ::dup2(saved_.get(), STDERR_FILENO); }
    StderrOnto(StderrOnto const&) = delete;
    StderrOnto& operator=(StderrOnto const&) = delete;

private:
    UniqueFd saved_;
};

enum class Kind { pipe, stream_socket, terminal };

std::string kind_name(Kind kind)
{
    return kind == Kind::pipe ? "pipe" : kind == Kind::stream_socket ? "stream_socket" : "terminal";
}

void PrintTo(Kind kind, std::ostream* out) { *out << kind_name(kind); }

// A standard error that can be made to take nothing, and taken from again, by its reader.
class Destination {
public:
    explicit Destination(Kind kind) : kind_(kind)
    {
        int ends[2];
        switch (kind) {
        case Kind::pipe:
            if (::pipe2(ends, O_CLOEXEC) != 0)
                throw system_error("pipe2");
            read_.reset(ends[0]);
            write_.reset(ends[1]);
            break;
        case Kind::stream_socket:
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
                throw system_error("socketpair");
            read_.reset(ends[0]);
            write_.reset(ends[1]);
            break;
        case Kind::terminal: {
            read_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
            if (read_.get() < 0 || ::grantpt(read_.get()) != 0 || ::unlockpt(read_.get()) != 0)
                throw system_error("pseudo-terminal");
            write_.reset(::open(::ptsname(read_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
            if (write_.get() < 0)
                throw system_error("open pseudo-terminal");
            // Bytes as written: no newline translation on the way to the reader.
            termios raw {};
            ::tcgetattr(write_.get(), &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(write_.get(), TCSANOW, &raw);
            break;
        }
        }
    }

    int write_end() const { return write_.get(); }

    // From now on standard error takes nothing: a pipe or socket filled to the brim through a
    // non-blocking way of our own (the descriptor standard error gets stays blocking, as a
    // shell hands it over), a terminal whose output is suspended.
    void block()
    {
        if (kind_ == Kind::terminal) {
            if (::tcflow(write_.get(), TCOOFF) != 0)
                throw system_error("tcflow");
            return;
        }
        UniqueFd filler(::open(("/proc/self/fd/" + std::to_string(write_.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        int const fd = kind_ == Kind::pipe ? filler.get() : write_.get();
        if (fd < 0)
            throw system_error("open the pipe again");
        std::string const piece(4096, '~');
        for (std::size_t size = piece.size(); size > 0; size /= 2) {
            for (;;) {
                ssize_t const written = kind_ == Kind::pipe ? ::write(fd, piece.data(), size)
                                                            : ::send(fd, piece.data(), size, MSG_DONTWAIT);
                if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                if (written <= 0)
                    throw system_error("fill");
                filler_ += static_cast<std::size_t>(written);
            }
        }
    }

    // Standard error takes lines again: the filler is read out, the terminal resumed.
    void release()
    {
        if (kind_ == Kind::terminal) {
            if (::tcflow(write_.get(), TCOON) != 0)
                throw system_error("tcflow");
            return;
        }
        std::string const filler = read(filler_);
        ASSERT_EQ(filler.find_first_not_of('~'), std::string::npos) << "the filler was cut into";
        filler_ = 0;
    }

    // What arrives until it ends in `ending`, or until `patience` passed.
    std::string read_until(std::string const& ending)
    {
        std::string text;
        auto const deadline = std::chrono::steady_clock::now() + patience;
        while (text.size() < ending.size() || text.compare(text.size() - ending.size(), ending.size(), ending) != 0) {
            std::string const more = read_some(deadline);
            if (more.empty())
                break;
            text += more;
        }
        return text;
    }

private:
    std::string read(std::size_t size)
    {
        std::string text;
        auto const deadline = std::chrono::steady_clock::now() + patience;
        while (text.size() < size) {
            std::string const more = read_some(deadline, size - text.size());
            if (more.empty())
                break;
            text += more;
        }
        return text;
    }

    // Up to `most` bytes once some are there; empty at the deadline or the end.
    std::string read_some(std::chrono::steady_clock::time_point deadline, std::size_t most = 65536)
    {
        for (;;) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd readable {read_.get(), POLLIN, 0};
            int const ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return "";
            std::string buffer(std::min<std::size_t>(most, 65536), '\0');
            ssize_t const got = ::read(read_.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return "";
            buffer.resize(static_cast<std::size_t>(got));
            return buffer;
        }
    }

    Kind kind_;
    UniqueFd read_;
    UniqueFd write_;
    std::size_t filler_ = 0;
};

// "line 0042 aaa...", `length` bytes with its newline.
std::string numbered_line(int number, std::size_t length = 100)
{
    char head[16];
    std::snprintf(head, sizeof head, "line %04d ", number);
    std::string line(head);
    line.append(length - line.size() - 1, static_cast<char>('a' + number % 26));
    return line + "\n";
}

// The count of a line that tells lost lines; nullopt for any other line.
std::optional<unsigned long> told_count(std::string const& line)
{
    static std::regex const told("Standard error could not take ([0-9]+) log lines; they were dropped");
    std::smatch match;
    if (!std::regex_match(line, match, told))
        return std::nullopt;
    return std::stoul(match[1]);
}

// Destroys the writer, which must end within `patience` though standard error takes nothing;
// if it does not, the test fails and standard error is released so that it can.
void stop_within_patience(std::optional<StderrWriter>& writer, Destination& destination)
{
    auto stopped = std::async(std::launch::async, [&] { writer.reset(); });
    if (stopped.wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "the writer did not stop while standard error took nothing";
        destination.release();
    }
    stopped.get();
}

class StderrWriterTakingNothing : public testing::TestWithParam<Kind> {};

// Lines wait while standard error takes nothing; beyond the queue's capacity the oldest go. Once
// it takes lines again the count of those comes first, then the latest lines, whole and in order,
// the long last one too.
TEST_P(StderrWriterTakingNothing, KeepsTheLatestLinesAndTellsTheCountFirstOnceItTakesLinesAgain)
{
    Destination destination(GetParam());
    StderrOnto onto(destination.write_end());
    destination.block();
    std::optional<StderrWriter> writer(std::in_place, 32 * 1024);
    ASSERT_TRUE(writer->threaded());

    // The last line is three pipe buffers long, more than a pipe takes in one piece.
    constexpr int last = 400;
    std::vector<std::string> logged;
    for (int number = 0; number <= last; ++number) {
        std::string const line = numbered_line(number, number == last ? 3 * PIPE_BUF : 100);
        log_line(line);
        logged.push_back(line.substr(0, line.size() - 1));
    }
    destination.release();
    std::string const text = destination.read_until(logged.back() + "\n");
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> const lines = lines_of(text);
    ASSERT_GE(lines.size(), 2u);
    std::optional<unsigned long> const dropped = told_count(lines.front());
    ASSERT_TRUE(dropped.has_value()) << "first: " << lines.front();
    EXPECT_GT(*dropped, 0u);
    std::vector<std::string> const kept(lines.begin() + 1, lines.end());
    std::vector<std::string> const latest(logged.begin() + static_cast<long>(logged.size() - kept.size()), logged.end());
    EXPECT_EQ(kept, latest) << "lines lost, cut or out of order";
    EXPECT_EQ(*dropped + kept.size(), logged.size());

    stop_within_patience(writer, destination);
}

// The stop does not wait for a standard error that takes nothing beyond its bound; nothing of
// the lines it could not write reaches standard error cut, and the next line, written at once
// once standard error takes lines again, comes after their count.
TEST_P(StderrWriterTakingNothing, StopsAndTellsTheCountWithTheNextLine)
{
    Destination destination(GetParam());
    StderrOnto onto(destination.write_end());
    destination.block();
    std::optional<StderrWriter> writer(std::in_place);
    for (int number = 0; number < 5; ++number)
        log_line(numbered_line(number));

    stop_within_patience(writer, destination);
    destination.release();
    log_line("after the stop");
    EXPECT_EQ(destination.read_until("after the stop\n"),
              "Standard error could not take 5 log lines; they were dropped\nafter the stop\n");
}

INSTANTIATE_TEST_SUITE_P(Destinations, StderrWriterTakingNothing,
                         testing::Values(Kind::pipe, Kind::stream_socket, Kind::terminal),
                         [](testing::TestParamInfo<Kind> const& info) { return kind_name(info.param); });

// The end of a run: everything still queued goes to a standard error that takes it before the
// writer is gone, the last lines of the run among them.
TEST(StderrWriter, StopWritesEverythingQueued)
{
    Destination destination(Kind::pipe);
    StderrOnto onto(destination.write_end());
    std::string logged;
    {
        StderrWriter writer;
        for (int number = 0; number < 300; ++number) {
            logged += numbered_line(number);
            log_line(numbered_line(number));
        }
    }
    log_line("after the stop");
    EXPECT_EQ(destination.read_until("after the stop\n"), logged + "after the stop\n");
}

// A regular file is written at once and through the descriptor standard error has, whose offset
// other writers share (`2>file >&2`): its lines land between theirs, none written over.
TEST(StderrWriter, RegularFileGetsEachLineAtOnceAtTheSharedOffset)
{
    TempDir tmp;
    UniqueFd file(::open((tmp / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    StderrOnto onto(file.get());
    ASSERT_EQ(::write(STDERR_FILENO, "other before\n", 13), 13);
    {
        StderrWriter writer;
        log_line("one");
        ASSERT_EQ(::write(STDERR_FILENO, "other between\n", 14), 14);
        log_line("two");
    }
    EXPECT_EQ(file_text(tmp / "log"), "other before\none\nother between\ntwo\n");
}

// Without a writer (start-up, tests) a line to a standard error that takes nothing gives up
// once a stop is requested instead of holding the process; its loss is told with the next line.
TEST(LogLineWithoutWriter, GivesUpOnceAStopIsRequestedAndTellsTheLossNext)
{
    Destination destination(Kind::pipe);
    StderrOnto onto(destination.write_end());
    destination.block();
    stop_requested.store(1);
    auto written = std::async(std::launch::async, [] { log_line("while full"); });
    bool const returned = written.wait_for(patience) == std::future_status::ready;
    stop_requested.store(0);
    if (!returned)
        destination.release();
    written.get();
    ASSERT_TRUE(returned) << "log_line held the process";

    destination.release();
    log_line("once read");
    EXPECT_EQ(destination.read_until("once read\n"),
              "Standard error could not take 1 log line; it was dropped\nonce read\n");
}

}  // namespace
