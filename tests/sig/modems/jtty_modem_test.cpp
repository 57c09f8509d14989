/*
 * Tests the JTTY modem, which runs an external decoder program as a child process, sends it
 * channel audio and turns its text output into decoded lines. The pure helpers (passband, sample
 * conversion, line parsing) are checked against tables. The rest runs the modem against a scripted
 * program chosen through NORVANE_JTTY, which logs its starts, ends and helper processes and dumps
 * the audio it reads into a directory the fixture owns. Each test feeds 0.125 s blocks with feed
 * or feed_until, then checks the collected lines, the log and the captured standard error. It
 * waits with eventually because the child runs on its own time.
 */
#include "sig/modems/jtty_modem.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "sig/modems/modem_factory.hpp"
#include "tests/support/count_of.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The decoder program most tests run; the file named by JTTY_STANDIN_SCRIPT tells it what to print
// and how to behave.
const std::string kStandIn = NORVANE_TESTBED_DIR "/jtty-rx";
constexpr double kBlockSeconds = 0.125;  // 1500 samples; block times stay exact binary fractions
// At the 12000 Hz rate the decoder hears, 0.125 × 12000 = 1500 samples per block.
constexpr std::size_t kBlockSamples = 1500;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Waits for a condition the test cannot make happen at once (a child process starting, a line
// arriving), checking it again and again until a generous deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // A steady clock means wall-clock jumps cannot cut the wait short or stretch it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the deadline is looked at, so a condition that already holds
    // returns true even with a zero limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Standard error of this process (and of the children it starts) into a file that can be read
// while the capture goes on.
class StderrCapture {
public:
    explicit StderrCapture(fs::path path) : path_(std::move(path)) {
        // Keeps the old descriptor 2 so the destructor can put it back.
        saved_ = ::dup(STDERR_FILENO);
        // The file is opened close-on-exec, but the copy dup2 makes on descriptor 2 does not carry
        // that flag, so children started during the capture write into the file too; the original
        // descriptor is then closed.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Restoring descriptor 2 ends the capture; text() still reads the file afterwards.
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Copying is deleted because two owners would both restore descriptor 2 and close saved_
    // twice.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Rereads the whole file on each call, so polling with eventually sees output as it arrives.
    std::string text() const { return file_text(path_); }

private:
    fs::path path_;
    int saved_ = -1;
};

// A sine of amplitude 0.5 at hz, sampled at 12000 Hz. first_index carries the phase on, so block k
// started at k × 1500 joins the one before without a jump.
std::vector<float> tone(double hz, std::size_t count, std::size_t first_index = 0) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(first_index + i) / 12000.0));
    return out;
}

