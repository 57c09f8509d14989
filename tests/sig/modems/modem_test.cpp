#include "sig/modems/modem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/sig/candidate.hpp"
#include "sig/modems/modem_factory.hpp"
#include "testbed/lib/character_error_rate.hpp"
#include "testbed/lib/cw_keyer.hpp"
#include "testbed/lib/keyboard_transmission.hpp"
#include "testbed/lib/olivia_modulator.hpp"
#include "testbed/lib/picture_quality.hpp"
#include "testbed/lib/psk_modulator.hpp"
#include "testbed/lib/rtty_modulator.hpp"
#include "testbed/lib/sstv_modulator.hpp"
#include "testbed/lib/test_signal.hpp"
#include "testbed/lib/wefax_modulator.hpp"
#include "tests/support/png_read.hpp"
#include "tests/support/temp_dir.hpp"

// Every modem, handed one block that no channel should carry, must come back for the next
// clean signal: a station runs for months, and a demodulator stuck on one bad block is deaf
// for all of them.

namespace {

namespace fs = std::filesystem;

constexpr double kStartTime = 1700000000.0;  // UTC of the first sample of every run
constexpr std::size_t kBlock = 1200;         // the analyzer's block: 100 ms

// --- The bad blocks ----------------------------------------------------------------------------

struct Poison {
    const char* name;
    std::vector<float> samples;
};

std::vector<float> alternating(float value, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t k = 0; k < count; ++k) samples[k] = k % 2 ? -value : value;
    return samples;
}

std::vector<Poison> poisons() {
    // What a fuzzer once handed a PSK63 modem: 13 bytes read as little-endian floats
    // (-4.25e37, then two near 1e-25; the 13th byte makes no sample).
    const unsigned char bytes[] = {0xf7, 0xff, 0xff, 0xfd, 0x92, 0x92, 0x00, 0x16, 0xff, 0x92, 0x00, 0x16, 0xff};
    std::vector<float> fuzzed(sizeof bytes / sizeof(float));
    std::memcpy(fuzzed.data(), bytes, fuzzed.size() * sizeof(float));
    return {
        {"fuzzed", fuzzed},
        {"nan", std::vector<float>(kBlock, std::numeric_limits<float>::quiet_NaN())},
        {"infinity", alternating(std::numeric_limits<float>::infinity(), kBlock)},
        {"float_max", alternating(FLT_MAX, kBlock)},
        {"loud", alternating(1e10f, kBlock)},
    };
}

// --- Running a modem ---------------------------------------------------------------------------

struct PoisonedRun {
    std::string text;  // printed during the second clean signal
    std::vector<sig::Event> events;
    std::vector<std::string> bad_outputs;  // "block 84: frequency_hz -nan", one per field and block
};

void check_outputs(PoisonedRun& run, std::size_t block, const sig::ModemOutput& out) {
    auto bad = [&](const std::string& what) {
        run.bad_outputs.push_back("block " + std::to_string(block) + ": " + what);
    };
    auto check = [&](const char* field, double value) {
        if (!std::isfinite(value)) bad(field + (" " + std::to_string(value)));
    };
    check("frequency_hz", out.frequency_hz);
    if (!(out.quality >= 0.0f && out.quality <= 1.0f)) bad("quality " + std::to_string(out.quality));
    for (const sig::Event& e : out.events) {
        check("event t", e.t);
        check("event audio_hz", e.audio_hz);
        check("event bw_hz", e.bw_hz);
        check("event rf_hz", e.rf_hz);
        check("event snr", e.snr);
    }
}

