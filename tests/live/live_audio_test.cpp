// The live engine's channel commands, limits, frame processing and retune, driven the way the
// run loop and the control thread drive it: handle_command, process with channelizer frames,
// reset_audio, check_retune, prepare_retune and its commit.
#include "live/live_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/capture_fit_error.hpp"
#include "decode/channelizer.hpp"
#include "tests/support/control_request.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tone_measure.hpp"

namespace {

namespace fs = std::filesystem;

// The one sample rate used everywhere here: each engine's capture rate and third constructor
// argument, and each channelizer's input rate.
constexpr double rate = 64000;
// The capture centre every engine starts at; STATUS reports it as capture=7100000.000000.
constexpr double centre = 7100000;

using Iq = std::vector<std::complex<float>>;

// Builds count samples of a complex tone at rf_hz - iq_centre Hz. first lets a later piece
// continue the same tone from sample index first. Example: rf_hz 7091000 with centre 7100000 gives
// an offset of -9000 Hz. fmod keeps the cycle count inside (-1, 1) before it is scaled by 2π,
// which holds phase precision as t grows.
Iq tone_iq(double rf_hz, double amplitude, std::size_t count, double iq_centre, std::size_t first = 0)
{
    Iq iq(count);
    for (std::size_t n = 0; n < count; ++n) {
        // Time comes from the absolute sample index, so pieces made with consecutive first values
        // join without a phase jump.
        double const t = static_cast<double>(first + n) / rate;
        double const phase = 2 * std::numbers::pi * std::fmod((rf_hz - iq_centre) * t, 1.0);
        iq[n] = {static_cast<float>(amplitude * std::cos(phase)), static_cast<float>(amplitude * std::sin(phase))};
    }
    return iq;
}

// Reads a 16-bit mono PCM WAV by skipping a fixed 44-byte header. Each little-endian signed pair
// is scaled by 1/32767. A trailing odd byte is dropped by the i + 1 < size test. A missing or
// header-only file gives an empty vector.
std::vector<float> wav_samples(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> const bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> samples;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8))) / 32767.0f);
    return samples;
}

// Turns a thrown exception into the "ERROR <what>" form that the control socket answers with. This
// lets direct calls and socket requests be checked against the same reply strings.
std::string reply_to(LiveAudio& live, std::string const& request)
{
    try {
        return live.handle_command(request);
    } catch (std::exception const& error) {
        return std::string("ERROR ") + error.what();
    }
}

