#include "decode/run/receiver_behind_line.hpp"

#include <cmath>
#include <sstream>
#include <vector>

namespace {

std::string count_of(std::uint64_t count, char const* one, char const* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::optional<std::string> receiver_behind_line(ReceiveBacklog const& backlog)
{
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

    bool const received_badly = !losses.empty();
    if (backlog.decoder_backlog_drops > 0)
        losses.push_back(count_of(backlog.decoder_backlog_drops, "queued decoder interval was",
                                  "queued decoder intervals were") +
                         " discarded for the decoder backlog");

    bool const behind = backlog.backlog_s >= 1.0;
    if (!behind && !received_badly)
        return std::nullopt;
    std::ostringstream line;
    if (behind)
        line << "Receiver is " << backlog.backlog_s << " s behind (buffer " << backlog.capacity_s
             << " s): decodes are delayed, ";
    else if (backlog.dropped_samples > 0)
        line << "Receive buffer (" << backlog.capacity_s << " s) overflowed: ";
    else
        line << "Receive stream interrupted: ";
    if (losses.empty()) {
        line << "nothing is lost";
        return line.str();
    }
    if (behind)
        line << "and ";
    for (std::size_t i = 0; i < losses.size(); ++i) {
        if (i > 0)
            line << (i + 1 == losses.size() ? " and " : ", ");
        line << losses[i];
    }
    if (backlog.since_last_line_s)
        line << " in the last " << std::llround(*backlog.since_last_line_s) << " s";
    else
        line << " since the receiver started";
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

ReceiverBehindLine::ReceiverBehindLine(double rate_hz, Clock::time_point start, ReceiveLosses const& counted)
    // A minute back, so the first line may come at once.
    : rate_hz_(rate_hz), last_line_(start - std::chrono::seconds(60)), told_(counted)
{
}

std::optional<std::string> ReceiverBehindLine::look(Clock::time_point now, double backlog_s, double capacity_s,
                                                    ReceiveLosses const& counted)
{
    if (now - last_line_ <= std::chrono::nanoseconds(59'999'999'999))
        return std::nullopt;
    ReceiveLosses const lost = counted - told_;
    std::optional<double> since_last_line;
    if (said_)
        since_last_line = std::chrono::duration<double>(now - last_line_).count();
    auto line = receiver_behind_line({.backlog_s = backlog_s,
                                      .capacity_s = capacity_s,
                                      .dropped_samples = lost.dropped_samples,
                                      .since_last_line_s = since_last_line,
                                      .rate_hz = rate_hz_,
                                      .resets = lost.resets,
                                      .intervals_dropped = lost.intervals_dropped,
                                      .gap_fills = lost.gap_fills,
                                      .zero_filled_samples = lost.zero_filled_samples,
                                      .decoder_backlog_drops = lost.decoder_backlog_drops});
    if (line) {
        last_line_ = now;
        said_ = true;
        told_ = counted;
    }
    return line;
}

void ReceiverBehindLine::capture_replaced(ReceiveLosses const& before, ReceiveLosses const& after)
{
    ReceiveLosses moved = after - before;
    moved.dropped_samples = 0;
    moved.decoder_backlog_drops = 0;  // the decoder pool stays too
    told_ = told_ + moved;
}