// Runs the modem against the scripted program, with its log and audio dump in a fresh temporary
// directory; ScopedEnvironment puts the variables back after each test.
class JttyBridge : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("NORVANE_JTTY", kStandIn);
        env.set("JTTY_STANDIN_LOG", (dir / "log").string());
        env.set("JTTY_STANDIN_DUMP", (dir / "audio").string());
        // Unset so that a value from the outer environment cannot reach tests that give no script.
        env.unset("JTTY_STANDIN_SCRIPT");
    }

    // Call this before the modem starts its child, because the child takes the environment as it
    // is at that moment.
    void script(const std::string& text) {
        env.set("JTTY_STANDIN_SCRIPT", dir.write_file("script", text).string());
    }

    // The channel is named "jt", the name every checked error message carries; bandwidth_hz sets
    // the decoder's passband.
    std::unique_ptr<sig::Modem> modem(double bandwidth_hz = 3000.0) {
        const sig::ModemContext context{sig::ChannelInfo{"jt", "rx", 14080000.0, true, bandwidth_hz}, ""};
        auto m = sig::make_modem(sig::Mode::JTTY, {}, {}, context);
        EXPECT_NE(m, nullptr);
        EXPECT_EQ(m->mode(), sig::Mode::JTTY);
        return m;
    }

    // One block of audio at time t; its decoded lines are collected.
    void feed(sig::Modem& m, double t, const std::vector<float>& samples) {
        sig::AudioBlock block;
        block.samples = samples;
        block.time = t;
        m.process(block);
        // This mode reports only lines: every other output field must stay empty, and this is
        // checked after every block.
        sig::ModemOutput out = m.take_output();
        EXPECT_EQ(out.text, "");
        EXPECT_EQ(out.frequency_hz, 0.0);
        EXPECT_EQ(out.quality, 0.0f);
        EXPECT_EQ(out.variant, "");
        EXPECT_TRUE(out.events.empty());
        // Lines pile up across blocks and across decoder runs, in the order they were taken.
        lines.insert(lines.end(), out.lines.begin(), out.lines.end());
    }

    // Feeds blocks from t on, one after the other, until the condition holds; returns the time of
    // the last block fed.
    double feed_until(sig::Modem& m, double& t, const std::function<bool()>& condition) {
        double last = t;
        // Each try feeds one 1000 Hz block at t and moves t on by 0.125. For example, from t =
        // 1000.0 with the condition holding after the third block, the call returns 1000.25 and
        // leaves t at 1000.375.
        const bool reached = eventually([&] {
            last = t;
            feed(m, t, tone(1000.0, kBlockSamples));
            t += kBlockSeconds;
            return condition();
        });
        // A timeout fails the test but still returns, so the caller's later checks report as well.
        EXPECT_TRUE(reached) << "gave up at block time " << last;
        return last;
    }

    // The program writes its start, end and helper records here; tests search this text.
    std::string log() const { return file_text(dir / "log"); }

    TempDir dir;
    ScopedEnvironment env;
    std::vector<sig::DecodedLine> lines;
};

// --- Pure functions ----------------------------------------------------------------------------

TEST(JttyPassband, RunsFrom200HzToTheChannelBandwidthLess100) {
    // high_hz is floor(bandwidth − 100) held to 600..2800: 1500.7 gives 1400, 2899.9 gives 2799
    // and 700.5 gives 600. 500, zero, negative values and NaN give 600, and infinity gives 2800.
    // low_hz is 200 in every case.
    const std::pair<double, int> cases[] = {{3000.0, 2800}, {500.0, 600}, {1500.7, 1400}, {2900.0, 2800},
                                            {2899.9, 2799}, {700.0, 600}, {700.5, 600}, {0.0, 600},
                                            {-100.0, 600}, {kNaN, 600}, {kInf, 2800}, {10000.0, 2800}};
    for (const auto& [bandwidth, high] : cases) {
        const sig::JttyPassband band = sig::jtty_passband(bandwidth);
        EXPECT_EQ(band.low_hz, 200) << bandwidth;
        EXPECT_EQ(band.high_hz, high) << bandwidth;
    }
}

TEST(JttySample, HoldsWithinFullScaleAndRoundsHalvesAwayFromZero) {
    // Samples are scaled by 32767 and halves round away from zero: 0.5 → 16383.5 → 16384, 0.25 →
    // 8191.75 → 8192, 3e-5 → 0.98 → 1, 1e-6 → 0. Values past ±1 and infinities clamp to ±32767,
    // never −32768, and NaN gives 0.
    const std::pair<float, std::int16_t> cases[] = {
        {1.5f, 32767},   {-1.5f, -32767}, {0.5f, 16384},      {-0.5f, -16384},  {-1.0f, -32767},
        {1.0f, 32767},   {0.0f, 0},       {0.25f, 8192},      {3e-5f, 1},       {-3e-5f, -1},
        {1e-6f, 0},      {0.99999f, 32767}, {static_cast<float>(kNaN), 0}, {static_cast<float>(kInf), 32767},
        {static_cast<float>(-kInf), -32767}, {1e30f, 32767}};
    for (const auto& [value, expected] : cases) EXPECT_EQ(sig::jtty_sample(value), expected) << value;
}

