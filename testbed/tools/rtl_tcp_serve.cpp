// A stand-in rtl_tcp server on 127.0.0.1 for trying live reception by hand and for
// whole-program tests: it serves one client a recording (or quiet) at the pace of the wall
// clock, and can misbehave on demand. Run with --help for the usage.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/wall_clock.hpp"
#include "testbed/lib/paced_iq_stream.hpp"
#include "testbed/lib/rtl_tcp_server.hpp"

namespace {

// Printed to standard output for --help and to standard error after each usage error; the raw
// string keeps its lines and indentation exactly as written.
constexpr char const* kUsage = R"(Usage: rtl_tcp_serve --rate HZ [--iq FILE [--loop]] [--align S] [--pause AT:S ...]
                     [--drop AT:S ...] [--delay AT:S ...] [--ppm N] [--commands FILE]
                     [--bad-header | --short-header | --stall | --close-mid-pair]
                     [--after-commands N]

Listens on a free port of 127.0.0.1, prints "PORT <number>" on standard output, serves one
client and runs until SIGINT or SIGTERM (or until the client disconnects).

  --rate HZ           I,Q pairs per second of the wall clock (the rate the client asks for)
  --iq FILE           little-endian PCM16 I,Q pairs (the daemon's IQ file format), sent once
                      as unsigned 8-bit pairs; quiet bytes before and after it
  --loop              send the --iq recording again and again instead of once; with --align,
                      start it again at every UTC multiple of S seconds (cut short where it
                      is longer)
  --align S           start the recording at the next UTC multiple of S seconds (15 for FT8)
  --pause AT:S        the next time the UTC clock reads AT seconds past a whole minute (0 to
                      below 60) after the start, hold the stream for S seconds, then send at
                      once everything that fell due meanwhile: nothing is lost, only late, as
                      when a device or a link stalls; may be given more than once
  --drop AT:S         at AT seconds past a minute as for --pause, leave out the pairs of the
                      next S seconds: they are never sent, and the stream goes on with the
                      pairs after them when those fall due (a true gap, as when a device or a
                      link loses samples); may be given more than once
  --delay AT:S        at AT seconds past a minute as for --pause, hold the stream for S seconds
                      and never catch up: from then on every pair goes out S seconds later
                      than due, nothing lost; may be given more than once
  --ppm N             run the stream's sample clock N parts per million off nominal (negative:
                      slow): --rate x (1 + N/1e6) pairs per second of the wall clock. The UTC
                      times of --align, --pause, --drop and --delay are those of the pairs
                      taken by that clock; the recording is not resampled, so each repeat
                      holds the same pairs and begins at the pair taken at its UTC time
  --commands FILE     on exit, write every 5-byte command received, one "NUMBER VALUE" a line
  --bad-header        send the magic "RTL1" instead of "RTL0"
  --short-header      send 11 bytes of the header and close
  --stall             after the header, send nothing and hold the connection open
  --close-mid-pair    after the header, send 1001 bytes (half a pair at the end) and close
  --after-commands N  start sending after the header only once N commands arrived (default 0)
)";

// Written only by request_stop and read by the wait loop in main between its 100 ms waits, so a
// stop is seen within about one wait.
volatile std::sig_atomic_t stop = 0;

// Installed for SIGINT and SIGTERM only after the options are parsed and the recording is read, so
// a signal before that ends the process in the default way.
void request_stop(int) { stop = 1; }

[[noreturn]] void usage_error(std::string const& message)
{
    std::fprintf(stderr, "rtl_tcp_serve: %s\n%s", message.c_str(), kUsage);
    // Status 2 marks a command-line mistake, apart from status 1, which main returns for failures
    // while serving. Because this never returns, the value lambda in main needs no return after
    // calling it.
    std::exit(2);
}

