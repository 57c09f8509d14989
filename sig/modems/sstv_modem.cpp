/*
 * Decodes slow-scan television pictures from 12 kHz audio. Each sample is mixed down by 1750 Hz,
 * low-pass filtered and turned into an instantaneous frequency by a phase-difference
 * discriminator, and that frequency is added to a running sum so the mean of any span is cheap to
 * get. While no mode is active, the running sum is searched once per millisecond for a VIS header
 * whose code picks a mode from the table. After that, each block checks whether the whole picture
 * has arrived; if so, syncs are located and fitted to a line, rows are sampled into RGB, the image
 * is saved and events are queued for take_output. All positions are absolute sample counts, and
 * base marks where the trimmed history begins.
 */
#include "sig/modems/sstv_modem.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <ctime>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "sig/modems/picture_file.hpp"
#include "sig/modems/sstv_sync_fit.hpp"

namespace sig {
namespace {

using cf = std::complex<float>;

constexpr double kPi = std::numbers::pi;
constexpr double kRateHz = 12000.0;
constexpr double kMixerHz = 1750.0;
// Mixer phase advance per sample is 2π·1750/12000 ≈ 0.916 rad, so multiplying by e^(-j·phase)
// moves 1750 Hz to zero.
constexpr double kMixerStep = 2.0 * kPi * kMixerHz / kRateHz;
// The odd length gives the filter a centre tap at index 16, which design_taps relies on.
constexpr int kTaps = 33;

constexpr std::int64_t kHeaderSamples = 10920;  // leaders, break, start bit, 8 bits, stop bit: 910 ms
constexpr std::int64_t kVisStep = 12;            // one candidate per millisecond
// History is cut to 13320 entries (1.11 s) once it exceeds 26640 (2.22 s). What is kept is longer
// than the 10920-sample header, so a header ending at the newest sample can still be tested after
// a trim.
constexpr std::size_t kHistoryTrimAbove = 26640;
constexpr std::size_t kHistoryKept = 13320;

// Stored in each mode's family field; it chooses the line layout in period_ms, sync_samples,
// sync_lead_ms and sample_picture.
enum Family { MARTIN = 0, SCOTTIE = 1, PD = 2 };

// vis_at takes the first entry whose VIS code equals the decoded 7-bit value. PD heights are even
// because each PD period yields two rows.
constexpr std::array<SstvModeSpec, 12> kModeTable{{
    {"M1", 44, MARTIN, 320, 256, 146.432},
    {"M2", 40, MARTIN, 320, 256, 73.216},
    {"S1", 60, SCOTTIE, 320, 256, 138.24},
    {"S2", 56, SCOTTIE, 320, 256, 88.064},
    {"SDX", 76, SCOTTIE, 320, 256, 345.6},
    {"PD50", 93, PD, 320, 256, 91.52},
    {"PD90", 99, PD, 320, 256, 170.24},
    {"PD120", 95, PD, 640, 496, 121.6},
    {"PD160", 98, PD, 512, 400, 195.584},
    {"PD180", 96, PD, 640, 496, 183.04},
    {"PD240", 97, PD, 640, 496, 244.48},
    {"PD290", 94, PD, 800, 616, 228.8},
}};

// The list the receiver searches: copied once from the fixed table.
const std::vector<SstvModeSpec>& mode_list() {
    // vis_at keeps a pointer into this vector in current, so the vector must never change after it
    // is built on first use.
    static const std::vector<SstvModeSpec> list(kModeTable.begin(), kModeTable.end());
    return list;
}

// One period of the mode's line structure, in ms.
double period_ms(const SstvModeSpec& m) {
    // Martin M1: 3 × (146.432 + 0.572) + 5.434 = 446.446 ms. Scottie S1: 3 × 138.24 + 13.5 =
    // 428.22 ms. PD120: 4 × 121.6 + 22.08 = 508.48 ms.
    switch (m.family) {
    case MARTIN: return 3.0 * (m.scan_ms + 0.572) + 4.862 + 0.572;
    case SCOTTIE: return 3.0 * m.scan_ms + 4.5 + 9.0;
    default: return 4.0 * m.scan_ms + 22.08;
    }
}

// PD periods carry two picture lines, so PD120's 496 lines take 248 periods.
int periods_of(const SstvModeSpec& m) { return m.family == PD ? m.height / 2 : m.height; }
int lines_per_period(const SstvModeSpec& m) { return m.family == PD ? 2 : 1; }

// Sync length in samples at 12 kHz: 4.862 ms, 9 ms and 20 ms. find_sync averages over this many
// samples.
double sync_samples(const SstvModeSpec& m) {
    switch (m.family) {
    case MARTIN: return 58.344;
    case SCOTTIE: return 108.0;
    default: return 240.0;
    }
}

// Where the sync of period k lies after the nominal start of the period, in ms.
double sync_lead_ms(const SstvModeSpec& m) { return m.family == SCOTTIE ? 2.0 * m.scan_ms + 12.0 : 0.0; }

// Hamming-windowed sinc low-pass with a 900 Hz cutoff, centred on tap 16. The centre value 0.15 is
// the sinc's limit 2·900/12000. Dividing by the sum gives unit gain at zero frequency, so after
// mixing roughly 850–2650 Hz passes.
std::array<float, kTaps> design_taps() {
    std::array<double, kTaps> raw{};
    double sum = 0.0;
    for (int n = 0; n < kTaps; ++n) {
        const double w = 0.54 - 0.46 * std::cos(2.0 * kPi * n / 32.0);
        const int m = n - 16;
        raw[n] = m == 0 ? w * 0.15 : w * std::sin(2.0 * kPi * 900.0 / kRateHz * m) / (kPi * m);
        sum += raw[n];
    }
    std::array<float, kTaps> taps{};
    for (int n = 0; n < kTaps; ++n) taps[n] = static_cast<float>(raw[n] / sum);
    return taps;
}

// Maps a 0..1 level to 0..255 with rounding and clamps outside that range; 0.5 gives lround(127.5)
// = 128.
std::uint8_t level_byte(double v) {
    if (v < 0.0) return 0;
    if (v > 1.0) return 255;
    return static_cast<std::uint8_t>(std::lround(255.0 * v));
}

// Rounds a colour-conversion result after clamping it to 0..255.
std::uint8_t clamp_byte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

}  // namespace

// A view of the static mode list, valid for the rest of the program.
std::span<const SstvModeSpec> sstv_modes() { return mode_list(); }

struct SstvModem::Impl {
    ModemContext context;