// The first lead_samples of the clean signal (the modem is in the middle of receiving it), the bad
// block, eight seconds of the signal's noise floor (long enough for every modem to give up what
// it was receiving), then the whole clean signal again, in analyzer blocks stamped with their
// times. Every output after every block is looked at; text counts from the second clean signal.
PoisonedRun run_poisoned(sig::Modem& modem, const std::vector<float>& poison, const std::vector<float>& clean,
                         std::size_t lead_samples) {
    PoisonedRun run;
    double time = kStartTime;
    std::size_t index = 0;
    bool counting = false;
    auto feed = [&](const float* first, const float* last) {
        sig::AudioBlock block;
        block.samples.assign(first, last);
        block.time = time;
        block.sequence = ++index;
        time += static_cast<double>(block.samples.size()) / 12000.0;
        modem.process(block);
        sig::ModemOutput out = modem.take_output();
        check_outputs(run, index, out);
        if (counting) run.text += out.text;
        for (sig::Event& e : out.events) run.events.push_back(std::move(e));
    };
    auto feed_blocks = [&](const std::vector<float>& audio, std::size_t count) {
        for (std::size_t start = 0; start < count; start += kBlock)
            feed(audio.data() + start, audio.data() + std::min(count, start + kBlock));
    };
    // Every clean signal begins with a second of its noise alone.
    const std::vector<float> floor(clean.begin(), clean.begin() + 12000);
    const std::vector<float> gap = testbed::white_noise(8 * 12000, std::sqrt(testbed::mean_power(floor)), 99);

    feed_blocks(clean, lead_samples);
    feed(poison.data(), poison.data() + poison.size());
    feed_blocks(gap, gap.size());
    counting = true;
    feed_blocks(clean, clean.size());
    return run;
}

std::unique_ptr<sig::Modem> modem_for(sig::Mode mode, double audio_hz, const fs::path& dir = {}) {
    sig::Candidate candidate;
    candidate.mode = mode;
    candidate.audio_hz = audio_hz;
    const sig::ModemContext context{sig::ChannelInfo{"ch1", "rx", 14070000.0, true, 3000.0}, dir.string()};
    auto modem = sig::make_modem(mode, candidate, {}, context);
    EXPECT_NE(modem, nullptr);
    return modem;
}

// --- Text modems -------------------------------------------------------------------------------

struct TextModem {
    sig::Mode mode;
    double audio_hz;
    std::string sent;
    std::function<std::vector<float>(const std::string&)> transmit;  // the burst, at 20 dB SNR and padded
    std::string expected;                                             // the text a clean copy prints
};

std::vector<float> on_air(const std::vector<float>& burst, double signal_power) {
    return testbed::noisy_transmission(burst, signal_power, 20.0, 7);
}

std::vector<float> psk(double baud, const std::string& text) {
    testbed::PskSignal signal;
    signal.baud = baud;
    signal.carrier_hz = 1000.0;
    const auto burst = testbed::modulate_psk_text(text, signal);
    return on_air(burst, testbed::mean_power(burst));
}

std::vector<float> rtty(const std::string& text) {
    testbed::RttySignal signal;
    signal.baud = 45.45;
    signal.shift_hz = 170.0;
    signal.centre_hz = 1500.0;
    const auto burst = testbed::modulate_rtty_text(text, signal);
    return on_air(burst, testbed::mean_power(burst));
}

std::vector<float> cw(const std::string& text) {
    testbed::CwKeying keying;
    keying.wpm = 20.0;
    keying.tone_hz = 700.0;
    return on_air(testbed::key_text(text, keying), keying.amplitude * keying.amplitude / 2.0);
}

std::vector<float> olivia(const std::string& text) {
    testbed::OliviaSignal signal;
    signal.tones = 32;
    signal.bandwidth_hz = 1000.0;
    signal.centre_hz = 1500.0;
    const auto burst = testbed::modulate_olivia_text(text, signal);
    return on_air(burst, testbed::mean_power(burst));
}

const std::string kMixedCase = "CQ CQ DE W1AW W1AW PSE K\nthe quick brown fox 0123456789\n";
const std::string kUpperCase = "CQ CQ DE W1AW W1AW PSE K\nTHE QUICK BROWN FOX 0123456789\n";

std::vector<TextModem> text_modems() {
    return {
        {sig::Mode::PSK31, 1000.0, kMixedCase, [](const std::string& t) { return psk(31.25, t); }, kMixedCase},
        {sig::Mode::PSK63, 1000.0, kMixedCase, [](const std::string& t) { return psk(62.5, t); }, kMixedCase},
        {sig::Mode::RTTY, 1500.0, kUpperCase, rtty, kUpperCase},
        {sig::Mode::CW, 700.0, "CQ CQ DE W1AW W1AW PSE K", cw, "CQ CQ DE W1AW W1AW PSE K "},
        {sig::Mode::OLIVIA, 1500.0, kMixedCase, olivia, kMixedCase},
    };
}

