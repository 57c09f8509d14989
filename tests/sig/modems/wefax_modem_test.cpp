#include "sig/modems/wefax_modem.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sig/candidate.hpp"
#include "sig/modems/modem_factory.hpp"
#include "testbed/lib/picture_quality.hpp"
#include "testbed/lib/picture_run.hpp"
#include "testbed/lib/test_signal.hpp"
#include "testbed/lib/wefax_modulator.hpp"
#include "tests/support/png_read.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC, the time of the first sample of every run.
constexpr double kStartTime = 1700000000.0;
constexpr double kDialHz = 8638100.0;  // the chart's RF: dial + 1900 Hz = 8640.0 kHz

sig::ModemContext context_in(const fs::path& dir) {
    return {sig::ChannelInfo{"fax", "rx", kDialHz, true, 3000.0}, dir.string()};
}

std::unique_ptr<sig::Modem> wefax_modem(const fs::path& dir, const std::string& variant = "auto",
                                        double audio_hz = 1900.0) {
    sig::Candidate candidate;
    candidate.audio_hz = audio_hz;
    sig::ModemSettings settings;
    settings.wefax = variant;
    auto modem = sig::make_modem(sig::Mode::WEFAX, candidate, settings, context_in(dir));
    EXPECT_NE(modem, nullptr);
    return modem;
}

std::vector<float> on_air(const std::vector<float>& transmission, double snr_db = INFINITY, unsigned seed = 1) {
    auto audio = testbed::concatenate(testbed::silence(1.0), transmission);
    if (std::isfinite(snr_db)) testbed::add_white_noise(audio, testbed::noise_rms_for_snr(0.125, snr_db), seed);
    return audio;
}

double received_psnr(const sig::Event& image, const testbed::GreyPicture& sent) {
    const PngImage png = read_png(image.text);
    EXPECT_EQ(png.error, "");
    EXPECT_EQ(png.mode, "L");
    EXPECT_EQ(png.width, sent.width);
    EXPECT_EQ(png.height, sent.height);
    return testbed::psnr_db(sent.grey, png.pixels);
}

// --- Settings --------------------------------------------------------------------------------

struct SettingsCase {
    std::string variant;
    double audio_hz;
    int lpm;
    int ioc;
    bool automatic;
    double tune_hz;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << '"' << c.variant << "\" at " << c.audio_hz; }

class WefaxSettingsFrom : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(WefaxSettingsFrom, VariantAndCandidateFrequency) {
    const SettingsCase& c = GetParam();
    const sig::WefaxSettings s = sig::wefax_settings(c.variant, c.audio_hz);
    EXPECT_EQ(s.lpm, c.lpm);
    EXPECT_EQ(s.ioc, c.ioc);
    EXPECT_EQ(s.automatic, c.automatic);
    EXPECT_EQ(s.tune_hz, c.tune_hz);
    // The factory builds the same: the modem reports its tuning until levels lock.
    TempDir dir;
    EXPECT_EQ(wefax_modem(dir.path(), c.variant, c.audio_hz)->take_output().frequency_hz, c.tune_hz);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WefaxSettingsFrom,
    ::testing::Values(SettingsCase{"120/576", 1900.0, 120, 576, false, 1900.0},
                      SettingsCase{"100/288", 1900.0, 100, 288, false, 1900.0},
                      SettingsCase{"180/576", 1900.0, 180, 576, false, 1900.0},
                      SettingsCase{"60/288", 1900.0, 60, 288, false, 1900.0},
                      SettingsCase{"120/577", 1900.0, 120, 576, true, 1900.0},
                      SettingsCase{"110/576", 1900.0, 120, 576, true, 1900.0},
                      SettingsCase{"150/576", 1900.0, 120, 576, true, 1900.0},
                      SettingsCase{"120/300", 1900.0, 120, 576, true, 1900.0},
                      SettingsCase{"auto", 1900.0, 120, 576, true, 1900.0},
                      SettingsCase{"", 1900.0, 120, 576, true, 1900.0},
                      SettingsCase{"auto", 950.0, 120, 576, true, 1900.0},
                      SettingsCase{"auto", 2801.0, 120, 576, true, 1900.0},
                      SettingsCase{"auto", 2800.0, 120, 576, true, 2800.0},
                      SettingsCase{"auto", 1000.0, 120, 576, true, 1000.0}));