// Each test gets XDG_RUNTIME_DIR pointing at a private directory inside its TempDir. TearDown
// restores the earlier value, or unsets the variable if there was none, so tests cannot leak the
// setting into one another.
class LiveAudioTest : public testing::Test {
protected:
    void SetUp() override
    {
        char const* runtime = std::getenv("XDG_RUNTIME_DIR");
        // An unset variable is recorded apart from an empty one, so TearDown can tell whether to
        // restore or unset.
        had_runtime_ = runtime != nullptr;
        saved_runtime_ = had_runtime_ ? runtime : "";
        dir.private_directory("runtime");
        ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    }
    void TearDown() override
    {
        if (had_runtime_)
            ::setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    // The control path is empty, so these tests reach the engine through handle_command via
    // reply_to. iq_replay selects the replay setting that later tests rely on to get every block
    // written to its file.
    std::unique_ptr<LiveAudio> make(bool iq_replay = false, std::vector<AudioChannel> const& channels = {})
    {
        AnalysisSettings settings;
        settings.iq_replay = iq_replay;
        return std::make_unique<LiveAudio>(rate, centre, rate, "", channels, LiveAudio::RadioHook {}, false,
                                           settings, nullptr);
    }

    // IQ centred on iq_centre through a channelizer into the engine, frame by frame.
    static void feed(LiveAudio& live, Iq const& iq, double iq_centre = centre)
    {
        // The arguments mirror the engine's own rate and the given centre. The hook passes each
        // spectrum frame the channelizer yields straight to LiveAudio::process.
        Channelizer::Impl channelizer(rate, iq_centre, 2500, 1.0, {}, nullptr);
        channelizer.set_spectrum_hook([&live](SpectrumFrame const& frame) { live.process(frame); });
        // The rows this push fills are not read back; only the frames sent to the hook matter.
        Channelizer::Impl::Rows rows;
        channelizer.push_iq(iq.data(), iq.size(), rows);
    }

    // Builds a WAV path inside the test's directory, so every recording is removed with it.
    std::string wav(std::string const& name) const { return (dir / name).string(); }

    TempDir dir;
    bool had_runtime_ = false;
    std::string saved_runtime_;
};

// ---------------------------------------------------------------------------------------------
// Commands

struct Command {
    std::string name;
    // Setup requests sent in order before the request under test; a non-OK reply stops the case.
    std::vector<std::string> before;  // each answered "OK"
    std::string request;
    // The expected reply, with every "{dir}" placeholder replaced in the same way as the request.
    std::string reply;  // "{dir}" stands for the test's directory
};

// Lets gtest print a failing parameter by its case name instead of its bytes.
std::ostream& operator<<(std::ostream& out, Command const& c) { return out << c.name; }

class LiveAudioCommands : public LiveAudioTest, public testing::WithParamInterface<Command> {};

// Replaces every "{dir}" with dir. Each search resumes just past the inserted text, so a directory
// that itself contains "{dir}" is not rescanned. Example: "{dir}/a.wav" with "/t" gives
// "/t/a.wav", and the next search starts at index 2.
std::string with_dir(std::string text, std::string const& dir)
{
    for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
        text.replace(at, 5, dir);
    return text;
}

// Each case gets a fresh engine, so channels added by one case never appear in another.
TEST_P(LiveAudioCommands, AnswerExactly)
{
    Command const& c = GetParam();
    auto live = make();
    // The fractional frequencies show up rounded in STATUS: 14074000.4 becomes 14074000 and
    // 7074000.6 becomes 7074001, as header expects.
    live->set_decoder_frequencies({14074000.4, 7074000.6});
    std::string const base = dir.path().string();
    for (std::string const& request : c.before)
        ASSERT_EQ(reply_to(*live, with_dir(request, base)), "OK") << request;
    EXPECT_EQ(reply_to(*live, with_dir(c.request, base)), with_dir(c.reply, base));
}

// The reply STATUS gives with no channels: centre 7100000 and a span of 57600 Hz for the 64000 Hz
// capture.
std::string const header = "OK capture=7100000.000000,span=57600.000000,decoders=14074000/7074001";
std::string const add_a = "ADD id=a,frequency=7090000,wav={dir}/a.wav";
// The defaults that ADD fills in for channel a: USB, 3000 Hz bandwidth, 48000 Hz audio and gain
// 10.
std::string const line_a =
    "id=a,frequency=7090000,modulation=USB,bandwidth=3000,audio-rate=48000,audio-gain=10,enabled=true,wav={dir}/a.wav";
// SET can change tuning but not the output side. Changing the enabled flag, audio rate or WAV path
// all get this refusal.
std::string const preserves =
    "ERROR Live tuning preserves output rate, sink, socket and WAV; remove/re-add to change them";

// The name generator makes each Command's name the test name, so each name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Requests, LiveAudioCommands,
    testing::Values(
        Command {"status_empty", {}, "STATUS", header},
        Command {"status_lists_channels", {add_a, "ADD id=b,frequency=7110000,modulation=AM,socket=/tmp/b.sock"},
                 "STATUS",
                 header + "\n" + line_a
                     + "\nid=b,frequency=7110000,modulation=AM,bandwidth=6000,audio-rate=48000,audio-gain=10,"
                       "enabled=true,socket=/tmp/b.sock"},
        Command {"add_twice", {add_a}, "ADD id=a,frequency=7095000,wav={dir}/other.wav",
                 "ERROR Audio ID already exists; remove it before replacing it"},
        Command {"add_outside_capture", {}, "ADD id=a,frequency=7140000",
                 "ERROR Audio passband is outside the running capture; receiver restart required"},
        Command {"add_bad_spec", {}, "ADD id=a", "ERROR Audio channel frequency is required"},
        Command {"add_same_wav", {add_a}, "ADD id=b,frequency=7095000,wav={dir}/a.wav",
                 "ERROR The WAV file of audio channel a and the WAV file of audio channel b refer to the same file"},
        Command {"add_same_wav_other_spelling", {add_a}, "ADD id=b,frequency=7095000,wav={dir}/./x/../a.wav",
                 "ERROR The WAV file of audio channel a and the WAV file of audio channel b refer to the same file"},
        Command {"add_disabled_creates_nothing", {"ADD id=off,frequency=7140000,enabled=false"}, "STATUS", header},
        Command {"remove_unknown", {}, "REMOVE nobody", "OK"},
        Command {"remove_bad_id", {}, "REMOVE " + std::string(33, 'x'), "ERROR Invalid audio ID"},
        Command {"remove", {add_a, "REMOVE a"}, "STATUS", header},
        Command {"clear", {add_a, "CLEAR"}, "STATUS", header},
        Command {"set_unknown", {}, "SET id=a,frequency=7090000", "ERROR Audio receiver does not exist"},
        Command {"set_disable", {add_a}, "SET id=a,frequency=7090000,wav={dir}/a.wav,enabled=false", preserves},
        Command {"set_rate", {add_a}, "SET id=a,frequency=7090000,wav={dir}/a.wav,audio-rate=24000", preserves},
        Command {"set_wav", {add_a}, "SET id=a,frequency=7090000,wav={dir}/b.wav", preserves},
        Command {"set_outside_capture", {add_a}, "SET id=a,frequency=7140000,wav={dir}/a.wav",
                 "ERROR Audio passband is outside the running capture; receiver restart required"},
        Command {"set_gain_in_place", {add_a, "SET id=a,frequency=7090000,wav={dir}/a.wav,audio-gain=2.5"}, "STATUS",
                 header + "\n"
                     + "id=a,frequency=7090000,modulation=USB,bandwidth=3000,audio-rate=48000,audio-gain=2.5,"
                       "enabled=true,wav={dir}/a.wav"},
        Command {"set_retunes", {add_a, "SET id=a,frequency=7095000,modulation=LSB,wav={dir}/a.wav"}, "STATUS",
                 header + "\n"
                     + "id=a,frequency=7095000,modulation=LSB,bandwidth=3000,audio-rate=48000,audio-gain=10,"
                       "enabled=true,wav={dir}/a.wav"},
        Command {"unknown", {}, "HELLO", "ERROR Expected ADD, SET, REMOVE, CLEAR, STATUS or ANALYZE ..."},
        Command {"spectrum_malformed", {}, "SPECTRUM v 7090000 7090000 64",
                 "ERROR SPECTRUM needs ID, a range inside the capture and 16..1024 bins"}),
    [](testing::TestParamInfo<Command> const& info) { return info.param.name; });

