#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

// Frequency and level of one steady tone in real audio, for tests that check what a
// demodulator or channel made of a known signal.
struct ToneMeasure {
    double frequency_hz = 0.0;  // from interpolated rising zero crossings; 0 with fewer than two
    double rms = 0.0;
};

ToneMeasure measure_tone(std::span<float const> samples, double rate_hz);

// A least-squares fit of a sine of a known frequency: its amplitude, and what is left over (rms)
// once it is taken out: noise, other tones, or phase jumps of a broken signal path.
struct ToneFit {
    double amplitude = 0.0;
    double residual_rms = 0.0;
};

ToneFit fit_tone(std::span<float const> samples, double rate_hz, double frequency_hz);

// The stretches of a recorded tone between gaps of silence. A loaded machine can keep an audio
// output from the sound server for longer than its stream's buffer; the sink then plays silence
// until the audio comes, and the tone goes on after it. A gap is more than half a period below
// `floor`; each stretch loses a period at either end, where the tone breaks off or comes back.
std::vector<std::span<float const>> stretches_of_tone(std::span<float const> audio, float floor, std::size_t period);

// What a recorded tone must hold between the gaps a late delivery leaves: each stretch that lasts
// a tenth of a second or more (a shorter one is too short to measure to a hertz) at the frequency
// and level, and the stretches at least `at_least` samples in all.
struct ToneBetweenGaps {
    double rate_hz = 48000;
    double frequency_hz = 0;
    double frequency_tolerance_hz = 0;
    double rms = 0;
    double rms_tolerance = 0;
    float floor = 0;  // a gap: more than half a period below this
    std::size_t at_least = 0;
};
// Reports each stretch that misses, by its samples within `audio`.
void expect_tone_between_gaps(std::span<float const> audio, ToneBetweenGaps const& expected);

// samples[skip..] : the part after a filter has settled.
std::span<float const> after(std::span<float const> samples, std::size_t skip);

// A complex tone e^(j 2 pi f t) of the given amplitude.
std::vector<std::complex<float>> complex_tone(double frequency_hz, double amplitude, double rate_hz, std::size_t count);
