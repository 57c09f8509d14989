/*
 * Tests the channelizer implementation, which turns complex IQ samples, or raw real ADC words
 * through an attached receive engine, into one row of real audio per channel at 12 kHz. Helpers
 * synthesise tones and a noisy multi-tone signal, push a buffer through a channelizer, and measure
 * a sinusoid's amplitude or the RMS of the audio after a settling time. The tests check the
 * geometry derived from the rate, the refusal of bad configurations, tone levels and the filter
 * mask, and that the output does not depend on how the input is cut, on zero filling, on reset, on
 * the other channels or on worker count. They also cover clipping, non-numeric samples, the
 * forward and spectrum hooks, and agreement between the engine path and the processor path. Rows
 * passed to any push call must already hold one vector per channel.
 */
#include "decode/channelizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/fft.hpp"
#include "testbed/lib/cpu_receive_engine.hpp"

namespace {

using Rows = Channelizer::Impl::Rows;
using Iq = std::vector<std::complex<float>>;
constexpr double pi = std::numbers::pi;
// Sample rate of every channel's audio output; amplitude_at, rms and the expected row lengths all
// assume it.
constexpr double audio_rate = 12000.0;

// In tones() offset_hz is relative to the IQ centre, but adc_words() reads the same field as an
// absolute RF frequency in Hz.
struct Tone {
    double offset_hz;  // from the IQ centre
    double amplitude;
    double phase = 0.0;
};

// Each sample is the sum of complex phasors at the tones' offsets, accumulated in double and
// rounded to float once. For example, a 16000 Hz offset at a 64000 Hz rate advances a quarter
// cycle per sample.
Iq tones(double rate, std::vector<Tone> const& parts, std::size_t count)
{
    Iq iq(count);
    for (std::size_t n = 0; n < count; ++n) {
        std::complex<double> sum;
        for (Tone const& tone : parts) {
            // Reducing to the fractional cycle keeps the phase argument below 2π, so precision
            // does not degrade as n grows into the millions.
            double const cycles = std::fmod(tone.offset_hz * static_cast<double>(n) / rate, 1.0);
            sum += std::polar(tone.amplitude, 2.0 * pi * cycles + tone.phase);
        }
        iq[n] = std::complex<float>(sum);
    }
    return iq;
}

// One empty vector per channel; the push calls throw logic_error when the row count differs from
// channel_count().
Rows empty_rows(Channelizer::Impl const& channelizer) { return Rows(channelizer.channel_count()); }

// The whole buffer goes in one push_iq call. Samples past the last whole hop stay buffered inside
// the channelizer and produce no audio here.
Rows run(Channelizer::Impl& channelizer, Iq const& iq)
{
    Rows rows = empty_rows(channelizer);
    channelizer.push_iq(iq.data(), iq.size(), rows);
    return rows;
}

// Amplitude of the sinusoid of frequency_hz in the audio after skip_s (settling) seconds.
double amplitude_at(std::vector<float> const& audio, double frequency_hz, double skip_s = 0.25)
{
    // The first skip_s seconds are skipped; at the default 0.25 s that is 3000 audio samples. The
    // sum is a single-bin DFT at frequency_hz.
    auto const first = static_cast<std::size_t>(skip_s * audio_rate);
    std::complex<double> sum;
    std::size_t count = 0;
    for (std::size_t i = first; i < audio.size(); ++i, ++count) {
        double const cycles = std::fmod(frequency_hz * static_cast<double>(i) / audio_rate, 1.0);
        sum += static_cast<double>(audio[i]) * std::polar(1.0, -2.0 * pi * cycles);
    }
    // A real sinusoid of amplitude A puts A/2 into the correlation, so doubling the normalised
    // magnitude returns A. For example, 0.3·cos gives |sum|/count ≈ 0.15, which returns 0.3. Audio
    // no longer than the skip yields 0 rather than dividing by zero.
    return count == 0 ? 0.0 : 2.0 * std::abs(sum) / static_cast<double>(count);
}

double rms(std::vector<float> const& audio, double skip_s = 0.25)
{
    auto const first = static_cast<std::size_t>(skip_s * audio_rate);
    double sum = 0.0;
    for (std::size_t i = first; i < audio.size(); ++i) {
        sum += static_cast<double>(audio[i]) * audio[i];
    }
    // Only the samples after the skip count toward the mean. If the audio is no longer than the
    // skip, the result is 0.
    return audio.size() > first ? std::sqrt(sum / static_cast<double>(audio.size() - first)) : 0.0;
}

// Amplitude ratio in decibels: a ratio of 0.001 gives -60 dB, and 1 gives 0 dB.
double db(double ratio) { return 20.0 * std::log10(ratio); }

// IQ centre frequency in Hz for most tests; channel dials are absolute frequencies around it.
constexpr double centre = 14074000.0;

// ---------------------------------------------------------------------------------------------
// Geometry and validation

struct Geometry {
    // Expected values for one input rate. The test also requires the hop to be half of fft_size.
    double rate;
    std::uint64_t fft_size;
    std::uint64_t channel_fft_size;
    std::uint64_t decimation;
    double channel_rate;
};

// gtest prints this when it reports a failing parameter.
void PrintTo(Geometry const& g, std::ostream* os) { *os << g.rate << " Hz"; }

class ChannelizerGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(ChannelizerGeometry, FollowsFromTheRate)
{
    Geometry const g = GetParam();
    // No channels and no per-channel bandwidths. Only the rate decides the geometry, and the 2500
    // Hz default bandwidth and unit gain are simply valid values.
    Channelizer::Impl channelizer(g.rate, centre, 2500.0, 1.0, {}, nullptr);
    EXPECT_EQ(channelizer.fft_size(), g.fft_size);
    EXPECT_EQ(channelizer.channel_fft_size(), g.channel_fft_size);
    EXPECT_EQ(channelizer.decimation(), g.decimation);
    EXPECT_DOUBLE_EQ(channelizer.channel_rate(), g.channel_rate);
    EXPECT_EQ(channelizer.hop(), g.fft_size / 2);
    EXPECT_DOUBLE_EQ(channelizer.rate(), g.rate);
    EXPECT_DOUBLE_EQ(channelizer.centre(), centre);
    // A new channelizer has consumed no samples.
    EXPECT_EQ(channelizer.sample_index(), 0u);
}

// In every row channel_fft_size is fft_size / decimation and channel_rate is rate / decimation.
// For example, at 2048000 Hz a decimation of 64 gives a 131072 / 64 = 2048 point channel transform
// at 32000 Hz, and at 3200000 Hz a decimation of 128 gives 1024 points at 25000 Hz.
INSTANTIATE_TEST_SUITE_P(Rates, ChannelizerGeometry,
                         ::testing::Values(Geometry{64000, 4096, 2048, 2, 32000},
                                           Geometry{2000000, 131072, 2048, 64, 31250},
                                           Geometry{2048000, 131072, 2048, 64, 32000},
                                           Geometry{3200000, 131072, 1024, 128, 25000},
                                           Geometry{8000000, 524288, 2048, 256, 31250},
                                           Geometry{16000000, 1048576, 2048, 512, 31250},
                                           Geometry{64000000, 4194304, 2048, 2048, 31250}));

struct Refusal {
    std::string name;
    double rate;
    double centre;
    double bandwidth;
    double gain;
    std::vector<double> frequencies;
    std::vector<double> bandwidths;  // empty: none given
    // When false, a null pointer is passed instead of &bandwidths, so the constructor treats the
    // channels as having no widths given.
    bool give_bandwidths;
    std::string message;
};

void PrintTo(Refusal const& r, std::ostream* os) { *os << r.name; }

class ChannelizerRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ChannelizerRefusal, SaysWhy)
{
    Refusal const r = GetParam();
    // Construction must throw runtime_error with exactly r.message. Any other exception type
    // escapes the catch and fails the test.
    try {
        Channelizer::Impl channelizer(r.rate, r.centre, r.bandwidth, r.gain, r.frequencies,
                                      r.give_bandwidths ? &r.bandwidths : nullptr);
        FAIL() << "accepted";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()), r.message);
    }
}

