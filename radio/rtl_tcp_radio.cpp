/*
 * Receives 8-bit IQ from an rtl_tcp server over TCP and feeds it to a SampleQueue.
 * make_rtl_tcp_radio builds the radio, and connect_and_configure then connects a non-blocking
 * socket, reads the 12-byte server header and sends the configuration commands. Each of these
 * waits is bounded by a five-second deadline that a stop request can cut short. start runs
 * receive_worker on its own thread, which turns byte pairs into complex samples, drops the first
 * quarter second and timestamps each block. stop sets stopping_ and shuts the socket down so the
 * worker wakes, then joins it.
 */
#include "radio/rtl_tcp_radio.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/log_line.hpp"
#include "core/options.hpp"
#include "core/startup_stopped.hpp"
#include "core/unique_fd.hpp"
#include "core/wall_clock.hpp"
#include "radio/iq_block.hpp"
#include "radio/sample_queue.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Each start-up step gets its own deadline of this length: the whole connect, the header read, and
// each command.
constexpr auto socket_deadline = std::chrono::seconds(5);
// The longest poll of a start-up wait: a stop request is looked at between two polls.
constexpr auto stop_check_interval = std::chrono::milliseconds(100);
constexpr int reader_poll_ms = 100;
constexpr std::size_t receive_bytes = 65536;

// Returns once poll reports any event on fd (errors and hang-ups included: the following call
// reports them); throws when the deadline passes first, and StartupStopped as soon as a stop is
// requested: a server that accepts and then says nothing must not hold a stopped run for the
// whole deadline. The stop signal cuts a poll short; the short polls cover one that came just
// before the poll began.
void wait_socket(int fd, short events, SteadyClock::time_point deadline)
{
    for (;;) {
        end_startup_if_stopped();
        // Truncated to whole milliseconds; under 1 ms left counts as expired, so poll is never
        // called with a timeout of 0.
        auto const remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (remaining < std::chrono::milliseconds(1))
            throw std::runtime_error("rtl_tcp socket operation timed out");
        pollfd descriptor{fd, events, 0};
        // Waits at most 100 ms at a time: with 5 s left, the loop polls up to 50 times, each time
        // after the stop check.
        int const ready = ::poll(&descriptor, 1, static_cast<int>(std::min(remaining, stop_check_interval).count()));
        if (ready > 0)
            return;
        // EINTR and a plain timeout both loop back to the stop and deadline checks.
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error("rtl_tcp socket poll failed");
    }
}

// One command: its number and a big-endian 32-bit parameter (signed values in two's complement).
void send_rtl_command(int fd, std::uint8_t command, std::uint32_t value)
{
    unsigned char const bytes[5] = {command, static_cast<unsigned char>(value >> 24),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value)};
    // One deadline covers the whole five-byte command, not each send.
    auto const deadline = SteadyClock::now() + socket_deadline;
    std::size_t sent = 0;
    while (sent < sizeof bytes) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here instead of raising SIGPIPE.
        ssize_t const n = ::send(fd, bytes + sent, sizeof bytes - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_socket(fd, POLLOUT, deadline);
            continue;
        }
        throw std::runtime_error("Cannot send rtl_tcp tuning command");
    }
}

// Keeps the low 32 bits in two's complement: -1 becomes 0xFFFFFFFF.
std::uint32_t as_u32(std::int64_t value) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)); }