    std::array<float, kTaps> taps = design_taps();
    // Circular buffer of the last 33 mixed samples. write_index is the next slot to overwrite,
    // which is also the oldest sample.
    std::array<cf, kTaps> ring{};
    int write_index = 0;
    // Last filtered output, used by the discriminator. Starting at 1+0j makes the first frequency
    // the angle of the first output alone, plus 1750 Hz.
    cf previous{1.0f, 0.0f};
    double phase = 0.0;

    // Running sum of the instantaneous frequency: entry j is the sum over the samples before
    // relative position j, so any span's mean costs two look-ups.
    std::vector<double> history{0.0};
    // Absolute position of history[0]. trim_history raises it and clear moves it, so positions
    // keep counting across trims and gaps.
    std::int64_t base = 0;
    // Next candidate header end for search_vis, so each position is tested only once.
    std::int64_t scan_pos = 0;
    double t0 = 0.0;

    const SstvModeSpec* current = nullptr;
    // Absolute position where the matched header's stop bit ends; it is the picture's time origin.
    std::int64_t start = 0;
    // Tuning error: measured leader frequency minus 1900 Hz, subtracted before any tone is judged.
    double offset = 0.0;
    // Line count of the last progress event, kept at a multiple of 32.
    int last_reported = 0;

    std::string last_name;
    std::string last_path;
    int last_width = 0;
    int last_height = 0;
    std::vector<std::uint8_t> pixels;

    std::vector<Event> events;

    explicit Impl(const ModemContext& c) : context(c) {}

    // With N samples since base, history holds N + 1 entries, so this is base + N, the position
    // the next sample will take.
    std::int64_t newest() const { return base + static_cast<std::int64_t>(history.size()) - 1; }

    // Interpolates linearly for fractional positions: base + 10.25 gives history[10] +
    // 0.25·(history[11] − history[10]). Positions at or past the last entry give the last sum.
    double sum_at(double position) const {
        const double relative = position - static_cast<double>(base);
        const auto index = static_cast<std::size_t>(std::floor(relative));
        if (index + 1 >= history.size()) return history.back();
        const double fraction = relative - static_cast<double>(index);
        return history[index] + fraction * (history[index + 1] - history[index]);
    }

    // Mean frequency in Hz over [a, b). Returns 0 when the span is empty or not wholly in history,
    // and find_sync treats 0 as no data.
    double span_mean(double a, double b) const {
        if (a < static_cast<double>(base) || b > static_cast<double>(newest()) || a >= b) return 0.0;
        return (sum_at(b) - sum_at(a)) / (b - a);
    }

