// The decoder capture's own work per block on a live rtl_tcp stream, beside the channelizer it
// drives: blocks as the rtl_tcp reader makes them (32768 pairs at 2.4 MS/s), stamped on arrival
// with a little jitter, through a capture with eight FT8 slots. The stamps' bookkeeping (the
// lateness of each block, a window of least lateness judged every quarter second) rides on
// every block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "decode/channelizer.hpp"
#include "decode/decoder_capture.hpp"

namespace {

constexpr double kRate = 2400000.0;
constexpr double kCentre = 14080000.0;
constexpr std::size_t kBlock = 32768;

void BM_CaptureRtlTcpBlocks(benchmark::State& state)
{
    std::vector<double> frequencies;
    std::vector<DecoderCapture::Slot> slots;
    for (std::uint64_t i = 0; i < 8; ++i) {
        frequencies.push_back(kCentre - 800000.0 + 200000.0 * static_cast<double>(i));
        slots.push_back({frequencies.back(), DigitalMode::FT8, i});
    }
    auto channelizer = std::make_unique<Channelizer::Impl>(kRate, kCentre, 2500.0, 1.0, frequencies, nullptr);
    std::uint64_t jobs = 0;
    DecoderCapture capture(std::move(channelizer), slots, [&](DecodeJob) { ++jobs; });
    capture.set_unmarked_losses(state.range(0) != 0);
    IqBlock block;
    block.samples.resize(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i)
        block.samples[i] = {static_cast<float>(std::sin(0.001 * static_cast<double>(i))), 0.0f};
    double utc = 1700000040.0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        // Jitter of up to 3 ms, as the reader thread wakes.
        double const late = 0.003 * std::fabs(std::sin(0.37 * static_cast<double>(n++)));
        capture.push_block(block, utc + late);
        utc += static_cast<double>(kBlock) / kRate;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["jobs"] = static_cast<double>(jobs);
}

}  // namespace

BENCHMARK(BM_CaptureRtlTcpBlocks)->Arg(1)->Unit(benchmark::kMicrosecond);
