/*
 * End-to-end tests of the audio output against a private PulseAudio server that SetUp starts for
 * each test, skipping the test when it cannot start. Each test builds an AudioOutput from Options
 * holding a rate and, optionally, a named sink. It then checks the server's loaded modules through
 * pactl, or records from the created source with parec and compares the tone heard with the tone
 * sent. The last test needs no server: it points PULSE_SERVER at a dead socket and puts the
 * variable back afterwards.
 */
#include "radio/audio_output.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/options.hpp"
#include "radio/demodulator.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tone_measure.hpp"

namespace {

using namespace std::chrono_literals;

// A private PulseAudio server for each test (tests/support/pulse_server.hpp).
class PulseAudioOutput : public testing::Test {
protected:
    void SetUp() override
    {
        // The server lives under the test's own temporary directory; env_ is copied only once the
        // server has started, and it is the environment handed to the recorder process.
        server_ = std::make_unique<PulseServer>(tmp.path());
        if (!server_->failure().empty())
            GTEST_SKIP() << server_->failure();
        env_ = server_->env();
    }

    ProcessResult pactl(std::vector<std::string> args) { return server_->pactl(std::move(args)); }
    std::vector<std::string> modules() { return server_->modules(); }
    std::size_t count_modules(std::string const& name) { return server_->count_modules(name); }

    TempDir tmp;
    std::vector<std::string> env_;
    // Members are destroyed in reverse order, so the server goes down before the temporary
    // directory that holds it is removed.
    std::unique_ptr<PulseServer> server_;
};

Options pulse_options(int rate_hz)
{
    Options options;
    options.audio_rate = rate_hz;
    return options;
}

// Each string must equal one whole entry of modules(), the module name and its arguments, so any
// change to the arguments AudioOutput loads fails these comparisons.
constexpr char null_sink_arguments[] =
    "module-null-sink\tsink_name=norvane_rx rate=48000 channels=1 channel_map=mono "
    "sink_properties=device.description=Norvane_Receiver_Output";
constexpr char remap_source_arguments[] =
    "module-remap-source\tmaster=norvane_rx.monitor source_name=norvane_rx_input channels=1 channel_map=mono "
    "master_channel_map=mono source_properties=device.description=Norvane_Receiver";

// The whole audio-mode path into the server: the devices appear, and a program recording from
// our source hears the demodulated tone.
TEST_F(PulseAudioOutput, CreatesItsDevicesAndTheSourceCarriesTheTone)
{
    testing::internal::CaptureStderr();
    // Constructing the output prints the decoder input line once it has set up its devices; the
    // capture covers only that constructor.
    AudioOutput output(pulse_options(48000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Decoder input: norvane_rx_input (Norvane_Receiver)\n");
    std::vector<std::string> const loaded = modules();
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), null_sink_arguments), loaded.end());
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), remap_source_arguments), loaded.end());

    // A second of the demodulated tone, in the blocks the demodulator gives, after a quarter of a
    // second of silence: the recorder misses the first tens of milliseconds a sink plays after
    // standing idle, whatever they hold.
    Demodulator demodulator(Demodulator::usb, 3000, 10, 48000, 0);
    std::vector<std::complex<float>> const iq = complex_tone(1000, 0.05, demodulator_iq_rate_hz, 64000);
    // The first block is 12000 zero samples, a quarter second at 48000 Hz. The 64000 IQ pairs are
    // then fed in ten chunks of 6400, one block each, and `sent` is the concatenation of every
    // block written.
    std::vector<std::vector<float>> blocks {std::vector<float>(12000, 0.0f)};
    std::vector<float> sent = blocks.front();
    for (std::size_t at = 0; at < iq.size(); at += 6400) {
        demodulator.process(std::span(iq).subspan(at, 6400), blocks.emplace_back());
        sent.insert(sent.end(), blocks.back().begin(), blocks.back().end());
    }
    // at_least 24000 samples is half a second at 48000 Hz, and edge 4800 samples is a tenth of a
    // second.
    ToneBetweenGaps const expected {.frequency_hz = 1000, .frequency_tolerance_hz = 2.0, .rms = 0.5 / std::sqrt(2.0),
                                    .rms_tolerance = 0.03, .floor = 0.2f, .at_least = 24000,  // half a second of it
                                    .edge = 4800, .sent = sent};

    std::filesystem::path const recording = tmp / "recording.raw";
    {
        BackgroundProcess parec({"parec", "--device=norvane_rx_input", "--format=float32le", "--rate=48000",
                                 "--channels=1", "--raw", "--latency-msec=20"},
                                env_, recording.string());
        // The recorder must be attached before the tone plays; its stream shows up as a source output.
        bool attached = false;
        // Up to 500 pactl queries, with no sleep between them; any non-empty list of source
        // outputs counts as the recorder being attached.
        for (int attempt = 0; attempt < 500 && !attached; ++attempt)
            attached = !pactl({"list", "short", "source-outputs"}).out.empty();
        ASSERT_TRUE(attached) << parec.errors();
        for (std::vector<float> const& block : blocks)
            output.write(block);
        // finish() comes before the wait, so all of the queued audio is handed to the server
        // before the recording is checked.
        output.finish();
        wait_for_recorded_tone(recording, expected, 30s);
    }
    expect_tone_between_gaps(read_float_recording(recording), expected);
}