    // Each sample is mixed, filtered, then discriminated. The angle of y·conj(previous) is the
    // phase step between outputs. A 1900 Hz tone mixes to 150 Hz, a step of 2π·150/12000, which
    // maps back to 150 + 1750 = 1900 Hz. atan2 limits the result to 1750 ± 6000 Hz.
    void front_end(const std::vector<float>& samples) {
        for (const float x : samples) {
            ring[static_cast<std::size_t>(write_index)] =
                cf(x * static_cast<float>(std::cos(phase)), -x * static_cast<float>(std::sin(phase)));
            write_index = write_index + 1 == kTaps ? 0 : write_index + 1;
            phase += kMixerStep;
            // Wrapping keeps phase small, so cos and sin keep their precision over long runs.
            if (phase > 2.0 * kPi) phase -= 2.0 * kPi;
            float re = 0.0f;
            float im = 0.0f;
            // Starting at write_index walks from the oldest sample to the newest. The taps are
            // symmetric, so the order does not change the sum.
            int slot = write_index;
            for (int j = 0; j < kTaps; ++j) {
                re += taps[static_cast<std::size_t>(j)] * ring[static_cast<std::size_t>(slot)].real();
                im += taps[static_cast<std::size_t>(j)] * ring[static_cast<std::size_t>(slot)].imag();
                slot = slot + 1 == kTaps ? 0 : slot + 1;
            }
            const cf y(re, im);
            const float d_re = y.real() * previous.real() + y.imag() * previous.imag();
            const float d_im = y.imag() * previous.real() - y.real() * previous.imag();
            const double f = std::atan2(static_cast<double>(d_im), static_cast<double>(d_re)) * kRateHz / (2.0 * kPi) +
                             kMixerHz;
            previous = y;
            history.push_back(history.back() + f);
        }
    }

    // Example: at 26641 entries, 13321 are dropped and base rises by 13321, so absolute positions
    // are unchanged.
    void trim_history() {
        if (history.size() <= kHistoryTrimAbove) return;
        const std::size_t dropped = history.size() - kHistoryKept;
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(dropped));
        base += static_cast<std::int64_t>(dropped);
    }

    // audio_hz is the tuning-corrected leader frequency, and variant is empty while no mode is
    // set.
    void emit_event(EventKind kind, std::int64_t position, int lines, std::string text = {}) {
        Event event;
        event.kind = kind;
        event.t = t0 + static_cast<double>(position) / kRateHz;
        event.mode = Mode::SSTV;
        event.variant = current ? current->name : "";
        event.audio_hz = 1900.0 + offset;
        event.bw_hz = 1200.0;
        event.lines = lines;
        event.text = std::move(text);
        events.push_back(std::move(event));
    }

    // Tests for a header ending at absolute position end. Going back from end, the code expects a
    // 300 ms leader at t−10920, a 10 ms break, a 300 ms leader at t−7200, a 30 ms start bit at
    // t−3600, eight 30 ms bits and a 30 ms stop bit at t−360. Each tone is averaged over its
    // middle, leaving 60 samples at each edge.
    bool vis_at(std::int64_t end) {
        const auto t = static_cast<double>(end);
        if (base > end - kHeaderSamples) return false;
        // Cheap first rejection before any offset is known. The 210 Hz slack is the 150 Hz tuning
        // range plus the 60 Hz tolerance used below.
        if (std::abs(span_mean(t - 300, t - 60) - 1200.0) > 210.0) return false;
        const double leader = span_mean(t - 6960, t - 3840);
        if (std::abs(leader - 1900.0) > 150.0) return false;
        offset = leader - 1900.0;
        // Both leaders are checked in eight 30 ms slices, each within 40 Hz of the second leader's
        // mean, so only a steady tone passes.
        for (int i = 1; i <= 8; ++i) {
            const double second = t - 7200 + 360.0 * i;
            const double first = t - 10920 + 360.0 * i;
            if (std::abs(span_mean(second, second + 360) - leader) > 40.0) return false;
            if (std::abs(span_mean(first, first + 360) - leader) > 40.0) return false;
        }
        if (std::abs(span_mean(t - 3540, t - 3300) - offset - 1200.0) > 60.0) return false;
        if (std::abs(span_mean(t - 300, t - 60) - offset - 1200.0) > 60.0) return false;
        int code = 0;
        int ones = 0;
        // Bits are least significant first: near 1100 Hz is a 1, near 1300 Hz a 0. Seven bits form
        // the code, and the eighth makes the count of ones even. M1's code 44 has bits 2, 3 and 5
        // set, so its eighth bit is 1.
        for (int j = 0; j < 8; ++j) {
            const double b = t - 3600 + 360.0 * (j + 1);
            const double f = span_mean(b + 60, b + 300) - offset;
            int bit = 0;
            if (f >= 1200.0) {
                if (std::abs(f - 1300.0) > 60.0) return false;
            } else {
                if (std::abs(f - 1100.0) > 60.0) return false;
                bit = 1;
            }
            ones += bit;
            if (j < 7) code |= bit << j;
        }
        if (ones % 2 != 0) return false;
        for (const SstvModeSpec& m : mode_list()) {
            if (m.vis_code != code) continue;
            current = &m;
            // All picture timing is measured from the end of the stop bit.
            start = end;
            last_reported = 0;
            emit_event(EventKind::WEFAX_START, end, 0);
            return true;
        }
        return false;
    }

