/*
 * Measures recorded test tones and builds test signals. measure_tone takes the level and frequency
 * of a whole span, median_tone applies it to each tenth of a second, and fit_tone solves a
 * least-squares sine fit. place_of_tone locates a tone and its silent gaps. stretches_of_tone,
 * expect_tone_between_gaps and wait_for_recorded_tone build on it to compare a recording with the
 * samples sent. read_float_recording loads raw float files, and complex_tone makes a complex test
 * signal.
 */
#include "tests/support/tone_measure.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

ToneMeasure measure_tone(std::span<float const> samples, double rate_hz)
{
    ToneMeasure result;
    // An empty span gives zeros and avoids dividing by a zero size.
    if (samples.empty())
        return result;
    double energy = 0.0;
    for (float const x : samples)
        energy += static_cast<double>(x) * x;
    result.rms = std::sqrt(energy / static_cast<double>(samples.size()));

    double first = -1.0;
    double last = -1.0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Only rising crossings count, so there is one per period.
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            // Linear interpolation between the two samples: -0.5 then 0.5 gives -0.5 / -1.0 = 0.5,
            // so the crossing lies halfway between them.
            double const fraction = samples[i - 1] / (static_cast<double>(samples[i - 1]) - samples[i]);
            double const at = static_cast<double>(i - 1) + fraction;
            if (crossings == 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    // Whole periods between the first and last crossing, over the time between them: 10 crossings
    // spanning 900 samples at 48000 Hz give 9 × 48000 / 900 = 480 Hz.
    if (crossings >= 2)
        result.frequency_hz = static_cast<double>(crossings - 1) * rate_hz / (last - first);
    return result;
}

ToneMeasure median_tone(std::span<float const> samples, double rate_hz)
{
    // One window is a tenth of a second, for example 4800 samples at 48000 Hz. A trailing part
    // shorter than a window is dropped, and a rate below 10 Hz gives no window at all.
    auto const window = static_cast<std::size_t>(rate_hz / 10);
    std::vector<double> pitch;
    std::vector<double> level;
    for (std::size_t at = 0; window > 0 && at + window <= samples.size(); at += window) {
        ToneMeasure const part = measure_tone(samples.subspan(at, window), rate_hz);
        pitch.push_back(part.frequency_hz);
        level.push_back(part.rms);
    }
    // With fewer than three windows the test is failed and zeros are returned.
    if (pitch.size() < 3) {
        ADD_FAILURE() << "a median of tenths of a second needs three of them; " << samples.size()
                      << " samples at " << rate_hz << " Hz hold " << pitch.size();
        return {};
    }
    // nth_element puts the middle value at size / 2, so with an even count the upper of the two
    // middle values is taken. Frequencies and levels are ordered separately, so the two results
    // may come from different windows.
    std::nth_element(pitch.begin(), pitch.begin() + pitch.size() / 2, pitch.end());
    std::nth_element(level.begin(), level.begin() + level.size() / 2, level.end());
    return {pitch[pitch.size() / 2], level[level.size() / 2]};
}

ToneFit fit_tone(std::span<float const> samples, double rate_hz, double frequency_hz)
{
    ToneFit fit;
    if (samples.empty())
        return fit;
    // Normal equations of x ~ a cos + b sin + c.
    double m[3][3] = {};
    double v[3] = {};
    for (std::size_t n = 0; n < samples.size(); ++n) {
        double const phase = 2.0 * std::numbers::pi * frequency_hz * static_cast<double>(n) / rate_hz;
        double const basis[3] = {std::cos(phase), std::sin(phase), 1.0};
        for (int i = 0; i < 3; ++i) {
            v[i] += basis[i] * samples[n];
            for (int j = 0; j < 3; ++j)
                m[i][j] += basis[i] * basis[j];
        }
    }
    // Gaussian elimination of the 3 x 3 system.
    for (int col = 0; col < 3; ++col) {
        for (int row = col + 1; row < 3; ++row) {
            double const f = m[row][col] / m[col][col];
            for (int k = col; k < 3; ++k)
                m[row][k] -= f * m[col][k];
            v[row] -= f * v[col];
        }
    }
    double coefficient[3] = {};
    for (int row = 2; row >= 0; --row) {
        double sum = v[row];
        for (int k = row + 1; k < 3; ++k)
            sum -= m[row][k] * coefficient[k];
        coefficient[row] = sum / m[row][row];
    }
    // The amplitude is the length of the cos and sin coefficients (3 and 4 give 5); the offset is
    // left out.
    fit.amplitude = std::hypot(coefficient[0], coefficient[1]);
    double residual = 0.0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        double const phase = 2.0 * std::numbers::pi * frequency_hz * static_cast<double>(n) / rate_hz;
        double const model = coefficient[0] * std::cos(phase) + coefficient[1] * std::sin(phase) + coefficient[2];
        residual += (samples[n] - model) * (samples[n] - model);
    }
    // The residual is the rms of what the fitted sine and offset together do not explain.
    fit.residual_rms = std::sqrt(residual / static_cast<double>(samples.size()));
    return fit;
}

