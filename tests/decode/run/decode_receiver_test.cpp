// The wideband run loop with a stand-in receiver (and once with a replay through a FIFO): how a
// wideband run starts, ends and fails.
#include "decode/run/decode_receiver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/stop_flag.hpp"
#include "core/write_all.hpp"
#include "radio/radio.hpp"
#include "radio/sample_queue.hpp"
#include "testbed/lib/cpu_receive_engine.hpp"
#include "tests/support/count_of.hpp"
#include "tests/support/set_decoder_mode.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing::HasSubstr;

constexpr double kRateHz = 64000;

// A receiver whose stream thread runs `feed` until stop().
class FeedRadio : public Radio {
public:
    using Feed = std::function<void(SampleQueue&, std::atomic<bool> const& stopping)>;

    explicit FeedRadio(Feed feed) : feed_(std::move(feed)) {}
    ~FeedRadio() override { stop(); }

    void start(SampleQueue& queue) override
    {
        ++starts;
        thread_ = std::thread([this, &queue] { feed_(queue, stopping_); });
    }
    void stop() override
    {
        ++stops;
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    double sample_rate() const override { return kRateHz; }
    double tuning_offset() const override { return 0.0; }

    int starts = 0;
    int stops = 0;

private:
    Feed feed_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

IqBlock quiet_block(double utc)
{
    IqBlock block;
    block.samples.assign(6400, {0.0f, 0.0f});
    block.utc = utc;
    return block;
}

// Blocks with consecutive UTC stamps until the radio stops, or `count` of them.
FeedRadio::Feed steady_feed(int count = -1, std::function<void()> after = {})
{
    return [count, after](SampleQueue& queue, std::atomic<bool> const& stopping) {
        double utc = 1800000001.0;
        for (int n = 0; (count < 0 || n < count) && !stopping; ++n) {
            queue.push(quiet_block(utc));
            utc += 6400 / kRateHz;
        }
        if (after)
            after();
    };
}

// Receivers-mode options: no decoder pool, so no decoder programs are involved.
Options wideband_options()
{
    Options options;
    options.wideband = true;
    options.receivers_only = true;
    options.frequency = 14080000;
    options.decoder_channels = {{14074000, DigitalMode::FT8}};
    options.decoders = 1;
    return options;
}

class LiveLoop : public testing::Test {
protected:
    void SetUp() override { stop_requested = 0; }
    void TearDown() override { stop_requested = 0; }

    SampleQueue queue;
    Daemon daemon;
};

TEST_F(LiveLoop, DurationEndsTheRunAndTheRadioStops)
{
    Options options = wideband_options();
    options.duration = 0.3;
    FeedRadio radio(steady_feed());
    testing::internal::CaptureStderr();
    decode_receiver(options, &radio, queue, daemon);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(radio.starts, 1);
    EXPECT_GE(radio.stops, 1);
    EXPECT_THAT(err, testing::EndsWith("\nAudio-only wideband capture\n"));
    EXPECT_THAT(err, HasSubstr("FT8: 1 channels, 0 workers, IQ=64000 Hz, center=1.408e+07 Hz; appending to ALL.TXT\n"));
}

TEST_F(LiveLoop, StopFlagEndsTheRun)
{
    FeedRadio radio(steady_feed(20, [] { stop_requested = 1; }));
    testing::internal::CaptureStderr();
    decode_receiver(wideband_options(), &radio, queue, daemon);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_GE(radio.stops, 1);
    EXPECT_THAT(err, testing::EndsWith("\nAudio-only wideband capture\n"));
}

TEST_F(LiveLoop, BackendFailureEndsTheRunWithItsMessageAfterReportingReady)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    daemon.startup_pipe = ends[1];
    FeedRadio radio([](SampleQueue& queue, std::atomic<bool> const&) {
        queue.push(quiet_block(1800000001.0));
        queue.fail("rtl_tcp server closed the connection");
    });
    testing::internal::CaptureStderr();
    try {
        decode_receiver(wideband_options(), &radio, queue, daemon);
        ADD_FAILURE() << "the run did not fail";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "rtl_tcp server closed the connection");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GE(radio.stops, 1);

    EXPECT_EQ(daemon.startup_pipe, -1);
    char text[64] = {};
    ssize_t const got = ::read(ends[0], text, sizeof text - 1);
    ::close(ends[0]);
    EXPECT_EQ(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0), "S" + std::to_string(::getpid()));
}

