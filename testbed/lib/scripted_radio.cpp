/*
 * Implements a scripted receiver: queue_iq prepares blocks beforehand, start moves them into the
 * queue and may then fail it, and report_overload counts reports and runs the action keyed to that
 * count against the queue start remembered.
 */
#include "testbed/lib/scripted_radio.hpp"

#include <algorithm>

#include "core/stop_flag.hpp"
#include "radio/sample_queue.hpp"

namespace testbed {

ScriptedRadio::ScriptedRadio(double rate_hz, double tuning_offset_hz)
    : rate_hz_(rate_hz), tuning_offset_hz_(tuning_offset_hz)
{
}

void ScriptedRadio::start(SampleQueue& queue)
{
    ++starts;
    queue_ = &queue;
    for (IqBlock& block : blocks)
        queue.push(std::move(block));
    // Emptied after the moves, so a later start pushes no leftover moved-from blocks.
    blocks.clear();
    if (!failure.empty())
        queue.fail(failure.c_str());
}

void ScriptedRadio::stop() { ++stops; }

double ScriptedRadio::sample_rate() const { return rate_hz_; }

double ScriptedRadio::tuning_offset() const { return tuning_offset_hz_; }

void ScriptedRadio::report_overload()
{
    ++overload_reports;
    auto const found = at_report.find(overload_reports);
    // Reports before start find no queue and run nothing, though the count still advances.
    if (found != at_report.end() && queue_ != nullptr)
        found->second(*queue_);
}

void ScriptedRadio::stop_once_drained()
{
    // Sets reports 2 through 60, replacing any actions already keyed there.
    for (int report = 2; report <= 60; ++report)
        at_report[report] = [](SampleQueue& queue) {
            if (queue.take_deepest_seconds() == 0.0)
                stop_requested = 1;
        };
}

void ScriptedRadio::queue_iq(std::vector<std::complex<float>> const& iq, std::size_t block_size,
                             std::vector<std::size_t> const& discontinuities)
{
    // The last block holds the remainder, e.g. 10 samples in blocks of 4 give 4, 4 and 2.
    for (std::size_t at = 0; at < iq.size(); at += block_size) {
        IqBlock block;
        block.samples.assign(iq.begin() + static_cast<std::ptrdiff_t>(at),
                             iq.begin() + static_cast<std::ptrdiff_t>(std::min(iq.size(), at + block_size)));
        // The index is blocks.size() before this push, so it counts blocks from earlier queue_iq
        // calls too.
        block.discontinuity =
            std::find(discontinuities.begin(), discontinuities.end(), blocks.size()) != discontinuities.end();
        blocks.push_back(std::move(block));
    }
}

}  // namespace testbed
