#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "radio/iq_block.hpp"
#include "radio/radio.hpp"

namespace testbed {

// A stand-in for receiver hardware: on start it hands its prepared blocks to the queue, the way
// a stream thread would, then optionally fails the stream. Counts what the run loop asked of it.
// What it does later follows the run loop's overload reports, which come about once a second:
// a script in seconds without a stream thread of its own.
class ScriptedRadio : public Radio {
public:
    ScriptedRadio(double rate_hz, double tuning_offset_hz);

    void start(SampleQueue& queue) override;
    void stop() override;
    double sample_rate() const override;
    double tuning_offset() const override;
    void report_overload() override;

    // Splits IQ into blocks of block_size; the blocks whose indexes are listed are marked as
    // discontinuities.
    void queue_iq(std::vector<std::complex<float>> const& iq, std::size_t block_size,
                  std::vector<std::size_t> const& discontinuities = {});

    // Asks the run to stop (stop_requested) once the queue is drained, so that a run ends after
    // all of its blocks however slowly they are taken: a second of overload reports in which no
    // pop found anything queued means every block was taken and written. From the third report
    // on, since the first comes before any pop; a run that never drains ends in the loop's own
    // silence limit instead of hanging.
    void stop_once_drained();

    std::vector<IqBlock> blocks;
    std::string failure;  // handed to SampleQueue::fail after the blocks, when not empty
    // Done at the n-th overload report (from 1) with the queue given to start, on the run loop's
    // thread.
    std::map<int, std::function<void(SampleQueue&)>> at_report;
    int starts = 0;
    int stops = 0;
    int overload_reports = 0;

private:
    SampleQueue* queue_ = nullptr;
    double rate_hz_;
    double tuning_offset_hz_;
};

}  // namespace testbed