TEST_F(PulseAudioOutput, LoadsOnlyTheSourceWhenTheSinkExists)
{
    // A sink of the same name loaded beforehand: the output must reuse it, leaving one null sink,
    // and add only the remap source.
    ProcessResult const loaded = pactl({"load-module", "module-null-sink", "sink_name=norvane_rx"});
    ASSERT_EQ(loaded.exit_status, 0) << loaded.err;
    {
        testing::internal::CaptureStderr();
        AudioOutput output(pulse_options(48000));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Decoder input: norvane_rx_input (Norvane_Receiver)\n");
    }
    EXPECT_EQ(count_modules("module-null-sink"), 1u);
    std::vector<std::string> const after = modules();
    EXPECT_NE(std::find(after.begin(), after.end(), remap_source_arguments), after.end());
}

// Devices stay in the server after the program ends; a second run finds and reuses them.
TEST_F(PulseAudioOutput, ReusesDevicesItLeftBehind)
{
    { AudioOutput first(pulse_options(48000)); }
    { AudioOutput second(pulse_options(48000)); }
    // One module of each kind after two runs means the second run found the first run's devices
    // rather than loading new ones.
    EXPECT_EQ(count_modules("module-null-sink"), 1u);
    EXPECT_EQ(count_modules("module-remap-source"), 1u);
}

TEST_F(PulseAudioOutput, NamedSinkSkipsTheDeviceCheck)
{
    ProcessResult const loaded = pactl({"load-module", "module-null-sink", "sink_name=station_sink"});
    ASSERT_EQ(loaded.exit_status, 0) << loaded.err;
    Options options = pulse_options(12000);
    options.sink = "station_sink";
    // With a named sink and create_sink off, the output prints nothing and loads no module; the
    // 1200 samples are a tenth of a second at 12000 Hz.
    options.create_sink = false;
    testing::internal::CaptureStderr();
    {
        AudioOutput output(options);
        std::vector<float> const silence(1200, 0.0f);
        output.write(silence);
        output.finish();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count_modules("module-null-sink"), 1u);
    EXPECT_EQ(count_modules("module-remap-source"), 0u);
}

TEST_F(PulseAudioOutput, MissingNamedSinkIsRefused)
{
    Options options = pulse_options(48000);
    options.sink = "no_such_sink";
    options.create_sink = false;
    try {
        AudioOutput output(options);
        FAIL() << "opened a stream on a sink that does not exist";
    } catch (std::runtime_error const& error) {
        // rfind with position 0 returns 0 only when the message starts with the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Open audio sink: ", 0), 0u) << error.what();
    }
}

// Needs no server: only a socket path where none listens.
TEST(PulseAudioOutputWithoutServer, ConnectFailureIsReported)
{
    TempDir tmp;
    char const* previous = std::getenv("PULSE_SERVER");
    // The value is copied before setenv, which may change the environment that `previous` points
    // into.
    std::string const saved = previous ? previous : "";
    ::setenv("PULSE_SERVER", ("unix:" + (tmp / "nobody-listens").string()).c_str(), 1);
    std::string message;
    try {
        AudioOutput output(pulse_options(48000));
    } catch (std::runtime_error const& error) {
        message = error.what();
    }
    if (previous)
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
    // Either message is accepted.
    EXPECT_TRUE(message == "Cannot connect to PulseAudio/PipeWire" || message.rfind("Connect: ", 0) == 0) << message;
}

}  // namespace
