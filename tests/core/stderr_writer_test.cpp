// The standard error writer against real descriptors that stop taking lines: a pipe filled to
// the brim that nobody reads, the same of a pipe this process may not open again (as a pipe of
// another user), a stream socket whose peer reads nothing, a terminal whose output is suspended
// as Ctrl-S suspends it. This process's own standard error is pointed at them.
#include "core/stderr_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log_line.hpp"
#include "core/stderr_outlet.hpp"
#include "core/stop_flag.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Far beyond anything the writer needs on a loaded machine; a writer that hangs fails the test
// instead of holding it until its timeout.
constexpr auto patience = 30s;

// The longest a stop waits for a standard error that takes nothing, as the manual says, and a
// line written at once, without a writer: far beyond what a reader that is alive needs.
constexpr auto stop_bound = 2s;
constexpr auto direct_patience = 10s;
// How far past such a bound the writer, or a line written at once, may end on a loaded machine:
// far beyond what giving up takes, short of a bound twice as long.
constexpr auto bound_slack = 1500ms;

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

// Up to `most` bytes of fd once some are there; empty at the deadline or the end.
std::string read_fd_some(int fd, std::chrono::steady_clock::time_point deadline, std::size_t most = 65536)
{
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return "";
        pollfd readable {fd, POLLIN, 0};
        int const ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return "";
        std::string buffer(std::min<std::size_t>(most, 65536), '\0');
        ssize_t const got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return "";
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
}

// What arrives at fd until it ends in `ending`, or until `patience` passed.
std::string read_fd_until(int fd, std::string const& ending)
{
    std::string text;
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (text.size() < ending.size() || text.compare(text.size() - ending.size(), ending.size(), ending) != 0) {
        std::string const more = read_fd_some(fd, deadline);
        if (more.empty())
            break;
        text += more;
    }
    return text;
}

enum class Kind { pipe, pipe_not_ours, stream_socket, terminal };

