#include "core/write_all.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

sem_t delivered;

void note_delivery(int) { ::sem_post(&delivered); }

// SIGUSR1 handled without SA_RESTART while the object lives: a blocked write it reaches returns
// to its caller, with the bytes it took so far or, when it took none, with EINTR, instead of
// being carried on by the kernel. Each delivery posts `delivered`.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        if (::sem_init(&delivered, 0, 0) != 0)
            throw std::runtime_error(std::string("sem_init: ") + std::strerror(errno));
        struct sigaction action {};
        action.sa_handler = note_delivery;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        if (::sigaction(SIGUSR1, &action, &previous_) != 0)
            throw std::runtime_error(std::string("sigaction: ") + std::strerror(errno));
    }
    ~InterruptingSignal()
    {
        ::sigaction(SIGUSR1, &previous_, nullptr);
        ::sem_destroy(&delivered);
    }
    InterruptingSignal(InterruptingSignal const&) = delete;
    InterruptingSignal& operator=(InterruptingSignal const&) = delete;

    // Waits up to ten seconds for the next delivery.
    static bool await_delivery()
    {
        timespec until {};
        ::clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 10;
        while (::sem_timedwait(&delivered, &until) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }

private:
    struct sigaction previous_ {};
};

// Whether thread `tid` of this process is asleep inside write(2): the kernel shows the number
// of the system call a sleeping thread is in, and "running" for one that runs.
bool asleep_in_write(pid_t tid)
{
    std::string const call = file_text("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return call.rfind(std::to_string(SYS_write) + " ", 0) == 0;
}

bool await_asleep_in_write(pid_t tid)
{
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!asleep_in_write(tid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// Writes into the pipe until it holds not one byte more, and returns what went in.
std::string fill(int fd)
{
    int const flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string filled;
    std::string const page = pattern(4096);
    for (std::size_t piece : {page.size(), std::size_t {1}}) {
        for (;;) {
            ssize_t const count = ::write(fd, page.data(), piece);
            if (count <= 0)
                break;
            filled.append(page, 0, static_cast<std::size_t>(count));
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return filled;
}

std::string read_to_end(int fd)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t const count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

struct InterruptedCase {
    char const* name;
    bool full_pipe;     // the write can take nothing before the signal: it says EINTR
    std::size_t bytes;  // more than the pipe holds: it takes what fits, and the signal cuts it short
};

void PrintTo(InterruptedCase const& c, std::ostream* os) { *os << c.name; }

class WriteAllInterrupted : public testing::TestWithParam<InterruptedCase> {};

// A writer blocked on a pipe whose reader has not come yet is reached by a signal; then the
// reader takes everything.
TEST_P(WriteAllInterrupted, GoesOnUntilEveryByteIsWritten)
{
    InterruptedCase const& c = GetParam();
    InterruptingSignal const signal;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    std::string const earlier = c.full_pipe ? fill(writer.get()) : std::string();
    std::string const text = pattern(c.bytes);

    std::atomic<pid_t> tid {0};
    WriteResult result;
    int error_after = 0;
    std::thread writing([&] {
        tid = ::gettid();
        result = write_all(writer.get(), text.data(), text.size());
        error_after = errno;
        writer.reset();
    });
    while (tid == 0)
        std::this_thread::yield();
    bool const asleep = await_asleep_in_write(tid);
    if (asleep) {
        ::pthread_kill(writing.native_handle(), SIGUSR1);
        EXPECT_TRUE(InterruptingSignal::await_delivery());
    }
    std::string const received = read_to_end(reader.get());
    writing.join();

    ASSERT_TRUE(asleep) << "the writer never blocked";
    EXPECT_TRUE(result) << std::strerror(result.error);
    EXPECT_EQ(result.error, 0) << std::strerror(error_after);
    EXPECT_EQ(result.done, text.size());
    EXPECT_EQ(received.size(), earlier.size() + text.size());
    EXPECT_TRUE(received == earlier + text);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteAllInterrupted,
                         testing::Values(InterruptedCase {"CutShortAfterSomeBytes", false, 1 << 20},
                                         InterruptedCase {"InterruptedBeforeTheFirstByte", true, 1000}),
                         [](auto const& info) { return std::string(info.param.name); });

struct LimitedCase {
    char const* name;
    // Writes text so that it would start 40 bytes into the file.
    std::function<WriteResult(int fd, std::string const& text)> write_from_40;
};

void PrintTo(LimitedCase const& c, std::ostream* os) { *os << c.name; }

class WholeWriteAtTheSizeLimit : public testing::TestWithParam<LimitedCase> {};

// A file size limit of 100 bytes lets the first write of 150 bytes from byte 40 take 60 and
// refuses the next: the caller learns how far it got and why, and the file holds those bytes
// where they belong.
TEST_P(WholeWriteAtTheSizeLimit, SaysHowFarItGotAndWhy)
{
    TempDir dir;
    UniqueFd file(::open((dir / "limited").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    std::string const text = pattern(150);
    WriteResult result;
    int error_after = 0;
    {
        FileSizeLimit const limit(100);
        result = GetParam().write_from_40(file.get(), text);
        error_after = errno;
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(result.done, 60u);
    EXPECT_EQ(result.error, EFBIG) << std::strerror(result.error);
    EXPECT_EQ(error_after, EFBIG) << std::strerror(error_after);
    EXPECT_TRUE(file_text(dir / "limited") == std::string(40, '\0') + text.substr(0, 60));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeWriteAtTheSizeLimit,
    testing::Values(LimitedCase {"WriteAll",
                                 [](int fd, std::string const& text) {
                                     ::lseek(fd, 40, SEEK_SET);
                                     return write_all(fd, text);
                                 }},
                    LimitedCase {"PwriteAll",
                                 [](int fd, std::string const& text) {
                                     return pwrite_all(fd, text.data(), text.size(), 40);
                                 }}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(PwriteAll, WritesAtItsOffsetAndLeavesTheFileOffsetAlone)
{
    TempDir dir;
    std::filesystem::path const path = dir.write_file("file", "0123456789");
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(::lseek(file.get(), 3, SEEK_SET), 3);
    WriteResult const result = pwrite_all(file.get(), "ab", 2, 5);
    EXPECT_TRUE(result);
    EXPECT_EQ(result.done, 2u);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 3);
    EXPECT_EQ(file_text(path), "01234ab789");
}

// No descriptor at hand takes nothing of a non-empty write, so this one case is scripted: a
// loop that asked again would go round for ever.
TEST(WriteAll, AWriteThatTakesNothingEndsItWithTheCallersError)
{
    for (int const took_nothing : {EIO, ENOSPC}) {
        int calls = 0;
        auto const takes_three_then_nothing = [&](unsigned char const*, std::size_t count, std::size_t done) {
            ++calls;
            return static_cast<ssize_t>(done == 0 ? std::min<std::size_t>(count, 3) : 0);
        };
        WriteResult const result = write_all_detail::write_whole(takes_three_then_nothing, "abcdef", 6, took_nothing);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.done, 3u);
        EXPECT_EQ(result.error, took_nothing);
        EXPECT_EQ(errno, took_nothing);
        EXPECT_EQ(calls, 2);
    }
}

}  // namespace