    bool search_vis() {
        const std::int64_t last = newest();
        // Candidates start no earlier than base + 10921, so the whole header is in history.
        // scan_pos is advanced before the test, so a matched position is not tested again.
        for (std::int64_t t = std::max(base + kHeaderSamples + 1, scan_pos); t <= last; t += kVisStep) {
            scan_pos = t + kVisStep;
            if (vis_at(t)) return true;
        }
        // Trimming happens only here and after a picture, so every sample since start stays in
        // history while a picture is being received.
        trim_history();
        return false;
    }

    // The position of the darkest sync-length span in [from, to], when it is dark enough to be
    // a sync; the first position wins ties.
    bool find_sync(double from, double to, double length, double threshold, std::int64_t& found) const {
        double best = 1e9;
        std::int64_t best_position = 0;
        for (auto p = static_cast<std::int64_t>(std::floor(from)); static_cast<double>(p) <= to; ++p) {
            const double m = span_mean(static_cast<double>(p), static_cast<double>(p) + length);
            // A mean of 0 marks a span outside history and is skipped.
            if (m > 0.0 && m < best) {
                best = m;
                best_position = p;
            }
        }
        // Syncs are the lowest tone, so the best span must average below the caller's threshold,
        // offset + 1300 Hz.
        if (!(best < threshold)) return false;
        found = best_position;
        return true;
    }

    void sample_row(double from, double pixel_length, int width, std::uint8_t* out) const {
        for (int i = 0; i < width; ++i) {
            const double mean = span_mean(from + i * pixel_length, from + (i + 1) * pixel_length);
            // After the offset is removed, 1500 Hz maps to 0 and 2300 Hz to 255.
            out[i] = level_byte((mean - offset - 1500.0) / 800.0);
        }
    }

