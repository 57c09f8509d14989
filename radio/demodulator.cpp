/*
 * Turns complex IQ at demodulator_iq_rate_hz into audio. Each sample is mixed by a running rotor
 * and low-pass filtered by a windowed-sinc FIR on a doubled circular delay line. It is then
 * detected either as a sideband (a second mixer, then the real part) or as the AM envelope,
 * DC-blocked and scaled. Finally it is resampled by libsamplerate to the audio rate, with every
 * clipped sample counted. IqResampler brings faster IQ down to the demodulator rate through a
 * two-channel converter, or passes it through when the rates match. Mixer phases, delay lines, DC
 * state and converter state carry over between calls; reset clears them for a new stream.
 */
#include "radio/demodulator.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {

// Odd, so the filter has one centre tap (n = 1024) and is symmetric about it; the delay lines hold
// twice this many values.
constexpr std::size_t tap_count = 2049;
// Repeated rotor multiplication gathers rounding error, so the rotors are rebuilt from the exact
// phase at each chunk start and drift over at most this many steps.
constexpr std::size_t mixer_chunk = 4096;      // samples between exact sin/cos evaluations
constexpr long converter_block = 4096;          // output frames per libsamplerate call
// Feedback coefficient of the one-pole DC blocker in process; it must stay below 1 for that filter
// to be stable.
constexpr float dc_pole = 0.9980384f;
constexpr double two_pi = 2.0 * std::numbers::pi;

struct SrcDeleter {
    void operator()(SRC_STATE* state) const
    {
        if (state)
            src_delete(state);
    }
};

std::unique_ptr<SRC_STATE, SrcDeleter> make_converter(int channels)
{
    int error = 0;
    std::unique_ptr<SRC_STATE, SrcDeleter> state(src_new(SRC_SINC_FASTEST, channels, &error));
    if (!state)
        throw std::runtime_error(src_strerror(error));
    return state;
}

// Only values up to Demodulator::am are accepted as modulations. Example at 48000 Hz audio: USB
// with 24000 Hz bandwidth fails (not below 24000), while AM with 30000 Hz passes (below 48000).
bool settings_valid(std::uint32_t modulation, double bandwidth_hz, double gain, std::int32_t audio_rate_hz)
{
    if (modulation > Demodulator::am)
        return false;
    if (!std::isfinite(bandwidth_hz) || bandwidth_hz < 200.0 || bandwidth_hz > 20000.0)
        return false;
    if (!std::isfinite(gain) || !(gain > 0.0))
        return false;
    if (audio_rate_hz < 8000 || audio_rate_hz > 192000)
        return false;
    double const rate = audio_rate_hz;
    // A sideband's audio reaches up to the full bandwidth, AM's only to half of it.
    if (modulation == Demodulator::am)
        return bandwidth_hz < rate;
    return bandwidth_hz < rate / 2.0;
}

// Blackman-windowed sinc with its cut-off at half the bandwidth, scaled for unity gain at 0 Hz.
std::vector<float> low_pass_taps(double bandwidth_hz)
{
    std::vector<float> taps(tap_count);
    // Cut-off in cycles per IQ sample, so the pass band is -bandwidth/2..+bandwidth/2 around 0 Hz.
    double const fc = (bandwidth_hz / 2.0) / demodulator_iq_rate_hz;
    double const span = static_cast<double>(tap_count - 1);
    double sum = 0.0;
    for (std::size_t n = 0; n < tap_count; ++n) {
        double const m = static_cast<double>(n) - span / 2.0;
        double const w = 0.42 - 0.5 * std::cos(two_pi * static_cast<double>(n) / span) +
                         0.08 * std::cos(2.0 * two_pi * static_cast<double>(n) / span);
        // At the centre tap m is 0 and the sinc takes its limit 2*fc instead of dividing by zero.
        double const h = m == 0.0 ? 2.0 * fc : std::sin(two_pi * fc * m) / (std::numbers::pi * m);
        taps[n] = static_cast<float>(h * w);
        sum += taps[n];
    }
    // Dividing by the sum of all taps makes the response at 0 Hz exactly 1.
    for (float& tap : taps)
        tap = static_cast<float>(tap / sum);
    return taps;
}

// Eight running sums in a fixed order: the compiler may keep them in one vector register, and
// the result stays the same on every machine.
float dot(float const* taps, float const* line)
{
    float partial[8] = {};
    std::size_t k = 0;
    // 2049 is 256 groups of 8 plus one, so this loop covers 2048 taps and the tail loop the last
    // one.
    for (; k + 8 <= tap_count; k += 8)
        for (std::size_t j = 0; j < 8; ++j)
            partial[j] += taps[k + j] * line[k + j];
    float sum = 0.0f;
    for (; k < tap_count; ++k)
        sum += taps[k] * line[k];
    for (float value : partial)
        sum += value;
    return sum;
}

}  // namespace

