/*
 * Turns the receive path's running loss counters into the run's once-a-minute backlog line and its
 * closing line. ReceiveLossTotals keeps a run's totals whole across capture swaps by adding back
 * what replaced captures counted. ReceiverBehindLine subtracts the totals it saved at its last
 * printed line from the current totals, so each line tells only the losses since. It expects look
 * once a second and at_stop after the receiver stopped, both fed totals from the same
 * ReceiveLossTotals.
 */
#include "decode/run/receiver_behind_line.hpp"

#include <cmath>
#include <sstream>
#include <vector>

#include "decode/run/loss_words.hpp"

namespace {

// Losses of the receive path itself, as opposed to the decoder backlog's discards.
bool received_badly(ReceiveBacklog const& backlog)
{
    return backlog.dropped_samples > 0 || backlog.gap_fills > 0 || backlog.intervals_dropped > 0 ||
           backlog.resets > 0;
}

// Each loss named, in the order the stream loses them: the buffer, the gap, the interval, the
// timing; then what the decoder backlog discarded.
std::vector<std::string> losses_of(ReceiveBacklog const& backlog)
{
    // With no rate known the seconds read 0 instead of dividing by zero; at 48000 Hz, 24000
    // samples read 0.5 s.
    auto const seconds = [&](std::uint64_t samples) {
        return backlog.rate_hz > 0.0 ? static_cast<double>(samples) / backlog.rate_hz : 0.0;
    };
    std::vector<std::string> losses;
    if (backlog.dropped_samples > 0) {
        std::ostringstream part;
        part << seconds(backlog.dropped_samples) << " s of IQ (" << backlog.dropped_samples
             << " samples) were dropped";
        losses.push_back(part.str());
    }
    if (backlog.gap_fills > 0) {
        std::ostringstream part;
        part << count_of(backlog.gap_fills, "gap", "gaps") << " (" << seconds(backlog.zero_filled_samples) << " s, "
             << backlog.zero_filled_samples << " samples) " << (backlog.gap_fills == 1 ? "was" : "were")
             << " filled with zeros";
        losses.push_back(part.str());
    }
    if (backlog.intervals_dropped > 0)
        losses.push_back(count_of(backlog.intervals_dropped, "decoder interval was", "decoder intervals were") +
                         " dropped for gaps");
    if (backlog.resets > 0)
        losses.push_back(count_of(backlog.resets, "reset", "resets") +
                         " of the interval timing discarded the decoder intervals in progress");
    if (backlog.decoder_backlog_drops > 0)
        losses.push_back(count_of(backlog.decoder_backlog_drops, "queued decoder interval was",
                                  "queued decoder intervals were") +
                         " discarded for the decoder backlog");
    return losses;
}

std::string over(std::optional<double> since_last_line_s)
{
    if (!since_last_line_s)
        return " since the receiver started";
    // Rounded to whole seconds: 61.4 s since the last line reads "in the last 61 s".
    return " in the last " + std::to_string(std::llround(*since_last_line_s)) + " s";
}

}  // namespace

std::optional<std::string> receiver_behind_line(ReceiveBacklog const& backlog)
{
    // One second of backlog makes the receiver behind; below that a line comes only for losses of
    // the receive path itself.
    bool const behind = backlog.backlog_s >= 1.0;
    if (!behind && !received_badly(backlog))
        return std::nullopt;
    std::vector<std::string> const losses = losses_of(backlog);
    std::ostringstream line;
    // The heading goes by the worst state: behind first, then a buffer overflow (dropped samples),
    // else a plain interruption such as gaps or resets.
    if (behind)
        line << "Receiver is " << backlog.backlog_s << " s behind (buffer " << backlog.capacity_s
             << " s): decodes are delayed, ";
    else if (backlog.dropped_samples > 0)
        line << "Receive buffer (" << backlog.capacity_s << " s) overflowed: ";
    else
        line << "Receive stream interrupted: ";
    // Only reachable while behind, since each condition received_badly checks adds an entry to
    // losses.
    if (losses.empty()) {
        line << "nothing is lost";
        return line.str();
    }
    if (behind)
        line << "and ";
    line << listed(losses) << over(backlog.since_last_line_s);
    return line.str();
}