TEST(WefaxTuning, SetFrequencyOutsideTheBandChangesNothing) {
    TempDir dir;
    const auto modem = wefax_modem(dir.path());
    modem->set_frequency(900.0);
    EXPECT_EQ(modem->take_output().frequency_hz, 1900.0);
    modem->set_frequency(3000.0);
    EXPECT_EQ(modem->take_output().frequency_hz, 1900.0);
    modem->set_frequency(2100.0);
    EXPECT_EQ(modem->take_output().frequency_hz, 2100.0);
}

// --- A whole chart ---------------------------------------------------------------------------

struct ChartCase {
    std::string variant;  // what the channel configured
    int lpm;              // what is sent
    int ioc;
    int lines;
    double snr_db;
    double clock_ppm;
    double centre_hz;
    double min_psnr_db;  // measured, with a margin: docs/modems.md
};

void PrintTo(const ChartCase& c, std::ostream* os) {
    *os << c.lpm << "/" << c.ioc << " as \"" << c.variant << "\", " << c.lines << " lines, SNR " << c.snr_db
        << " dB, clock " << c.clock_ppm << " ppm, centre " << c.centre_hz << " Hz";
}

class WefaxChart : public ::testing::TestWithParam<ChartCase> {};

TEST_P(WefaxChart, StartPhasingPictureAndStop) {
    const ChartCase& c = GetParam();
    testbed::WefaxTransmission t;
    t.lpm = c.lpm;
    t.ioc = c.ioc;
    t.centre_hz = c.centre_hz;
    t.phasing_s = 20.0;
    const testbed::GreyPicture sent = testbed::wefax_test_chart(testbed::wefax_width(c.ioc), c.lines);
    auto transmission = testbed::modulate_wefax(sent, t);
    if (c.clock_ppm != 0.0) transmission = testbed::apply_clock_error(transmission, c.clock_ppm);
    TempDir dir;
    const auto modem = wefax_modem(dir.path() / "charts", c.variant, c.centre_hz);
    const testbed::PictureRun run = testbed::run_picture_modem(*modem, on_air(transmission, c.snr_db), kStartTime);

    std::vector<sig::EventKind> expected{sig::EventKind::WEFAX_START};
    for (int lines = 50; lines <= c.lines; lines += 50) expected.push_back(sig::EventKind::WEFAX_PROGRESS);
    expected.push_back(sig::EventKind::WEFAX_IMAGE);
    expected.push_back(sig::EventKind::WEFAX_STOP);
    ASSERT_EQ(run.kinds(), expected);

    const std::string variant = std::to_string(c.lpm) + "/" + std::to_string(c.ioc);
    const sig::Event& start = run.events.front();
    // The start tone was found from the beginning of the analysis run that first held it.
    EXPECT_NEAR(start.t, kStartTime + 1.0, 0.25);
    EXPECT_EQ(start.ioc, c.ioc);
    for (std::size_t i = 1; i < run.events.size(); ++i) {
        const sig::Event& e = run.events[i];
        EXPECT_EQ(e.mode, sig::Mode::WEFAX);
        EXPECT_EQ(e.variant, variant);
        EXPECT_EQ(e.lpm, c.lpm);
        EXPECT_EQ(e.ioc, c.ioc);
        EXPECT_EQ(e.bw_hz, 800.0);
        EXPECT_NEAR(e.audio_hz, c.centre_hz, 30.0);
        if (e.kind == sig::EventKind::WEFAX_PROGRESS) {
            EXPECT_EQ(e.lines, 50 * static_cast<int>(i));
        }
    }
    const sig::Event& image = run.events[run.events.size() - 2];
    const sig::Event& stop = run.events.back();
    EXPECT_EQ(image.lines, c.lines);
    EXPECT_EQ(stop.lines, c.lines);
    // The chart ends where the stop tone begins.
    const double chart_end = kStartTime + 1.0 + (testbed::wefax_chart_start(t) / 12000.0 + c.lines * 60.0 / c.lpm) *
                                                    (1.0 - c.clock_ppm * 1e-6);
    EXPECT_NEAR(stop.t, chart_end, 0.1);
    const long khz = std::lround((kDialHz + c.centre_hz) / 1000.0);
    // Named after the start tone's time: the analysis run that found it began just before or
    // just after second 1 of the recording.
    const std::string second = start.t < kStartTime + 1.0 ? "221320" : "221321";
    EXPECT_EQ(image.text,
              (dir.path() / "charts" / ("wefax-20231114-" + second + "-" + std::to_string(khz) + ".png")).string());
    const double psnr = received_psnr(image, sent);
    RecordProperty("psnr_db", std::to_string(psnr));
    EXPECT_GE(psnr, c.min_psnr_db);
}

