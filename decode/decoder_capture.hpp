#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/digital_mode.hpp"
#include "decode/channelizer.hpp"
#include "decode/decode_job.hpp"
#include "radio/iq_block.hpp"

// Turns the IqBlock stream into complete UTC-aligned decoder intervals. It keeps the IQ sample
// count in step with UTC, bridges short known losses with zeros so interval timing survives,
// drops an interval that lost too much, restarts all interval timing after a real
// discontinuity, runs the channelizer and cuts each channel's 12000 Hz audio at interval
// boundaries into DecodeJobs. Belongs to the run-loop thread.
//
// Only intervals that lie wholly inside the stream are cut. A live stream's first stamp may be
// late, so its first interval keeps a margin of 0.1 s; exact stamps (an IQ file whose start time
// is given) let it begin at the first sample. At the end of a stream, finish() completes the
// intervals that end by its last sample.
//
// The timeline gives every counted sample its UTC. Live blocks are stamped when they arrive, so
// a stamp is never early, only late by whatever held the samples up on their way. A stream
// without a sample counter (rtl_tcp) shows a loss, a sample clock off nominal or a system clock
// step only in its stamps, and whoever builds the capture says so (set_unmarked_losses) rather
// than the capture guessing it. The timeline follows what the stamps say for good:
// - A block earlier than the timeline moves it back at once: the timeline was anchored on a late
//   block, a clock was stepped back, or the sample clock runs fast.
// - Lateness moves it forward only when it lasts: when even the least late block of a whole
//   window of stream time (2 s, judged every quarter second) was late, and the least lateness of
//   the window's newer half has not fallen below that of its older half. A delivery pause ends
//   in a catch-up burst whose lateness falls, on a slow link over more than the window; a loss,
//   a slow sample clock or a clock stepped forward stays late. Least-late values are what
//   arrival jitter cannot disturb, as jitter only ever adds lateness.
// - On a stream that marks no losses, lasting lateness of 50 ms or more is lost samples: no
//   sample clock runs that far off within one judgement, and where the stamps cannot tell a
//   lasting delay from a loss, a loss is the reading that keeps later intervals on time. It is
//   bridged with zeros of the measured size where it is found, charged to the interval in
//   progress like a marked gap (which is then dropped when over its budget; found a window late,
//   a gap in an interval's last two seconds costs the next interval instead, and a long one
//   whose zeros reach across the boundary costs both) and told at once.
//   Smaller lasting lateness, and all of it on a stream that marks its losses, is a clock: the
//   timeline moves forward quietly.
// - The timeline moves at any time, but an interval being filled keeps its cut: each slot's
//   next interval starts where the moved timeline puts it, taking its first samples from the
//   finished interval's tail when that is earlier, and skipping samples when it is later. So
//   moves cost nothing and do not add up toward a restart: a sample clock off nominal is
//   followed for as long as it runs, whatever the interval length. Only a block later or
//   earlier than the latency limit (what the receive path can hold back) restarts the timeline,
//   beside the discontinuities a stream marks that zeros cannot bridge.
class DecoderCapture {
public:
    using Rows = std::vector<std::vector<float>>;
    using JobSink = std::function<void(DecodeJob)>;

    // One decoded (dial frequency, mode) pair; several slots may share a channelizer channel.
    struct Slot {
        double dial_hz = 0.0;
        DigitalMode mode = DigitalMode::FT8;
        std::uint64_t channel = 0;
    };

    // One loss tracker per distinct interval length among the slots, in order of first
    // appearance. The job sink is called once per finished interval, in start order.
    DecoderCapture(std::unique_ptr<Channelizer::Impl> channelizer, std::vector<Slot> slots,
                   JobSink job_sink);
    ~DecoderCapture();
    DecoderCapture(DecoderCapture const&) = delete;
    DecoderCapture& operator=(DecoderCapture const&) = delete;

    // utc: the block's own UTC for live receivers, the replay clock for IQ files.
    void push_block(IqBlock const& block, double utc);
    // Cuts one channelizer step's rows (one per channel, all the same length) into intervals.
    void append(Rows const& rows);

    // Called at every timeline start (live audio resets its channels).
    void set_reset_hook(std::function<void()> hook);
    // How late a block may arrive and still be delivery latency rather than a clock gone
    // wrong: what the receive path can hold back without losing samples or ending the run. A
    // block later or earlier than this restarts the timeline. 13 s unless set.
    void set_latency_limit(double seconds);
    // The stream marks no losses of its own (no sample counter, as rtl_tcp): lateness that lasts
    // is taken for lost samples and bridged. Off unless set: the stream marks its gaps.
    void set_unmarked_losses(bool unmarked);
    // The stamps are the samples' own UTC, exact (an IQ file whose start time is given): the
    // first interval may begin at the first sample. Off unless set: the first stamp may be late.
    void set_exact_stamps(bool exact);
    // The stream has ended: what the channelizer still holds of its last samples is passed on,
    // completing each interval that ends by the last sample (to the nearest sample); none that
    // reaches past it is completed. Nothing is pushed after it.
    void finish();
    Channelizer::Impl& channelizer();

    std::uint64_t resets() const;             // restarts after a discontinuity or drift
    std::uint64_t gap_fills() const;          // gaps bridged by zero fill, marked or seen in the stamps
    std::uint64_t zero_filled() const;        // IQ samples of zero fill
    std::uint64_t intervals_dropped() const;  // one per dropped interval length per gap
    // Interval buffers made so far: each slot fills one while the jobs it sent out are
    // decoded, and reuses their storage once they are finished or dropped.
    std::uint64_t interval_buffers() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
