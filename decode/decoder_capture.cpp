#include "decode/decoder_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/log_line.hpp"
#include "decode/interval_buffer_pool.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double channel_rate_hz = 12000.0;
constexpr std::uint64_t zero_piece = 16384;
constexpr double max_fill_seconds = 1.0;
// Earliness below this is the jitter of arrival stamps, not worth moving interval starts for.
constexpr double realign_seconds = 0.02;
// Lateness is judged by the least of each bucket of stream time, over a window of buckets: long
// enough that a pause's catch-up shows as lateness falling from the older half to the newer one
// even on a link that catches up slowly, short enough that a loss is found within seconds.
constexpr double bucket_seconds = 0.25;
constexpr std::size_t window_buckets = 8;
// The newer half's least lateness this much below the older half's: a catch-up still going.
constexpr double catch_up_seconds = 0.02;
// On a stream that marks no losses, lasting lateness of this much came in a step no sample
// clock makes between two windows: lost samples. Below it, a clock to follow quietly.
constexpr double loss_seconds = 0.05;
// Lasting lateness below this is rounding, not worth moving the timeline for.
constexpr double follow_seconds = 0.001;
// The default receive buffer of 8 s and the 5 s without blocks that end a live run.
constexpr double default_latency_limit_seconds = 13.0;
constexpr double first_interval_margin_seconds = 0.1;
constexpr auto message_interval = std::chrono::seconds(5);

bool fillable(IqBlock const& block)
{
    return block.discontinuity && block.gap_samples > 0 &&
           (block.gap_flags & (GAP_SEQUENCE | GAP_DROPPED)) != 0 &&
           (block.gap_flags & (GAP_SOURCE_RESET | GAP_UNKNOWN_SIZE)) == 0;
}

struct CaptureSlot {
    double dial_hz = 0.0;
    DigitalMode mode = DigitalMode::FT8;
    std::uint64_t channel = 0;
    std::int64_t interval = 0;      // UTC interval index k: the interval starts at k x length
    std::int64_t start_sample = 0;  // its first channel sample since the last reset
    // The timeline moved while this interval was being filled, or it began late: the next one
    // starts where the timeline puts it, not right after this one.
    bool realign = false;
    // One interval's storage at a time is filled here; the jobs it went out in bring it back.
    std::shared_ptr<IntervalBufferPool> pool;
    IntervalAudio buffer;
};

struct LossTracker {
    double length_seconds = 0.0;
    std::int64_t interval = -1;  // the interval that losses are charged to
    std::int64_t lost = 0;       // IQ samples charged to it
    bool dropped = false;
};

}  // namespace

// Members are destroyed in reverse: the reset hook first, the channelizer last.
struct DecoderCapture::State {
    std::unique_ptr<Channelizer::Impl> channelizer;
    std::vector<CaptureSlot> slots;
    std::uint64_t channel_count = 0;
    JobSink job_sink;
    double t0 = 0.0;
    std::uint64_t channel_samples = 0;
    Rows rows;
    double rate = 0.0;
    double reset_utc = 0.0;
    std::uint64_t consumed = 0;
    std::uint64_t resets = 0;
    std::uint64_t gap_fills = 0;
    std::uint64_t zero_filled = 0;
    std::uint64_t intervals_dropped = 0;
    std::vector<LossTracker> trackers;
    SteadyClock::time_point last_discontinuity_message;
    SteadyClock::time_point last_fill_message;
    bool started = false;
    std::function<void()> reset_hook;
    double latency_limit = default_latency_limit_seconds;
    bool unmarked_losses = false;
    bool exact_stamps = false;
    // The least lateness of each completed bucket of the window, oldest first, and of the bucket
    // being filled, which ends once `bucket_end` IQ samples have been consumed. All are measured
    // against the timeline as it stands: every move and bridge shifts them.
    std::vector<double> window;
    double bucket_least = std::numeric_limits<double>::infinity();
    std::uint64_t bucket_end = 0;

    std::vector<DecodeJob> jobs;  // scratch of append

    double half_hop_seconds() const
    {
        return static_cast<double>(channelizer->hop()) / (2.0 * rate);
    }

    std::int64_t start_of(CaptureSlot const& slot) const
    {
        double const length = digital_mode_interval_seconds(slot.mode);
        return std::llround((static_cast<double>(slot.interval) * length - t0) * channel_rate_hz);
    }