// The expected parse of one line; the fields after kept matter only when kept is true.
struct LineCase {
    const char* line;
    bool kept;
    std::uint32_t id = 0;
    double value = 0.0;
    double count = 0.0;
    double time = 0.0;
    const char* text = "";
};

// Makes gtest name a failing case by its line text.
void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class JttyLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(JttyLine, KeepsOnlyWellFormedDecoderLines) {
    const LineCase& c = GetParam();
    // 100.0 is the stream start, which is added to the time field of the line.
    const auto line = sig::parse_jtty_line(c.line, 100.0);
    ASSERT_EQ(line.has_value(), c.kept);
    if (!line) return;
    EXPECT_EQ(line->id, c.id);
    EXPECT_EQ(line->value, c.value);
    EXPECT_EQ(line->count, c.count);
    EXPECT_DOUBLE_EQ(line->time, c.time);
    EXPECT_EQ(line->text, c.text);
}

// Fields are JTTY, id, letter, value, integer count, an unkept number, time offset and text. The
// id wraps to 32 bits (4294967301 → 5, −1 → 0xFFFFFFFF), but a number beyond 64 bits is refused.
// Spaces before the text are dropped, while a tab, trailing spaces and \r stay. Missing or blank
// text, the letter G, a fractional id or count, a missing field and trailing junk on a number are
// all refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, JttyLine,
    ::testing::Values(
        LineCase{"JTTY 4294967301 X 1000.5 -12 0.3 0.8 CQ TEST DE W1AW", true, 5, 1000.5, -12, 100.8, "CQ TEST DE W1AW"},
        LineCase{"JTTY 7 T 1500 3 0 2.5    spaced text  ", true, 7, 1500, 3, 102.5, "spaced text  "},
        LineCase{"JTTY 7 T 1500 3 0 2.5\ttabbed", true, 7, 1500, 3, 102.5, "\ttabbed"},
        LineCase{"JTTY 7 T 1500 3 0 2.5 text\r", true, 7, 1500, 3, 102.5, "text\r"},
        LineCase{"  JTTY\t-1 T 1.5e3 +3 x1 -2.5 a", false},
        LineCase{"  JTTY\t-1 T 1.5e3 +3 1 -2.5 a", true, 0xFFFFFFFFu, 1500, 3, 97.5, "a"},
        LineCase{"JTTX 1 T 1 2 3 4 text", false}, LineCase{"jtty 1 T 1 2 3 4 text", false},
        LineCase{"JTTY 1 G 1 2 3 4 text", false}, LineCase{"JTTY 1 T 1 2 3 4", false},
        LineCase{"JTTY 1 T 1 2 3 4    ", false}, LineCase{"JTTY 1.5 T 1 2 3 4 text", false},
        LineCase{"JTTY 1 T 1 2.5 3 4 text", false}, LineCase{"JTTY 1 T abc 2 3 4 text", false},
        LineCase{"JTTY 99999999999999999999 T 1 2 3 4 text", false}, LineCase{"JTTY 1 T 1 2 3 text", false},
        LineCase{"JTTY 1 T 1 2 3 4x text", false}, LineCase{"JTTY", false}, LineCase{"", false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return "line_" + std::to_string(info.index); });

TEST(JttyLine, WithoutAStreamStartTheTimeIsZero) {
    // With no stream start the time is 0, not the offset 4.5.
    const auto line = sig::parse_jtty_line("JTTY 1 T 1 2 3 4.5 text", std::nullopt);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->time, 0.0);
}

// --- The child process -------------------------------------------------------------------------

TEST_F(JttyBridge, RunsTheDecoderWithThePassbandOfTheChannel) {
    // The passband reaches the decoder as --low and --high following jtty_passband. Both modems
    // write one log, so the second start carries 2.
    const std::pair<double, const char*> cases[] = {{500.0, "start 1 --low 200 --high 600\n"},
                                                    {3000.0, "start 2 --low 200 --high 2800\n"}};
    for (const auto& [bandwidth, line] : cases) {
        const auto m = modem(bandwidth);
        feed(*m, 10.0, tone(1000.0, kBlockSamples));
        EXPECT_TRUE(eventually([&, line = line] { return log().find(line) != std::string::npos; })) << log();
    }
}

