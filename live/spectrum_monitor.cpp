/*
 * Turns the capture thread's FFT frames into two outputs for the control side: a packed
 * strongest-signal report, refreshed only while meter requests keep arriving, and named spectrum
 * views that a SPECTRUM command creates, reshapes or reads. Each view maps its frequency span onto
 * FFT bins, either by gathering bins directly or, when an output bin is finer than an FFT bin, by
 * a zoom that filters a few bins into decimated samples and runs a longer FFT over them.
 * handle_command and expire take the mutex; update_views and reset only try it. A view dies three
 * seconds after its last request. When a receive engine is given, each view registers a row with
 * it, and frames carrying engine results supply the view's data instead of the raw bins.
 */
#include "live/spectrum_monitor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <map>
#include <mutex>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/fft_bins.hpp"
#include "core/capture_usable_fraction.hpp"
#include "core/complex_fft.hpp"
#include "core/spec_text.hpp"
#include "live/audio_dsp.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// A meter request keeps the strongest-signal search running for this long after it.
constexpr auto meter_hold = std::chrono::seconds(3);
// Minimum spacing between two strongest-signal searches.
constexpr auto strongest_period = std::chrono::milliseconds(200);
// Each SPECTRUM request extends its view's life by this much; a view not asked for again within it
// expires.
constexpr auto view_life = std::chrono::seconds(3);
// Signals closer than this to the capture centre are ignored by the strongest-signal search, on
// the CPU path and through the engine window alike.
constexpr double centre_exclusion_hz = 12000.0;
constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr std::size_t max_views = 48;
// Cap on gathered positions summed over all views; rebuild refuses a view that would push the
// total past it.
constexpr std::uint64_t gather_budget = 1048576;
// A direct output bin samples at most this many FFT bins, spread evenly.
constexpr std::uint64_t max_direct_bins = 256;
// Level given for an empty or zero-power bin, and the low clamp of every level.
constexpr float floor_db = -160.0f;

char const* const malformed_view = "SPECTRUM needs ID, a range inside the capture and 16..1024 bins";

// Returns the smallest power of two covering 40 ms of samples: at 2.4 MHz the target is 96000 and
// the loop stops at 131072.
std::uint64_t monitor_fft_size(double sample_rate_hz)
{
    double const wanted = 0.04 * sample_rate_hz;
    std::uint64_t n = 1;
    while (static_cast<double>(n) < wanted)
        n *= 2;
    return n;
}

// Largest finite power over the gathered positions, in dB of a full-scale tone.
float gathered_level(std::complex<float> const* values, std::uint64_t const* positions, std::uint64_t count,
                     double scale)
{
    float const largest_finite = std::numeric_limits<float>::max();
    float best = 0.0f;
    for (std::uint64_t j = 0; j < count; ++j) {
        std::complex<float> const v = values[positions[j]];
        float const power = v.real() * v.real() + v.imag() * v.imag();
        // A NaN fails both comparisons and infinity fails the first, so a non-finite value never
        // becomes the peak.
        if (power <= largest_finite && power > best)
            best = power;
    }
    // Also taken when every position held zero power or when count is zero.
    if (!(best > 0.0f))
        return floor_db;
    // scale makes 0 dB a full-scale tone; results are held to -160..+20 dB.
    return static_cast<float>(std::clamp(10.0 * std::log10(best * scale), -160.0, 20.0));
}

// Uses 17 significant digits in the classic locale, so replies echo lo and hi with a '.' decimal
// point and enough digits to round-trip a double.
std::string general(double value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    text << value;
    return text.str();
}

// A row of the receive engine that goes when the last view holding it goes.
struct Registered {
    std::shared_ptr<SpectrumRows> engine;
    int id = -1;
    Registered(std::shared_ptr<SpectrumRows> rows, int row) : engine(std::move(rows)), id(row) {}
    ~Registered() { engine->remove(id); }
    Registered(Registered const&) = delete;
    Registered& operator=(Registered const&) = delete;
};

using Response = std::vector<std::complex<float>>;