    // The slot's interval starts where the timeline puts it; one that should have begun already
    // begins now, and the one after it where the timeline puts that. Intervals that passed
    // wholly are skipped.
    void place(CaptureSlot& slot) const
    {
        std::int64_t const length = digital_mode_interval_samples(slot.mode);
        auto const now = static_cast<std::int64_t>(channel_samples);
        slot.start_sample = start_of(slot);
        while (slot.start_sample + length <= now) {
            slot.interval += 1;
            slot.start_sample = start_of(slot);
        }
        if (slot.start_sample < now) {
            slot.start_sample = now;
            slot.realign = true;
        }
    }

    // On to the slot's next interval, the current one being complete (`finished` holds its
    // audio, the slot's buffer is empty) or dropped (no audio). When the timeline moved forward
    // while it was filled, the next interval began before it ended: its first samples are the
    // finished interval's last ones.
    void advance(CaptureSlot& slot, IntervalAudio const* finished) const
    {
        std::int64_t const length = digital_mode_interval_samples(slot.mode);
        std::int64_t const end = slot.start_sample + length;
        slot.interval += 1;
        if (!slot.realign) {
            slot.start_sample = end;
            return;
        }
        slot.realign = false;
        if (finished == nullptr) {
            place(slot);
            return;
        }
        slot.start_sample = start_of(slot);
        while (end - slot.start_sample >= length) {
            slot.interval += 1;
            slot.start_sample = start_of(slot);
        }
        if (slot.start_sample < end) {
            auto const overlap = static_cast<std::size_t>(end - slot.start_sample);
            slot.buffer.append(finished->data() + finished->size() - overlap, overlap);
        }
    }

    // The timeline moves by `seconds` (later when positive). Intervals waiting to begin start
    // where it now puts them; one being filled keeps its cut, and the next after it starts where
    // the moved timeline puts it.
    void move(double seconds)
    {
        t0 += seconds;
        reset_utc += seconds;
        for (CaptureSlot& slot : slots) {
            if (slot.start_sample >= static_cast<std::int64_t>(channel_samples))
                place(slot);
            else
                slot.realign = true;
        }
        shift_lateness(-seconds);
    }

    // Adds `seconds` to the lateness measured so far: what it is against a timeline that now
    // stands that much earlier (negative: later, or bridged by that much).
    void shift_lateness(double seconds)
    {
        for (double& least : window)
            least += seconds;
        bucket_least += seconds;
    }

    void clear_window()
    {
        window.clear();
        bucket_least = std::numeric_limits<double>::infinity();
        bucket_end = static_cast<std::uint64_t>(std::llround(bucket_seconds * rate));
    }

    // When the block about to be processed begins a new bucket, the window of the buckets before
    // it is judged: lateness that lasted moves or bridges the timeline before this block. Returns
    // the seconds by which the timeline now stands later.
    double judge_window(DecoderCapture& capture)
    {
        if (consumed < bucket_end)
            return 0.0;
        if (std::isfinite(bucket_least)) {
            window.push_back(bucket_least);
            if (window.size() > window_buckets)
                window.erase(window.begin());
        }
        bucket_least = std::numeric_limits<double>::infinity();
        auto const bucket = static_cast<std::uint64_t>(std::llround(bucket_seconds * rate));
        while (bucket_end <= consumed)
            bucket_end += bucket;
        return follow_lasting_lateness(capture);
    }

    // The seconds the timeline moved forward or was bridged by, for lateness that lasted the
    // whole window without falling; 0 otherwise.
    double follow_lasting_lateness(DecoderCapture& capture)
    {
        if (window.size() < window_buckets)
            return 0.0;
        auto const half = window.begin() + static_cast<std::ptrdiff_t>(window_buckets / 2);
        double const older = *std::min_element(window.begin(), half);
        double const newer = *std::min_element(half, window.end());
        double const least = std::min(older, newer);
        if (!(least > follow_seconds) || newer < older - catch_up_seconds)
            return 0.0;
        if (unmarked_losses && least >= loss_seconds) {
            auto const lost = static_cast<std::uint64_t>(std::llround(least * rate));
            double const bridged = static_cast<double>(lost) / rate;
            bridge(lost, reset_utc + static_cast<double>(consumed) / rate, true, capture);
            shift_lateness(-bridged);
            return bridged;
        }
        move(least);
        return least;
    }

    void empty_rows()
    {
        rows.resize(channel_count);
        for (auto& row : rows)
            row.clear();
    }

    void process(IqBlock const& block, DecoderCapture& capture)
    {
        empty_rows();
        if (!block.raw.empty())
            channelizer->push_raw(block.raw.data(), block.raw.size(), rows);
        else
            channelizer->push_iq(block.samples.data(), block.samples.size(), rows);
        capture.append(rows);
        consumed += block.length();
    }