// Sixteen channels count together; audio socket channels ("web listeners") have their own 24.
TEST_F(LiveAudioTest, ChannelLimits)
{
    // Checks two separate limits: at most 16 channels with a WAV file or no output, and at most 24
    // socket channels on top of those.
    auto live = make();
    testing::internal::CaptureStderr();  // the socket channels wait for their listeners
    // Sixteen WAV channels at 7080000 to 7095000 Hz in 1 kHz steps, all inside the capture.
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(reply_to(*live, "ADD id=w" + std::to_string(i) + ",frequency=" + std::to_string(7080000 + 1000 * i)
                                      + ",wav=" + wav("w" + std::to_string(i) + ".wav")),
                  "OK");
    }
    EXPECT_EQ(reply_to(*live, "ADD id=more,frequency=7090000,wav=" + wav("more.wav")),
              "ERROR At most 16 audio and analysis channels per SDR");
    // A disabled channel still takes one of the 16 slots.
    EXPECT_EQ(reply_to(*live, "ADD id=off,frequency=7090000,enabled=false"),
              "ERROR At most 16 audio and analysis channels per SDR");
    // Twenty-four socket channels are taken even though all 16 WAV slots are full.
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(reply_to(*live, "ADD id=s" + std::to_string(i) + ",frequency=7090000,socket=/tmp/norvane-test-"
                                      + std::to_string(i)),
                  "OK");
    }
    EXPECT_EQ(reply_to(*live, "ADD id=s24,frequency=7090000,socket=/tmp/norvane-test-24"),
              "ERROR At most 24 web listener channels per SDR");
    // Removing one WAV channel frees exactly one slot for the next ADD.
    EXPECT_EQ(reply_to(*live, "REMOVE w3"), "OK");
    EXPECT_EQ(reply_to(*live, "ADD id=more,frequency=7090000,wav=" + wav("more.wav")), "OK");
    // The engine is destroyed before the capture ends, so anything it prints while shutting down
    // is swallowed too.
    live.reset();
    testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST_F(LiveAudioTest, ChannelsRunInlineUpToThreeAndOnIqReplay)
{
    auto live = make();
    // 4096 zero samples are enough to make frames reach process without producing any audio.
    Iq const quiet(4096);
    for (int i = 0; i < 3; ++i)
        reply_to(*live, "ADD id=c" + std::to_string(i) + ",frequency=7090000,wav=" + wav("c" + std::to_string(i) + ".wav"));
    feed(*live, quiet);
    // With three channels no team worker is used; adding a fourth brings in at least one.
    EXPECT_EQ(live->channel_team_workers(), 0u);
    reply_to(*live, "ADD id=c3,frequency=7090000,wav=" + wav("c3.wav"));
    feed(*live, quiet);
    EXPECT_GE(live->channel_team_workers(), 1u);

    // With iq_replay set, even 16 channels run inline.
    auto replay = make(true);
    for (int i = 0; i < 16; ++i)
        reply_to(*replay, "ADD id=r" + std::to_string(i) + ",frequency=7090000,wav=" + wav("r" + std::to_string(i) + ".wav"));
    feed(*replay, quiet);
    EXPECT_EQ(replay->channel_team_workers(), 0u);
}