INSTANTIATE_TEST_SUITE_P(
    SpeedsAndImpairments, WefaxChart,
    ::testing::Values(
        // Automatic speed detection at every speed it knows, both indexes.
        ChartCase{"auto", 120, 576, 60, INFINITY, 0.0, 1900.0, 30.5},
        ChartCase{"auto", 60, 576, 30, INFINITY, 0.0, 1900.0, 37.0},
        ChartCase{"auto", 90, 576, 45, INFINITY, 0.0, 1900.0, 33.5},
        ChartCase{"auto", 240, 576, 110, INFINITY, 0.0, 1900.0, 27.5},
        ChartCase{"auto", 120, 288, 60, INFINITY, 0.0, 1900.0, 27.5},
        // The two speeds only a configured variant receives.
        ChartCase{"100/576", 100, 576, 50, INFINITY, 0.0, 1900.0, 32.0},
        ChartCase{"180/288", 180, 288, 90, INFINITY, 0.0, 1900.0, 28.5},
        // Noise, a sender's clock error (uncorrected, 400 ppm slants the chart by 43 pixels) and
        // another centre.
        ChartCase{"auto", 120, 576, 60, 10.0, 0.0, 1900.0, 15.5},
        ChartCase{"auto", 120, 576, 60, INFINITY, 400.0, 1900.0, 30.5},
        ChartCase{"120/576", 120, 576, 60, INFINITY, -600.0, 1900.0, 30.5},
        ChartCase{"auto", 120, 576, 60, 15.0, 0.0, 2300.0, 19.5}));

// --- Slant ---------------------------------------------------------------------------------------

// Black left of column `edge`, white from it on: one vertical edge down the whole chart.
testbed::GreyPicture edge_chart(int width, int height, int edge) {
    testbed::GreyPicture chart{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 0)};
    for (int y = 0; y < height; ++y)
        for (int x = edge; x < width; ++x) chart.grey[static_cast<std::size_t>(y) * width + x] = 255;
    return chart;
}

// Where ten rows from `first` on step from black to white: the mid-grey crossing of their mean
// profile nearest the middle column, between pixels.
double edge_column(const PngImage& png, int first) {
    std::vector<double> profile(static_cast<std::size_t>(png.width), 0.0);
    for (int row = first; row < first + 10; ++row)
        for (int x = 0; x < png.width; ++x)
            profile[static_cast<std::size_t>(x)] += png.pixels[static_cast<std::size_t>(row) * png.width + x] / 10.0;
    double nearest = NAN;
    for (std::size_t x = 1; x < profile.size(); ++x) {
        const double a = profile[x - 1];
        const double b = profile[x];
        if (a >= 128.0 || b < 128.0) continue;
        const double at = static_cast<double>(x - 1) + (128.0 - a) / (b - a);
        if (std::isnan(nearest) || std::abs(at - png.width / 2.0) < std::abs(nearest - png.width / 2.0)) nearest = at;
    }
    return nearest;
}

struct SlantCase {
    const char* name;
    const char* variant;  // what the channel configured
    int lpm;
    double phasing_s;
    double first_pulse_share;  // 1: a whole first pulse
    double snr_db;
};

void PrintTo(const SlantCase& c, std::ostream* os) { *os << c.name; }

class WefaxSlant : public ::testing::TestWithParam<SlantCase> {};