    void reset(IqBlock const& block, double utc, bool drift, bool was_fillable)
    {
        channelizer->reset();
        channel_samples = 0;
        t0 = utc - half_hop_seconds();
        // An exact stamp lets the first interval begin at the first sample (to the nearest
        // sample); a live one may be late, and the first interval keeps a margin after t0.
        double const earliest = exact_stamps ? utc - 0.5 / rate : t0 + first_interval_margin_seconds;
        for (CaptureSlot& slot : slots) {
            double const length = digital_mode_interval_seconds(slot.mode);
            auto const k = static_cast<std::int64_t>(std::ceil(earliest / length));
            slot.interval = k;
            slot.start_sample = start_of(slot);
            slot.realign = false;
            slot.buffer.clear();
        }
        if (reset_hook)
            reset_hook();
        consumed = 0;
        started = true;
        reset_utc = utc;
        clear_window();
        for (LossTracker& tracker : trackers) {
            tracker.interval = static_cast<std::int64_t>(std::floor(t0 / tracker.length_seconds));
            tracker.lost = 0;
        }
        if (!block.discontinuity && !drift)
            return;
        ++resets;
        auto const now = SteadyClock::now();
        if (now - last_discontinuity_message < message_interval)
            return;
        last_discontinuity_message = now;
        std::uint32_t const flags = block.gap_flags;
        std::ostringstream line;
        line << "IQ discontinuity: discarded incomplete decoder intervals (resets=" << resets;
        if (drift)
            line << ", sample/UTC clock drift";
        if (flags & GAP_SOURCE_RESET)
            line << ", driver reset";
        if (flags & GAP_SEQUENCE)
            line << ", sample-counter gap: expected=" << block.expected_sample
                 << ", received=" << block.received_sample << ", missing=" << block.gap_samples;
        if (flags & GAP_DROPPED)
            line << ", receive queue overflow";
        if (flags & GAP_UNKNOWN_SIZE)
            line << ", unknown stream discontinuity";
        if (was_fillable)
            line << ", gap exceeds fill limit";
        line << ')';
        log_line(line.str());
    }

    // The interval of this length being filled is given up.
    void drop_intervals(double length)
    {
        for (CaptureSlot& slot : slots) {
            if (digital_mode_interval_seconds(slot.mode) != length ||
                slot.start_sample > static_cast<std::int64_t>(channel_samples))
                continue;
            slot.buffer.clear();
            advance(slot, nullptr);
        }
    }

    // Zeros for `gap_samples` lost right before the timeline position `expected`. A marked gap
    // is charged where it lies; one seen in the stamps was found a window after it happened,
    // so the interval in progress took the samples since then at the wrong place as well as
    // the zeros, and is charged the whole gap before the zeros may complete it.
    void bridge(std::uint64_t gap_samples, double expected, bool seen_in_stamps, DecoderCapture& capture)
    {
        double const gap_seconds = static_cast<double>(gap_samples) / rate;
        double const position = expected - half_hop_seconds();
        auto const gap = static_cast<std::int64_t>(gap_samples);
        std::vector<LossTracker> updated = trackers;
        // The lengths whose interval in progress is dropped, in the order found; true where it
        // goes before the zeros.
        std::vector<std::pair<double, bool>> dropped;
        for (LossTracker& tracker : updated) {
            double const length = tracker.length_seconds;
            auto const i = static_cast<std::int64_t>(std::floor(position / length));
            if (tracker.interval != i) {
                tracker.interval = i;
                tracker.lost = 0;
                tracker.dropped = false;
            }
            auto const e = static_cast<std::int64_t>(std::floor((position + gap_seconds) / length));
            double const budget = rate * std::max(length / 150.0, 0.1);
            if (i == e) {
                tracker.lost += gap;
            } else {
                if (seen_in_stamps && static_cast<double>(tracker.lost + gap) > budget && !tracker.dropped)
                    dropped.emplace_back(length, true);
                double const part = std::round((static_cast<double>(i + 1) * length - position) * rate);
                auto const charged = static_cast<std::int64_t>(std::clamp(part, 0.0, static_cast<double>(gap)));
                tracker.interval = e;
                tracker.lost = gap - charged;
                // The mark belongs to the interval it was set for; the gap's tail now lies in
                // interval e, which has not been dropped yet.
                tracker.dropped = false;
            }
            if (static_cast<double>(tracker.lost) > budget && !tracker.dropped) {
                tracker.dropped = true;
                dropped.emplace_back(length, false);
            }
        }

        for (auto const& [length, before] : dropped) {
            if (before)
                drop_intervals(length);
        }
        for (std::uint64_t done = 0; done < gap_samples;) {
            std::uint64_t const piece = std::min(zero_piece, gap_samples - done);
            empty_rows();
            channelizer->push_zeros(piece, rows);
            capture.append(rows);
            consumed += piece;
            done += piece;
        }

        trackers = std::move(updated);
        ++gap_fills;
        zero_filled += gap_samples;

        for (auto const& [length, before] : dropped) {
            if (!before)
                drop_intervals(length);
            ++intervals_dropped;
            std::ostringstream line;
            line << "IQ gap: the " << length
                 << " s interval in progress lost too much to decode and was dropped; other intervals continue";
            log_line(line.str());
        }

        auto const now = SteadyClock::now();
        if (now - last_fill_message >= message_interval) {
            last_fill_message = now;
            std::ostringstream line;
            if (seen_in_stamps)
                line << "IQ gap: the receiver's stream lost about " << gap_samples << " samples ("
                     << gap_seconds * 1000.0
                     << " ms), seen in its arrival times; zero-filled to preserve decoder timing";
            else
                line << "IQ gap: zero-filled " << gap_samples << " samples (" << gap_seconds * 1000.0
                     << " ms) to preserve decoder timing; gap fills=" << gap_fills;
            log_line(line.str());
        }
    }
};