// Zoom state: m frame bins around centre_bin are weighted by the filter response and
// inverse-transformed, and m/2 resulting samples per frame enter a ring of r samples; once the
// ring is full it is Hann-windowed oldest first and transformed into r finer bins. position is the
// next slot to write, which is also the oldest sample, and fill counts valid samples up to r.
// last_frame and started let compute_zoom detect repeated and missing frames.
struct Zoom {
    std::uint64_t m = 0;
    std::uint64_t r = 0;
    std::uint64_t position = 0;
    std::uint64_t fill = 0;
    std::int64_t centre_bin = 0;
    std::uint64_t last_frame = 0;
    bool started = false;
    std::shared_ptr<Response const> response;
    std::vector<std::uint32_t> frame_indexes;
    FftBuffer work;
    std::vector<std::complex<float>> ring;
    FftBuffer spectrum;
    std::vector<float> window;
    std::unique_ptr<ComplexFft> inverse;
    std::unique_ptr<ComplexFft> forward;
};

// starts holds levels.size()+1 offsets, so output bin i reads indexes[starts[i]] up to
// indexes[starts[i+1]]; those indexes point into the frame layout for a direct view and into the
// zoom spectrum for a zoom view. frame and sequence record which update produced the levels, and
// ready says they match the current geometry.
struct View {
    TimePoint expiry {};
    std::uint64_t sequence = 0;
    double low = 0.0;
    double high = 0.0;
    std::vector<float> levels;
    bool ready = false;
    std::uint64_t frame = 0;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> indexes;
    std::unique_ptr<Zoom> zoom;
    std::shared_ptr<Registered> registration;
};

}  // namespace

// Packs rounded hertz into the low 32 bits (4 GHz fits below 2^32) and the level plus 160 into the
// next byte, then ORs in the present flag. Example: -35.2 dB rounds to -35 and stores byte 125.
std::uint64_t pack_level_report(double frequency_hz, double level_db)
{
    double const frequency = std::clamp(frequency_hz, 0.0, 4000000000.0);
    // The level is rounded in dB and only then offset: rounding after the offset would turn a
    // negative half-way level (-20.5) toward zero instead of away from it. The bound before the
    // rounding only keeps llround within range; the byte's own clamp decides.
    std::int64_t const rounded_db = std::llround(std::clamp(level_db, -1000.0, 1000.0));
    auto const hz = static_cast<std::uint64_t>(std::llround(frequency));
    auto const byte = static_cast<std::uint64_t>(std::clamp<std::int64_t>(rounded_db + 160, 0, 255));
    return hz | (byte << 32) | level_report_present;
}

struct SpectrumMonitor::Impl {
    double sample_rate_hz = 0.0;
    double centre_hz = 0.0;
    // The narrower of the nominal and actual rates; view bounds and the engine's peak window are
    // measured against it.
    double usable_rate_hz = 0.0;
    std::uint64_t fft_size = 1;
    // bins_cap and bin_step describe the frame layout: position i holds bin i / bins_cap + (i %
    // bins_cap) * bin_step.
    std::uint64_t bins_cap = 1;
    std::uint64_t bin_step = 1;
    std::shared_ptr<SpectrumRows> engine;
    Clock clock;
    std::atomic<bool> views_present {false};
    std::mutex mutex;
    // Written by one thread each and read by the other: atomics, so neither sees a torn value.
    std::atomic<std::uint64_t> strongest {0};
    TimePoint strongest_time {};  // capture thread only
    bool strongest_seen = false;  // capture thread only
    // Clock tick count of the latest meter request; the minimum value means no request yet.
    std::atomic<std::int64_t> meter_time {std::numeric_limits<std::int64_t>::min()};
    std::map<std::uint64_t, std::shared_ptr<Response const>> zoom_designs;  // control thread only
    std::map<std::string, View> views;
    // Raised each time any view's levels are recomputed, so two replies with the same sequence
    // carry the same levels.
    std::uint64_t sequence = 0;

    bool cpu_strongest(SpectrumFrame const& frame, std::int64_t& best_bin, float& best_power) const;
    std::shared_ptr<Response const> zoom_design(std::uint64_t m);
    void compute_direct(View& view, SpectrumFrame const& frame, bool& computed);
    void compute_zoom(View& view, SpectrumFrame const& frame, bool& computed);
    void rebuild(View& view, double lo, double hi, std::uint64_t bins, std::uint64_t zoom_size,
                 std::shared_ptr<Response const> design, std::uint64_t others);
    std::string view_request(std::string const& request);
};