TEST_P(WefaxSlant, AVerticalEdgeStaysWithinAPixelPerHundredLines) {
    // A first pulse cut short begins late by the missing part (up to 5 % of a line), inside the
    // 4 % window that admits a phasing edge; fitted as it is among the first twenty edges, it
    // tilts the line period by several samples, and the chart by most of a pixel per line.
    const SlantCase& c = GetParam();
    constexpr int kLines = 120;
    testbed::WefaxTransmission t;
    t.lpm = c.lpm;
    t.phasing_s = c.phasing_s;
    t.first_pulse_share = c.first_pulse_share;
    // Column 906 begins between two samples at 120 and 240 lpm (3003.3 and 1501.7 samples into
    // the line), so the transmitter's rounding to whole samples keeps it in place on every line.
    constexpr int kEdge = 906;
    const testbed::GreyPicture sent = edge_chart(testbed::wefax_width(576), kLines, kEdge);
    TempDir dir;
    const auto modem = wefax_modem(dir.path(), c.variant);
    const testbed::PictureRun run =
        testbed::run_picture_modem(*modem, on_air(testbed::modulate_wefax(sent, t), c.snr_db), kStartTime);
    const sig::Event* image = run.first(sig::EventKind::WEFAX_IMAGE);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->lpm, c.lpm);
    const PngImage png = read_png(image->text);
    ASSERT_EQ(png.error, "");
    ASSERT_EQ(png.height, kLines);
    // The edge's column near the top against near the bottom.
    const double top = edge_column(png, 5);
    const double bottom = edge_column(png, kLines - 15);
    const double pixels_per_100_lines = (bottom - top) / (kLines - 20) * 100.0;
    RecordProperty("slant_pixels_per_100_lines", std::to_string(pixels_per_100_lines));
    EXPECT_LT(std::abs(pixels_per_100_lines), 1.0) << "edge at column " << top << " near the top, " << bottom
                                                   << " near the bottom";
    // And where it was sent: the phase came out right too.
    EXPECT_NEAR(top, kEdge, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, WefaxSlant,
    ::testing::Values(SlantCase{"standard start", "auto", 120, 10.0, 1.0, INFINITY},
                      SlantCase{"half a first pulse", "auto", 120, 10.0, 0.5, INFINITY},
                      SlantCase{"a third of a first pulse", "auto", 120, 10.0, 0.3, INFINITY},
                      SlantCase{"half a first pulse at 240 lpm", "auto", 240, 6.0, 0.5, INFINITY},
                      // A configured speed establishes the period from four edges.
                      SlantCase{"half a first pulse at a configured speed", "120/576", 120, 10.0, 0.5, INFINITY},
                      SlantCase{"half a first pulse in noise", "auto", 120, 30.0, 0.5, 10.0}),
    [](const ::testing::TestParamInfo<SlantCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(WefaxChartSpeed, AutomaticModeDoesNotKnowOneHundredLinesPerMinute) {
    // Automatic mode only tests 60, 90, 120 and 240: a 100 lpm chart never establishes a period,
    // and after the phasing time-out it is received at 120 lpm. The channel must name "100/576".
    testbed::WefaxTransmission t;
    t.lpm = 100;
    t.phasing_s = 20.0;
    const testbed::GreyPicture sent = testbed::wefax_test_chart(testbed::wefax_width(576), 80);
    TempDir dir;
    const auto modem = wefax_modem(dir.path());
    const testbed::PictureRun run = testbed::run_picture_modem(*modem, on_air(testbed::modulate_wefax(sent, t)), kStartTime);
    const sig::Event* stop = run.first(sig::EventKind::WEFAX_STOP);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->variant, "120/576");
}

TEST(WefaxPhasing, AStopToneWhilePhasingEndsWithNoLinesAndNoFile) {
    testbed::WefaxTransmission t;
    t.phasing_s = 20.0;
    const testbed::GreyPicture empty{testbed::wefax_width(576), 0, {}};
    TempDir dir;
    const auto modem = wefax_modem(dir.path());
    const testbed::PictureRun run = testbed::run_picture_modem(*modem, on_air(testbed::modulate_wefax(empty, t)), kStartTime);
    ASSERT_EQ(run.kinds(), (std::vector<sig::EventKind>{sig::EventKind::WEFAX_START, sig::EventKind::WEFAX_STOP}));
    EXPECT_EQ(run.events.back().lines, 0);
    // Ended where the stop tone's analysis run began.
    EXPECT_NEAR(run.events.back().t, kStartTime + 1.0 + 25.0, 0.25);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WefaxStopTone, AFadeInsideTheStopToneDoesNotMoveTheEndOfTheChart) {
    // At 240 lpm a line is 250 ms: a chart cut at the end of a 40 ms fade 230 ms into the stop
    // tone would keep one line of stop tone as picture.
    testbed::WefaxTransmission t;
    t.lpm = 240;
    t.phasing_s = 10.0;
    t.stop_dropout_at_s = 0.20;
    t.stop_dropout_s = 0.04;
    const testbed::GreyPicture sent = testbed::wefax_test_chart(testbed::wefax_width(576), 40);
    TempDir dir;
    const auto modem = wefax_modem(dir.path());
    const testbed::PictureRun run = testbed::run_picture_modem(*modem, on_air(testbed::modulate_wefax(sent, t)), kStartTime);
    const sig::Event* stop = run.first(sig::EventKind::WEFAX_STOP);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->lines, 40);
    const double chart_end = kStartTime + 1.0 + testbed::wefax_chart_start(t) / 12000.0 + 40 * 0.25;
    EXPECT_NEAR(stop->t, chart_end, 0.05);
}