ReceiveLosses operator-(ReceiveLosses const& a, ReceiveLosses const& b)
{
    return {a.dropped_samples - b.dropped_samples, a.resets - b.resets, a.intervals_dropped - b.intervals_dropped,
            a.gap_fills - b.gap_fills, a.zero_filled_samples - b.zero_filled_samples,
            a.decoder_backlog_drops - b.decoder_backlog_drops};
}

ReceiveLosses operator+(ReceiveLosses const& a, ReceiveLosses const& b)
{
    return {a.dropped_samples + b.dropped_samples, a.resets + b.resets, a.intervals_dropped + b.intervals_dropped,
            a.gap_fills + b.gap_fills, a.zero_filled_samples + b.zero_filled_samples,
            a.decoder_backlog_drops + b.decoder_backlog_drops};
}

ReceiveLosses ReceiveLossTotals::total(ReceiveLosses const& reading) const { return reading + replaced_; }

// The totals already include earlier replaced captures, so assigning rather than adding counts
// each loss once; the new capture starts at zero, so the next total equals these totals.
void ReceiveLossTotals::capture_replaced(ReceiveLosses const& totals)
{
    // The buffer and the pool stay: their counters already hold the whole run.
    replaced_ = {.resets = totals.resets,
                 .intervals_dropped = totals.intervals_dropped,
                 .gap_fills = totals.gap_fills,
                 .zero_filled_samples = totals.zero_filled_samples};
}

ReceiverBehindLine::ReceiverBehindLine(double rate_hz, Clock::time_point start, ReceiveLosses const& counted)
    // A minute back, so the first line may come at once.
    : rate_hz_(rate_hz), last_line_(start - std::chrono::seconds(60)), told_(counted)
{
}

ReceiveBacklog ReceiverBehindLine::lost_since_told(Clock::time_point now, ReceiveLosses const& counted) const
{
    ReceiveLosses const lost = counted - told_;
    std::optional<double> since_last_line;
    // Before any line was printed there is no last line to measure from, and over() then speaks of
    // the time since the receiver started.
    if (said_)
        since_last_line = std::chrono::duration<double>(now - last_line_).count();
    return {.dropped_samples = lost.dropped_samples,
            .since_last_line_s = since_last_line,
            .rate_hz = rate_hz_,
            .resets = lost.resets,
            .intervals_dropped = lost.intervals_dropped,
            .gap_fills = lost.gap_fills,
            .zero_filled_samples = lost.zero_filled_samples,
            .decoder_backlog_drops = lost.decoder_backlog_drops};
}

std::optional<std::string> ReceiverBehindLine::look(Clock::time_point now, double backlog_s, double capacity_s,
                                                    ReceiveLosses const& counted)
{
    // Due once 60 s have passed since the last line: the constructor's start minus 60 s makes a
    // call at start already due, as 60 s exceeds this bound.
    if (now - last_line_ <= std::chrono::nanoseconds(59'999'999'999))
        return std::nullopt;
    ReceiveBacklog backlog = lost_since_told(now, counted);
    backlog.backlog_s = backlog_s;
    backlog.capacity_s = capacity_s;
    auto line = receiver_behind_line(backlog);
    // The clock and the told totals move only when a line is printed, so with nothing to say the
    // next second checks again and losses keep adding up until told.
    if (line) {
        last_line_ = now;
        said_ = true;
        told_ = counted;
    }
    return line;
}

std::optional<std::string> ReceiverBehindLine::at_stop(Clock::time_point now, ReceiveLosses const& counted) const
{
    ReceiveBacklog const lost = lost_since_told(now, counted);
    // Backlog and the decoder backlog's discards alone never make this line; when the receive path
    // did lose, those discards are listed with the rest.
    if (!received_badly(lost))
        return std::nullopt;
    return "Before the stop: " + listed(losses_of(lost)) + over(lost.since_last_line_s);
}