namespace {

// Where a tone plays: from its first sample at or above the floor to the one after its last, and
// the gaps between, runs of more than half a period below the floor ([from, to) each).
struct TonePlace {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Each gap is [from, to) and lies between begin and end.
    std::vector<std::pair<std::size_t, std::size_t>> gaps;

    // For example, begin 100, end 1100 and one gap 400 to 500 give 900 tone samples.
    std::size_t tone() const
    {
        std::size_t silent = 0;
        for (auto const& [from, to] : gaps)
            silent += to - from;
        return end - begin - silent;
    }
    // Returns {0, 0} when there are no gaps; of gaps of equal length, the first is kept.
    std::pair<std::size_t, std::size_t> longest_gap() const
    {
        std::pair<std::size_t, std::size_t> longest {0, 0};
        for (auto const& gap : gaps) {
            if (gap.second - gap.first > longest.second - longest.first)
                longest = gap;
        }
        return longest;
    }
};

TonePlace place_of_tone(std::span<float const> audio, float floor, std::size_t period)
{
    TonePlace place;
    bool started = false;
    std::size_t quiet = 0;  // samples below the floor just before i
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // Quiet before the first loud sample never becomes a gap, and quiet after the last loud
        // sample lies beyond end.
        if (std::fabs(audio[i]) < floor) {
            ++quiet;
            continue;
        }
        if (!started) {
            place.begin = i;
            started = true;
        } else if (quiet > period / 2) {
            place.gaps.emplace_back(i - quiet, i);
        }
        quiet = 0;
        place.end = i + 1;
    }
    return place;
}

std::size_t period_of(ToneBetweenGaps const& expected)
{
    // Period in whole samples: 48000 / 1000 Hz gives 48.
    return static_cast<std::size_t>(std::lround(expected.rate_hz / expected.frequency_hz));
}

// What a recording may lack of the tone sent, or hold beyond it: 10 ms, and a period for each gap,
// whose edges are cut at the floor.
std::size_t tone_allowance(ToneBetweenGaps const& expected, TonePlace const& recorded)
{
    // At 48000 Hz with a 1000 Hz tone and two gaps: 480 + 2 × 48 = 576 samples.
    return static_cast<std::size_t>(expected.rate_hz / 100) + recorded.gaps.size() * period_of(expected);
}

}  // namespace

std::vector<std::span<float const>> stretches_of_tone(std::span<float const> audio, float floor, std::size_t period)
{
    std::vector<std::span<float const>> stretches;
    // A period is dropped at each end, and a stretch is kept only when it is longer than two
    // periods: begin 0, end 250, period 100 keeps samples 100 to 149.
    auto const keep = [&](std::size_t begin, std::size_t end) {
        if (end > begin + 2 * period)
            stretches.push_back(audio.subspan(begin + period, end - begin - 2 * period));
    };
    TonePlace const place = place_of_tone(audio, floor, period);
    // Stretches run from the tone's start to the first gap, between consecutive gaps, and from the
    // last gap to the end; with no loud sample, begin and end are both 0 and nothing is kept.
    std::size_t begin = place.begin;
    for (auto const& [from, to] : place.gaps) {
        keep(begin, from);
        begin = to;
    }
    keep(begin, place.end);
    return stretches;
}