TEST(WefaxStopTone, TheChartEndsWhereTheToneBeginsNotAWindowEarlier) {
    // The stop tone's start is found on a grid of 40 ms windows. Here the tone begins 10 samples
    // before a window boundary, so the window before the first one that holds the tone is almost
    // all picture: taking it as the start would cut the chart 40 ms early, losing a 250 ms line
    // of which only 37.5 ms of slack (0.15 line) is forgiven.
    testbed::WefaxTransmission t;
    t.lpm = 240;
    t.phasing_s = 10.0;
    const testbed::GreyPicture sent = testbed::wefax_test_chart(testbed::wefax_width(576), 40);
    // Start tone, 40 phasing lines, 40 chart lines, plus the front end's 47-sample delay: the
    // stop tone reaches the modem 312047 + lead samples in; with a lead of 12423 that is 10 short
    // of a multiple of 480.
    const auto audio = testbed::concatenate(std::vector<float>(12423, 0.0f), testbed::modulate_wefax(sent, t));
    TempDir dir;
    const auto modem = wefax_modem(dir.path());
    const testbed::PictureRun run = testbed::run_picture_modem(*modem, audio, kStartTime);
    const sig::Event* stop = run.first(sig::EventKind::WEFAX_STOP);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->lines, 40);
}

struct LevelCase {
    double centre_hz;     // of what is sent
    double deviation_hz;
    double reported_hz;   // the window centre once the picture begins
    double min_psnr_db;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << "black " << c.centre_hz - c.deviation_hz << " white " << c.centre_hz + c.deviation_hz;
}

class WefaxLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(WefaxLevels, LockToMeasuredBlackAndWhite) {
    const LevelCase& c = GetParam();
    testbed::WefaxTransmission t;
    t.centre_hz = c.centre_hz;
    t.deviation_hz = c.deviation_hz;
    t.phasing_s = 15.0;
    const testbed::GreyPicture sent = testbed::wefax_test_chart(testbed::wefax_width(576), 40);
    TempDir dir;
    const auto modem = wefax_modem(dir.path());
    const testbed::PictureRun run = testbed::run_picture_modem(*modem, on_air(testbed::modulate_wefax(sent, t)), kStartTime);
    const sig::Event* image = run.first(sig::EventKind::WEFAX_IMAGE);
    ASSERT_NE(image, nullptr);
    EXPECT_NEAR(image->audio_hz, c.reported_hz, 5.0);
    // 10 s in the chart (phasing ended 21 s into the run).
    EXPECT_NEAR(run.frequency_hz[310], c.reported_hz, 5.0);
    const double psnr = received_psnr(*image, sent);
    RecordProperty("psnr_db", std::to_string(psnr));
    EXPECT_GE(psnr, c.min_psnr_db);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WefaxLevels,
    ::testing::Values(
        // Span 900 Hz: locked to exactly what was measured, so the chart keeps its full range.
        LevelCase{1900.0, 450.0, 1900.0, 31.0},
        // Span 640 Hz (more than 150 Hz from 800): the nominal span moved by the mean offset of
        // 20 Hz, 1520..2320 Hz.
        LevelCase{1920.0, 320.0, 1920.0, 20.5},
        // Black 200 Hz above where it belongs: the levels stay unlocked at 1500..2300 Hz.
        LevelCase{2000.0, 300.0, 1900.0, 14.5}));