struct Demodulator::Converter {
    std::unique_ptr<SRC_STATE, SrcDeleter> state;
};

struct IqResampler::Converter {
    std::unique_ptr<SRC_STATE, SrcDeleter> state;
};

Demodulator::Demodulator(std::uint32_t modulation, double bandwidth_hz, double gain, std::int32_t audio_rate_hz,
                         double tuning_offset_hz)
    : modulation_(modulation), audio_rate_hz_(audio_rate_hz), gain_(gain), shift_hz_(0.0),
      tuning_offset_hz_(tuning_offset_hz)
{
    // Everything is checked before the taps, delay lines or converter are made, so a rejected
    // setting allocates nothing.
    if (!settings_valid(modulation, bandwidth_hz, gain, audio_rate_hz) || !std::isfinite(tuning_offset_hz))
        throw std::runtime_error("Invalid demodulator settings");
    // USB and LSB shift by half the bandwidth, up or down; AM keeps a shift of 0, so its second
    // rotor stays at 1.
    if (modulation == usb)
        shift_hz_ = bandwidth_hz / 2.0;
    else if (modulation == lsb)
        shift_hz_ = -bandwidth_hz / 2.0;
    taps_ = low_pass_taps(bandwidth_hz);
    // Each value is stored twice, tap_count apart, so dot always reads tap_count contiguous floats
    // from position_ without wrapping.
    delay_i_.assign(2 * tap_count, 0.0f);
    delay_q_.assign(2 * tap_count, 0.0f);
    converter_ = std::make_unique<Converter>(Converter{make_converter(1)});
}

Demodulator::~Demodulator() = default;

void Demodulator::reset()
{
    std::fill(delay_i_.begin(), delay_i_.end(), 0.0f);
    std::fill(delay_q_.begin(), delay_q_.end(), 0.0f);
    position_ = 0;
    dc_previous_in_ = 0.0f;
    dc_previous_out_ = 0.0f;
    first_phase_ = 0.0;
    second_phase_ = 0.0;
    src_reset(converter_->state.get());
}

void Demodulator::process(std::span<std::complex<float> const> iq, std::vector<float>& audio)
{
    // The first mixer moves the tuned offset plus the shift to 0 Hz for the symmetric low-pass;
    // the second moves the filtered band back by the shift. Example: USB with 3000 Hz bandwidth
    // and offset 0 moves content at +1500 Hz to 0, keeps ±1500 Hz and returns it as 0..3000 Hz
    // audio.
    double const first_step = -(tuning_offset_hz_ + shift_hz_) * two_pi / demodulator_iq_rate_hz;
    double const second_step = shift_hz_ * two_pi / demodulator_iq_rate_hz;
    std::complex<double> const first_rotation(std::cos(first_step), std::sin(first_step));
    std::complex<double> const second_rotation(std::cos(second_step), std::sin(second_step));
    float const gain = static_cast<float>(gain_);
    bool const sideband = modulation_ != am;

    baseband_audio_.resize(iq.size());
    for (std::size_t start = 0; start < iq.size(); start += mixer_chunk) {
        std::size_t const length = std::min(mixer_chunk, iq.size() - start);
        std::complex<double> first(std::cos(first_phase_), std::sin(first_phase_));
        std::complex<double> second(std::cos(second_phase_), std::sin(second_phase_));
        for (std::size_t i = start; i < start + length; ++i) {
            std::complex<float> const z = iq[i] * std::complex<float>(first);
            // The write position moves downward, so the newest sample sits at position_ and the
            // window runs back in time; the taps are symmetric, so their order does not matter.
            position_ = position_ == 0 ? tap_count - 1 : position_ - 1;
            delay_i_[position_] = delay_i_[position_ + tap_count] = z.real();
            delay_q_[position_] = delay_q_[position_ + tap_count] = z.imag();
            float const fi = dot(taps_.data(), delay_i_.data() + position_);
            float const fq = dot(taps_.data(), delay_q_.data() + position_);
            float y;
            if (sideband)
                y = fi * static_cast<float>(second.real()) - fq * static_cast<float>(second.imag());
            else
                y = std::sqrt(fi * fi + fq * fq);
            // y[n] - y[n-1] + dc_pole * out[n-1]: removes the steady level the envelope of AM
            // always carries.
            float const out = y - dc_previous_in_ + dc_pole * dc_previous_out_;
            dc_previous_in_ = y;
            dc_previous_out_ = out;
            baseband_audio_[i] = out * gain;
            first *= first_rotation;
            second *= second_rotation;
        }
        // remainder keeps each phase within -pi..pi, so long runs lose no precision in the double.
        first_phase_ = std::remainder(first_phase_ + first_step * static_cast<double>(length), two_pi);
        second_phase_ = std::remainder(second_phase_ + second_step * static_cast<double>(length), two_pi);
    }
    // resample appends, so the caller's vector is emptied first.
    audio.clear();
    resample(baseband_audio_, false, audio);
}