// NaN and infinity each appear for every numeric parameter to check that non-finite values are
// refused as well as out-of-range ones.
double const nan = std::numeric_limits<double>::quiet_NaN();
double const inf = std::numeric_limits<double>::infinity();
std::string const invalid = "Invalid channelizer configuration";
std::string const nyquist = "Channel outside IQ Nyquist bandwidth";

// The cases pin the limits: rate from 64000 to 64000000 Hz, bandwidth from 1000 to 5000 Hz, and
// gain finite and above zero. A channel's passband runs from dial to dial + bandwidth relative to
// the centre and must lie strictly inside ±rate/2. With a 64000 Hz rate, 30000 + 2000 reaches
// +32000 and is refused, and so is a dial at -32000.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ChannelizerRefusal,
    ::testing::Values(Refusal{"RateTooLow", 63999, 0, 2500, 1, {}, {}, false, invalid},
                      Refusal{"RateTooHigh", 64000001, 0, 2500, 1, {}, {}, false, invalid},
                      Refusal{"RateNaN", nan, 0, 2500, 1, {}, {}, false, invalid},
                      Refusal{"RateInfinite", inf, 0, 2500, 1, {}, {}, false, invalid},
                      Refusal{"DefaultBandwidthTooNarrow", 64000, 0, 999.9, 1, {}, {}, false, invalid},
                      Refusal{"DefaultBandwidthTooWide", 64000, 0, 5000.1, 1, {}, {}, false, invalid},
                      Refusal{"DefaultBandwidthNaN", 64000, 0, nan, 1, {}, {}, false, invalid},
                      Refusal{"GainZero", 64000, 0, 2500, 0, {}, {}, false, invalid},
                      Refusal{"GainNegative", 64000, 0, 2500, -1, {}, {}, false, invalid},
                      Refusal{"GainNaN", 64000, 0, 2500, nan, {}, {}, false, invalid},
                      Refusal{"GainInfinite", 64000, 0, 2500, inf, {}, {}, false, invalid},
                      Refusal{"CentreNaN", 64000, nan, 2500, 1, {1000}, {}, false, invalid},
                      Refusal{"BandwidthCount", 64000, 0, 2500, 1, {1000, 2000}, {2500}, true,
                              "Channel bandwidth count differs from frequency count"},
                      Refusal{"ChannelBandwidthTooNarrow", 64000, 0, 2500, 1, {1000}, {999.9}, true,
                              "Invalid channel bandwidth"},
                      Refusal{"ChannelBandwidthTooWide", 64000, 0, 2500, 1, {1000}, {5000.1}, true,
                              "Invalid channel bandwidth"},
                      Refusal{"ChannelBandwidthNaN", 64000, 0, 2500, 1, {1000}, {nan}, true,
                              "Invalid channel bandwidth"},
                      Refusal{"FrequencyNaN", 64000, 0, 2500, 1, {nan}, {}, false, nyquist},
                      Refusal{"FrequencyInfinite", 64000, 0, 2500, 1, {inf}, {}, false, nyquist},
                      // Passband edge exactly at +rate/2 and at -rate/2.
                      Refusal{"TouchesUpperNyquist", 64000, 0, 2000, 1, {30000}, {}, false, nyquist},
                      Refusal{"TouchesLowerNyquist", 64000, 0, 2000, 1, {-32000}, {}, false, nyquist},
                      Refusal{"FarOutside", 64000, 0, 2000, 1, {500000}, {}, false, nyquist}),
    [](auto const& info) { return info.param.name; });