void PrintTo(const TextModem& m, std::ostream* os) { *os << sig::mode_name(m.mode); }
void PrintTo(const Poison& p, std::ostream* os) { *os << p.name; }

class PoisonedTextModem : public ::testing::TestWithParam<std::tuple<TextModem, Poison>> {};

TEST_P(PoisonedTextModem, CopiesTheNextCleanSignalWithFiniteOutputs) {
    const auto& [m, poison] = GetParam();
    const auto modem = modem_for(m.mode, m.audio_hz);
    const std::vector<float> clean = m.transmit(m.sent);
    const PoisonedRun run = run_poisoned(*modem, poison.samples, clean, clean.size() / 2);
    EXPECT_TRUE(run.bad_outputs.empty())
        << run.bad_outputs.size() << " bad outputs, the first " << run.bad_outputs.front();
    EXPECT_LE(testbed::character_error_rate(m.expected, run.text), 0.02) << run.text;
}

std::string text_case_name(const ::testing::TestParamInfo<std::tuple<TextModem, Poison>>& info) {
    return std::string(sig::mode_name(std::get<0>(info.param).mode)) + "_after_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(EveryTextModemEveryBadBlock, PoisonedTextModem,
                         ::testing::Combine(::testing::ValuesIn(text_modems()), ::testing::ValuesIn(poisons())),
                         text_case_name);

// --- Picture modems ----------------------------------------------------------------------------

struct PictureModem {
    sig::Mode mode;
    const char* when;  // what the modem is doing when the bad block comes
    double lead_s;
};

void PrintTo(const PictureModem& m, std::ostream* os) { *os << sig::mode_name(m.mode) << " " << m.when; }

class PoisonedPictureModem : public ::testing::TestWithParam<std::tuple<PictureModem, Poison>> {};