DecoderCapture::DecoderCapture(std::unique_ptr<Channelizer::Impl> channelizer, std::vector<Slot> slots,
                               JobSink job_sink)
    : state_(std::make_unique<State>())
{
    if (!channelizer)
        throw std::invalid_argument("Decoder capture needs a channelizer");
    State& s = *state_;
    s.channel_count = channelizer->channel_count();
    s.rate = channelizer->rate();
    s.channelizer = std::move(channelizer);
    s.job_sink = std::move(job_sink);
    for (Slot const& spec : slots) {
        if (spec.channel >= s.channel_count)
            throw std::invalid_argument("Decoder slot refers to a channel the channelizer lacks");
        CaptureSlot slot;
        slot.dial_hz = spec.dial_hz;
        slot.mode = spec.mode;
        slot.channel = spec.channel;
        slot.pool = IntervalBufferPool::make(static_cast<std::size_t>(digital_mode_interval_samples(spec.mode)));
        slot.buffer = slot.pool->take();
        // The next interval fills a second buffer while the first is with the decoders: made
        // now, after start-up the capture faults in no pages at all.
        slot.pool->make_ready(1);
        s.slots.push_back(std::move(slot));
        double const length = digital_mode_interval_seconds(spec.mode);
        bool const known = std::any_of(s.trackers.begin(), s.trackers.end(),
                                       [&](LossTracker const& t) { return t.length_seconds == length; });
        if (!known)
            s.trackers.push_back({length, -1, 0, false});
    }
    // The first gap and discontinuity messages print at once.
    s.last_discontinuity_message = SteadyClock::now() - message_interval;
    s.last_fill_message = s.last_discontinuity_message;
}

DecoderCapture::~DecoderCapture() = default;

void DecoderCapture::push_block(IqBlock const& block, double utc)
{
    State& s = *state_;
    bool const can_fill = fillable(block);
    double const gap_seconds = can_fill ? static_cast<double>(block.gap_samples) / s.rate : 0.0;
    if (!s.started) {
        s.reset(block, utc, false, can_fill);
        s.process(block, *this);
        return;
    }
    double const expected = s.reset_utc + static_cast<double>(s.consumed) / s.rate;
    double lateness = utc - (expected + gap_seconds);
    // Later than the receive path can hold samples back, or earlier by as much: the clock itself
    // moved, or the stream is not the one the timeline was counting.
    bool const drift = std::fabs(lateness) > s.latency_limit;
    if (!drift && can_fill && gap_seconds <= max_fill_seconds) {
        s.bridge(block.gap_samples, expected, false, *this);
    } else if (block.discontinuity || drift) {
        s.reset(block, utc, drift, can_fill);
        s.process(block, *this);
        return;
    }
    lateness -= s.judge_window(*this);
    if (-lateness > realign_seconds) {
        s.move(lateness);
        lateness = 0.0;
    }
    s.bucket_least = std::min(s.bucket_least, lateness);
    s.process(block, *this);
}