SpectrumMonitor::SpectrumMonitor(double sample_rate_hz, double centre_hz, double nominal_rate_hz,
                                 std::shared_ptr<SpectrumRows> engine, Clock clock)
    : impl_(std::make_unique<Impl>())
{
    Impl& m = *impl_;
    m.sample_rate_hz = sample_rate_hz;
    m.centre_hz = centre_hz;
    m.usable_rate_hz = std::min(nominal_rate_hz, sample_rate_hz);
    m.fft_size = monitor_fft_size(sample_rate_hz);
    // Example: fft_size 131072 gives bins_cap 1024 and bin_step 128; a size of 1024 or less gives
    // bin_step 1.
    m.bins_cap = std::min<std::uint64_t>(m.fft_size, 1024);
    m.bin_step = m.fft_size / m.bins_cap;
    m.engine = std::move(engine);
    // An empty clock falls back to the steady clock.
    m.clock = clock ? std::move(clock) : Clock([] { return SteadyClock::now(); });
}

SpectrumMonitor::~SpectrumMonitor() = default;

std::uint64_t SpectrumMonitor::fft_size() const { return impl_->fft_size; }

std::uint64_t SpectrumMonitor::bin_step() const { return impl_->bin_step; }

bool SpectrumMonitor::views_present() const { return impl_->views_present.load(); }

std::uint64_t SpectrumMonitor::strongest() const { return impl_->strongest.load(std::memory_order_relaxed); }

void SpectrumMonitor::note_meter_request()
{
    // Stored as a raw tick count so it fits an atomic; update_strongest reads it on the capture
    // thread.
    impl_->meter_time.store(impl_->clock().time_since_epoch().count(), std::memory_order_relaxed);
}

// Scans every frame position and decodes its signed bin. It skips bins inside the centre exclusion
// and non-finite powers, keeps the largest power and breaks ties toward the lower signed bin.
// Example: n 131072 at 2.4 MHz excludes |b| < 655. Returns false when no bin qualified.
bool SpectrumMonitor::Impl::cpu_strongest(SpectrumFrame const& frame, std::int64_t& best_bin,
                                          float& best_power) const
{
    auto const n = static_cast<std::int64_t>(fft_size);
    std::int64_t const exclusion = std::llround(static_cast<double>(fft_size) * centre_exclusion_hz / frame.rate);
    float const largest = std::numeric_limits<float>::max();
    bool found = false;
    for (std::uint64_t i = 0; i < fft_size; ++i) {
        // With bins_cap 1024 and bin_step 128, position 1 holds bin 128 and position 1024 holds
        // bin 1.
        auto b = static_cast<std::int64_t>(i / bins_cap + (i % bins_cap) * bin_step);
        // The upper half of the transform is negative frequency.
        if (b >= n / 2)
            b -= n;
        if (std::llabs(b) < exclusion)
            continue;
        std::complex<float> const value = frame.bins[i];
        float const power = value.real() * value.real() + value.imag() * value.imag();
        if (!(power <= largest))
            continue;
        if (!found || power > best_power || (power == best_power && b < best_bin)) {
            best_power = power;
            best_bin = b;
            found = true;
        }
    }
    return found;
}

void SpectrumMonitor::update_strongest(SpectrumFrame const& frame)
{
    Impl& m = *impl_;
    // A frame from a differently shaped transform would decode to wrong bins, so it is ignored.
    if (frame.fft_size != m.fft_size || frame.bin_step != m.bin_step)
        return;
    TimePoint const now = m.clock();
    std::int64_t const meter = m.meter_time.load(std::memory_order_relaxed);
    std::int64_t const hold = std::chrono::duration_cast<SteadyClock::duration>(meter_hold).count();
    // Compared as differences from the last event, so the "never" sentinel cannot overflow.
    if (meter == std::numeric_limits<std::int64_t>::min() || now.time_since_epoch().count() - meter > hold)
        return;
    if (m.strongest_seen && now - m.strongest_time < strongest_period)
        return;
    m.strongest_time = now;
    m.strongest_seen = true;

    std::int64_t bin = 0;
    float power = 0.0f;
    // Without engine results the raw bins are searched here; with them, the engine's window is
    // first set for this frame's centre and its peak is used.
    if (frame.results == nullptr) {
        if (frame.bins == nullptr || !m.cpu_strongest(frame, bin, power))
            return;
    } else {
        if (!m.engine)
            return;
        m.engine->set_window(frame.centre, m.usable_rate_hz, centre_exclusion_hz);
        if (!frame.results->window_peak(bin, power))
            return;
    }
    if (!(power > 0.0f))
        return;
    double const n = static_cast<double>(m.fft_size);
    // Dividing by n squared makes a full-scale tone 0 dB, as in gathered_level.
    double const level = std::clamp(10.0 * std::log10(static_cast<double>(power) / (n * n)), -160.0, 20.0);
    // Converts the signed bin to hertz: bin -655 at 2.4 MHz over 131072 points lies about 12 kHz
    // below the centre.
    double const frequency = static_cast<double>(bin) * frame.rate / n + frame.centre;
    m.strongest.store(pack_level_report(frequency, level), std::memory_order_relaxed);
}