TEST(WefaxDebug, TheFitIsPrintedOnlyWhenAskedFor) {
    testbed::WefaxTransmission t;
    t.phasing_s = 10.0;
    const testbed::GreyPicture empty{testbed::wefax_width(576), 0, {}};
    const auto audio = on_air(testbed::modulate_wefax(empty, t));
    for (const bool asked : {false, true}) {
        if (asked)
            ::setenv("SIG_WEFAX_DEBUG", "1", 1);
        else
            ::unsetenv("SIG_WEFAX_DEBUG");
        TempDir dir;
        const auto modem = wefax_modem(dir.path());
        testing::internal::CaptureStderr();
        (void)testbed::run_picture_modem(*modem, audio, kStartTime);
        const std::string err = testing::internal::GetCapturedStderr();
        if (asked) {
            EXPECT_EQ(err.rfind("wefax fit: 6 edges period ", 0), 0u) << err;
            EXPECT_NE(err.find("(nominal 6000.000, "), std::string::npos) << err;
            EXPECT_NE(err.find("\n  idx 0 pos "), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    ::unsetenv("SIG_WEFAX_DEBUG");
}

TEST(WefaxGaps, AShortGapIsBridgedALongOneEndsTheChart) {
    testbed::WefaxTransmission t;
    t.phasing_s = 15.0;
    const testbed::GreyPicture sent = testbed::wefax_test_chart(testbed::wefax_width(576), 60);
    const auto audio = on_air(testbed::modulate_wefax(sent, t));
    // 30 s in: inside the chart, which begins at 21 s.
    const std::size_t cut = 30 * 12000;
    for (const double gap_s : {1.0, 3.0}) {
        TempDir dir;
        const auto modem = wefax_modem(dir.path());
        testbed::PictureRun run = testbed::run_picture_modem(
            *modem, std::vector<float>(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(cut)), kStartTime);
        // The audio of the gap is lost: the rest arrives gap_s later than it would have.
        const auto skipped = static_cast<std::size_t>(gap_s * 12000);
        sig::AudioBlock block;
        block.samples.assign(audio.begin() + static_cast<std::ptrdiff_t>(cut + skipped), audio.end());
        block.time = kStartTime + static_cast<double>(cut + skipped) / 12000.0;
        block.discontinuity = true;
        modem->process(block);
        for (sig::Event& e : modem->take_output().events) run.events.push_back(std::move(e));
        const sig::Event* stop = run.first(sig::EventKind::WEFAX_STOP);
        ASSERT_NE(stop, nullptr);
        if (gap_s == 1.0) {
            // Bridged with grey: every line is there, two of them grey.
            EXPECT_EQ(stop->lines, 60);
        } else {
            // The chart ends where the audio broke off, 9 s in: 18 lines, less the last, which the
            // front end's delay had not yet completed.
            EXPECT_EQ(stop->lines, 17);
            EXPECT_NEAR(stop->t, kStartTime + 30.0, 0.01);
        }
    }
}

TEST(WefaxReset, FinishesTheChartReceivedSoFar) {
    testbed::WefaxTransmission t;
    t.phasing_s = 15.0;
    const testbed::GreyPicture sent = testbed::wefax_test_chart(testbed::wefax_width(576), 60);
    const auto audio = on_air(testbed::modulate_wefax(sent, t));
    TempDir dir;
    const auto modem = wefax_modem(dir.path());
    testbed::PictureRun run = testbed::run_picture_modem(
        *modem, std::vector<float>(audio.begin(), audio.begin() + 31 * 12000), kStartTime);
    modem->reset();
    for (sig::Event& e : modem->take_output().events) run.events.push_back(std::move(e));
    ASSERT_GE(run.events.size(), 2u);
    EXPECT_EQ(run.events[run.events.size() - 2].kind, sig::EventKind::WEFAX_IMAGE);
    EXPECT_EQ(run.events.back().kind, sig::EventKind::WEFAX_STOP);
    // 10 s of chart: its last line was not complete yet.
    EXPECT_EQ(run.events.back().lines, 19);
    EXPECT_EQ(modem->take_output().frequency_hz, 1900.0);
}

TEST(WefaxFiles, AnUnwritableDirectoryIsReportedAndTheEndStillCountsTheLines) {
    testbed::WefaxTransmission t;
    t.phasing_s = 10.0;
    const testbed::GreyPicture sent = testbed::wefax_test_chart(testbed::wefax_width(576), 10);
    TempDir dir;
    const fs::path blocked = dir.write_file("not-a-directory", "x");
    const auto modem = wefax_modem(blocked / "charts");
    testing::internal::CaptureStderr();
    const testbed::PictureRun run = testbed::run_picture_modem(*modem, on_air(testbed::modulate_wefax(sent, t)), kStartTime);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "wefax: cannot create " + (blocked / "charts").string() + ": Not a directory\n");
    EXPECT_EQ(run.first(sig::EventKind::WEFAX_IMAGE), nullptr);
    ASSERT_EQ(run.events.back().kind, sig::EventKind::WEFAX_STOP);
    EXPECT_EQ(run.events.back().lines, 10);
}

}  // namespace
