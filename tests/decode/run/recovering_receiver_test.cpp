// Both live run loops (the wideband modes and the audio mode) with a receiver that recovers its
// own stream: the silence of a recovery is not counted against the five seconds without
// samples, the silence outside recoveries is, and a recovery ends the run only by failing the
// queue with its own text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/daemon.hpp"
#include "core/options.hpp"
#include "core/stop_flag.hpp"
#include "decode/run/decode_receiver.hpp"
#include "radio/audio_mode.hpp"
#include "radio/audio_output.hpp"
#include "radio/demodulator.hpp"
#include "radio/sample_queue.hpp"
#include "testbed/lib/scripted_radio.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

constexpr double kRateHz = 64000;
constexpr char const* kFiveSeconds = "Receiver stopped delivering samples for five seconds";

enum class Loop { wideband, audio };

void PrintTo(Loop loop, std::ostream* out) { *out << (loop == Loop::wideband ? "wideband" : "audio"); }

// What the receiver does at one overload report (they come about once a second).
enum class Step { block, recovering, resumed, fail, stop };

struct RecoveryCase {
    char const* name;
    std::vector<std::pair<int, std::vector<Step>>> script;  // overload report number, steps
    std::string error;  // the run's end: this exception text, or empty for a normal return
    int ends_after;     // the report from which the run may end: not before the script says so
};

void PrintTo(RecoveryCase const& c, std::ostream* out) { *out << c.name; }

// The script as work for ScriptedRadio::at_report; blocks carry consecutive UTC stamps.
void load_script(testbed::ScriptedRadio& radio, RecoveryCase const& c)
{
    for (auto const& [report, steps] : c.script) {
        radio.at_report[report] = [steps = steps, report = report](SampleQueue& queue) {
            for (Step const step : steps) {
                switch (step) {
                case Step::block: {
                    IqBlock block;
                    block.samples.assign(6400, {0.0f, 0.0f});
                    block.utc = 1800000001.0 + report;
                    queue.push(std::move(block));
                    break;
                }
                case Step::recovering: queue.set_source_recovering(true); break;
                case Step::resumed: queue.set_source_recovering(false); break;
                case Step::fail: queue.fail("RX-888 disconnected"); break;
                case Step::stop: stop_requested = 1; break;
                }
            }
        };
    }
}

class RecoveringReceiver : public testing::TestWithParam<std::tuple<Loop, RecoveryCase>> {
protected:
    void SetUp() override { stop_requested = 0; }
    void TearDown() override { stop_requested = 0; }

    // Runs the loop to its end; the text of what it threw, empty when it returned.
    std::string run(Loop loop, testbed::ScriptedRadio& radio)
    {
        SampleQueue queue;
        Daemon daemon;
        Options options;
        options.frequency = 14080000;
        testing::internal::CaptureStderr();
        std::string error;
        if (loop == Loop::wideband) {
            options.wideband = true;
            options.receivers_only = true;
            options.decoder_channels = {{14074000, DigitalMode::FT8}};
            options.decoders = 1;
            error = error_of([&] { decode_receiver(options, &radio, queue, daemon); });
        } else {
            options.wav = (tmp_ / "out.wav").string();
            options.audio_rate = 48000;
            Demodulator demodulator(Demodulator::usb, 3000, 10, 48000, 0);
            AudioOutput output(options);
            error = error_of([&] { receive(options, radio, demodulator, output, queue, daemon); });
        }
        testing::internal::GetCapturedStderr();
        return error;
    }

private:
    TempDir tmp_;
};

TEST_P(RecoveringReceiver, TheSilenceOfARecoveryIsNotCounted)
{
    auto const& [loop, c] = GetParam();
    testbed::ScriptedRadio radio(kRateHz, 0);
    load_script(radio, c);
    EXPECT_EQ(run(loop, radio), c.error);
    EXPECT_GE(radio.overload_reports, c.ends_after);
    EXPECT_GE(radio.stops, 1);
}

using enum Step;

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveringReceiver,
    testing::Combine(
        testing::Values(Loop::wideband, Loop::audio),
        testing::Values(
            // Six seconds without samples while the receiver recovers, then reception goes on.
            RecoveryCase{"resumes_after_six_seconds", {{1, {block, recovering}}, {7, {resumed, block}}, {8, {stop}}},
                         "", 8},
            // The recovery gives up: the run ends with the receiver's reason.
            RecoveryCase{"gives_up_after_six_seconds", {{1, {block, recovering}}, {7, {fail}}},
                         "RX-888 disconnected", 7},
            // Recoveries that each end after three seconds with nothing delivered in the two that
            // follow: the silences between them add up to five seconds during the third.
            RecoveryCase{"recoveries_that_bring_nothing_back",
                         {{1, {block, recovering}},
                          {4, {resumed}},
                          {6, {recovering}},
                          {9, {resumed}},
                          {11, {recovering}},
                          {14, {resumed}},
                          {16, {recovering}},
                          {19, {resumed}},
                          {22, {stop}}},
                         kFiveSeconds, 9})),
    [](testing::TestParamInfo<std::tuple<Loop, RecoveryCase>> const& info) {
        return std::string(std::get<0>(info.param) == Loop::wideband ? "wideband_" : "audio_") +
               std::get<1>(info.param).name;
    });

}  // namespace