// Fills view.levels once per frame sample index while the view stays ready. With engine results,
// the view's real row already holds one power per output bin; otherwise each output bin takes the
// peak over its gathered positions. computed stays false when the frame has neither bins nor the
// view's row.
void SpectrumMonitor::Impl::compute_direct(View& view, SpectrumFrame const& frame, bool& computed)
{
    if (view.ready && view.frame == frame.sample_index)
        return;
    std::uint64_t const levels = view.levels.size();
    double const n = static_cast<double>(fft_size);
    double const scale = 1.0 / (n * n);
    if (frame.results != nullptr) {
        float const* row = view.registration ? frame.results->real_row(view.registration->id) : nullptr;
        if (row == nullptr)
            return;
        for (std::uint64_t i = 0; i < levels; ++i) {
            view.levels[i] = row[i] > 0.0f && row[i] <= std::numeric_limits<float>::max()
                                 ? static_cast<float>(std::clamp(10.0 * std::log10(row[i] * scale), -160.0, 20.0))
                                 : floor_db;
        }
    } else {
        if (frame.bins == nullptr)
            return;
        for (std::uint64_t i = 0; i < levels; ++i) {
            std::uint64_t const first = view.starts[i];
            view.levels[i] = gathered_level(frame.bins, view.indexes.data() + first, view.starts[i + 1] - first, scale);
        }
    }
    computed = true;
}

// Feeds one frame's samples into the zoom ring and, once the ring is full, recomputes the view's
// levels from a fresh forward FFT.
void SpectrumMonitor::Impl::compute_zoom(View& view, SpectrumFrame const& frame, bool& computed)
{
    Zoom& z = *view.zoom;
    // Frames advance by half a transform, so consecutive sample indexes differ by hop; any other
    // step empties the ring, so samples from both sides of a jump never share one FFT.
    std::uint64_t const hop = fft_size / 2;
    // A frame seen before adds no samples, but it can still produce levels when the view is not
    // ready.
    bool const repeated = z.started && frame.sample_index == z.last_frame;
    if (!repeated) {
        if (z.started && frame.sample_index != z.last_frame + hop) {
            z.fill = 0;
            view.ready = false;
        }
        z.last_frame = frame.sample_index;
        z.started = true;
        // As for an audio channel: the sign refers the centre bin to sample 0.
        bool const even_hop = (frame.sample_index / hop) % 2 == 0;
        float const sign = even_hop && (z.centre_bin & 1) != 0 ? -1.0f : 1.0f;
        std::uint64_t const half = z.m / 2;
        std::complex<float> const* fresh = nullptr;
        if (frame.results == nullptr) {
            if (frame.bins == nullptr)
                return;
            std::complex<float>* work = z.work.data();
            Response const& response = *z.response;
            // The weighted bins become m decimated samples; only the last m/2 are kept, the part
            // that matches the hop of new input.
            for (std::uint64_t k = 0; k < z.m; ++k)
                work[k] = frame.bins[z.frame_indexes[k]] * response[k] * sign;
            z.inverse->execute(work);
            fresh = work + half;
            for (std::uint64_t k = 0; k < half; ++k)
                z.ring[(z.position + k) % z.r] = fresh[k];
        } else {
            float const* row = view.registration ? frame.results->complex_row(view.registration->id) : nullptr;
            if (row == nullptr) {
                z.started = false;
                return;
            }
            // The engine's complex row already holds those m/2 filtered samples as interleaved
            // real and imaginary floats.
            fresh = reinterpret_cast<std::complex<float> const*>(row);
            for (std::uint64_t k = 0; k < half; ++k)
                z.ring[(z.position + k) % z.r] = fresh[k] * sign;
        }
        // position moves past the new samples, so it always names the oldest one.
        z.position = (z.position + half) % z.r;
        z.fill = std::min(z.fill + half, z.r);
    } else if (view.ready) {
        return;
    }
    // No levels until r samples have arrived: with m 128 and r 256 that takes 4 continuous frames.
    if (z.fill < z.r)
        return;
    // Reading from position onward puts the window over the samples in time order.
    for (std::uint64_t j = 0; j < z.r; ++j)
        z.spectrum[j] = z.ring[(z.position + j) % z.r] * z.window[j];
    z.forward->execute(z.spectrum.data());
    double const n = static_cast<double>(fft_size);
    double const r = static_cast<double>(z.r);
    // The factor 4 offsets the Hann window's coherent gain of one half, squared in power.
    double const scale = 4.0 / (n * n * r * r);
    for (std::uint64_t i = 0; i + 1 < view.starts.size(); ++i) {
        std::uint64_t const first = view.starts[i];
        view.levels[i] = gathered_level(z.spectrum.data(), view.indexes.data() + first, view.starts[i + 1] - first, scale);
    }
    computed = true;
}