std::string kind_name(Kind kind)
{
    switch (kind) {
    case Kind::pipe:
        return "pipe";
    case Kind::pipe_not_ours:
        return "pipe_not_ours";
    case Kind::stream_socket:
        return "stream_socket";
    case Kind::terminal:
        return "terminal";
    }
    return "?";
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
        case Kind::pipe_not_ours:
            if (::pipe2(ends, O_CLOEXEC) != 0)
                throw system_error("pipe2");
            read_.reset(ends[0]);
            write_.reset(ends[1]);
            filler_fd_.reset(::open(("/proc/self/fd/" + std::to_string(write_.get())).c_str(),
                                    O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (filler_fd_.get() < 0)
                throw system_error("open the pipe again");
            if (kind == Kind::pipe_not_ours)
                refuse_opening_again();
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
        bool const pipe = kind_ != Kind::stream_socket;
        int const fd = pipe ? filler_fd_.get() : write_.get();
        std::string const piece(4096, '~');
        for (std::size_t size = piece.size(); size > 0; size /= 2) {
            for (;;) {
                ssize_t const written = pipe ? ::write(fd, piece.data(), size)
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
        release(filler_);
    }

    // Room for `size` bytes in a pipe or socket: that much of the filler is read out.
    void release(std::size_t size)
    {
        std::string const filler = read(size);
        ASSERT_EQ(filler.size(), size);
        ASSERT_EQ(filler.find_first_not_of('~'), std::string::npos) << "the filler was cut into";
        filler_ -= size;
    }

    // What arrives until it ends in `ending`, or until `patience` passed.
    std::string read_until(std::string const& ending) { return read_fd_until(read_.get(), ending); }

    // `size` bytes, or what arrived until `patience` passed.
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

    std::string read_some(std::chrono::steady_clock::time_point deadline, std::size_t most = 65536)
    {
        return read_fd_some(read_.get(), deadline, most);
    }

    ~Destination()
    {
        if (fsuid_before_ >= 0)
            ::setfsuid(static_cast<uid_t>(fsuid_before_));
    }
    Destination(Destination const&) = delete;
    Destination& operator=(Destination const&) = delete;

private:
    // The pipe can no longer be opened again through /proc/self/fd, as a pipe of another user
    // cannot: no one may write to it by its mode, and root gives up overriding that on this
    // thread, where the writer opens standard error, until the destination is gone.
    void refuse_opening_again()
    {
        if (::fchmod(write_.get(), 0) != 0)
            throw system_error("fchmod the pipe");
        if (::geteuid() == 0) {
            fsuid_before_ = ::setfsuid(65534);
            if (::setfsuid(static_cast<uid_t>(-1)) != 65534)
                throw std::runtime_error("setfsuid refused");
        }
        if (StderrOutlet::open(write_.get()).kind() != StderrOutlet::Kind::polled) {
            if (fsuid_before_ >= 0)
                ::setfsuid(static_cast<uid_t>(fsuid_before_));
            throw std::runtime_error("the pipe can still be opened again");
        }
    }

    Kind kind_;
    UniqueFd read_;
    UniqueFd write_;
    UniqueFd filler_fd_;  // a non-blocking description of a pipe of our own, to fill it
    std::size_t filler_ = 0;
    int fsuid_before_ = -1;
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

// Destroys the writer and says how long that took. A writer not stopped after `limit` fails the
// test, and standard error is released so that it can stop.
std::chrono::steady_clock::duration stop_within(std::optional<StderrWriter>& writer, Destination& destination,
                                                std::chrono::steady_clock::duration limit)
{
    auto stopped = std::async(std::launch::async, [&] {
        auto const start = std::chrono::steady_clock::now();
        writer.reset();
        return std::chrono::steady_clock::now() - start;
    });
    if (stopped.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the writer did not stop in time while standard error took nothing";
        destination.release();
    }
    return stopped.get();
}

long long ms_of(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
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

    stop_within(writer, destination, patience);
}

// The stop waits for a standard error that takes nothing for its bound, and no longer; nothing
// of the lines it could not write reaches standard error cut, and the next line, written at once
// once standard error takes lines again, comes after their count.
TEST_P(StderrWriterTakingNothing, StopsAndTellsTheCountWithTheNextLine)
{
    Destination destination(GetParam());
    StderrOnto onto(destination.write_end());
    destination.block();
    std::optional<StderrWriter> writer(std::in_place);
    for (int number = 0; number < 5; ++number)
        log_line(numbered_line(number));

    auto const took = stop_within(writer, destination, stop_bound + bound_slack);
    EXPECT_GE(took, stop_bound) << "the stop gave up after " << ms_of(took) << " ms";
    EXPECT_LT(took, stop_bound + bound_slack) << "the stop took " << ms_of(took) << " ms";
    destination.release();
    log_line("after the stop");
    EXPECT_EQ(destination.read_until("after the stop\n"),
              "Standard error could not take 5 log lines; they were dropped\nafter the stop\n");
}

INSTANTIATE_TEST_SUITE_P(Destinations, StderrWriterTakingNothing,
                         testing::Values(Kind::pipe, Kind::pipe_not_ours, Kind::stream_socket, Kind::terminal),
                         [](testing::TestParamInfo<Kind> const& info) { return kind_name(info.param); });

class StderrWriterOnto : public testing::TestWithParam<Kind> {};

// The open file description standard error was started with is shared (the shell, a tee, the
// other programs of a pipeline): it stays blocking, its flags as they were, while the writer
// writes through it and after.
TEST_P(StderrWriterOnto, LeavesTheFlagsOfTheInheritedDescriptionAsTheyWere)
{
    Destination destination(GetParam());
    int const flags = ::fcntl(destination.write_end(), F_GETFL);
    ASSERT_EQ(flags & O_NONBLOCK, 0);
    StderrOnto onto(destination.write_end());
    std::optional<StderrWriter> writer(std::in_place);
    ASSERT_TRUE(writer->threaded());
    log_line("written by the writer");
    EXPECT_EQ(destination.read_until("written by the writer\n"), "written by the writer\n");
    EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFL), flags) << "while the writer runs";
    stop_within(writer, destination, patience);
    EXPECT_EQ(::fcntl(destination.write_end(), F_GETFL), flags) << "after the writer";
}

INSTANTIATE_TEST_SUITE_P(Destinations, StderrWriterOnto,
                         testing::Values(Kind::pipe, Kind::pipe_not_ours, Kind::stream_socket, Kind::terminal),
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

// A write made without the log's lock (to a pipe that cannot be opened again) has taken the
// oldest lines while more are logged: an overflow meanwhile drops the lines after them, never
// those under way, which the writer takes off the head of the queue once the write returns. The
// newest line stays even when only it and the lines under way are left.
TEST(StderrWriterQueue, AnOverflowSparesTheLinesUnderWay)
{
    log_detail::State state;
    log_detail::LineQueue queue;
    queue.capacity = 250;
    for (int number = 0; number < 2; ++number)
        log_detail::queue_line(state, queue, numbered_line(number));
    queue.pinned = 1;
    for (int number = 2; number < 4; ++number)
        log_detail::queue_line(state, queue, numbered_line(number));
    EXPECT_EQ(std::vector<std::string>(queue.lines.begin(), queue.lines.end()),
              (std::vector<std::string> {numbered_line(0), numbered_line(3)}));
    EXPECT_EQ(state.dropped, 2u);
    EXPECT_EQ(queue.bytes, 200u);

    queue.pinned = 2;
    log_detail::queue_line(state, queue, numbered_line(4));
    EXPECT_EQ(std::vector<std::string>(queue.lines.begin(), queue.lines.end()),
              (std::vector<std::string> {numbered_line(0), numbered_line(3), numbered_line(4)}));
    EXPECT_EQ(state.dropped, 2u);
}

// Whether a thread of this process sleeps inside system call `call` made on descriptor `fd`: the
// kernel shows the call and its arguments for a thread that sleeps, "running" for one that runs.
// It shows them only to whom may trace the thread, by file system identity, so the look is made as
// who we are, not as the other user a pipe not ours has this thread be.
bool a_thread_asleep_in(long call, int fd)
{
    char head[48];
    std::snprintf(head, sizeof head, "%ld 0x%x ", call, static_cast<unsigned>(fd));
    int const fsuid = ::setfsuid(::geteuid());
    bool found = false;
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task", error))
        found = found || file_text(task.path() / "syscall").rfind(head, 0) == 0;
    ::setfsuid(static_cast<uid_t>(fsuid));
    return found;
}

bool await_a_thread_asleep_in(long call, int fd)
{
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (!a_thread_asleep_in(call, fd)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Another writer of the pipe that holds it without writing: a splice from a socket into the pipe
// keeps the pipe locked while it waits for the socket's data, and a write to the pipe meanwhile
// waits in the kernel for the lock, even right after poll said there is room. Released, it puts
// its line into the pipe and lets go.
class PipeHeldBySplice {
public:
    PipeHeldBySplice(int pipe, std::string line) : line_(std::move(line))
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw system_error("socketpair");
        from_.reset(ends[0]);
        to_.reset(ends[1]);
        splicer_ = std::thread([this, pipe] {
            ::splice(from_.get(), nullptr, pipe, nullptr, line_.size(), 0);
        });
    }

    // The socket end the splice reads, by which it is seen waiting.
    int socket() const { return from_.get(); }

    void release()
    {
        if (released_)
            return;
        released_ = true;
        if (::send(to_.get(), line_.data(), line_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line_.size()))
            ::shutdown(to_.get(), SHUT_WR);
    }

    ~PipeHeldBySplice()
    {
        release();
        splicer_.join();
    }
    PipeHeldBySplice(PipeHeldBySplice const&) = delete;
    PipeHeldBySplice& operator=(PipeHeldBySplice const&) = delete;

private:
    std::string line_;
    UniqueFd from_;
    UniqueFd to_;
    bool released_ = false;
    std::thread splicer_;
};

// The same with the writer's own thread, to a pipe that cannot be opened again: another writer
// of the pipe holds the writer's write, made without the log's lock, in the kernel while more
// lines are logged than the queue holds beside the line under way. That line goes out whole and
// is not counted among the lost; their count follows it, then the newest line, which stays
// however small the capacity.
TEST(StderrWriterQueue, AnOverflowDuringAWriteHeldInTheKernelSparesTheLineUnderWayAndTheNewest)
{
    Destination destination(Kind::pipe_not_ours);
    StderrOnto onto(destination.write_end());
    std::optional<StderrWriter> writer;
    std::string const theirs = "theirs, spliced in\n";
    PipeHeldBySplice held(destination.write_end(), theirs);
    ASSERT_TRUE(await_a_thread_asleep_in(SYS_splice, held.socket())) << "the other writer never took the pipe";
    // Room for the line under way, and for not one line more.
    writer.emplace(numbered_line(0).size() * 3 / 2);
    ASSERT_TRUE(writer->threaded());

    log_line(numbered_line(0));
    ASSERT_TRUE(await_a_thread_asleep_in(SYS_write, STDERR_FILENO)) << "the writer never began its write";
    constexpr int last = 20;
    for (int number = 1; number <= last; ++number)
        log_line(numbered_line(number));
    held.release();
    stop_within(writer, destination, patience);

    log_line("after the stop");
    EXPECT_EQ(destination.read_until("after the stop\n"),
              theirs + numbered_line(0) + stderr_dropped_line(last - 1) + "\n" + numbered_line(last) +
                  "after the stop\n");
}

// "theirs 0042 zzz...", 70 bytes with its newline: a line of another writer of the same pipe.
std::string their_line(int number)
{
    char head[16];
    std::snprintf(head, sizeof head, "theirs %04d ", number);
    std::string line(head);
    line.append(69 - line.size(), static_cast<char>('z' - number % 26));
    return line + "\n";
}

// Whether the numbers are 0, 1 ... count - 1.
bool each_once_in_order(std::vector<int> const& numbers, int count)
{
    if (numbers.size() != static_cast<std::size_t>(count))
        return false;
    for (int number = 0; number < count; ++number) {
        if (numbers[static_cast<std::size_t>(number)] != number)
            return false;
    }
    return true;
}

// Another writer of the same pipe (the other programs of a pipeline, or standard output along
// with `2>&1`) writes lines of its own meanwhile, each in one write. A pipe takes a write of up
// to PIPE_BUF bytes whole, so neither cuts into the lines of the other. Here the pipe is one page
// long, and the other writer writes a line each time the writer's text was read out of it: had
// the writer written more than PIPE_BUF bytes at once, the page would end in the middle of a
// line, the other's line next.
TEST(StderrWriter, LinesStayWholeBesideAnotherWriterOfThePipe)
{
    Destination destination(Kind::pipe);
    ASSERT_GE(::fcntl(destination.write_end(), F_SETPIPE_SZ, PIPE_BUF), 0) << std::strerror(errno);
    UniqueFd other(::open(("/proc/self/fd/" + std::to_string(destination.write_end())).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(other.get(), 0) << std::strerror(errno);
    StderrOnto onto(destination.write_end());
    constexpr int ours = 5000;
    constexpr int theirs = 100;
    // Room for all of ours: none is dropped while the pipe is read a page at a time.
    std::optional<StderrWriter> writer(std::in_place, 2 * ours * numbered_line(0).size());
    ASSERT_TRUE(writer->threaded());

    for (int number = 0; number < ours; ++number)
        log_line(numbered_line(number));
    std::size_t const our_size = ours * numbered_line(0).size();
    std::size_t const their_size = their_line(0).size();
    std::string text;
    int written = 0;
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (text.size() < our_size + theirs * their_size) {
        std::string const line = their_line(written);
        std::string const more = destination.read_some(deadline);
        if (more.empty())
            break;
        // Not after reading nothing but the other's own line, which would keep the pipe for
        // itself; once all of ours are read, a line each time.
        bool const writer_wrote =
            more.size() > their_size || text.size() + more.size() == our_size + written * their_size;
        if (written < theirs && writer_wrote &&
            ::write(other.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()))
            ++written;
        text += more;
    }
    ASSERT_EQ(written, theirs) << "the other writer found no room";
    stop_within(writer, destination, patience);

    std::vector<int> our_numbers;
    std::vector<int> their_numbers;
    std::vector<std::string> cut;
    for (std::string const& line : lines_of(text)) {
        int number = -1;
        bool const ours_whole = std::sscanf(line.c_str(), "line %4d ", &number) == 1 && number >= 0 &&
                                line + "\n" == numbered_line(number);
        bool const theirs_whole = !ours_whole && std::sscanf(line.c_str(), "theirs %4d ", &number) == 1 &&
                                  number >= 0 && line + "\n" == their_line(number);
        if (ours_whole)
            our_numbers.push_back(number);
        else if (theirs_whole)
            their_numbers.push_back(number);
        else
            cut.push_back(line);
    }
    EXPECT_EQ(cut.size(), 0u) << "lines cut, the first: " << (cut.empty() ? "" : cut.front());
    EXPECT_TRUE(each_once_in_order(our_numbers, ours)) << "our lines lost or out of order";
    EXPECT_TRUE(each_once_in_order(their_numbers, theirs)) << "their lines lost or out of order";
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

struct Giving {
    char const* name;
    bool stop_requested;
    std::chrono::milliseconds least;  // it waits for room at least this long
    std::chrono::milliseconds most;   // and gives up before this
};

void PrintTo(Giving const& giving, std::ostream* out) { *out << giving.name; }

class LogLineWithoutWriter : public testing::TestWithParam<Giving> {};

// Without a writer (start-up, tests) a line to a standard error that takes nothing waits for
// room at most its patience, and not at all once a stop is requested, instead of holding the
// process; its loss is told with the next line.
TEST_P(LogLineWithoutWriter, GivesUpAndTellsTheLossNext)
{
    Destination destination(Kind::pipe);
    StderrOnto onto(destination.write_end());
    destination.block();
    stop_requested.store(GetParam().stop_requested ? 1 : 0);
    auto written = std::async(std::launch::async, [] {
        auto const start = std::chrono::steady_clock::now();
        log_line("while full");
        return std::chrono::steady_clock::now() - start;
    });
    bool const returned = written.wait_for(GetParam().most) == std::future_status::ready;
    stop_requested.store(0);
    if (!returned)
        destination.release();
    auto const took = written.get();
    ASSERT_TRUE(returned) << "log_line held the process";
    EXPECT_GE(took, GetParam().least) << "log_line gave up after " << ms_of(took) << " ms";

    destination.release();
    log_line("once read");
    EXPECT_EQ(destination.read_until("once read\n"),
              "Standard error could not take 1 log line; it was dropped\nonce read\n");
}

INSTANTIATE_TEST_SUITE_P(
    Stops, LogLineWithoutWriter,
    testing::Values(Giving {"once_a_stop_is_requested", true, 0s, bound_slack},
                    Giving {"after_its_patience", false, direct_patience,
                            direct_patience + bound_slack}),
    [](testing::TestParamInfo<Giving> const& info) { return std::string(info.param.name); });


// Who writes the lines: a running writer, or log_line at once (start-up, the end of a run).
enum class Writing { by_the_writer, at_once };

void PrintTo(Writing writing, std::ostream* out)
{
    *out << (writing == Writing::by_the_writer ? "by_the_writer" : "at_once");
}

std::string writing_name(testing::TestParamInfo<Writing> const& info)
{
    return info.param == Writing::by_the_writer ? "by_the_writer" : "at_once";
}

// What tells the count of a line cut short, once standard error takes lines again.
enum class Telling {
    at_once,            // log_line, with the next line
    by_a_writer,        // a writer started since, with the next line
    by_a_writers_stop,  // a writer started since and stopped with nothing to write
};

struct Cutting {
    char const* name;
    Kind destination;
    Writing cut;  // what gave the line up
    Telling told;
};

void PrintTo(Cutting const& cutting, std::ostream* out) { *out << cutting.name; }

class CutLine : public testing::TestWithParam<Cutting> {};

// A line longer than a pipe takes in one piece, of which only a page found room before a stop
// gave it up: the reader has its first part and will never have the rest. The count of that
// line, and the line after it, begin on lines of their own instead of ending the cut one. The
// writer's stop keeps to its bound also where it writes through the blocking description standard
// error came with (a pipe not ours), for which poll promises room for a page, not for the line.
TEST_P(CutLine, TheTextAfterItBeginsOnALineOfItsOwn)
{
    Cutting const& cutting = GetParam();
    Destination destination(cutting.destination);
    StderrOnto onto(destination.write_end());
    destination.block();
    std::string const cut = numbered_line(1, 3 * PIPE_BUF);
    destination.release(PIPE_BUF);
    if (cutting.cut == Writing::by_the_writer) {
        std::optional<StderrWriter> writer(std::in_place);
        ASSERT_TRUE(writer->threaded());
        log_line(cut);
        stop_within(writer, destination, stop_bound + bound_slack);
    } else {
        stop_requested.store(1);
        log_line(cut);
        stop_requested.store(0);
    }
    destination.release();
    if (cutting.told == Telling::at_once) {
        log_line("after the cut");
    } else {
        std::optional<StderrWriter> writer(std::in_place);
        ASSERT_TRUE(writer->threaded());
        if (cutting.told == Telling::by_a_writer)
            log_line("after the cut");
        stop_within(writer, destination, patience);
        if (cutting.told == Telling::by_a_writers_stop)
            log_line("after the cut");
    }
    std::vector<std::string> const lines = lines_of(destination.read_until("after the cut\n"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.end()[-2], "Standard error could not take 1 log line; it was dropped");
    EXPECT_EQ(lines.back(), "after the cut");
    // A writer held off the processor for its whole stop bound never began the line.
    if (cutting.cut == Writing::at_once || lines.size() > 2) {
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines.front(), cut.substr(0, PIPE_BUF));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writings, CutLine,
    testing::Values(Cutting {"by_the_writer", Kind::pipe, Writing::by_the_writer, Telling::at_once},
                    Cutting {"at_once", Kind::pipe, Writing::at_once, Telling::at_once},
                    Cutting {"by_the_writer_to_a_pipe_not_ours", Kind::pipe_not_ours, Writing::by_the_writer,
                             Telling::at_once},
                    Cutting {"at_once_then_by_a_writer", Kind::pipe, Writing::at_once, Telling::by_a_writer},
                    Cutting {"at_once_then_by_a_writers_stop", Kind::pipe, Writing::at_once,
                             Telling::by_a_writers_stop}),
    [](testing::TestParamInfo<Cutting> const& info) { return std::string(info.param.name); });

// SIGPIPE ignored while the object lives, as the program ignores it: a write to a pipe without a
// reader fails with EPIPE.
class SigpipeIgnored {
public:
    SigpipeIgnored() : before_(std::signal(SIGPIPE, SIG_IGN)) {}
    ~SigpipeIgnored() { std::signal(SIGPIPE, before_); }
    SigpipeIgnored(SigpipeIgnored const&) = delete;
    SigpipeIgnored& operator=(SigpipeIgnored const&) = delete;

private:
    void (*before_)(int);
};

class FailedWrite : public testing::TestWithParam<Writing> {};

// Standard error a FIFO whose reader went away and came back, as a log reader that is
// restarted: the lines written meanwhile fail, and are counted; the count comes first once a
// reader takes lines again.
TEST_P(FailedWrite, LinesLostAreToldOnceStandardErrorTakesLinesAgain)
{
    TempDir tmp;
    std::string const fifo = tmp / "log.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0) << std::strerror(errno);
    UniqueFd fifo_end(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fifo_end.get(), 0) << std::strerror(errno);
    SigpipeIgnored ignored;
    StderrOnto onto(fifo_end.get());
    std::optional<StderrWriter> writer;
    if (GetParam() == Writing::by_the_writer) {
        writer.emplace();
        ASSERT_TRUE(writer->threaded());
    }

    reader.reset();
    log_line("lost one");
    log_line("lost two");
    // The end of the run writes what is queued, here in vain.
    writer.reset();
    reader.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0) << std::strerror(errno);
    log_line("back");
    EXPECT_EQ(read_fd_until(reader.get(), "back\n"), "Standard error could not take 2 log lines; they were dropped\nback\n");
}

INSTANTIATE_TEST_SUITE_P(Writings, FailedWrite, testing::Values(Writing::by_the_writer, Writing::at_once), writing_name);

}  // namespace