// "AT:S" of --pause, --drop and --delay: the first UTC time from now on that lies AT seconds past
// a whole minute, and S.
testbed::StreamHold parse_pause(std::string const& text)
{
    // A text such as "50" without a colon is refused here. Both stod calls throw invalid_argument
    // or out_of_range, and main catches these as logic_error and turns them into "invalid value
    // for" the option.
    std::size_t const colon = text.find(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("no colon");
    std::size_t used = 0;
    double const at = std::stod(text.substr(0, colon), &used);
    // used counts the characters stod consumed, so "50x:2" stops at the x and is refused.
    if (used != colon)
        throw std::invalid_argument("trailing text");
    std::string const length = text.substr(colon + 1);
    double const hold = std::stod(length, &used);
    // The negated comparisons also refuse NaN. AT must lie from 0 up to but not including 60, and
    // S from 0 to 3600 inclusive.
    if (used != length.size() || !(at >= 0.0 && at < 60.0) || !(hold >= 0.0 && hold <= 3600.0))
        throw std::invalid_argument("out of range");
    double const now = wall_clock_seconds();
    // Example: now is 55 s past a minute and AT is 50. The minute's start plus 50 is already past,
    // so the time moves one minute on. The time is fixed when the option is parsed, not when a
    // client connects.
    double utc = std::floor(now / 60.0) * 60.0 + at;
    if (utc < now)
        utc += 60.0;
    return {utc, hold};
}

// An empty file passes the size check and gives an empty recording.
std::vector<std::uint8_t> read_pcm16_as_u8(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> const raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (raw.size() % 4 != 0)
        throw std::runtime_error(path + " is not whole PCM16 I,Q pairs");
    // One output byte for each 16-bit sample, so the result is half the file's size.
    std::vector<std::uint8_t> bytes(raw.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto const low = static_cast<std::uint8_t>(raw[2 * i]);
        auto const high = static_cast<std::uint8_t>(raw[2 * i + 1]);
        // The low byte comes first in the file. Going through uint16 reinterprets the bit pattern
        // as a signed sample, so 0xFF 0x7F gives 32767.
        auto const value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
        // The top eight bits with the sign flipped: the 8-bit offset binary of the same level.
        bytes[i] = static_cast<std::uint8_t>((value >> 8) + 128);
    }
    // For example, -32768 becomes 0, 0 becomes 128, and 32767 becomes 255.
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    // The program name is skipped. Options are read in order, so a repeated --rate or --ppm keeps
    // the last value, while --pause, --drop and --delay add to their lists.
    std::vector<std::string> const args(argv + 1, argv + argc);
    testbed::PacedIqStream stream;
    testbed::RtlTcpServerScript script;
    std::string commands_path;
    std::string iq_path;
    std::string behaviour;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        // The lambda moves i past the value it returns, so the loop never reads that value as an
        // option.
        auto const value = [&]() -> std::string const& {
            if (i + 1 >= args.size())
                usage_error("missing value for " + arg);
            return args[++i];
        };
        try {
            if (arg == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (arg == "--rate") {
                stream.rate_hz = std::stoi(value());
            } else if (arg == "--iq") {
                iq_path = value();
            } else if (arg == "--loop") {
                stream.loop = true;
            } else if (arg == "--align") {
                stream.align_s = std::stod(value());
            } else if (arg == "--pause") {
                stream.holds.push_back(parse_pause(value()));
            } else if (arg == "--drop") {
                stream.gaps.push_back(parse_pause(value()));
            } else if (arg == "--delay") {
                stream.delays.push_back(parse_pause(value()));
            } else if (arg == "--ppm") {
                std::size_t used = 0;
                std::string const& text = value();
                stream.ppm = std::stod(text, &used);
                // An open range of plus or minus one million keeps the factor 1 + N/1e6 above
                // zero. The negated test also refuses NaN.
                if (used != text.size() || !(stream.ppm > -1e6 && stream.ppm < 1e6))
                    throw std::invalid_argument("out of range");
            } else if (arg == "--commands") {
                commands_path = value();
            } else if (arg == "--after-commands") {
                script.stream_after_commands = std::stoul(value());
            } else if (arg == "--bad-header" || arg == "--short-header" || arg == "--stall" ||
                       arg == "--close-mid-pair") {
                // Only one misbehaviour may be chosen. The error names the earlier option and the
                // later one.
                if (!behaviour.empty())
                    usage_error(behaviour + " and " + arg + " exclude each other");
                behaviour = arg;
            } else {
                usage_error("unknown option " + arg);
            }
        } catch (std::logic_error const&) {
            usage_error("invalid value for " + arg);
        }
    }

    // Failures from here on, such as an unreadable recording, a server that cannot start, or a
    // commands file that cannot be written, end with status 1.
    try {
        if (behaviour == "--bad-header") {
            // Replaces the script's header with one built for the "RTL1" magic.
            script.header = testbed::rtl_tcp_header(5, 29, "RTL1");
        } else if (behaviour == "--short-header") {
            // Cuts the script's starting header down to its first 11 bytes.
            script.header.resize(11);
            script.close_at_end = true;
        } else if (behaviour == "--close-mid-pair") {
            script.chunks.push_back({std::vector<std::uint8_t>(1001, 128), false});
            script.close_at_end = true;
        } else if (behaviour != "--stall") {
            if (stream.rate_hz <= 0)
                usage_error("--rate is required to stream");
            // Without --iq the recording stays empty, so only quiet is sent.
            if (!iq_path.empty())
                stream.recording = read_pcm16_as_u8(iq_path);
            // The stream is moved into the generator and is not touched again here.
            script.generator = testbed::paced_iq_generator(std::move(stream));
        }

        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        testbed::RtlTcpServer server(std::move(script));
        // Flushed at once so that a parent process reading this pipe learns the port before any
        // client connects.
        std::cout << "PORT " << server.port() << '\n' << std::flush;
        // The loop ends on a signal or when wait_for_client_close returns true.
        while (stop == 0 && !server.wait_for_client_close(std::chrono::milliseconds(100))) {
        }

        if (!commands_path.empty()) {
            // If the open fails, the stream stays in a failed state, and the flush check below
            // reports that as well.
            std::ofstream out(commands_path);
            for (testbed::RtlTcpCommand const& command : server.commands())
                out << static_cast<int>(command.command) << ' ' << command.value << '\n';
            if (!out.flush())
                throw std::runtime_error("cannot write " + commands_path);
        }
    } catch (std::exception const& error) {
        std::fprintf(stderr, "rtl_tcp_serve: %s\n", error.what());
        return 1;
    }
    return 0;
}
