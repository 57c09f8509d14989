// The PSK Reporter collector's name lookup against a name server that never answers: the lookup
// gives up after its 2 s, and a stop while it is pending ends the wait at once.
//
// The test moves itself into a network namespace of its own, in which only loopback exists,
// and into a mount namespace in which /etc/resolv.conf names a server on 127.0.0.1 and
// /etc/hosts knows nothing but localhost. That server reads the queries and never replies.
#include "report/psk_collector_link.hpp"
#include "report/psk_reporter.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "report/ipfix_datagram.hpp"
#include "tests/report/psk_test_harness.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_clock.hpp"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Why the tests cannot run; empty once the namespaces and the silent server are in place.
std::string isolation_failure = "not isolated";
int silent_server = -1;

std::string isolate(TempDir const& dir)
{
    if (std::string failure = enter_private_network(); !failure.empty())
        return failure;
    // Host names must come from the files below and then from the name server they name.
    std::vector<std::string> const sources = host_lookup_sources().value_or(std::vector<std::string>{});
    auto source = sources.begin();
    while (source != sources.end() && (*source == "files" || source->front() == '['))
        ++source;
    if (source == sources.end() || *source != "dns")
        return "/etc/nsswitch.conf does not look host names up in files, then DNS";
    // The resolver's own limits lie well beyond the reporter's 2 s.
    std::string failure = bind_private_file(
        dir, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", "/etc/resolv.conf");
    if (failure.empty())
        failure = bind_private_file(dir, "hosts", "127.0.0.1 localhost\n", "/etc/hosts");
    if (!failure.empty())
        return failure;

    silent_server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (silent_server < 0 || ::bind(silent_server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::string("cannot bind the silent name server to 127.0.0.1:53: ") + std::strerror(errno);
    return "";
}

class PrivateResolver : public testing::Environment {
public:
    void SetUp() override { isolation_failure = isolate(dir_); }

private:
    TempDir dir_;
};

testing::Environment* const private_resolver = testing::AddGlobalTestEnvironment(new PrivateResolver);

// The name a DNS query asks for, its labels joined by dots; empty when it is no query.
std::string queried_name(unsigned char const* query, std::size_t size)
{
    std::string name;
    for (std::size_t at = 12; at < size && query[at] != 0; at += 1 + query[at]) {
        std::size_t const length = query[at];
        if (at + 1 + length > size)
            return "";
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<char const*>(query) + at + 1, length);
    }
    return name;
}

// Waits (bounded, for a broken build only) until a query for `host` reaches the silent server,
// and takes what came. A lookup given up keeps its resolver thread, whose queries may still
// come: an earlier test's are passed over, or the test would go on before its own lookup began.
bool query_arrives(std::string const& host, std::chrono::milliseconds limit)
{
    auto const deadline = SteadyClock::now() + limit;
    bool asked = false;
    while (!asked) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        pollfd entry{silent_server, POLLIN, 0};
        if (left <= 0ms || ::poll(&entry, 1, static_cast<int>(left.count())) != 1)
            return false;
        unsigned char query[512];
        for (ssize_t got; (got = ::recv(silent_server, query, sizeof query, MSG_DONTWAIT)) > 0;)
            asked = asked || queried_name(query, static_cast<std::size_t>(got)) == host;
    }
    return true;
}

class SilentNameServer : public testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "getaddrinfo_a's resolver threads cannot run under ThreadSanitizer";
#endif
        if (!isolation_failure.empty())
            GTEST_SKIP() << isolation_failure;
    }
};

TEST_F(SilentNameServer, LookupGivesUpAfterTwoSecondsAndLeavesNoSocket)
{
    TestClock clock;
    PskCollectorLink link("collector.norvane.test", "4739", clock.function());
    std::atomic<bool> stop{false};
    std::future<std::string> error =
        std::async(std::launch::async, [&] { return error_of([&] { link.send({1, 2, 3}, &stop); }); });
    // Whatever fails below, the lookup ends before the test does (the clock stands still else).
    struct Release {
        TestClock& clock;
        ~Release() { clock.advance(std::chrono::hours(1)); }
    } const release{clock};
    ASSERT_TRUE(query_arrives("collector.norvane.test", 20000ms)) << "the lookup never asked the name server";
    ASSERT_TRUE(clock.wait_reads(1));  // its two seconds are counted from now
    clock.advance(1999ms);
    ASSERT_TRUE(clock.wait_reads(2)) << "the lookup gave up within two seconds";
    EXPECT_EQ(error.wait_for(0s), std::future_status::timeout) << "the lookup gave up within two seconds";
    clock.advance(1ms);
    ASSERT_EQ(error.wait_for(20s), std::future_status::ready) << "the lookup went on after two seconds";
    EXPECT_EQ(error.get(), "PSK Reporter DNS lookup timed out or shutdown was requested");
    EXPECT_FALSE(link.is_open());
}

// The reporter's own lookup of the collector: a stop while it is pending does not wait out the
// 2 s (its clock stands still, so they never pass); the batch and the queue count as dropped.
TEST_F(SilentNameServer, StopDuringAPendingLookupEndsItAtOnce)
{
    TempDir dir;
    PskClocks clocks;
    ::testing::internal::CaptureStderr();
    PskReporter reporter("K1ABC", "FN42", PskReporter::SendHook{}, 20ms, {},
                         clocks.policy((dir / "dedup.sqlite3").string()));
    reporter.submit(make_spot("W1AW"));
    ASSERT_TRUE(query_arrives("report.pskreporter.info", 20000ms)) << "the reporter never looked the collector up";
    std::future<void> stopped = std::async(std::launch::async, [&] { reporter.stop(); });
    if (stopped.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the stop waited for the lookup";
        clocks.advance_monotonic(2s);  // lets it end
    }
    stopped.get();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PSK Reporter DNS lookup timed out or shutdown was requested; ALL.TXT capture continues\n");
    PskReporterStats const stats = reporter.stats();
    EXPECT_EQ(stats.failures, 1u);
    EXPECT_EQ(stats.dropped, 1u);
    EXPECT_EQ(stats.sent + stats.queued, 0u);
}

}  // namespace