TEST_F(JttyBridge, AudioReachesTheDecoderAsNative16BitSamplesWithoutSeparators) {
    StderrCapture errors(dir / "stderr");
    // Each value goes through jtty_sample, so NaN becomes 0 and infinity becomes 32767, as in the
    // table above.
    const std::vector<float> first = {1.5f, -1.5f, 0.5f, -1.0f, std::nanf(""), 0.25f, -0.5f, 3e-5f};
    const std::vector<float> second = {0.0f, 1.0f, -0.99999f, static_cast<float>(kInf)};
    const std::vector<std::int16_t> expected = {32767, -32767, 16384, -32767, 0, 8192, -16384, 1,
                                                0,     32767,  -32767, 32767};
    {
        const auto m = modem();
        feed(*m, 50.0, first);
        feed(*m, 50.0, {});  // an empty block only reads what the decoder printed
        // Continues 0.125 s later. The dump must hold exactly the 12 samples, with nothing added
        // between blocks.
        feed(*m, 50.125, second);
    }
    // Closing the decoder's input at destruction lets it see the end of the stream.
    ASSERT_TRUE(eventually([&] { return log().find("end 1 12\n") != std::string::npos; })) << log();
    // Two bytes per sample, low byte first.
    std::string bytes(expected.size() * 2, '\0');
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(expected[i]);
        bytes[2 * i] = static_cast<char>(u & 0xFF);  // little-endian, the x86-64 target's order
        bytes[2 * i + 1] = static_cast<char>(u >> 8);
    }
    EXPECT_EQ(file_text(dir / "audio.1"), bytes);
    // Out-of-range and NaN input must not cause any message on standard error.
    EXPECT_EQ(errors.text(), "");
}

TEST_F(JttyBridge, TheDecoderHearsTheAudioAt12000Hz) {
    // The program prints the frequency it measured in place of {hz}. A 1234 Hz tone comes back
    // within 0.5 Hz only if the samples really are at 12000 Hz.
    script("1 1 print JTTY 1 F {hz} -3 0 1 tone\n");
    const auto m = modem();
    double t = 10.0;
    for (int k = 0; k < 8; ++k) {
        // Eight continuous blocks make one second of audio.
        feed(*m, t, tone(1234.0, kBlockSamples, static_cast<std::size_t>(k) * kBlockSamples));
        t += kBlockSeconds;
    }
    ASSERT_TRUE(eventually([&] {
        // Empty blocks add no audio; they only collect lines already printed.
        feed(*m, t, {});
        return !lines.empty();
    }));
    EXPECT_NEAR(lines[0].value, 1234.0, 0.5);
}