    bool sample_picture(const std::vector<SstvSync>& pairs) {
        const SstvModeSpec& m = *current;
        const double period = period_ms(m);
        // A fifth of the periods must have a sync, or 8 for pictures of 44 periods or fewer; M1
        // needs 51 of 256.
        const int minimum = periods_of(m) > 44 ? periods_of(m) / 5 : 8;
        const std::optional<SstvSyncFit> fitted = fit_sstv_syncs(pairs, minimum);
        if (!fitted) return false;
        const double slope = fitted->slope;
        const double intercept = fitted->intercept;

        // slope is the fitted sync spacing in samples. Dividing it by the nominal spacing and
        // scaling by 12 gives samples per ms corrected for the sender's clock, so an exact clock
        // gives q = 12.
        const double q = slope / (period / 1000.0 * kRateHz) * 12.0;  // samples per ms
        const double scan = m.scan_ms * q;
        const double pixel_length = scan / m.width;
        const auto width = static_cast<std::size_t>(m.width);
        // Rows are interleaved RGB, width × 3 bytes each.
        pixels.assign(width * static_cast<std::size_t>(m.height) * 3, 0);
        std::vector<std::uint8_t> a(width), b(width), c(width), d(width);
        for (int k = 0; k < periods_of(m); ++k) {
            double line = slope * k + intercept;
            switch (m.family) {
            case MARTIN: {
                // Green starts after the 4.862 ms sync and 0.572 ms porch, and each later scan
                // follows a 0.572 ms gap.
                line += 5.434 * q;
                sample_row(line, pixel_length, m.width, a.data());                               // G
                sample_row(line + scan + 0.572 * q, pixel_length, m.width, b.data());            // B
                sample_row(line + 2.0 * scan + 2.0 * 0.572 * q, pixel_length, m.width, c.data());  // R
                std::uint8_t* row = pixels.data() + static_cast<std::size_t>(k) * width * 3;
                for (std::size_t i = 0; i < width; ++i) {
                    row[3 * i] = c[i];
                    row[3 * i + 1] = a[i];
                    row[3 * i + 2] = b[i];
                }
                break;
            }
            case SCOTTIE: {
                // The fitted sync lies between the blue and red scans. Green and blue are
                // therefore found backwards from it, and red starts 10.5 ms after it.
                sample_row(line - (2.0 * scan + 1.5 * q), pixel_length, m.width, a.data());  // G
                sample_row(line - scan, pixel_length, m.width, b.data());                    // B
                sample_row(line + 10.5 * q, pixel_length, m.width, c.data());                // R
                std::uint8_t* row = pixels.data() + static_cast<std::size_t>(k) * width * 3;
                for (std::size_t i = 0; i < width; ++i) {
                    row[3 * i] = c[i];
                    row[3 * i + 1] = a[i];
                    row[3 * i + 2] = b[i];
                }
                break;
            }
            default: {
                // Scans begin after 22.08 ms of sync and porch. One period holds the luma of two
                // lines and their shared colour differences.
                line += 22.08 * q;
                sample_row(line, pixel_length, m.width, a.data());               // Y, even line
                sample_row(line + scan, pixel_length, m.width, b.data());        // R-Y
                sample_row(line + 2.0 * scan, pixel_length, m.width, c.data());  // B-Y
                sample_row(line + 3.0 * scan, pixel_length, m.width, d.data());  // Y, odd line
                for (int half = 0; half < 2; ++half) {
                    const std::vector<std::uint8_t>& luma = half == 0 ? a : d;
                    std::uint8_t* row = pixels.data() + static_cast<std::size_t>(2 * k + half) * width * 3;
                    for (std::size_t i = 0; i < width; ++i) {
                        const double y = luma[i];
                        const double cr = b[i] - 128.0;
                        const double cb = c[i] - 128.0;
                        // Full-range BT.601 YCbCr-to-RGB, with colour differences centred on 128.
                        row[3 * i] = clamp_byte(y + 1.402 * cr);
                        row[3 * i + 1] = clamp_byte(y - 0.344136 * cb - 0.714136 * cr);
                        row[3 * i + 2] = clamp_byte(y + 1.772 * cb);
                    }
                }
                break;
            }
            }
        }
        return true;
    }

    // Finds the syncs of a complete picture and samples it; false when they cannot be found.
    bool decode_picture() {
        const SstvModeSpec& m = *current;
        const double period = period_ms(m);
        const int periods = periods_of(m);
        const double threshold = offset + 1300.0;
        const double length = sync_samples(m);
        const double lead = sync_lead_ms(m) / 1000.0;
        // Where sync k would lie if the sender's clock were exact.
        auto nominal = [&](int k) { return (period / 1000.0 * k + lead) * kRateHz + static_cast<double>(start); };

        std::vector<double> deviations;
        // Coarse pass: search ±180 samples (15 ms) around each nominal sync until 24 are found.
        // The median deviation is not swayed by a few stray dark spans.
        for (int k = 0; k < periods && deviations.size() < 24; ++k) {
            std::int64_t p = 0;
            if (find_sync(nominal(k) - 180.0, nominal(k) + 180.0, length, threshold, p))
                deviations.push_back(static_cast<double>(p) - nominal(k));
        }
        if (deviations.empty()) return false;
        const auto middle = deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 2);
        std::nth_element(deviations.begin(), middle, deviations.end());
        double dev = *middle;