void DecoderCapture::append(Rows const& rows)
{
    State& s = *state_;
    if (rows.size() != s.channel_count)
        throw std::runtime_error("Channel count changed during capture");
    if (rows.empty())
        return;
    std::size_t const n = rows.front().size();
    for (auto const& row : rows) {
        if (row.size() != n)
            throw std::runtime_error("Channel clocks diverged");
    }

    s.jobs.clear();
    auto const done = static_cast<std::int64_t>(s.channel_samples);
    auto const count = static_cast<std::int64_t>(n);
    for (CaptureSlot& slot : s.slots) {
        std::vector<float> const& row = rows[slot.channel];
        std::int64_t const length = digital_mode_interval_samples(slot.mode);
        std::int64_t p = 0;
        while (p < count) {
            if (done + p < slot.start_sample) {
                p = std::min(count, slot.start_sample - done);
                continue;
            }
            std::int64_t const take =
                std::min(length - static_cast<std::int64_t>(slot.buffer.size()), count - p);
            slot.buffer.append(row.data() + p, static_cast<std::size_t>(take));
            p += take;
            if (static_cast<std::int64_t>(slot.buffer.size()) == length) {
                DecodeJob job;
                job.start_utc = static_cast<double>(slot.interval) * static_cast<double>(length) / channel_rate_hz;
                job.dial_hz = slot.dial_hz;
                job.audio = std::move(slot.buffer);
                job.mode = slot.mode;
                slot.buffer = slot.pool->take();
                s.advance(slot, &job.audio);
                s.jobs.push_back(std::move(job));
            }
        }
    }
    s.channel_samples += n;

    std::stable_sort(s.jobs.begin(), s.jobs.end(),
                     [](DecodeJob const& a, DecodeJob const& b) { return a.start_utc < b.start_utc; });
    for (DecodeJob& job : s.jobs) {
        if (s.job_sink)
            s.job_sink(std::move(job));
    }
    s.jobs.clear();
}

void DecoderCapture::finish()
{
    State& s = *state_;
    if (!s.started)
        return;
    // The channel samples still to come that belong to the stream: up to the end of the last
    // interval that ends by the stream's last sample. The channelizer holds them back (its
    // filter's delay of half a hop, what it has of a hop not yet complete, its resamplers'
    // look-ahead); zeros push them out, and the channel samples beyond them are left out, so
    // that no interval reaching past the stream is completed with zeros.
    auto limit = static_cast<std::int64_t>(s.channel_samples);
    for (CaptureSlot const& slot : s.slots) {
        double const length = digital_mode_interval_seconds(slot.mode);
        double const end = (static_cast<double>(slot.interval + 1) * length - s.reset_utc) * s.rate;
        if (end <= static_cast<double>(s.consumed) + 0.5)
            limit = std::max(limit, slot.start_sample + digital_mode_interval_samples(slot.mode));
    }
    std::uint64_t const hop = s.channelizer->hop();
    while (static_cast<std::int64_t>(s.channel_samples) < limit) {
        s.empty_rows();
        s.channelizer->push_trailing_zeros(hop, s.rows);
        auto const keep = static_cast<std::size_t>(limit - static_cast<std::int64_t>(s.channel_samples));
        for (auto& row : s.rows)
            row.resize(std::min(row.size(), keep));
        append(s.rows);
    }
}

void DecoderCapture::set_reset_hook(std::function<void()> hook) { state_->reset_hook = std::move(hook); }

void DecoderCapture::set_unmarked_losses(bool unmarked) { state_->unmarked_losses = unmarked; }

void DecoderCapture::set_exact_stamps(bool exact) { state_->exact_stamps = exact; }

void DecoderCapture::set_latency_limit(double seconds)
{
    // Lateness within the limit must last a whole window to be judged.
    if (!(seconds > bucket_seconds * static_cast<double>(window_buckets)) || !std::isfinite(seconds))
        throw std::invalid_argument("Decoder capture latency limit must exceed its lateness window");
    state_->latency_limit = seconds;
}

Channelizer::Impl& DecoderCapture::channelizer() { return *state_->channelizer; }

std::uint64_t DecoderCapture::resets() const { return state_->resets; }
std::uint64_t DecoderCapture::gap_fills() const { return state_->gap_fills; }
std::uint64_t DecoderCapture::zero_filled() const { return state_->zero_filled; }
std::uint64_t DecoderCapture::intervals_dropped() const { return state_->intervals_dropped; }

std::uint64_t DecoderCapture::interval_buffers() const
{
    std::uint64_t made = 0;
    for (CaptureSlot const& slot : state_->slots)
        made += slot.pool->allocations();
    return made;
}