TEST_F(JttyBridge, DecoderLinesBecomeDecodedLinesWithTheirIdsTimesAndText) {
    StderrCapture errors(dir / "stderr");
    // Only three lines are well formed, and the rest are dropped without a word on standard error.
    // "write" leaves its line open, so the print half a second later completes it with time 1.25.
    script(
        "1 0 print JTTY 4294967301 X 1000.5 -12 0.3 0.8 CQ TEST DE W1AW\n"
        "1 0 print JTTX 2 X 1 2 3 4 wrong first word\n"
        "1 0 print JTTY 3 G 1 2 3 4 not for us\n"
        "1 0 print JTTY 4 X 1 2 3 4    \n"
        "1 0 print JTTY 5 X 1 2 3\n"
        "1 0 write JTTY 6 X 1500 -20 0 \n"
        "1 0.5 print 1.25 split over two reads\n"
        "1 0.5 print JTTY 8 X 1600 -9 0 0.5 last\n");
    const auto m = modem();
    double t = 2000.0;
    feed_until(*m, t, [&] { return lines.size() >= 3; });
    ASSERT_EQ(lines.size(), 3u);
    // Each time is the stream start 2000.0 plus the line's offset: 0.8 → 2000.8, 1.25 → 2001.25,
    // 0.5 → 2000.5. The id 4294967301 wraps to 5.
    const sig::DecodedLine expected[] = {{5, 1000.5, -12, 2000.8, "CQ TEST DE W1AW"},
                                         {6, 1500, -20, 2001.25, "split over two reads"},
                                         {8, 1600, -9, 2000.5, "last"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].id, expected[i].id) << i;
        EXPECT_EQ(lines[i].value, expected[i].value) << i;
        EXPECT_EQ(lines[i].count, expected[i].count) << i;
        EXPECT_EQ(lines[i].time, expected[i].time) << i;
        EXPECT_EQ(lines[i].text, expected[i].text) << i;
    }
    EXPECT_EQ(errors.text(), "");
    // One run for the whole test: malformed output does not restart the decoder.
    EXPECT_EQ(count_of(log(), "start "), 1u);
}

TEST_F(JttyBridge, ResetAndSetFrequencyLeaveTheDecoderRunning) {
    StderrCapture errors(dir / "stderr");
    script("1 0.5 print JTTY 1 X 1 2 3 0.5 still here\n");
    const auto m = modem();
    double t = 300.0;
    feed(*m, t, tone(1000.0, kBlockSamples));
    t += kBlockSeconds;
    // Both calls fall between blocks; the line must still come from run 1, timed on the stream
    // that began at 300.0.
    m->reset();
    m->set_frequency(1234.0);
    feed_until(*m, t, [&] { return !lines.empty(); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].time, 300.5);
    EXPECT_EQ(count_of(log(), "start "), 1u);
    EXPECT_EQ(errors.text(), "");
}

// --- Failures of the child ---------------------------------------------------------------------