        std::vector<SstvSync> pairs;
        // Fine pass: search ±36 samples (3 ms) around the tracked position. Each found sync pulls
        // the deviation 30% of the way toward its own, so slow clock drift is followed. Missed
        // periods are simply left out of the fit.
        for (int k = 0; k < periods; ++k) {
            const double expected = nominal(k) + dev;
            std::int64_t p = 0;
            if (!find_sync(expected - 36.0, expected + 36.0, length, threshold, p)) continue;
            pairs.emplace_back(k, p);
            dev += 0.3 * ((static_cast<double>(p) - nominal(k)) - dev);
        }
        return sample_picture(pairs);
    }

    void check_picture() {
        const SstvModeSpec& m = *current;
        const double period = period_ms(m);
        const auto period_samples = static_cast<std::int64_t>(period / 1000.0 * kRateHz);
        const int periods = periods_of(m);
        const std::int64_t e = newest() - start;

        // Example: M1's period truncates to 5357 samples. After 171424 samples, 32 lines have
        // passed and progress 32 is reported; the next report is at 64.
        const int lines = static_cast<int>(e / period_samples) * lines_per_period(m);
        if (lines < m.height && lines > last_reported + 31) {
            last_reported = lines / 32 * 32;
            emit_event(EventKind::WEFAX_PROGRESS, newest(), last_reported);
        }

        double needed = 0.0;
        // Audio needed before decoding. For Scottie this runs to the end of the red scan after the
        // last sync; for the other families it is the full picture. Both add 240 samples of
        // margin.
        if (m.family == SCOTTIE)
            needed = (period / 1000.0 * (m.height - 1) + (2.0 * m.scan_ms + 12.0) / 1000.0) * kRateHz +
                     (m.scan_ms + 10.5) / 1000.0 * kRateHz + 240.0;
        else
            needed = period / 1000.0 * (periods - 1) * kRateHz + static_cast<double>(period_samples) + 240.0;
        if (static_cast<double>(e) < needed) return;

        // Events for the finished picture are placed at the nominal end of its last period.
        const auto end = start + static_cast<std::int64_t>(periods * period / 1000.0 * kRateHz);
        if (decode_picture()) {
            last_name = m.name;
            last_width = m.width;
            last_height = m.height;
            // Only a non-empty path produces an image event. The stop event follows either way,
            // carrying 0 lines when decoding failed.
            last_path = save_image();
            if (!last_path.empty()) emit_event(EventKind::WEFAX_IMAGE, end, m.height, last_path);
            emit_event(EventKind::WEFAX_STOP, end, m.height);
        } else {
            emit_event(EventKind::WEFAX_STOP, end, 0);
        }
        current = nullptr;
        // Searching resumes from the newest sample, so no header is sought inside the picture just
        // received.
        scan_pos = newest();
        trim_history();
    }

    std::string save_image() {
        // Named by the whole second at which the header ended, and by the dial frequency in kHz
        // with the mode name.
        const auto seconds = static_cast<std::time_t>(std::floor(static_cast<double>(start) / kRateHz + t0));
        return save_picture(context.image_dir, "sstv", seconds,
                            std::to_string(std::llround(context.dial_hz / 1000.0)) + "-" + last_name, last_width,
                            last_height, 3, pixels.data());
    }

    // Restarts reception at the current position. The absolute count carries on, so event times
    // stay continuous, but the sums, filter state and any picture in progress are dropped. Phase,
    // offset and queued events are kept.
    void clear() {
        const std::int64_t position = newest();
        history.assign(1, 0.0);
        base = position;
        scan_pos = position;
        current = nullptr;
        ring.fill(cf{});
        write_index = 0;
        previous = cf(1.0f, 0.0f);
    }
};

// Defined here, where Impl is complete, because unique_ptr must be able to delete it.
SstvModem::SstvModem(const ModemContext& context) : impl_(std::make_unique<Impl>(context)) {}

SstvModem::~SstvModem() = default;

Mode SstvModem::mode() const { return Mode::SSTV; }

void SstvModem::process(const AudioBlock& block) {
    Impl& s = *impl_;
    if (block.discontinuity) s.clear();
    // block.time is taken as the time of the block's first sample, which takes absolute position
    // newest().
    s.t0 = block.time - static_cast<double>(s.newest()) / kRateHz;
    s.front_end(block.samples);
    // A sample that is no number (or so far beyond full scale that the discriminator overflows)
    // makes every later running sum no number: no header or sync could be found again. Start
    // afresh after the block, as after a gap.
    if (!std::isfinite(s.history.back())) {
        s.clear();
        return;
    }
    // The header search runs only while no mode is set. A header found in this block lets the
    // picture check start at once.
    if (!s.current && !s.search_vis()) return;
    s.check_picture();
}

// Ignored; tuning comes from the offset measured in each header.
void SstvModem::set_frequency(double) {}

void SstvModem::reset() { impl_->clear(); }

ModemOutput SstvModem::take_output() {
    ModemOutput out;
    out.events = std::move(impl_->events);
    // A moved-from vector has unspecified contents, so clearing it leaves a known empty queue.
    impl_->events.clear();
    // Reports the corrected leader frequency only while a picture is being received.
    out.frequency_hz = impl_->current ? 1900.0 + impl_->offset : 0.0;
    return out;
}

}  // namespace sig