void SpectrumMonitor::update_views(SpectrumFrame const& frame)
{
    Impl& m = *impl_;
    if (!m.views_present.load())
        return;
    // Only tries the lock: while the control thread holds it, this frame is skipped for the views
    // instead of stalling capture.
    std::unique_lock lock(m.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (frame.fft_size != m.fft_size || frame.bin_step != m.bin_step)
        return;
    TimePoint const now = m.clock();
    bool any = false;
    for (auto& [id, view] : m.views) {
        // Expired views stay in the map until expire or a request removes them, but they are no
        // longer computed.
        if (now >= view.expiry) {
            view.ready = false;
            continue;
        }
        any = true;
        bool computed = false;
        if (view.zoom)
            m.compute_zoom(view, frame, computed);
        else
            m.compute_direct(view, frame, computed);
        if (computed) {
            view.sequence = ++m.sequence;
            view.ready = true;
            view.frame = frame.sample_index;
        }
    }
    // Once every view has expired, later frames return at the first check without locking.
    m.views_present.store(any);
}

// Marks every view stale and empties zoom rings, so the next frames start a new history; like
// update_views, it does nothing while the mutex is held elsewhere.
void SpectrumMonitor::reset() noexcept
{
    Impl& m = *impl_;
    std::unique_lock lock(m.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    for (auto& [id, view] : m.views) {
        view.ready = false;
        if (view.zoom) {
            view.zoom->fill = 0;
            view.zoom->started = false;
        }
    }
}

void SpectrumMonitor::expire()
{
    Impl& m = *impl_;
    std::scoped_lock lock(m.mutex);
    TimePoint const now = m.clock();
    // Uses the same expiry test as update_views and view_request.
    std::erase_if(m.views, [now](auto const& entry) { return entry.second.expiry <= now; });
    m.views_present.store(!m.views.empty());
}

// Designs and caches, per m, the decimating low-pass for a zoom of m bins. It is a windowed sinc
// of n/2+1 taps centred on tap n/4, with cutoff 0.4·m/n cycles per input sample, that is 0.4 of
// the decimated rate m·rate/n. Taps are normalised to unit sum so DC passes at gain 1. They are
// transformed at size n, and the m response values nearest zero frequency are kept in
// fft_order_offset order.
std::shared_ptr<Response const> SpectrumMonitor::Impl::zoom_design(std::uint64_t m)
{
    if (auto const found = zoom_designs.find(m); found != zoom_designs.end())
        return found->second;
    std::uint64_t const n = fft_size;
    std::uint64_t const taps = n / 2 + 1;
    double const fc = 0.4 * static_cast<double>(m) / static_cast<double>(n);
    std::vector<double> h(taps);
    double sum = 0.0;
    for (std::uint64_t i = 0; i < taps; ++i) {
        double const t = static_cast<double>(i) - static_cast<double>(n) / 4.0;
        // At the centre tap the sinc's limit 2·fc replaces the 0/0 quotient.
        double const sinc = t == 0.0 ? 2.0 * fc : std::sin(two_pi * fc * t) / (std::numbers::pi * t);
        double const x = static_cast<double>(i);
        // Blackman window whose cosines have period n/2, so it is zero at both end taps and 1 at
        // the centre.
        double const window = 0.42 - 0.5 * std::cos(2.0 * two_pi * x / static_cast<double>(n))
                              + 0.08 * std::cos(4.0 * two_pi * x / static_cast<double>(n));
        h[i] = sinc * window;
        sum += h[i];
    }
    FftBuffer filter(n);
    for (std::uint64_t i = 0; i < taps; ++i)
        filter[i] = {static_cast<float>(h[i] / sum), 0.0f};
    ComplexFft(n, ComplexFft::Direction::forward).execute(filter.data());
    auto response = std::make_shared<Response>(m);
    for (std::uint64_t k = 0; k < m; ++k)
        (*response)[k] = filter[natural_bin(fft_order_offset(k, m), n)];
    zoom_designs.emplace(m, response);
    return response;
}

// Builds the gather tables, zoom state and engine row for lo..hi split into bins equal output
// bins, then replaces the view's old state. The budget check against others, the sum over the
// other views, throws before the view is touched.
void SpectrumMonitor::Impl::rebuild(View& view, double lo, double hi, std::uint64_t bins, std::uint64_t zoom_size,
                                    std::shared_ptr<Response const> design, std::uint64_t others)
{
    std::uint64_t const n = fft_size;
    // FFT bins per hertz; its inverse is the bin width.
    double const per_bin = static_cast<double>(n) / sample_rate_hz;
    std::vector<double> edges(bins + 1);
    for (std::uint64_t i = 0; i <= bins; ++i)
        edges[i] = lo + static_cast<double>(i) * (hi - lo) / static_cast<double>(bins);

    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> indexes;
    std::vector<std::int64_t> signed_bins;
    std::unique_ptr<Zoom> zoom;
    starts.reserve(bins + 1);
    if (zoom_size == 0) {
        for (std::uint64_t i = 0; i < bins; ++i) {
            starts.push_back(indexes.size());
            // b0..b1-1 are the FFT bins whose frequency lies in [edge i, edge i+1).
            auto const b0 = static_cast<std::int64_t>(std::ceil((edges[i] - centre_hz) * per_bin));
            auto const b1 = static_cast<std::int64_t>(std::ceil((edges[i + 1] - centre_hz) * per_bin));
            auto const take = [&](std::int64_t b) {
                indexes.push_back(frame_position(natural_bin(b, n), n));
                if (engine)
                    signed_bins.push_back(wrap_signed_bin(b, n));
            };
            if (b0 < b1) {
                auto const count = static_cast<std::uint64_t>(b1 - b0);
                // More than 256 bins are thinned to 256 spread evenly, and j*count/k stays below
                // count.
                std::uint64_t const k = std::min(count, max_direct_bins);
                for (std::uint64_t j = 0; j < k; ++j)
                    take(b0 + static_cast<std::int64_t>(j * count / k));
            } else {
                // An output bin narrower than an FFT bin uses the bin nearest its middle, so
                // neighbouring output bins may repeat a bin.
                take(std::llround(((edges[i] + edges[i + 1]) / 2.0 - centre_hz) * per_bin));
            }
        }
    } else {
        zoom = std::make_unique<Zoom>();
        Zoom& z = *zoom;
        z.m = zoom_size;
        // Rate of the decimated samples: m bins of width rate/n span m·rate/n hertz.
        double const decimated = static_cast<double>(zoom_size) * sample_rate_hz / static_cast<double>(n);
        std::uint64_t r = zoom_size;
        // Doubles r until a zoom bin is no wider than an output bin, stopping at 16384 or when
        // doubling would hold more than one second of decimated samples. Example: m 128 at 2.4 MHz
        // over 131072 gives 2343.75 Hz; 100 bins over 1000 Hz need r ≥ 234.4, so r is 256.
        while (static_cast<double>(r) < static_cast<double>(bins) * decimated / (hi - lo)) {
            if (r > 16383 || 2.0 * static_cast<double>(r) > decimated)
                break;
            r *= 2;
        }
        z.r = r;
        // The zoom centres on a whole FFT bin; view_centre is that bin's exact frequency, and
        // output edges are measured from it.
        z.centre_bin = std::llround(((lo + hi) / 2.0 - centre_hz) * per_bin);
        double const view_centre = centre_hz + static_cast<double>(z.centre_bin) / per_bin;
        z.response = std::move(design);
        z.frame_indexes.resize(zoom_size);
        // Each of the m bins around centre_bin is located in the frame layout, in the same
        // fft_order_offset order as the response.
        for (std::uint64_t k = 0; k < zoom_size; ++k) {
            std::int64_t const d = fft_order_offset(k, zoom_size);
            z.frame_indexes[k] = static_cast<std::uint32_t>(frame_position(natural_bin(z.centre_bin + d, n), n));
        }
        z.window.resize(r);
        for (std::uint64_t i = 0; i < r; ++i)
            z.window[i] = static_cast<float>(0.5 - 0.5 * std::cos(two_pi * static_cast<double>(i) / static_cast<double>(r)));
        z.ring.assign(r, {});
        z.spectrum = FftBuffer(r);
        z.work = FftBuffer(zoom_size);
        z.inverse = std::make_unique<ComplexFft>(zoom_size, ComplexFft::Direction::backward);
        z.forward = std::make_unique<ComplexFft>(r, ComplexFft::Direction::forward);
        double const zoom_bin = decimated / static_cast<double>(r);
        auto const ring_bin = [r](std::int64_t k) {
            auto const size = static_cast<std::int64_t>(r);
            // Wraps negative zoom bins into the upper half of the r-point FFT.
            return static_cast<std::uint64_t>(((k % size) + size) % size);
        };
        for (std::uint64_t i = 0; i < bins; ++i) {
            starts.push_back(indexes.size());
            auto k0 = static_cast<std::int64_t>(std::ceil((edges[i] - view_centre) / zoom_bin));
            auto k1 = static_cast<std::int64_t>(std::ceil((edges[i + 1] - view_centre) / zoom_bin));
            // As in the direct case, an output bin narrower than a zoom bin takes the nearest one.
            if (k1 <= k0) {
                k0 = std::llround(((edges[i] + edges[i + 1]) / 2.0 - view_centre) / zoom_bin);
                k1 = k0 + 1;
            }
            for (std::int64_t k = k0; k < k1; ++k)
                indexes.push_back(ring_bin(k));
        }
    }
    starts.push_back(indexes.size());

    if (indexes.size() + others > gather_budget)
        throw std::runtime_error("Waterfall gather budget exceeded; reduce spans");

    // The old registration is released, removing its engine row, before the new row is added.
    view.registration.reset();
    if (engine) {
        int id = -1;
        if (!zoom) {
            id = engine->add_real_row(std::move(signed_bins), starts, centre_hz);
        } else {
            std::vector<std::int64_t> row_bins(zoom->m);
            // The filter response goes to the engine as interleaved real and imaginary weights,
            // one pair per bin.
            std::vector<float> weights(2 * zoom->m);
            for (std::uint64_t k = 0; k < zoom->m; ++k) {
                row_bins[k] = wrap_signed_bin(zoom->centre_bin + fft_order_offset(k, zoom->m), n);
                weights[2 * k] = (*zoom->response)[k].real();
                weights[2 * k + 1] = (*zoom->response)[k].imag();
            }
            id = engine->add_complex_row(std::move(row_bins), std::move(weights), centre_hz);
        }
        view.registration = std::make_shared<Registered>(engine, id);
    }
    view.indexes = std::move(indexes);
    view.starts = std::move(starts);
    view.zoom = std::move(zoom);
    view.low = lo;
    view.high = hi;
    // Levels start at the floor and ready stays false until update_views fills them.
    view.levels.assign(bins, floor_db);
    view.ready = false;
}

std::string SpectrumMonitor::Impl::view_request(std::string const& request)
{
    // Skips the 9-character "SPECTRUM " prefix that handle_command checked.
    std::istringstream words(request.substr(9));
    words.imbue(std::locale::classic());
    std::string id;
    double lo = 0.0;
    double hi = 0.0;
    long long bins = 0;
    std::string extra;
    // A parse failure, a trailing word, a bad ID, a non-finite or inverted range, a bin count
    // outside 16..1024 or an edge beyond the usable part of the capture all get the same error.
    if (!(words >> id >> lo >> hi >> bins) || (words >> extra) || !is_valid_channel_id(id) || !std::isfinite(lo)
        || !std::isfinite(hi) || !(hi > lo) || bins < 16 || bins > 1024 || lo < centre_hz - capture_usable_fraction * usable_rate_hz
        || hi > centre_hz + capture_usable_fraction * usable_rate_hz)
        throw std::runtime_error(malformed_view);
    auto const levels = static_cast<std::uint64_t>(bins);

    double const bin_hz = sample_rate_hz / static_cast<double>(fft_size);
    std::uint64_t zoom_size = 0;
    // Zoom only when an FFT bin is wider than an output bin.
    if (bin_hz > (hi - lo) / static_cast<double>(levels)) {
        std::uint64_t m = 64;
        // m is the smallest power of two from 64 whose passband, 0.4·m bin widths each side,
        // covers half the span plus half a bin. Example: 18.31 Hz bins and a 1000 Hz span need
        // 7.32·m ≥ 509.2, so m is 128; an m above n/2 leaves the view direct.
        while (static_cast<double>(m) * bin_hz * 0.4 < (hi - lo) / 2.0 + bin_hz / 2.0)
            m *= 2;
        if (m <= fft_size / 2)
            zoom_size = m;
    }
    // The design is made before the lock is taken, so a first design does not make update_views
    // skip frames.
    std::shared_ptr<Response const> design = zoom_size > 0 ? zoom_design(zoom_size) : nullptr;

    std::scoped_lock lock(mutex);
    TimePoint const now = clock();
    // Purging first lets expired slots count toward the 48 again and lets an expired ID be built
    // anew.
    std::erase_if(views, [now](auto const& entry) { return entry.second.expiry <= now; });
    auto found = views.find(id);
    bool const created = found == views.end();
    if (created) {
        if (views.size() >= max_views)
            throw std::runtime_error("At most 48 waterfall views per SDR");
        found = views.emplace(id, View {}).first;
    }
    View& view = found->second;
    // An unchanged request only renews the view, keeping its ring and levels.
    if (created || view.low != lo || view.high != hi || view.levels.size() != levels) {
        std::uint64_t others = 0;
        for (auto const& [other_id, other] : views) {
            if (other_id != id)
                others += other.indexes.size();
        }
        try {
            rebuild(view, lo, hi, levels, zoom_size, std::move(design), others);
        } catch (...) {
            // A view created by this request is removed when building it fails, so a refused
            // request leaves no empty view behind.
            if (created)
                views.erase(found);
            views_present.store(!views.empty());
            throw;
        }
    }
    view.expiry = now + view_life;
    views_present.store(true);

    std::string text;
    // WAIT echoes the accepted geometry while no levels exist yet.
    if (!view.ready) {
        text = "OK WAIT " + general(lo) + " " + general(hi) + " " + std::to_string(levels);
    } else {
        text = "OK SPECTRUM " + std::to_string(view.sequence) + " " + general(lo) + " " + general(hi) + " "
               + std::to_string(levels);
        // Each level adds at most 7 characters, as in " -160.0".
        text.reserve(text.size() + 7 * levels);
        char number[32];
        for (float const level : view.levels) {
            std::snprintf(number, sizeof number, " %.1f", static_cast<double>(level));
            text += number;
        }
    }
    return text;
}

SpectrumMonitor::Reply SpectrumMonitor::handle_command(std::string const& request)
{
    Impl& m = *impl_;
    // "SPECTRUM OFF" drops every view; "SPECTRUM OFF ID" drops one, and an unknown ID still
    // answers OK.
    if (request == "SPECTRUM OFF") {
        std::scoped_lock lock(m.mutex);
        m.views_present.store(false);
        m.views.clear();
        return {true, "OK"};
    }
    if (request.rfind("SPECTRUM OFF ", 0) == 0) {
        std::string const id = request.substr(13);
        if (!is_valid_channel_id(id))
            throw std::runtime_error("Invalid spectrum view ID");
        std::scoped_lock lock(m.mutex);
        m.views.erase(id);
        m.views_present.store(!m.views.empty());
        return {true, "OK"};
    }
    // Requests outside the SPECTRUM family return false with no reply text.
    if (request.rfind("SPECTRUM ", 0) != 0)
        return {false, {}};
    return {true, m.view_request(request)};
}