struct FailureCase {
    const char* name;
    const char* first_run;   // how run 1 fails
    const char* second_run;  // how run 2 fails, after printing its line
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class JttyFailure : public JttyBridge, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(JttyFailure, IsReportedOnceAndTheDecoderStartsAgain30SecondsOfAudioLater) {
    const FailureCase& c = GetParam();
    StderrCapture errors(dir / "stderr");
    script(std::string(c.first_run) + "\n2 0 print JTTY 2 X 1000 -10 0 0 second\n" + c.second_run +
           "\n3 0 print JTTY 3 X 1000 -10 0 0 third\n");
    // The one report expected across all failures in this test.
    const std::string stopped = "Analysis channel jt: the JTTY decoder stopped; starting it again in 30 s\n";
    const auto m = modem();
    double t = 1000.0;
    // failed_at is the block in which the failure first showed; the 30 s restart wait counts audio
    // from there.
    const double failed_at = feed_until(*m, t, [&] { return !errors.text().empty(); });
    EXPECT_EQ(errors.text(), stopped);

    // Within 30 s of audio nothing starts; the block 30 s after the failure starts run 2, so
    // the stream of run 2 (and the time of its line) begins exactly there.
    feed(*m, failed_at + 0.125, tone(1000.0, kBlockSamples));
    // At 29.875 s, one block short of 30, run 2 must not start yet.
    feed(*m, failed_at + 29.875, tone(1000.0, kBlockSamples));
    t = failed_at + 30.0;
    feed_until(*m, t, [&] { return !lines.empty(); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "second");
    // Exact equality holds because block times move in steps of 0.125, which are exact binary
    // fractions.
    EXPECT_EQ(lines[0].time, failed_at + 30.0);

    // Run 2 fails the same way: silently this time, and run 3 follows 30 s of audio later.
    feed_until(*m, t, [&] { return lines.size() >= 2; });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, "third");
    // Run 3 comes at least 30 s of audio after run 2 starts; the extra 15 s allows time for run
    // 2's failure to be noticed.
    EXPECT_GE(lines[1].time, lines[0].time + 30.0);
    EXPECT_LE(lines[1].time, lines[0].time + 45.0);
    // Three starts but a single report: the second failure stays silent.
    EXPECT_EQ(count_of(log(), "start "), 3u);
    EXPECT_EQ(errors.text(), stopped);
}

// The cases differ in how the child fails: it exits at once or later, stops reading its input, or
// closes its output.
INSTANTIATE_TEST_SUITE_P(
    Modes, JttyFailure,
    ::testing::Values(FailureCase{"exits_at_once", "1 0 exit", "2 0 exit 1"},
                      FailureCase{"exits_later", "1 0.5 exit 3", "2 0.25 exit 3"},
                      FailureCase{"stops_reading", "1 0.25 stall", "2 0 stall"},
                      FailureCase{"closes_its_output", "1 0.25 close-output", "2 0 close-output"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(JttyBridge, AProgramThatCannotRunIsReportedOnceAndTriedAgain30SecondsLater) {
    StderrCapture errors(dir / "stderr");
    const fs::path program = dir / "missing-jtty";
    env.set("NORVANE_JTTY", program.string());
    script("1 0 print JTTY 1 X 1 2 3 0 hello\n1 0 exit\n");
    const auto m = modem();
    feed(*m, 500.0, tone(1000.0, kBlockSamples));
    // A program that cannot be run is reported with the system error text while the first block is
    // still being handled.
    EXPECT_EQ(errors.text(),
              "Analysis channel jt: cannot run " + program.string() + ": No such file or directory\n");

    // The program appears, but the next try waits for 30 s of audio.
    fs::create_symlink(kStandIn, program);
    // 29.875 s after the failed try, one block short of 30, so no new try yet.
    feed(*m, 529.875, tone(1000.0, kBlockSamples));
    double t = 530.0;
    feed_until(*m, t, [&] { return !lines.empty(); });
    ASSERT_EQ(lines.size(), 1u);
    // The new run's stream begins at the block that started it.
    EXPECT_EQ(lines[0].time, 530.0);
    // That run ends at once: a second failure is not reported.
    feed_until(*m, t, [&] { return t > 540.0; });
    EXPECT_EQ(errors.text(),
              "Analysis channel jt: cannot run " + program.string() + ": No such file or directory\n");
}

TEST_F(JttyBridge, WithNorvaneJttyEmptyItRunsJttyRxFromThePath) {
    // An empty NORVANE_JTTY makes the modem search PATH for jtty-rx; the test directory is put
    // first on it.
    env.set("NORVANE_JTTY", "");
    const char* path = std::getenv("PATH");
    // If PATH is not set, /usr/bin:/bin is used as the rest of the search path.
    env.set("PATH", std::string(NORVANE_TESTBED_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
    const auto m = modem();
    feed(*m, 1.0, tone(1000.0, kBlockSamples));
    EXPECT_TRUE(eventually([&] { return log().find("start 1 --low 200 --high 2800\n") != std::string::npos; }));
}

TEST_F(JttyBridge, TheFileTheStartUpChecksFoundIsTheOneStartedEvenWhenAnotherAppearsEarlierOnThePath) {
    const fs::path checked = dir / "checked";
    const fs::path later = dir / "later";
    fs::create_directories(checked);
    fs::create_directories(later);
    fs::create_symlink(kStandIn, checked / "jtty-rx");
    env.set("NORVANE_JTTY", "");
    env.set("PATH", later.string() + ":" + checked.string());
    // What the start-up checks kept every output off.
    ASSERT_EQ(sig::jtty_executable(), (checked / "jtty-rx").string());

    const fs::path marker = dir / "the later one ran";
    // A script that leaves a marker file if it is ever run, placed in the directory that comes
    // first on PATH after the check.
    const fs::path intruder = dir.write_file("later/jtty-rx", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
    // Owner execute permission, so a new PATH search would pick this file.
    fs::permissions(intruder, fs::perms::owner_all);
    const auto m = modem();
    feed(*m, 1.0, tone(1000.0, kBlockSamples));
    EXPECT_TRUE(eventually([&] { return log().find("start 1 --low 200 --high 2800\n") != std::string::npos; })) << log();
    // Only the program path resolved by the check is ever run.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(JttyBridge, DestructionEndsEvenADecoderThatStoppedReadingAndSaysNothing) {
    StderrCapture errors(dir / "stderr");
    script("1 0 stall\n");
    {
        const auto m = modem();
        feed(*m, 1.0, tone(1000.0, kBlockSamples));
        // Waiting for the start record makes sure destruction happens while the child is running.
        ASSERT_TRUE(eventually([&] { return log().find("start 1") != std::string::npos; }));
    }
    EXPECT_EQ(log().find("end 1"), std::string::npos);  // it never read to the end: it was killed
    // Killing the child at destruction is not reported as a failure.
    EXPECT_EQ(errors.text(), "");
}

// A helper the decoder started goes when the decoder goes, however that ends: by itself once
// its input closes, killed after it stopped reading, or on its own failure.
struct HelperCase {
    const char* name;
    const char* script;
    bool failure;  // the decoder's end is a failure the modem notices (else the modem is destroyed)
};

void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.name; }

class JttyHelper : public JttyBridge, public ::testing::WithParamInterface<HelperCase> {};

// A process descriptor turns readable once its process has exited.
bool process_gone(int pidfd) {
    // A timeout of 0 checks without waiting.
    pollfd ready{pidfd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

TEST_P(JttyHelper, DoesNotOutliveTheDecoder) {
    const HelperCase& c = GetParam();
    StderrCapture errors(dir / "stderr");
    script(c.script);
    std::optional<pid_t> helper;
    const auto find_helper = [&] {
        const std::string text = log();
        const std::size_t at = text.find("helper 1 ");
        // 9 is the length of "helper 1 "; the process id follows it in the log.
        if (at != std::string::npos) helper = std::stoi(text.substr(at + 9));
        return helper.has_value();
    };
    UniqueFd pidfd;
    {
        const auto m = modem();
        double t = 100.0;
        feed_until(*m, t, find_helper);
        ASSERT_TRUE(helper);
        // The descriptor stays tied to this process even if its id is later reused, so the check
        // after destruction cannot hit an unrelated process.
        pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *helper, 0)));
        // Only a decoder that fails by itself can have taken its helper along already.
        ASSERT_TRUE(pidfd.get() >= 0 || (c.failure && errno == ESRCH)) << std::strerror(errno);
        // In the failing case the modem must notice the failure before it is destroyed.
        if (c.failure) feed_until(*m, t, [&] { return !errors.text().empty(); });
    }
    // No descriptor means the helper was already gone when it was looked up.
    const bool gone =
        pidfd.get() < 0 || eventually([&] { return process_gone(pidfd.get()); }, std::chrono::seconds(10));
    // A leftover helper is killed so it does not outlive the test run.
    if (!gone) ::kill(*helper, SIGKILL);
    EXPECT_TRUE(gone) << "the helper of the decoder was left running";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, JttyHelper,
    ::testing::Values(HelperCase{"reads_to_the_end", "1 0 fork-helper\n", false},
                      HelperCase{"stops_reading", "1 0 fork-helper\n1 0 stall\n", false},
                      HelperCase{"exits", "1 0 fork-helper\n1 2 exit 1\n", true}),
    [](const ::testing::TestParamInfo<HelperCase>& info) { return std::string(info.param.name); });

// --- Too much output ---------------------------------------------------------------------------

TEST_F(JttyBridge, AnOverlongLineIsDroppedAndCountedWhileTheDecoderGoesOn) {
    StderrCapture errors(dir / "stderr");
    // Lines of 200000 and 70000 bytes, the last two at 10 s and 45 s, each over the 65536-byte
    // limit, with well-formed lines between them.
    script(
        "1 0 flood 200000\n"
        "1 0 print the tail of the long line\n"
        "1 0 print JTTY 7 X 1500 -3 0 0.25 after the flood\n"
        "1 10 flood 70000\n1 10 print\n"
        "1 45 flood 70000\n1 45 print\n"
        "1 45 print JTTY 8 X 1500 -3 0 45 later\n");
    const auto m = modem();
    double t = 100.0;
    // Going past 200 s leaves more than 30 s of audio after the last loss, so any count held back
    // can still be reported.
    feed_until(*m, t, [&] { return lines.size() >= 2 && t > 200.0; });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "after the flood");
    // The line after a dropped one still keeps its own time.
    EXPECT_EQ(lines[0].time, 100.25);
    EXPECT_EQ(lines[1].text, "later");
    // The first loss is told at once, the count of later ones at most every 30 s of audio (the
    // second loss comes 10 s after the first, the third 35 s after the second).
    EXPECT_EQ(errors.text(),
              "Analysis channel jt: JTTY decoder output lines over 65536 bytes dropped: 1\n"
              "Analysis channel jt: JTTY decoder output lines over 65536 bytes dropped: 2\n"
              "Analysis channel jt: JTTY decoder output lines over 65536 bytes dropped: 3\n");
    // Dropping lines never restarts the decoder.
    EXPECT_EQ(count_of(log(), "start "), 1u);
}

TEST_F(JttyBridge, AFloodOfLinesArrivesWholeOverSeveralBlocks) {
    StderrCapture errors(dir / "stderr");
    script("1 0 flood-lines 40000\n");
    const auto m = modem();
    double t = 100.0;
    // 40000 lines take many blocks to read.
    feed_until(*m, t, [&] { return lines.size() >= 40000; });
    ASSERT_EQ(lines.size(), 40000u);
    // Each id appears once and in order, so no line was lost, split or repeated between reads.
    for (std::uint32_t k = 0; k < 40000; ++k) ASSERT_EQ(lines[k].id, k + 1);
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(count_of(log(), "start "), 1u);
}

TEST_F(JttyBridge, ADecoderThatWritesALotBeforeItReadsOnIsNotTakenForStalled) {
    StderrCapture errors(dir / "stderr");
    // Far more than the socket holds of audio while the decoder is busy writing (about 50
    // blocks): the modem must read while it waits to send.
    script("1 0 flood 30000000\n1 0 print\n1 1 print JTTY 9 X 1 2 3 1 done\n");
    const auto m = modem();
    double t = 100.0;
    // If the modem did not read while it waits to send, both sides would block on full buffers;
    // the single start shows that the busy decoder was not restarted as stalled.
    feed_until(*m, t, [&] { return !lines.empty(); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "done");
    EXPECT_EQ(errors.text(), "Analysis channel jt: JTTY decoder output lines over 65536 bytes dropped: 1\n");
    EXPECT_EQ(count_of(log(), "start "), 1u);
}

TEST_F(JttyBridge, EndlessOutputDoesNotHoldTheCaller) {
    StderrCapture errors(dir / "stderr");
    script("1 0 flood-forever\n");
    const auto m = modem();
    double t = 100.0;
    // Every block returns although the decoder never stops writing.
    feed_until(*m, t, [&] { return !errors.text().empty(); });
    // Twenty more blocks must each return. In those 2.5 s of audio, well under 30 s, the
    // dropped-line count is not reported again.
    for (int k = 0; k < 20; ++k, t += kBlockSeconds) feed(*m, t, tone(1000.0, kBlockSamples));
    EXPECT_EQ(errors.text(), "Analysis channel jt: JTTY decoder output lines over 65536 bytes dropped: 1\n");
    // The endless line never ends, so no line is ever decoded.
    EXPECT_TRUE(lines.empty());
}

}  // namespace