// The boundaries are inclusive: widths of exactly 1000 and 5000 Hz, the top rate, and a dial equal
// to the centre are accepted.
TEST(Channelizer, AcceptsTheLimits)
{
    std::vector<double> const bandwidths{1000, 5000};
    EXPECT_NO_THROW(Channelizer::Impl(64000, 0, 1000, 1, {0, 5000}, &bandwidths));
    EXPECT_NO_THROW(Channelizer::Impl(64000, 0, 5000, 1e-6, {1000}, nullptr));
    EXPECT_NO_THROW(Channelizer::Impl(64000000, 0, 2500, 1, {}, nullptr));
    // Just inside the Nyquist band on both sides.
    EXPECT_NO_THROW(Channelizer::Impl(64000, 0, 2000, 1, {29999, -31999}, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Output of a tone

struct ToneCase {
    std::string name;
    double rate;
    // The tone goes at dial_offset + bandwidth / 2, so it lands at bandwidth / 2 in the audio.
    double dial_offset;  // dial - centre
    double bandwidth;
    double gain;
    double seconds;
};

void PrintTo(ToneCase const& c, std::ostream* os) { *os << c.name; }

class ChannelizerTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ChannelizerTone, PassbandCentreBecomesAHalfBandwidthSine)
{
    ToneCase const c = GetParam();
    double const amplitude = 0.2;
    std::vector<double> const bandwidths{c.bandwidth};
    // The per-channel width overrides the 2500 Hz default, so the row's tone frequency follows
    // c.bandwidth.
    Channelizer::Impl with_width(c.rate, centre, 2500.0, c.gain, {centre + c.dial_offset}, &bandwidths);
    auto const count = static_cast<std::size_t>(c.seconds * c.rate);
    Rows const rows = run(with_width, tones(c.rate, {{c.dial_offset + c.bandwidth / 2, amplitude, 0.7}}, count));
    ASSERT_EQ(rows.size(), 1u);
    // Only whole hops produce audio. At 64000 Hz for 1.5 s, 96000 samples hold 46 hops of 2048,
    // which is 94208 samples and 94208 × 12000 / 64000 = 17664 expected audio samples.
    double const whole_hops = static_cast<double>(count / with_width.hop() * with_width.hop());
    double const expected_samples = whole_hops * audio_rate / c.rate;
    EXPECT_NEAR(static_cast<double>(rows[0].size()), expected_samples, 0.01 * expected_samples + 64);
    // The level must equal the input amplitude times the gain within 1%, whichever side of the
    // centre the channel sits and whether its bin is odd or even.
    EXPECT_NEAR(amplitude_at(rows[0], c.bandwidth / 2), amplitude * c.gain, 0.01 * amplitude * c.gain);
    EXPECT_EQ(with_width.clipped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelizerTone,
    ::testing::Values(
        // Bin 401 and bin -689: odd bins flip the sign of every other frame.
        ToneCase{"AboveCentreOddBin", 64000, 5015.625, 2500, 1.0, 1.5},
        ToneCase{"BelowCentreNegativeOddBin", 64000, -12015.625, 2500, 2.0, 1.5},
        ToneCase{"BelowCentreEvenBin", 64000, -3000, 1000, 1.0, 1.5},
        ToneCase{"WideBetweenBins", 250000, 70007.3, 5000, 0.5, 1.5},
        ToneCase{"TwoMegahertz", 2048000, -612345.6, 3000, 3.0, 1.2}),
    [](auto const& info) { return info.param.name; });

TEST(Channelizer, FilterMeetsItsMask)
{
    // Passband flat within 0.2 dB from 200 Hz to bandwidth - 200 Hz; everything 400 Hz or more
    // outside the passband at least 60 dB down, wherever it would land in the audio.
    double const rate = 64000;
    double const dial_offset = 3000;
    double const bandwidth = 2500;
    std::size_t const count = 64000;
    // Each tone gets a fresh channelizer, so nothing from one measurement leaks into the next. One
    // second of input leaves 0.75 s of audio after the settling skip.
    for (double audio : {200.0, 700.0, 1250.0, 1800.0, 2300.0}) {
        Channelizer::Impl channelizer(rate, centre, bandwidth, 1.0, {centre + dial_offset}, nullptr);
        Rows const rows = run(channelizer, tones(rate, {{dial_offset + audio, 0.5}}, count));
        EXPECT_NEAR(db(amplitude_at(rows[0], audio) / 0.5), 0.0, 0.2) << "passband tone at " << audio << " Hz";
    }
    // The offsets are relative to the dial. -400 and bandwidth + 400 sit exactly 400 Hz outside
    // the passband edges; the others lie further out, some beyond the audio rate. rms × √2 is the
    // amplitude of an equivalent sinusoid, so -60 dB means below 0.0005 against the 0.5 input.
    for (double audio : {-400.0, -3000.0, bandwidth + 400, 5000.0, 9000.0, 20000.0}) {
        Channelizer::Impl channelizer(rate, centre, bandwidth, 1.0, {centre + dial_offset}, nullptr);
        Rows const rows = run(channelizer, tones(rate, {{dial_offset + audio, 0.5}}, count));
        EXPECT_LT(db(rms(rows[0]) * std::sqrt(2.0) / 0.5), -60.0) << "stopband tone at " << audio << " Hz";
    }
}

// ---------------------------------------------------------------------------------------------
// Identities: the output must not depend on how the input arrives

std::vector<double> four_dials() { return {centre - 20000, centre - 2990.3, centre + 1000, centre + 15015.625}; }

// Each tone falls inside one of the four_dials passbands; for example, -18700 Hz is 1300 Hz above
// the dial at -20000. The fixed seed makes the noise identical on every call, which the bitwise
// comparisons below depend on.
Iq test_signal(std::size_t count)
{
    Iq iq = tones(64000, {{-18700, 0.1}, {-1712.5, 0.2}, {2000, 0.15}, {16200, 0.1}}, count);
    std::mt19937 generator(1);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (auto& v : iq) {
        v += std::complex<float>(noise(generator), noise(generator));
    }
    return iq;
}

TEST(Channelizer, OutputDoesNotDependOnHowTheInputIsCut)
{
    // EXPECT_EQ on the float rows demands bit-identical output, not merely close values.
    Iq const iq = test_signal(40000);
    Channelizer::Impl whole(64000, centre, 2500, 1.0, four_dials(), nullptr);
    Rows const expected = run(whole, iq);

    Channelizer::Impl pieces(64000, centre, 2500, 1.0, four_dials(), nullptr);
    Rows actual = empty_rows(pieces);
    // The sizes include single samples and odd sizes, so chunk edges fall on and off the
    // 2048-sample hop boundaries.
    std::size_t const sizes[] = {1, 7, 1000, 2047, 4096, 333, 2048};
    std::size_t at = 0;
    for (std::size_t i = 0; at < iq.size(); ++i) {
        std::size_t const n = std::min(sizes[i % std::size(sizes)], iq.size() - at);
        pieces.push_iq(iq.data() + at, n, actual);
        at += n;
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(pieces.sample_index(), whole.sample_index());
    // 40000 / 2048 is 19 whole hops, so 38912 samples are processed and 1088 remain buffered in
    // both instances.
    EXPECT_EQ(whole.sample_index(), 40000 / 2048 * 2048u);
}

TEST(Channelizer, ZerosGoThroughTheSamePathAsSamples)
{
    Iq iq = test_signal(30000);
    Channelizer::Impl explicit_zeros(64000, centre, 2500, 1.0, four_dials(), nullptr);
    std::fill(iq.begin() + 10000, iq.begin() + 20000, std::complex<float>{});
    Rows const expected = run(explicit_zeros, iq);

    Channelizer::Impl filled(64000, centre, 2500, 1.0, four_dials(), nullptr);
    Rows actual = empty_rows(filled);
    // 10000 samples hold 4 whole hops, which gives the index checked below; a zero-length
    // push_zeros changes nothing.
    filled.push_iq(iq.data(), 10000, actual);
    filled.push_zeros(0, actual);
    EXPECT_EQ(filled.sample_index(), 4 * 2048u);
    // 3000 + 7000 zeros refill exactly the span from 10000 to 20000 that the reference set to
    // zero.
    filled.push_zeros(3000, actual);
    filled.push_zeros(7000, actual);
    filled.push_iq(iq.data() + 20000, 10000, actual);
    EXPECT_EQ(actual, expected);
}

// At the end of a stream, zeros push out what the filters still hold as gap zeros do, but the
// spectrum hook sees none of their frames: they are no part of the stream. Zeros after them are
// shown again.
TEST(Channelizer, TrailingZerosPushOutTheStreamUnseenByTheSpectrumHook)
{
    Iq const iq = test_signal(10000);
    Channelizer::Impl zeros(64000, centre, 2500, 1.0, four_dials(), nullptr);
    Rows expected = run(zeros, iq);
    // The reference pushes 5000 ordinary zeros after 10000 samples: 15000 / 2048 is 7 hops, so
    // 14336 samples.
    zeros.push_zeros(5000, expected);

    Channelizer::Impl trailing(64000, centre, 2500, 1.0, four_dials(), nullptr);
    std::vector<std::uint64_t> shown;
    trailing.set_spectrum_hook([&](SpectrumFrame const& frame) { shown.push_back(frame.sample_index); });
    Rows actual = run(trailing, iq);
    trailing.push_trailing_zeros(5000, actual);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(trailing.sample_index(), 7 * 2048u);
    // Only the frames starting at 0, 2048, 4096 and 6144 come from the stream's 10000 samples. The
    // three frames that the trailing zeros complete are not shown.
    EXPECT_THAT(shown, ::testing::ElementsAre(0u, 2048u, 4096u, 6144u));
    trailing.push_zeros(2048, actual);
    // The next ordinary push reaches 17048 samples and an eighth hop, and its frame at 14336 is
    // shown again.
    EXPECT_THAT(shown, ::testing::ElementsAre(0u, 2048u, 4096u, 6144u, 14336u));
}

TEST(Channelizer, ResetStartsAFreshStream)
{
    Iq const iq = test_signal(30000);
    Channelizer::Impl fresh(64000, centre, 2500, 1.0, four_dials(), nullptr);
    Rows const expected = run(fresh, iq);

    Channelizer::Impl reused(64000, centre, 2500, 1.0, four_dials(), nullptr);
    // 12345 samples leave a partial hop buffered and filter history full of loud tones. After
    // reset, the output must still match a fresh instance bit for bit.
    Iq other = tones(64000, {{-1000, 0.9}, {2100, 0.7}}, 12345);
    run(reused, other);
    EXPECT_GT(reused.sample_index(), 0u);
    reused.reset();
    EXPECT_EQ(reused.sample_index(), 0u);
    EXPECT_EQ(run(reused, iq), expected);
}

TEST(Channelizer, ChannelsComeOutTheSameWhateverTheirCompany)
{
    Iq const iq = test_signal(30000);
    std::vector<double> dials = four_dials();
    Channelizer::Impl four(64000, centre, 2500, 1.0, dials, nullptr);
    // Removing the last dial must leave the first three rows bit-identical, so no channel's output
    // depends on the others.
    dials.pop_back();
    Channelizer::Impl three(64000, centre, 2500, 1.0, dials, nullptr);
    Rows const with_four = run(four, iq);
    Rows const with_three = run(three, iq);
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(with_three[c], with_four[c]) << "channel " << c;
    }
}

TEST(Channelizer, EachChannelKeepsItsOwnBandwidth)
{
    // Alternating widths: every channel must come out as if it ran alone with its width.
    Iq const iq = test_signal(30000);
    std::vector<double> const dials = four_dials();
    std::vector<double> const widths{2500, 1000, 1000, 5000};
    Channelizer::Impl mixed(64000, centre, 2500, 1.0, dials, &widths);
    Rows const together = run(mixed, iq);
    for (std::size_t c = 0; c < dials.size(); ++c) {
        // Running alone, the channel gets its width as the default bandwidth, with no per-channel
        // list.
        Channelizer::Impl alone(64000, centre, widths[c], 1.0, {dials[c]}, nullptr);
        EXPECT_EQ(run(alone, iq)[0], together[c]) << "channel " << c;
    }
}

TEST(Channelizer, WorkerPoolGivesTheSameOutput)
{
    double const rate = 2048000;
    // At 2048000 Hz the hop is 65536, so 3 × 65536 + 100 samples give three whole frames. The
    // tones sit 1250 Hz above the dials at -601250 and 698750, at 1300.5 Hz above the centre dial,
    // and no tone goes near the other two dials.
    Iq const iq = tones(rate, {{-600000, 0.2}, {1300.5, 0.3}, {700000, 0.1}}, 3 * 65536 + 100);
    std::vector<double> const dials{centre - 601250, centre, centre + 50000, centre + 698750, centre - 3000};
    Channelizer::Impl serial(rate, centre, 2500, 1.0, dials, nullptr);
    serial.configure_workers(1);
    Channelizer::Impl pooled(rate, centre, 2500, 1.0, dials, nullptr);
    pooled.configure_workers(4);
    Rows const expected = run(serial, iq);
    Rows const actual = run(pooled, iq);
    // The pooled run must match the single-worker run to within 1e-5 per sample; unlike the other
    // identity checks, it is not compared bitwise.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t c = 0; c < expected.size(); ++c) {
        ASSERT_EQ(actual[c].size(), expected[c].size());
        for (std::size_t i = 0; i < expected[c].size(); ++i) {
            ASSERT_NEAR(actual[c][i], expected[c][i], 1e-5) << "channel " << c << " sample " << i;
        }
    }
}

TEST(Channelizer, RefusesRowsThatDoNotMatchTheChannels)
{
    Channelizer::Impl channelizer(64000, centre, 2500, 1.0, four_dials(), nullptr);
    // Three rows for four channels; both push_iq and push_zeros must refuse them with logic_error.
    Rows rows(3);
    Iq const iq(10);
    EXPECT_THROW(channelizer.push_iq(iq.data(), iq.size(), rows), std::logic_error);
    EXPECT_THROW(channelizer.push_zeros(10, rows), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// Levels: clipping and samples that are not numbers

TEST(Channelizer, ClampsAndCountsLoudOutput)
{
    // A gain of 4 on a 0.5 tone at 1250 Hz above the dial asks for audio of amplitude 2, beyond
    // the ±1 range.
    Channelizer::Impl channelizer(64000, centre, 2500, 4.0, {centre}, nullptr);
    Rows const rows = run(channelizer, tones(64000, {{1250, 0.5}}, 32000));
    EXPECT_GT(channelizer.clipped(), 1000u);
    float lowest = 0;
    float highest = 0;
    for (float v : rows[0]) {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    // Peaks are clamped to exactly ±1, not scaled down.
    EXPECT_EQ(highest, 1.0f);
    EXPECT_EQ(lowest, -1.0f);
}

TEST(Channelizer, SamplesThatAreNotNumbersBecomeSilenceAndCountAsClipped)
{
    double const rate = 64000;
    Iq iq = tones(rate, {{1250, 0.3}}, 96000);
    // Both a NaN and an infinity are injected, in different components, one second into the 1.5 s
    // input.
    iq[20000] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    iq[20001] = {0.0f, std::numeric_limits<float>::infinity()};
    Channelizer::Impl channelizer(rate, centre, 2500, 1.0, {centre}, nullptr);
    Rows const rows = run(channelizer, iq);
    for (float v : rows[0]) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_GT(channelizer.clipped(), 0u);
    // Reception recovers once the bad samples have left the history: the last second is clean.
    std::vector<float> const tail(rows[0].end() - 12000, rows[0].end());
    EXPECT_NEAR(amplitude_at(tail, 1250, 0.1), 0.3, 0.003);
}

// ---------------------------------------------------------------------------------------------
// Hooks

TEST(Channelizer, FailingForwardHookIsCalledOnceAndTheOutputGoesOn)
{
    Iq const iq = test_signal(20000);
    Channelizer::Impl plain(64000, centre, 2500, 1.0, four_dials(), nullptr);
    Rows const expected = run(plain, iq);

    Channelizer::Impl hooked(64000, centre, 2500, 1.0, four_dials(), nullptr);
    int calls = 0;
    // The hook reports failure on its first call, and the count shows it is not called again
    // afterwards.
    hooked.set_forward_hook([&calls](std::complex<float> const*, std::complex<float>* out) {
        ++calls;
        out[0] = {1e9f, 1e9f};  // whatever a failed device left behind must not be used
        return false;
    });
    // The output must equal the plain run bit for bit, so whatever the failed hook wrote is
    // discarded and the processor transform is used.
    EXPECT_EQ(run(hooked, iq), expected);
    EXPECT_EQ(calls, 1);
}

TEST(Channelizer, WorkingForwardHookReplacesTheProcessorTransform)
{
    Iq const iq = test_signal(20000);
    Channelizer::Impl plain(64000, centre, 2500, 1.0, four_dials(), nullptr);
    Rows const expected = run(plain, iq);

    Channelizer::Impl hooked(64000, centre, 2500, 1.0, four_dials(), nullptr);
    // A separate transform of the same size stands in for a device, and its bins must reproduce
    // the plain output exactly.
    auto device = std::make_shared<FourStepFft>(hooked.fft_size());
    int calls = 0;
    hooked.set_forward_hook([device, &calls](std::complex<float> const* in, std::complex<float>* out) {
        ++calls;
        device->forward(in, out);
        return true;
    });
    EXPECT_EQ(run(hooked, iq), expected);
    // One call per whole hop: 20000 / 2048 gives 9 calls.
    EXPECT_EQ(calls, 20000 / 2048);
}

TEST(Channelizer, SpectrumHookSeesEveryFrameInStorageOrder)
{
    double const rate = 64000;
    // 15.625 Hz per bin for the 4096 point transform at 64000 Hz.
    double const bin_hz = rate / 4096;
    Channelizer::Impl channelizer(rate, centre, 2500, 1.0, {centre}, nullptr);
    std::vector<std::uint64_t> indices;
    std::vector<std::size_t> peaks;
    channelizer.set_spectrum_hook([&](SpectrumFrame const& frame) {
        EXPECT_NE(frame.bins, nullptr);
        EXPECT_EQ(frame.results, nullptr);
        EXPECT_EQ(frame.lag_frames, 0u);
        EXPECT_EQ(frame.fft_size, 4096u);
        EXPECT_EQ(frame.bin_step, 4u);
        EXPECT_DOUBLE_EQ(frame.rate, rate);
        EXPECT_DOUBLE_EQ(frame.centre, centre);
        indices.push_back(frame.sample_index);
        std::size_t best = 0;
        for (std::size_t i = 1; i < frame.fft_size; ++i) {
            if (std::abs(frame.bins[i]) > std::abs(frame.bins[best])) {
                best = i;
            }
        }
        peaks.push_back(best);
    });
    // Natural bin -5 is bin 4091: position (4091 mod 4) x 1024 + 4091 / 4.
    run(channelizer, tones(rate, {{-5 * bin_hz, 1.0}}, 5 * 2048 + 17));
    EXPECT_THAT(indices, ::testing::ElementsAre(0u, 2048u, 4096u, 6144u, 8192u));
    // The first frame is left out of the peak check.
    for (std::size_t i = 1; i < peaks.size(); ++i) {
        EXPECT_EQ(peaks[i], 3u * 1024u + 1022u);
    }
}

// ---------------------------------------------------------------------------------------------
// Receive engine path

constexpr std::uint64_t engine_decimation = 2;
constexpr double engine_iq_rate = 64000;
// The engine decimates the 128000 Hz ADC stream by 2 to the 64000 Hz IQ rate that the channelizer
// is given.
constexpr double adc_rate = engine_iq_rate * engine_decimation;

// Real ADC words of cosines at RF frequency (Hz) with amplitudes in full-scale units.
std::vector<std::int16_t> adc_words(std::vector<Tone> const& rf, std::size_t count)
{
    // The tones' amplitudes must sum to at most 1 in magnitude, or the scaled value overflows
    // int16. The callers use sums of 0.6 and 0.25.
    std::vector<std::int16_t> words(count);
    for (std::size_t m = 0; m < count; ++m) {
        double sum = 0.0;
        for (Tone const& tone : rf) {
            double const cycles = std::fmod(tone.offset_hz * static_cast<double>(m) / adc_rate, 1.0);
            sum += tone.amplitude * std::cos(2.0 * pi * cycles + tone.phase);
        }
        // Full scale 1.0 maps to 32767 after rounding to the nearest integer.
        words[m] = static_cast<std::int16_t>(std::lround(sum * 32767.0));
    }
    return words;
}

class ChannelizerEngine : public ::testing::TestWithParam<double> {};

TEST_P(ChannelizerEngine, RowsMatchTheProcessorPath)
{
    double const rf_centre = GetParam();
    // The first two dials sit on odd bins of the channel transform, as in the processor tone
    // cases. Each gets a tone inside its passband with a distinct phase.
    std::vector<double> const dials{rf_centre + 5015.625, rf_centre - 12015.625, rf_centre + 2000};
    std::vector<Tone> const rf{{dials[0] + 1250, 0.2, 0.3}, {dials[1] + 1250, 0.3, 1.1}, {dials[2] + 600, 0.1, 2.0}};
    std::size_t const blocks = 24;

    // Frame size 4096 matches the transform that a 64000 Hz channelizer uses.
    // RefusesAnEngineOfAnotherFrame shows that a different size is rejected.
    auto engine = std::make_shared<testbed::CpuReceiveEngine>(4096, engine_decimation, adc_rate);
    Channelizer::Impl on_engine(engine_iq_rate, rf_centre, 2500, 1.0, dials, nullptr);
    on_engine.attach_engine(engine);
    std::vector<std::uint64_t> indices;
    on_engine.set_spectrum_hook([&](SpectrumFrame const& frame) {
        EXPECT_EQ(frame.bins, nullptr);
        EXPECT_NE(frame.results, nullptr);
        // Engine frames carry results instead of raw bins and are one frame behind.
        EXPECT_EQ(frame.lag_frames, 1u);
        EXPECT_EQ(frame.bin_step, 4u);
        indices.push_back(frame.sample_index);
    });
    std::vector<std::int16_t> const words = adc_words(rf, blocks * engine->block_samples());
    Rows engine_rows = empty_rows(on_engine);
    on_engine.push_raw(words.data(), words.size(), engine_rows);
    // The engine delivers each frame one block late.
    EXPECT_EQ(indices.size(), blocks - 1);
    // Each of the 23 delivered frames advances the index by one hop of 2048 IQ samples.
    EXPECT_EQ(on_engine.sample_index(), (blocks - 1) * 2048u);

    std::vector<Tone> baseband;
    for (Tone const& tone : rf) {
        // Each RF tone is moved to baseband relative to the centre, with its level scaled by
        // 32767/32768. The complex reference then has the level of the real ADC words.
        baseband.push_back({tone.offset_hz - rf_centre, tone.amplitude * 32767.0 / 32768.0, tone.phase});
    }
    Channelizer::Impl on_processor(engine_iq_rate, rf_centre, 2500, 1.0, dials, nullptr);
    // The reference gets exactly as many IQ samples as the engine path delivered, so both rows
    // have the same length.
    Rows const expected = run(on_processor, tones(engine_iq_rate, baseband, (blocks - 1) * 2048));
    for (std::size_t c = 0; c < dials.size(); ++c) {
        ASSERT_EQ(engine_rows[c].size(), expected[c].size()) << "channel " << c;
        // The stream's onset is a step, whose image a real signal carries and its complex
        // baseband does not; once that has passed both paths agree to the ADC's resolution.
        std::size_t const settled = 1200;
        for (std::size_t i = settled; i < expected[c].size(); ++i) {
            ASSERT_NEAR(engine_rows[c][i], expected[c][i], 5e-5) << "channel " << c << " sample " << i;
        }
    }
    // Channel 0's tone, 1250 Hz above its dial at 0.2, must come out at that level within 0.003.
    EXPECT_NEAR(amplitude_at(engine_rows[0], 1250), 0.2, 0.003);
}

// An RF centre on an even and on an odd bin of the engine's transform.
INSTANTIATE_TEST_SUITE_P(Centres, ChannelizerEngine, ::testing::Values(32000.0, 32015.625));

TEST(ChannelizerEngine, ZerosAndResetFollowTheRawPath)
{
    double const rf_centre = 32000;
    std::vector<double> const dials{rf_centre + 1000};
    auto engine = std::make_shared<testbed::CpuReceiveEngine>(4096, engine_decimation, adc_rate);
    // 10 × 4096 + 100 raw words; the range from 3000 to 8000 is replaced by zeros below.
    std::vector<std::int16_t> words = adc_words({{rf_centre + 2000, 0.25}}, 10 * 4096 + 100);

    Channelizer::Impl channelizer(engine_iq_rate, rf_centre, 2500, 1.0, dials, nullptr);
    channelizer.attach_engine(engine);
    Rows first = empty_rows(channelizer);
    channelizer.push_raw(words.data(), 3000, first);
    channelizer.push_zeros(2500, first);  // 5000 raw zeros
    // Raw input resumes at word 8000, where 3000 raw words plus 5000 raw zeros end.
    channelizer.push_raw(words.data() + 8000, words.size() - 8000, first);

    channelizer.reset();
    EXPECT_EQ(channelizer.sample_index(), 0u);
    // The replay carries the same zeros as real words, so after reset both paths must yield
    // identical rows.
    std::fill(words.begin() + 3000, words.begin() + 8000, std::int16_t{0});
    Rows second = empty_rows(channelizer);
    channelizer.push_raw(words.data(), words.size(), second);
    EXPECT_EQ(second, first);
    // Keeps the equality from passing trivially on empty rows.
    EXPECT_FALSE(second[0].empty());
}

TEST(ChannelizerEngine, RefusesAnEngineOfAnotherFrame)
{
    // A 2048 frame engine against a channelizer whose transform is 4096.
    auto engine = std::make_shared<testbed::CpuReceiveEngine>(2048, engine_decimation, adc_rate);
    Channelizer::Impl channelizer(engine_iq_rate, 32000, 2500, 1.0, {33000}, nullptr);
    try {
        channelizer.attach_engine(engine);
        FAIL() << "accepted";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "GPU receive engine frame differs from the channelizer's");
    }
    // A refused attach leaves no channel rows registered with the engine.
    EXPECT_EQ(engine->row_count(), 0u);
}

TEST(ChannelizerEngine, RowsLeaveTheEngineWithTheChannelizer)
{
    auto engine = std::make_shared<testbed::CpuReceiveEngine>(4096, engine_decimation, adc_rate);
    {
        // One engine row per channel is registered on attach. The shared engine outlives the
        // channelizer, so the row count can be checked after the channelizer is destroyed.
        Channelizer::Impl channelizer(engine_iq_rate, 32000, 2500, 1.0, {33000, 30000}, nullptr);
        channelizer.attach_engine(engine);
        EXPECT_EQ(engine->row_count(), 2u);
        EXPECT_EQ(channelizer.row_ids().size(), 2u);
    }
    EXPECT_EQ(engine->row_count(), 0u);
}

TEST(ChannelizerEngine, LostRowIsAnError)
{
    auto engine = std::make_shared<testbed::CpuReceiveEngine>(4096, engine_decimation, adc_rate);
    Channelizer::Impl channelizer(engine_iq_rate, 32000, 2500, 1.0, {33000, 30000}, nullptr);
    channelizer.attach_engine(engine);
    std::vector<std::int16_t> const words(4 * engine->block_samples(), 100);
    Rows rows = empty_rows(channelizer);
    channelizer.push_raw(words.data(), words.size(), rows);
    // Removing one channel's row behind the channelizer's back must make the next push fail.
    engine->remove(channelizer.row_ids()[1]);
    try {
        channelizer.push_raw(words.data(), words.size(), rows);
        FAIL() << "no error";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "GPU receive engine lost a channel row");
    }
}

TEST(ChannelizerEngine, FailedEngineIsAnErrorEveryTime)
{
    auto engine = std::make_shared<testbed::CpuReceiveEngine>(4096, engine_decimation, adc_rate);
    Channelizer::Impl channelizer(engine_iq_rate, 32000, 2500, 1.0, {33000}, nullptr);
    channelizer.attach_engine(engine);
    Rows rows = empty_rows(channelizer);
    std::vector<std::int16_t> const words(engine->block_samples() + 10, 0);
    channelizer.push_raw(words.data(), words.size(), rows);
    engine->fail();
    // The error repeats on every later push, not only on the first after the failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            channelizer.push_raw(words.data(), words.size(), rows);
            FAIL() << "no error";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "The RX-888 GPU receive engine failed");
        }
    }
}

TEST(ChannelizerEngine, RawInputNeedsAnEngine)
{
    Channelizer::Impl channelizer(engine_iq_rate, 32000, 2500, 1.0, {33000}, nullptr);
    Rows rows = empty_rows(channelizer);
    std::int16_t const word = 0;
    // Raw words have no path without an engine, so push_raw is refused with logic_error before any
    // sample is used.
    EXPECT_THROW(channelizer.push_raw(&word, 1, rows), std::logic_error);
}

}  // namespace