TEST_F(LiveLoop, ARadioThatNeverDeliversFailsAfterFiveSeconds)
{
    FeedRadio radio([](SampleQueue&, std::atomic<bool> const&) {});
    testing::internal::CaptureStderr();
    auto const start = std::chrono::steady_clock::now();
    try {
        decode_receiver(wideband_options(), &radio, queue, daemon);
        ADD_FAILURE() << "the run did not fail";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Receiver stopped delivering samples for five seconds");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The decoders are busy when the run ends: the interval being decoded and the one waiting for
// the only worker are given up, and the run says so. At a stop the run's last status line
// follows, which counts them as submitted only; a run that fails says it before its error
// reaches the caller, in live reception and in replay alike.
enum class RunEnd { stop, receiver_failure, replay_failure };

struct GiveUpCase {
    char const* name;
    RunEnd end;
    std::string error;  // what the run throws; empty: nothing
    std::string tail;   // the end of what the run wrote
};

void PrintTo(GiveUpCase const& c, std::ostream* os) { *os << c.name; }

class DecodersGiveUp : public LiveLoop, public testing::WithParamInterface<GiveUpCase> {};

TEST_P(DecodersGiveUp, TheIntervalsAreToldBeforeTheRunEnds)
{
    namespace fs = std::filesystem;
    GiveUpCase const& c = GetParam();
    TempDir dir;
    fs::path const decoder = dir / "jt9";
    fs::create_symlink(NORVANE_SOURCE_DIR "/testbed/decoders/scripted_decoder", decoder);
    dir.write_file("jt9.hang", "");
    fs::path const started = dir / "jt9.fifo";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    Options options = wideband_options();
    set_decoder_mode(options, decoder, dir.path());
    // Both channels finish their interval in the same block, handed to the pool one after the
    // other: the worker takes the first, the second waits.
    options.decoder_channels = {{14074000, DigitalMode::FT8}, {14078000, DigitalMode::FT8}};
    options.decoders = 2;
    options.buffer_seconds = 60;
    // Held open for reading and writing, the FIFO keeps the decoder's announcement whenever it
    // comes. The capture starts at T0+1; the interval of T0+15 ends at T0+30.
    int const announcements = ::open(started.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(announcements, 0);
    pollfd announced{announcements, POLLIN, 0};
    double const t0 = 1800000000.0;

    FeedRadio radio([&](SampleQueue& queue, std::atomic<bool> const& stopping) {
        double utc = t0 + 1;
        for (; utc < t0 + 31; utc += 6400 / kRateHz)
            queue.push(quiet_block(utc));
        // A block each tenth of a second, as a receiver delivers them, until the decoder runs.
        while (!stopping && ::poll(&announced, 1, 100) == 0) {
            queue.push(quiet_block(utc));
            utc += 6400 / kRateHz;
        }
        if (c.end == RunEnd::receiver_failure)
            queue.fail(c.error.c_str());
        else
            stop_requested = 1;
    });
    // The replayed recording comes through a FIFO: the same 30 s of quiet IQ, and once the
    // decoder runs, a stray byte where the next I,Q pair would start.
    fs::path const iq = dir / "capture.iq";
    std::thread writer;
    if (c.end == RunEnd::replay_failure) {
        ASSERT_EQ(::mkfifo(iq.c_str(), 0600), 0);
        options.iq_file = iq.string();
        options.start_utc = "20270115_080001";  // T0+1
        writer = std::thread([&] {
            // A replay that ends early closes the FIFO: the next write fails instead of killing
            // the test.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            int const fd = ::open(iq.c_str(), O_WRONLY | O_CLOEXEC);
            std::string const second(4 * static_cast<std::size_t>(kRateHz), '\0');
            bool open = fd >= 0;
            for (int n = 0; n < 30 && open; ++n)
                open = static_cast<bool>(write_all(fd, second));
            auto const give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (open && ::poll(&announced, 1, 100) == 0 && std::chrono::steady_clock::now() < give_up) {
            }
            if (open)
                write_all(fd, "x");
            if (fd >= 0)
                ::close(fd);
        });
    }

    std::string error;
    testing::internal::CaptureStderr();
    try {
        decode_receiver(options, c.end == RunEnd::replay_failure ? nullptr : &radio, queue, daemon);
    } catch (std::runtime_error const& failure) {
        error = failure.what();
    }
    std::string const err = testing::internal::GetCapturedStderr();
    if (writer.joinable())
        writer.join();
    ::close(announcements);
    EXPECT_EQ(error, c.error);
    EXPECT_THAT(err, testing::EndsWith(c.tail));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodersGiveUp,
    testing::ValuesIn([] {
        std::string const given_up = "\nDecoder pool stopped: 1 decoder interval was cancelled before decoding and 1 "
                                     "decoder interval was abandoned while being decoded\n";
        return std::vector<GiveUpCase>{
            {"stop", RunEnd::stop, "",
             given_up + "Decoder jobs: submitted=2, completed=0, queued=0, spots=0, backlog drops=0, failures=0; "
                        "FT8 submitted=2, completed=0, spots=0, backlog drops=0, failures=0\n"},
            {"receiver_failure", RunEnd::receiver_failure, "rtl_tcp disconnected", given_up},
            {"replay_failure", RunEnd::replay_failure, "Invalid PCM16 IQ input", given_up},
        };
    }()),
    [](testing::TestParamInfo<GiveUpCase> const& info) { return std::string(info.param.name); });

// A receiver that delivers `blocks` blocks at once when it starts, faster than the run takes
// them, and nothing after.
class BurstRadio : public Radio {
public:
    explicit BurstRadio(int blocks) : blocks_(blocks) {}
    void start(SampleQueue& queue) override
    {
        double utc = 1800000001.0;
        for (int n = 0; n < blocks_; ++n, utc += 6400 / kRateHz)
            queue.push(quiet_block(utc));
    }
    void stop() override {}
    double sample_rate() const override { return kRateHz; }
    double tuning_offset() const override { return 0.0; }

private:
    int blocks_;
};

// The backlog line says "nothing is lost" only when nothing was: a buffer of 2 s takes 20
// blocks of 0.1 s, and the blocks beyond them are dropped and told in seconds and samples at the
// first look, before the run has taken a block.
TEST_F(LiveLoop, TheBacklogLineSaysHowMuchWasDropped)
{
    struct Case {
        int blocks;
        std::string line;
    };
    Case const cases[] = {
        {20, "Receiver is 2 s behind (buffer 2 s): decodes are delayed, nothing is lost\n"},
        {50, "Receive buffer (2 s) overflowed: 3 s of IQ (192000 samples) were dropped since the receiver started\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.blocks);
        Options options = wideband_options();
        options.buffer_seconds = 2;
        options.duration = 2.5;  // the backlog is looked at once a second
        BurstRadio radio(c.blocks);
        SampleQueue fresh;
        testing::internal::CaptureStderr();
        decode_receiver(options, &radio, fresh, daemon);
        std::string const err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(c.line));
        EXPECT_EQ(count_of(err, "Receiver is ") + count_of(err, "Receive buffer "), 1u) << err;
    }
}

// A receiver of a given rate that may hand out a receive engine, and delivers nothing.
class SilentRadio : public Radio {
public:
    SilentRadio(double rate_hz, std::shared_ptr<SpectrumRows> engine) : rate_(rate_hz), engine_(std::move(engine)) {}
    void start(SampleQueue&) override { stop_requested = 1; }
    void stop() override {}
    double sample_rate() const override { return rate_; }
    double tuning_offset() const override { return 0.0; }
    std::shared_ptr<SpectrumRows> receive_engine(std::size_t, std::string& reason) override
    {
        reason = "stand-in engine";
        return engine_;
    }

private:
    double rate_;
    std::shared_ptr<SpectrumRows> engine_;
};

// Where the survey cannot see the capture it says so once and the run goes on without it.
TEST_F(LiveLoop, TheSurveyIsOffWhereItCannotSeeTheCapture)
{
    struct Case {
        const char* what;
        double rate_hz;
        bool engine;
        std::string line;
    };
    const Case cases[] = {
        {"a capture wider than 10 MS/s", 12000000, false,
         "Wideband survey: off for this 12 MS/s capture (it examines about 1.5 MHz around the capture centre, "
         "which is not a ham band here)\n"},
        {"a receive engine that takes the raw ADC words", 2000000, true,
         "Wideband survey: off: the RX-888 receive engine delivers no IQ samples to survey (--rx888-gpu off keeps "
         "IQ on the CPU front end)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options options = wideband_options();
        options.survey = true;
        options.backend = c.engine ? "rx888" : "sdrplay";
        std::shared_ptr<SpectrumRows> engine;
        if (c.engine)
            engine = std::make_shared<testbed::CpuReceiveEngine>(131072, 32, 64e6);
        SilentRadio radio(c.rate_hz, engine);
        SampleQueue fresh;
        testing::internal::CaptureStderr();
        decode_receiver(options, &radio, fresh, daemon);
        std::string const err = testing::internal::GetCapturedStderr();
        stop_requested = 0;
        EXPECT_EQ(count_of(err, c.line), 1u) << err;
        EXPECT_EQ(count_of(err, "Wideband survey:"), 1u) << err;
        EXPECT_EQ(count_of(err, "SURVEY "), 0u) << err;
        EXPECT_THAT(err, testing::EndsWith("\nAudio-only wideband capture\n"));
    }
}

// A survey on a live capture: announced after the engine line, stopped at the end of the run
// with its last status line before the run's own last line.
TEST_F(LiveLoop, ASurveyRunsBesideTheCaptureAndEndsWithItsStatusLine)
{
    Options options = wideband_options();
    options.survey = true;
    options.backend = "rtl-sdr";
    options.survey_journal = "";
    FeedRadio radio(steady_feed(20, [] { stop_requested = 1; }));
    testing::internal::CaptureStderr();
    decode_receiver(options, &radio, queue, daemon);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Wideband survey: capture=64000 Hz -> survey=64000 Hz (decimation 1), "
                               "center=1.408e+07 Hz, max-decoders=16, min-snr=6 dB, journal=off\n"));
    EXPECT_THAT(err, testing::EndsWith("\nSURVEY rtl-sdr: 0 emitters (0 ham / 0 other), 0 decoding\n"
                                       "Audio-only wideband capture\n"));
}

}  // namespace
