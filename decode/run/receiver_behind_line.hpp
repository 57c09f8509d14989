#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The receive path as the run loop's once-a-minute backlog line sees it. The counts are losses
// since the last such line, or since the receiver started when there was none.
struct ReceiveBacklog {
    double backlog_s = 0.0;   // deepest backlog of the last second
    double capacity_s = 0.0;  // what the buffer holds
    // IQ samples refused by the full buffer, and how long ago the last line was.
    std::uint64_t dropped_samples = 0;
    std::optional<double> since_last_line_s;
    double rate_hz = 0.0;
    // What the decoder capture lost: resets of the interval timing (each throws away every
    // interval in progress), intervals dropped for gaps, and gaps bridged with zeros.
    std::uint64_t resets = 0;
    std::uint64_t intervals_dropped = 0;
    std::uint64_t gap_fills = 0;
    std::uint64_t zero_filled_samples = 0;
    // Complete intervals the decoder pool threw away because its queue was full.
    std::uint64_t decoder_backlog_drops = 0;
};

// While the receiver is a second or more behind and nothing was lost: "Receiver is B s behind
// (buffer C s): decodes are delayed, nothing is lost". Once anything was lost the line says what
// instead (dropped IQ in seconds and samples, zero-filled gaps, dropped intervals, resets,
// intervals the decoder backlog discarded) and over what time, whatever the backlog is now: no
// loss of the receive path goes untold. Nothing while the receiver keeps up and the receive path
// loses nothing: the decoder backlog's discards alone are told by the pool's own lines.
std::optional<std::string> receiver_behind_line(ReceiveBacklog const& backlog);

// Running totals of the receive path's losses: IQ refused by the receive buffer, the decoder
// capture's counters, and the intervals the decoder pool discarded for its backlog. Differences
// of two readings are the losses in between.
struct ReceiveLosses {
    std::uint64_t dropped_samples = 0;
    std::uint64_t resets = 0;
    std::uint64_t intervals_dropped = 0;
    std::uint64_t gap_fills = 0;
    std::uint64_t zero_filled_samples = 0;
    std::uint64_t decoder_backlog_drops = 0;

    friend ReceiveLosses operator-(ReceiveLosses const& a, ReceiveLosses const& b);
    friend ReceiveLosses operator+(ReceiveLosses const& a, ReceiveLosses const& b);
};

// The running totals of a whole run. A band change replaces the capture, and the new one counts
// from zero; the receive buffer and the decoder pool stay. What the replaced captures counted
// therefore stays in the totals, and every difference of two totals (the hour's losses, those
// since the last line) holds across a swap.
class ReceiveLossTotals {
public:
    // The run's totals from a reading of the buffer, the capture in use and the pool.
    ReceiveLosses total(ReceiveLosses const& reading) const;

    // The capture was replaced; `totals` are the run's totals as read just before the swap.
    void capture_replaced(ReceiveLosses const& totals);

private:
    ReceiveLosses replaced_;  // the capture's counters of the replaced captures; nothing else
};

// When the backlog line is due and what it counts: at most one line a minute, the first as
// soon as there is anything to say, each telling the losses since the one before.
class ReceiverBehindLine {
public:
    using Clock = std::chrono::steady_clock;

    // The receiver started at `start` with `counted` losses already on the counters; those are
    // not told.
    ReceiverBehindLine(double rate_hz, Clock::time_point start, ReceiveLosses const& counted);

    // Once a second, with the deepest backlog of that second and the run's totals now: the
    // line to print, if one is due.
    std::optional<std::string> look(Clock::time_point now, double backlog_s, double capacity_s,
                                    ReceiveLosses const& counted);

    // When the receiver has stopped, with the run's totals: "Before the stop: " and the losses
    // no line has told yet (those of the last minute), named as the backlog line names them,
    // when the receive path lost anything since.
    std::optional<std::string> at_stop(Clock::time_point now, ReceiveLosses const& counted) const;

private:
    ReceiveBacklog lost_since_told(Clock::time_point now, ReceiveLosses const& counted) const;

    double rate_hz_;
    Clock::time_point last_line_;
    bool said_ = false;
    ReceiveLosses told_;  // the running totals at the last line
};