void Demodulator::resample(std::span<float const> samples, bool end_of_input, std::vector<float>& audio)
{
    double const ratio = static_cast<double>(audio_rate_hz_) / demodulator_iq_rate_hz;
    // Room for the expected output plus slack, so the block-by-block resizing below rarely
    // reallocates.
    audio.reserve(audio.size() + static_cast<std::size_t>(static_cast<double>(samples.size()) * ratio) + 64);
    std::size_t used = 0;
    while (true) {
        std::size_t const before = audio.size();
        audio.resize(before + converter_block);
        SRC_DATA data{};
        // libsamplerate drains short of the end when handed a null input pointer, even with
        // no input frames: an empty block points at a real (unused) float instead.
        static float const no_input = 0.0f;
        data.data_in = samples.empty() ? &no_input : samples.data() + used;
        data.input_frames = static_cast<long>(samples.size() - used);
        data.data_out = audio.data() + before;
        data.output_frames = converter_block;
        data.end_of_input = end_of_input ? 1 : 0;
        data.src_ratio = ratio;
        // On error the unfilled block area is taken off again, leaving only audio actually
        // produced.
        if (int const error = src_process(converter_->state.get(), &data); error != 0) {
            audio.resize(before);
            throw std::runtime_error(src_strerror(error));
        }
        auto const produced = static_cast<std::size_t>(data.output_frames_gen);
        audio.resize(before + produced);
        for (std::size_t i = before; i < audio.size(); ++i) {
            float& sample = audio[i];
            // Converter overshoot beyond full scale is held at ±1 and counted in clipped_.
            if (std::fabs(sample) > 1.0f) {
                ++clipped_;
                sample = sample > 0.0f ? 1.0f : -1.0f;
            }
        }
        used += static_cast<std::size_t>(data.input_frames_used);
        // With end_of_input, a fully used 4096-frame output block means the converter may still
        // hold frames, so it is called again with no input until it produces fewer.
        if (used == samples.size()) {
            // A full output area at the end of input may mean the converter still holds more.
            if (!end_of_input || produced < static_cast<std::size_t>(converter_block))
                return;
            continue;
        }
        // Guards against looping forever when the converter neither takes input nor gives output.
        if (data.input_frames_used == 0 && produced == 0)
            throw std::runtime_error("Audio resampler made no progress");
    }
}

bool is_supported_iq_rate(double input_rate_hz)
{
    // Only input at or above the demodulator rate is accepted, so IqResampler never raises the
    // rate.
    return std::isfinite(input_rate_hz) && input_rate_hz >= demodulator_iq_rate_hz
           && src_is_valid_ratio(demodulator_iq_rate_hz / input_rate_hz);
}

// ratio_ is computed before the check, but the constructor throws on an invalid rate, so a bad
// ratio is never used.
IqResampler::IqResampler(double input_rate_hz) : ratio_(demodulator_iq_rate_hz / input_rate_hz)
{
    if (!is_supported_iq_rate(input_rate_hz))
        throw std::runtime_error("Unsupported IQ input rate");
    converter_ = std::make_unique<Converter>(Converter{make_converter(2)});
}

IqResampler::~IqResampler() = default;

void IqResampler::reset() { src_reset(converter_->state.get()); }

std::span<std::complex<float> const> resample_iq(IqResampler& state, std::span<std::complex<float> const> iq)
{
    // Equal rates return the caller's own span; otherwise the result points into state.output_,
    // which the next call clears and refills.
    if (state.ratio_ == 1.0)
        return iq;
    state.output_.clear();
    // complex<float> is laid out as two floats, I then Q: exactly the interleaved frames.
    auto const* input = reinterpret_cast<float const*>(iq.data());
    std::size_t used = 0;
    while (used < iq.size()) {
        std::size_t const before = state.output_.size();
        state.output_.resize(before + converter_block);
        SRC_DATA data{};
        data.data_in = input + 2 * used;
        data.input_frames = static_cast<long>(iq.size() - used);
        data.data_out = reinterpret_cast<float*>(state.output_.data() + before);
        data.output_frames = converter_block;
        // The IQ stream is never flushed: the converter keeps its tail for the next call, and
        // output ends when all input is used.
        data.end_of_input = 0;
        data.src_ratio = state.ratio_;
        if (int const error = src_process(state.converter_->state.get(), &data); error != 0) {
            state.output_.resize(before);
            throw std::runtime_error(src_strerror(error));
        }
        state.output_.resize(before + static_cast<std::size_t>(data.output_frames_gen));
        if (data.input_frames_used == 0 && data.output_frames_gen == 0)
            throw std::runtime_error("IQ resampler made no progress");
        used += static_cast<std::size_t>(data.input_frames_used);
    }
    return state.output_;
}