// Four channels go over the ChannelTeam, three run inline: each channel's audio is the same.
TEST_F(LiveAudioTest, TeamAndInlineGiveTheSameAudio)
{
    // One second of two tones: 7091000 Hz at amplitude 0.01 and 7108500 Hz at amplitude 0.02.
    Iq iq = tone_iq(7091000, 0.01, 64000, centre);
    Iq const second = tone_iq(7108500, 0.02, 64000, centre);
    for (std::size_t i = 0; i < iq.size(); ++i)
        iq[i] += second[i];
    // The u channel (USB at 7090000) hears 7091000 as a 1000 Hz tone. The l channel (LSB at
    // 7110000) hears 7108500 as a 1500 Hz tone. spec.substr(3, 1) takes the one-letter ID after
    // "id=".
    std::vector<std::string> const specs = {
        "id=u,frequency=7090000,agc=off", "id=l,frequency=7110000,modulation=LSB,agc=off",
        "id=a,frequency=7091000,modulation=AM", "id=f,frequency=7108500,modulation=FM"};
    // Alone (inline) and on a replay, so that every block reaches its file.
    for (std::string const& spec : specs) {
        auto alone = make(true);
        ASSERT_EQ(reply_to(*alone, "ADD " + spec + ",wav=" + wav("alone" + spec.substr(3, 1) + ".wav")), "OK");
        feed(*alone, iq);
    }
    // Together, live: fed a fifth of a second at a time and let the recordings catch up. A live
    // output never waits: when its writer holds the queue at the very moment a block arrives
    // (a loaded machine can stop it there), the block is dropped and counted, and the files
    // cannot be compared; such a run is repeated.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto team = make();
        for (std::string const& spec : specs)
            ASSERT_EQ(reply_to(*team, "ADD " + spec + ",wav=" + wav("team" + spec.substr(3, 1) + ".wav")), "OK");
        Channelizer::Impl channelizer(rate, centre, 2500, 1.0, {}, nullptr);
        channelizer.set_spectrum_hook([&team](SpectrumFrame const& frame) { team->process(frame); });
        Channelizer::Impl::Rows rows;
        // 12800 samples is a fifth of a second at 64000 Hz, so five pushes cover the whole second.
        for (std::size_t at = 0; at < iq.size(); at += 12800) {
            channelizer.push_iq(iq.data() + at, std::min<std::size_t>(12800, iq.size() - at), rows);
            // Waits up to about five seconds, in 1 ms steps, for the queued blocks to reach their
            // files before pushing more.
            for (int wait = 0; wait < 5000 && team->output_counts().queued > 0; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(team->channel_team_workers(), 1u);
        // Only a run with no dropped block gives files worth comparing; after five attempts the
        // comparison runs anyway.
        if (team->output_counts().dropped == 0)
            break;
    }
    for (std::string const& spec : specs) {
        std::string const id = spec.substr(3, 1);
        std::vector<float> const team = wav_samples(dir / ("team" + id + ".wav"));
        std::vector<float> const alone = wav_samples(dir / ("alone" + id + ".wav"));
        // More than 40000 of the expected 48000 samples per second must be present for the
        // comparison to mean anything.
        ASSERT_GT(alone.size(), 40000u) << id;
        EXPECT_EQ(team, alone) << id;
    }
    // With AGC off and the default gain of 10, the 0.01 input tone comes out at 0.1. The first
    // 12000 samples, a quarter second at 48000 Hz, are skipped to let the tone settle.
    EXPECT_NEAR(fit_tone(after(wav_samples(dir / "aloneu.wav"), 12000), 48000, 1000).amplitude, 0.1, 0.002);
    // The 0.02 tone times gain 10 gives 0.2, at 7110000 - 7108500 = 1500 Hz.
    EXPECT_NEAR(fit_tone(after(wav_samples(dir / "alonel.wav"), 12000), 48000, 1500).amplitude, 0.2, 0.003);
}

// SET with a new frequency and mode builds a new demodulator; the recording goes on in the
// same file, without a break.
TEST_F(LiveAudioTest, SetRetunesTheChannelAndKeepsItsOutput)
{
    auto live = make(true);
    ASSERT_EQ(reply_to(*live, "ADD id=c,frequency=7090000,agc=off,wav=" + wav("c.wav")), "OK");
    Iq iq = tone_iq(7091000, 0.01, 64000, centre);
    // The second tone sits where the retuned LSB channel at 7110000 hears it at 1200 Hz.
    Iq const other = tone_iq(7108800, 0.01, 64000, centre);
    for (std::size_t i = 0; i < iq.size(); ++i)
        iq[i] += other[i];
    Channelizer::Impl channelizer(rate, centre, 2500, 1.0, {}, nullptr);
    channelizer.set_spectrum_hook([&live](SpectrumFrame const& frame) { live->process(frame); });
    Channelizer::Impl::Rows rows;
    // The first half second, 32000 samples, is heard at the original tuning of 7090000 USB.
    channelizer.push_iq(iq.data(), 32000, rows);
    ASSERT_EQ(reply_to(*live, "SET id=c,frequency=7110000,modulation=LSB,agc=off,wav=" + wav("c.wav")), "OK");
    channelizer.push_iq(iq.data() + 32000, 32000, rows);
    // The engine is destroyed before the file is read, so every written sample is in it.
    live.reset();

    std::vector<float> const samples = wav_samples(dir / "c.wav");
    ASSERT_GT(samples.size(), 44000u) << "both halves in one file";
    // Samples 4800 to 16800 lie inside the first half, after a 0.1 s settle at 48000 Hz.
    EXPECT_NEAR(fit_tone(std::span(samples).subspan(4800, 12000), 48000, 1000).amplitude, 0.1, 0.003);
    // The last quarter second comes after the retune and carries the 1200 Hz tone.
    EXPECT_NEAR(fit_tone(after(samples, samples.size() - 12000), 48000, 1200).amplitude, 0.1, 0.003);
}

// ---------------------------------------------------------------------------------------------
// Band changes

TEST_F(LiveAudioTest, RetuneCheckCoversEveryChannelTheApplyWould)
{
    auto live = make();
    testing::internal::CaptureStderr();
    // The socket channel at 7120000 and the WAV channel at 7110000 both lie above the top edge at
    // the trial centre.
    ASSERT_EQ(reply_to(*live, "ADD id=s,frequency=7120000,socket=/tmp/norvane-retune-check"), "OK");
    ASSERT_EQ(reply_to(*live, "ADD id=w,frequency=7110000,wav=" + wav("w.wav")), "OK");
    // At 7080 kHz the capture reaches 7108.8 kHz: both channels fall outside.
    try {
        live->check_retune(7080000);
        FAIL() << "a check must not pass what a retune refuses";
    } catch (CaptureFitError const& error) {
        EXPECT_STREQ(error.what(), "Audio passband is outside the running capture; receiver restart required");
    }
    EXPECT_THROW(live->prepare_retune(7080000), CaptureFitError);
    // A refused prepare leaves the capture centre unchanged.
    std::string const before = live->handle_command("STATUS");
    EXPECT_EQ(before.substr(0, 41), "OK capture=7100000.000000,span=57600.0000");
    // At 7105000 the capture reaches 7133800 Hz, which covers both channels.
    EXPECT_NO_THROW(live->check_retune(7105000));
    live.reset();
    testing::internal::GetCapturedStderr();
}

// The channel follows the capture to its new centre; its recording goes on in the same file.
TEST_F(LiveAudioTest, RetuneKeepsTheRecordingGoing)
{
    auto live = make(true);
    ASSERT_EQ(reply_to(*live, "ADD id=net,frequency=7090000,agc=off,wav=" + wav("net.wav")), "OK");
    feed(*live, tone_iq(7091000, 0.01, 64000, centre));
    double const moved = 7080000;
    live->check_retune(moved);
    {
        // prepare_retune only builds the change; the centre moves when the returned function is
        // called.
        std::function<void()> const commit = live->prepare_retune(moved);
        EXPECT_EQ(live->handle_command("STATUS").substr(0, 26), "OK capture=7100000.000000,")
            << "nothing changes yet";
        commit();
        // The audio is reset after the commit, as the run loop does when a new stream begins.
        live->reset_audio();
    }
    EXPECT_EQ(live->handle_command("STATUS").substr(0, 26), "OK capture=7080000.000000,");
    // The same signal, now 10 kHz above the new centre, from a new stream.
    feed(*live, tone_iq(7091000, 0.01, 64000, moved));
    live.reset();

    std::vector<float> const samples = wav_samples(dir / "net.wav");
    // Two seconds at 48000 Hz should give about 96000 samples; more than 90000 shows the second
    // second went into the same file.
    ASSERT_GT(samples.size(), 90000u) << "both seconds in one file";
    EXPECT_NEAR(fit_tone(std::span(samples).subspan(12000, 30000), 48000, 1000).amplitude, 0.1, 0.002);
    EXPECT_NEAR(fit_tone(after(samples, samples.size() - 30000), 48000, 1000).amplitude, 0.1, 0.002);
}

// ---------------------------------------------------------------------------------------------
// Threads: commands and meter requests on the control socket while frames run on the team.
// Run under ThreadSanitizer, this is where a plain field shared by the two sides shows.

TEST_F(LiveAudioTest, CommandsAndFramesAtOnce)
{
    fs::path const control = dir.private_directory("ctl") / "control";
    AnalysisSettings settings;
    // The radio hook answers every RADIO request with "OK LEVELS"; the engine's reply to RADIO
    // METER starts with this text.
    LiveAudio live(rate, centre, rate, control.string(), {}, [](std::string const&) { return std::string("OK LEVELS"); },
                   false, settings, nullptr);
    testing::internal::CaptureStderr();  // socket channels wait for their listeners
    // Three WAV channels at 7090000, 7091000 and 7092000. Four would bring in the team, which is
    // what this test exercises.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(reply_to(live, "ADD id=w" + std::to_string(i) + ",frequency=709" + std::to_string(i) + "000,wav="
                                     + wav("w" + std::to_string(i) + ".wav")),
                  "OK");
    // Two socket channels at 7105000 with their sockets at s0 and s1 in the test directory.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(reply_to(live, "ADD id=s" + std::to_string(i) + ",frequency=7105000,socket=" + (dir / "s").string()
                                     + std::to_string(i)),
                  "OK");

    std::atomic<bool> done {false};
    std::vector<std::string> failures;
    // The client cycles through the requests until done is set. failures is written only by this
    // thread and read only after join.
    std::thread client([&] {
        std::vector<std::string> const requests = {
            "SET id=w0,frequency=7090000,wav=" + wav("w0.wav") + ",audio-gain=3",
            "SET id=w1,frequency=7091500,wav=" + wav("w1.wav"),
            "ADD id=x,frequency=7095000,modulation=FM,wav=" + wav("x.wav"),
            "RADIO METER",
            "SPECTRUM v 7085000 7115000 256",
            "SPECTRUM z 7090900 7091100 64",
            "STATUS",
            "REMOVE x",
            "SET id=w1,frequency=7091000,wav=" + wav("w1.wav"),
        };
        for (std::size_t round = 0; !done.load(); ++round) {
            std::string const& request = requests[round % requests.size()];
            std::string const reply = ask_control(control, request);
            // A prefix test: any reply that does not start with "OK" counts as a failure.
            if (reply.rfind("OK", 0) != 0)
                failures.push_back(request + " -> " + reply);
        }
    });
    Channelizer::Impl channelizer(rate, centre, 2500, 1.0, {}, nullptr);
    channelizer.set_spectrum_hook([&live](SpectrumFrame const& frame) { live.process(frame); });
    Channelizer::Impl::Rows rows;
    Iq const iq = tone_iq(7091000, 0.05, 64000, centre);
    // Three seconds in 0.1 s pieces of 6400 samples. The audio is reset halfway through each
    // second while the client keeps sending commands.
    for (int second = 0; second < 3; ++second) {
        for (std::size_t at = 0; at < iq.size(); at += 6400) {
            channelizer.push_iq(iq.data() + at, 6400, rows);
            if (at == 32000)
                live.reset_audio();
        }
    }
    // done is set only after the last frame, so the client's requests overlap all of the frame
    // processing.
    done = true;
    client.join();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GE(live.channel_team_workers(), 1u);
    // The engine's RADIO METER reply is the hook's text followed by its own "OK STRONGEST" line.
    EXPECT_EQ(reply_to(live, "RADIO METER").substr(0, 23), "OK LEVELS\nOK STRONGEST ");
}

}  // namespace