TEST_P(PoisonedPictureModem, ReceivesTheNextCleanPictureWithFiniteOutputs) {
    const auto& [m, poison] = GetParam();
    TempDir dir;
    const auto modem = modem_for(m.mode, 1900.0, dir.path());
    std::vector<float> clean;
    std::vector<std::uint8_t> sent;
    if (m.mode == sig::Mode::SSTV) {
        const testbed::RgbPicture picture = testbed::sstv_test_picture(320, 256);
        clean = testbed::modulate_sstv("PD50", picture, {});
        sent = picture.rgb;
    } else {
        testbed::WefaxTransmission t;
        t.phasing_s = 20.0;
        const testbed::GreyPicture chart = testbed::wefax_test_chart(testbed::wefax_width(t.ioc), 60);
        clean = testbed::modulate_wefax(chart, t);
        sent = chart.grey;
    }
    clean = testbed::concatenate(testbed::concatenate(testbed::silence(1.0), clean), testbed::silence(1.0));
    testbed::add_white_noise(clean, testbed::noise_rms_for_snr(0.125, 20.0), 7);

    const PoisonedRun run =
        run_poisoned(*modem, poison.samples, clean, static_cast<std::size_t>(m.lead_s * 12000.0));
    EXPECT_TRUE(run.bad_outputs.empty())
        << run.bad_outputs.size() << " bad outputs, the first " << run.bad_outputs.front();
    // The last picture saved is the clean one.
    const sig::Event* image = nullptr;
    for (const sig::Event& e : run.events)
        if (e.kind == sig::EventKind::WEFAX_IMAGE) image = &e;
    ASSERT_NE(image, nullptr) << "no picture saved";
    const PngImage png = read_png(image->text);
    ASSERT_EQ(png.error, "");
    EXPECT_GE(testbed::psnr_db(sent, png.pixels), 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPictureModemEveryBadBlock, PoisonedPictureModem,
    ::testing::Combine(::testing::Values(PictureModem{sig::Mode::SSTV, "receiving", 45.0},
                                         PictureModem{sig::Mode::WEFAX, "phasing", 15.0},
                                         PictureModem{sig::Mode::WEFAX, "receiving", 35.0}),
                       ::testing::ValuesIn(poisons())),
    [](const ::testing::TestParamInfo<std::tuple<PictureModem, Poison>>& info) {
        const PictureModem& m = std::get<0>(info.param);
        return std::string(sig::mode_name(m.mode)) + "_" + m.when + "_after_" + std::get<1>(info.param).name;
    });

// A bad block while a weather chart's lines are being assembled: what it leaves in the modem's
// frequency record for a moment is no number, and the pixels it covers read as the mid-grey of
// a bridged gap, not as whatever such a value happens to convert to. Every other pixel of the
// chart comes out as it does without the block, which replaces signal rather than delaying it.
PngImage received_chart(const testbed::GreyPicture& chart, const std::vector<float>& signal, std::size_t bad_block,
                        const std::vector<float>& poison, const fs::path& dir) {
    const auto modem = modem_for(sig::Mode::WEFAX, 1900.0, dir);
    const sig::Event* image = nullptr;
    std::vector<sig::Event> events;
    double time = kStartTime;
    for (std::size_t block = 0; block * kBlock < signal.size(); ++block) {
        sig::AudioBlock audio;
        const auto first = signal.begin() + static_cast<std::ptrdiff_t>(block * kBlock);
        audio.samples.assign(first, first + static_cast<std::ptrdiff_t>(std::min(kBlock, signal.size() - block * kBlock)));
        if (block == bad_block) audio.samples = poison;
        audio.time = time;
        audio.sequence = block + 1;
        time += static_cast<double>(audio.samples.size()) / 12000.0;
        modem->process(audio);
        for (sig::Event& e : modem->take_output().events) events.push_back(std::move(e));
    }
    for (const sig::Event& e : events)
        if (e.kind == sig::EventKind::WEFAX_IMAGE) image = &e;
    if (image == nullptr) {
        PngImage none;
        none.error = "no picture saved";
        return none;
    }
    PngImage png = read_png(image->text);
    if (png.error.empty() && (png.width != chart.width || png.height != chart.height))
        png.error = "a picture of " + std::to_string(png.width) + "x" + std::to_string(png.height);
    return png;
}

class PoisonedWefaxLines : public ::testing::TestWithParam<Poison> {};

TEST_P(PoisonedWefaxLines, LeaveGreyWhereTheBlockFellAndTheRestOfTheChartAsWithoutIt) {
    const Poison& poison = GetParam();
    ASSERT_EQ(poison.samples.size(), kBlock);
    TempDir dir;
    testbed::WefaxTransmission t;
    t.phasing_s = 20.0;
    const testbed::GreyPicture chart = testbed::wefax_test_chart(testbed::wefax_width(t.ioc), 60);
    const std::vector<float> signal = testbed::modulate_wefax(chart, t);
    // The bad block takes the place of the analyzer block that begins a third into row 22, in
    // the bands of 60 and 200 that mid-grey is far from.
    constexpr int kRow = 22;
    const double period = 60.0 / t.lpm * 12000.0;
    const auto bad_block =
        static_cast<std::size_t>((testbed::wefax_chart_start(t) + (kRow + 1.0 / 3.0) * period) / kBlock);

    const PngImage clean = received_chart(chart, signal, signal.size(), {}, dir / "clean");
    ASSERT_EQ(clean.error, "");
    ASSERT_GE(testbed::psnr_db(chart.grey, clean.pixels), 25.0) << "the clean chart is not received well";
    const PngImage hit = received_chart(chart, signal, bad_block, poison.samples, dir / "hit");
    ASSERT_EQ(hit.error, "");

    int grey = 0;
    int changed = 0;
    int changed_far = 0;
    for (int y = 0; y < chart.height; ++y) {
        for (int x = 0; x < chart.width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * chart.width + x;
            if (std::abs(hit.pixels[at] - clean.pixels[at]) <= 2) continue;
            if (y < kRow - 1 || y > kRow + 1) ++changed_far;
            else if (hit.pixels[at] == 128) ++grey;
            else ++changed;
        }
    }
    EXPECT_EQ(changed_far, 0) << "pixels changed away from the bad block";
    EXPECT_EQ(changed, 0) << "pixels around the bad block neither grey nor as without it (" << grey << " grey)";
    // The block's tenth of a second is a fifth of a line: some 360 pixels.
    EXPECT_GE(grey, 300) << "the bad block left no grey";
}

INSTANTIATE_TEST_SUITE_P(BlocksOfNoNumbers, PoisonedWefaxLines,
                         ::testing::Values(poisons()[1], poisons()[2]),
                         [](const ::testing::TestParamInfo<Poison>& info) { return std::string(info.param.name); });

}  // namespace
