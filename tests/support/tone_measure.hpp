#pragma once

#include <chrono>
#include <complex>
#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

// Frequency and level of one steady tone in real audio, for tests that check what a
// demodulator or channel made of a known signal.
struct ToneMeasure {
    double frequency_hz = 0.0;  // from interpolated rising zero crossings; 0 with fewer than two
    double rms = 0.0;
};

ToneMeasure measure_tone(std::span<float const> samples, double rate_hz);
// measure_tone of each tenth of a second of `samples`, and the median of their frequencies and of
// their levels (at least three tenths). A few milliseconds that a loaded machine spoils (a sound
// server run dry, a live stream re-anchored to the system clock and its receive filters reset)
// move a count of crossings over the whole by hertz; they spoil only the tenths they fall in.
ToneMeasure median_tone(std::span<float const> samples, double rate_hz);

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

// What a recording of a tone sent to a sound server must hold. A loaded machine can keep the
// sender from the server for longer than its stream's buffer; the sink then plays silence until
// the audio comes, and the tone goes on after it: such a gap is no loss, as long as it stays
// within what scheduling explains. Audio missing from the recording is.
struct ToneBetweenGaps {
    double rate_hz = 48000;
    double frequency_hz = 0;
    double frequency_tolerance_hz = 0;
    double rms = 0;
    double rms_tolerance = 0;
    float floor = 0;  // a gap: more than half a period below this
    // Each stretch between gaps that lasts a tenth of a second or more (a shorter one is too short
    // to measure to a hertz) must hold the frequency and level, and those stretches at least
    // `at_least` samples in all; `edge` samples after the tone begins and before it ends, where
    // filters settle, are left out of that.
    std::size_t at_least = 0;
    std::size_t edge = 0;
    // What was sent. Its tone, from the first sample at or above the floor to the last, less any
    // gaps, must all be in the recording, but for what a playback rate trimmed by some parts per
    // million changes and the cut at each gap's edges (10 ms, and a period a gap); and no gap may
    // last over a second. A sender or server kept from the processor as long leaves a gap about
    // as long; whole-suite runs on a loaded machine left gaps of up to a fifth of a second.
    std::span<float const> sent;
};
// Reports each stretch that misses, by its samples within `audio`, the tone lost, and a gap too
// long.
void expect_tone_between_gaps(std::span<float const> audio, ToneBetweenGaps const& expected);
// The samples of a recording of raw 32-bit floats (parec --raw --format=float32le).
std::vector<float> read_float_recording(std::filesystem::path const& path);
// Waits until a recording of raw 32-bit floats holds the tone sent (all but the allowance of
// expect_tone_between_gaps) and a tenth of a second after its end, or the timeout. A recorder
// stopped earlier would cut off what the server was still playing or the recorder still had to
// write.
void wait_for_recorded_tone(std::filesystem::path const& recording, ToneBetweenGaps const& expected,
                            std::chrono::milliseconds timeout);

// samples[skip..] : the part after a filter has settled.
std::span<float const> after(std::span<float const> samples, std::size_t skip);

// A complex tone e^(j 2 pi f t) of the given amplitude.
std::vector<std::complex<float>> complex_tone(double frequency_hz, double amplitude, double rate_hz, std::size_t count);