std::uint32_t read_u32_be(unsigned char const* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// Formats with the classic locale so the decimal point is a dot whatever the global locale.
std::string default_float(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

class RtlTcpRadio final : public Radio {
public:
    // In audio mode the tuner sits 8 kHz beside the dial so the RTL's DC spike stays out of the
    // audio; tuner_frequency picks the side.
    explicit RtlTcpRadio(Options const& options)
        : hardware_rate_(options.sample_rate), offset_(options.frequency - tuner_frequency(options))
    {
    }

    // Joins the worker before closing the descriptor, so the thread never reads a closed or reused
    // fd.
    ~RtlTcpRadio() override
    {
        stop();
        socket_fd_.reset();
    }

    void connect_and_configure(Options const& options);

    void start(SampleQueue& queue) override
    {
        // One start per object: after stop the socket is already shut down, so a second worker is
        // refused.
        if (worker_.joinable() || stopping_.load())
            throw std::runtime_error("rtl_tcp stream cannot be restarted");
        worker_ = std::thread([this, &queue] { receive_worker(queue); });
    }

    void stop() override
    {
        // Set first so that the worker, woken by the shutdown, treats the resulting error or end
        // of stream as a stop rather than a failure.
        stopping_.exchange(true);
        // Shutting the socket down wakes a reader blocked in poll or receive at once; the
        // descriptor itself stays valid until destruction.
        if (socket_fd_.get() >= 0)
            ::shutdown(socket_fd_.get(), SHUT_RDWR);
        if (worker_.joinable())
            worker_.join();
    }

    double sample_rate() const override { return static_cast<double>(hardware_rate_); }
    double tuning_offset() const override { return offset_; }

private:
    void connect_rtl_tcp(Options const& options);
    void receive_worker(SampleQueue& queue);
    void receive_stream(SampleQueue& queue);

    UniqueFd socket_fd_;
    std::thread worker_;
    std::atomic<bool> stopping_{false};
    std::int32_t hardware_rate_;
    double offset_;  // Hz: requested frequency minus the centre sent to the server
};

void RtlTcpRadio::connect_rtl_tcp(Options const& options)
{
    std::string const port = std::to_string(options.rtl_port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    int const resolved = ::getaddrinfo(options.rtl_host.c_str(), port.c_str(), &hints, &addresses);
    if (resolved != 0)
        throw std::runtime_error(std::string("Cannot resolve rtl_tcp host: ") + ::gai_strerror(resolved));
    // Frees the address list on every path, the throws below included.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> const owned(addresses, &::freeaddrinfo);

    // One deadline shared by all candidate addresses.
    auto const deadline = SteadyClock::now() + socket_deadline;
    bool connected = false;
    for (addrinfo const* address = addresses; address != nullptr && !connected; address = address->ai_next) {
        // Closes the previous candidate's socket before trying the next one.
        socket_fd_.reset();
        int const fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0)
            continue;
        socket_fd_.reset(fd);
        // Non-blocking connect: EINPROGRESS means waiting for writability, and any other error
        // moves on to the next address.
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            wait_socket(fd, POLLOUT, deadline);
            int error = 0;
            socklen_t length = sizeof error;
            // wait_socket returns on any event, so SO_ERROR decides whether the connect really
            // succeeded.
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    if (!connected)
        throw std::runtime_error("Cannot connect to rtl_tcp at " + options.rtl_host + ":" + port +
                                 "; start the external server with rtl_tcp -a HOST -p PORT -d INDEX_OR_SERIAL");
}

void RtlTcpRadio::connect_and_configure(Options const& options)
{
    connect_rtl_tcp(options);

    // The server header is "RTL0" followed by the tuner type and the gain step count, each a
    // big-endian 32-bit value.
    unsigned char header[12];
    std::size_t got = 0;
    auto const deadline = SteadyClock::now() + socket_deadline;
    while (got < sizeof header) {
        // The socket is non-blocking, so EAGAIN waits for input under the header's own deadline.
        ssize_t const n = ::recv(socket_fd_.get(), header + got, sizeof header - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            throw std::runtime_error("rtl_tcp disconnected during the server header");
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_socket(socket_fd_.get(), POLLIN, deadline);
            continue;
        }
        throw std::runtime_error("Cannot read rtl_tcp server header");
    }
    if (std::memcmp(header, "RTL0", 4) != 0)
        throw std::runtime_error("Invalid rtl_tcp header (expected RTL0)");
    std::uint32_t const tuner_type = read_u32_be(header + 4);
    std::uint32_t const gain_steps = read_u32_be(header + 8);

    bool const direct = options.direct_sampling != 0;
    // Direct sampling is always sent, and sent first, with 0 when it is off.
    send_rtl_command(socket_fd_.get(), 9, options.direct_sampling);
    send_rtl_command(socket_fd_.get(), 2, as_u32(hardware_rate_));
    // ppm is truncated toward zero: 1.7 sends 1, and -1.7 sends -1 as 0xFFFFFFFF.
    send_rtl_command(socket_fd_.get(), 5, as_u32(static_cast<std::int64_t>(std::trunc(options.ppm))));
    // frequency - offset_ is the tuner centre: a 7100000 Hz dial with an 8000 Hz offset sends
    // 7092000.
    send_rtl_command(socket_fd_.get(), 1, as_u32(std::llround(options.frequency - offset_)));
    send_rtl_command(socket_fd_.get(), 7, 0);
    send_rtl_command(socket_fd_.get(), 8, 0);
    send_rtl_command(socket_fd_.get(), 10, 0);
    // The server's own tuner gain control exists only on the tuner path, not in direct sampling.
    if (!direct) {
        // Gain mode is 0 with agc and 1 for manual; manual gain follows in tenths of a dB, so 29.7
        // dB sends 297.
        send_rtl_command(socket_fd_.get(), 3, options.agc ? 0 : 1);
        if (!options.agc) {
            send_rtl_command(socket_fd_.get(), 4, as_u32(std::lround(options.rtl_gain * 10.0)));
            log_line("RTL tuner gain requested: " + default_float(options.rtl_gain) +
                     " dB (server applies supported gain)");
        }
    }
    log_line("Receiver: RTL-SDR via rtl_tcp " + options.rtl_host + ":" + std::to_string(options.rtl_port) +
             ", tuner=" + std::to_string(tuner_type) + ", gain steps=" + std::to_string(gain_steps) +
             ", requested hardware=" + std::to_string(hardware_rate_) + " samples/s");
}

void RtlTcpRadio::receive_worker(SampleQueue& queue)
{
    // Any exception becomes a queue failure for the consumer, except while stopping: the shutdown
    // in stop makes recv end or fail, and that is no receiver fault.
    try {
        receive_stream(queue);
    } catch (std::exception const& e) {
        if (!stopping_.load())
            queue.fail(e.what());
    } catch (...) {
        if (!stopping_.load())
            queue.fail("rtl_tcp receive worker failed");
    }
}

void RtlTcpRadio::receive_stream(SampleQueue& queue)
{
    // One spare byte in front holds the I byte of a pair that a receive cut in two.
    std::vector<unsigned char> buffer(receive_bytes + 1);
    std::size_t carry = 0;
    // The tuner settles after the configuration commands: the first quarter second is thrown away.
    std::uint64_t skip = static_cast<std::uint64_t>(hardware_rate_ > 0 ? hardware_rate_ / 4 : 0);
    double const rate = static_cast<double>(hardware_rate_);

    while (!stopping_.load()) {
        pollfd descriptor{socket_fd_.get(), POLLIN, 0};
        int const ready = ::poll(&descriptor, 1, reader_poll_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("rtl_tcp receive poll failed");
        }
        if (ready == 0)
            continue;

        ssize_t received = 0;
        for (;;) {
            received = ::recv(socket_fd_.get(), buffer.data() + carry, receive_bytes - carry, 0);
            if (received >= 0 || errno != EINTR)
                break;
        }
        // Checked before the result, because after stop's shutdown recv returns 0 or fails, and
        // that must end the worker quietly rather than throw.
        if (stopping_.load())
            return;
        if (received < 0) {
            // A non-blocking recv with nothing to read goes back to polling.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            throw std::runtime_error("rtl_tcp receive failed");
        }
        if (received == 0)
            throw std::runtime_error(carry != 0 ? "rtl_tcp disconnected with an incomplete IQ pair"
                                                : "rtl_tcp disconnected");

        // Carry 1 and 65535 received give 65536 bytes, 32768 pairs and no new carry; with 100000
        // still to skip, all 32768 are dropped and skip falls to 67232.
        std::size_t const bytes = carry + static_cast<std::size_t>(received);
        std::uint64_t const pairs = bytes / 2;
        std::uint64_t const drop = std::min<std::uint64_t>(pairs, skip);
        skip -= drop;
        std::uint64_t const keep = pairs - drop;
        if (keep > 0) {
            IqBlock block;
            block.samples.resize(keep);
            // The dropped pairs are the leading ones of this receive, so the kept samples start at
            // byte 2 * drop.
            unsigned char const* pair = buffer.data() + 2 * drop;
            for (std::uint64_t k = 0; k < keep; ++k, pair += 2) {
                // Unsigned 8-bit around 127.5; 1/128 keeps full scale just inside +-1.
                block.samples[k] = {(static_cast<float>(pair[0]) - 127.5f) * 0.0078125f,
                                    (static_cast<float>(pair[1]) - 127.5f) * 0.0078125f};
            }
            // Stamps the block's first sample by counting back its duration from now: 32768
            // samples at 2048000 Hz start 0.016 s earlier.
            block.utc = wall_clock_seconds() - static_cast<double>(keep) / rate;
            queue.push(std::move(block));
        }
        carry = bytes % 2;
        if (carry != 0)
            buffer[0] = buffer[bytes - 1];
    }
}

}  // namespace

std::unique_ptr<Radio> make_rtl_tcp_radio(Options const& options)
{
    // If configuration throws, the unique_ptr destroys the radio; stop finds no worker to join,
    // and the socket is closed.
    auto radio = std::make_unique<RtlTcpRadio>(options);
    radio->connect_and_configure(options);
    return radio;
}