void expect_tone_between_gaps(std::span<float const> audio, ToneBetweenGaps const& expected)
{
    std::size_t const period = period_of(expected);
    TonePlace const place = place_of_tone(audio, expected.floor, period);
    // The sent samples are placed with the same floor and period, so the two tone counts compare
    // like with like.
    TonePlace const sent = place_of_tone(expected.sent, expected.floor, period);
    std::string gaps;
    for (auto const& [from, to] : place.gaps)
        gaps += " " + std::to_string(from) + "+" + std::to_string(to - from);
    EXPECT_NEAR(static_cast<double>(place.tone()), static_cast<double>(sent.tone()),
                static_cast<double>(tone_allowance(expected, place)))
        << "samples of the tone recorded and sent; the recording's gaps (at+samples):" << gaps;
    auto const [from, to] = place.longest_gap();
    // rate_hz samples is one second of audio.
    EXPECT_LE(static_cast<double>(to - from), expected.rate_hz)
        << "samples of the longest gap, at sample " << from << "; all gaps (at+samples):" << gaps;

    std::size_t measured = 0;
    // The edge is cut from both ends of the whole tone, not from each stretch. A tone no longer
    // than two edges is not measured, so only an at_least of 0 passes.
    if (place.end - place.begin > 2 * expected.edge) {
        std::span<float const> const inner =
            audio.subspan(place.begin + expected.edge, place.end - place.begin - 2 * expected.edge);
        for (std::span<float const> const stretch : stretches_of_tone(inner, expected.floor, period)) {
            // Skipped stretches do not count towards `measured`.
            if (static_cast<double>(stretch.size()) < expected.rate_hz / 10)
                continue;
            ToneMeasure const tone = measure_tone(stretch, expected.rate_hz);
            // The stretch points into inner, which points into audio, so its offset from audio's
            // start gives the sample position for the message.
            auto const at = static_cast<std::size_t>(stretch.data() - audio.data());
            std::string const where = "samples " + std::to_string(at) + " to " + std::to_string(at + stretch.size());
            EXPECT_NEAR(tone.frequency_hz, expected.frequency_hz, expected.frequency_tolerance_hz) << where;
            EXPECT_NEAR(tone.rms, expected.rms, expected.rms_tolerance) << where;
            measured += stretch.size();
        }
    }
    EXPECT_GE(measured, expected.at_least) << "samples of the tone measured between gaps";
}

std::vector<float> read_float_recording(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> const bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Trailing bytes that do not fill a float are dropped; a file that cannot be opened yields no
    // samples.
    std::vector<float> samples(bytes.size() / sizeof(float));
    // The bytes are taken as floats in the host's byte order.
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

void wait_for_recorded_tone(std::filesystem::path const& recording, ToneBetweenGaps const& expected,
                            std::chrono::milliseconds timeout)
{
    std::size_t const period = period_of(expected);
    std::size_t const sent = place_of_tone(expected.sent, expected.floor, period).tone();
    auto const after_the_end = static_cast<std::size_t>(expected.rate_hz / 10);
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<float> const samples = read_float_recording(recording);
        TonePlace const place = place_of_tone(samples, expected.floor, period);
        // Done when the tone is within the allowance of what was sent and the file holds a tenth
        // of a second past the last loud sample. At the deadline it returns without failing,
        // leaving the verdict to the caller's checks.
        if ((place.tone() + tone_allowance(expected, place) >= sent && samples.size() >= place.end + after_the_end)
            || std::chrono::steady_clock::now() >= deadline)
            return;
        // Each pass re-reads the whole file.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::span<float const> after(std::span<float const> samples, std::size_t skip)
{
    // A skip at or past the end gives an empty span, where subspan would be out of range.
    return skip >= samples.size() ? std::span<float const>{} : samples.subspan(skip);
}

std::vector<std::complex<float>> complex_tone(double frequency_hz, double amplitude, double rate_hz, std::size_t count)
{
    std::vector<std::complex<float>> tone(count);
    for (std::size_t n = 0; n < count; ++n) {
        // The phase is computed from n each time rather than accumulated, so no error builds up
        // over many samples.
        double const phase = 2.0 * std::numbers::pi * frequency_hz * static_cast<double>(n) / rate_hz;
        tone[n] = {static_cast<float>(amplitude * std::cos(phase)), static_cast<float>(amplitude * std::sin(phase))};
    }
    return tone;
}
