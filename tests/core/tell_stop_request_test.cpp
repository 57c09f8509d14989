// The line that tells which signal stopped a run: its words for each stop signal, told once
// however often and wherever the run asks, and nothing for a stop that no signal asked for. With
// the handler (a second signal, an ask before the signal came): tests/app/stop_signals_test.cpp.
#include "core/tell_stop_request.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/stop_flag.hpp"
#include "tests/support/stderr_tap.hpp"

namespace {

// What the handler left in stop_signal, and what the run then tells.
struct TellCase {
    std::string name;
    int signal;
    std::string told;
};

void PrintTo(TellCase const& c, std::ostream* out) { *out << c.name; }

class TellStopRequest : public testing::TestWithParam<TellCase> {
protected:
    void TearDown() override { stop_signal.store(0); }
};

// The loop that notices the stop, the pool's close and the end of the run each ask: one line.
TEST_P(TellStopRequest, TellsTheSignalOnceHoweverOftenAsked)
{
    stop_signal.store(GetParam().signal);
    StderrTap tap;
    tell_stop_request();
    tell_stop_request();
    tell_stop_request();
    EXPECT_EQ(tap.text_until_now(), GetParam().told);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TellStopRequest,
    testing::Values(TellCase {"sigint", SIGINT, "Stop requested by SIGINT\n"},
                    TellCase {"sigterm", SIGTERM, "Stop requested by SIGTERM\n"},
                    TellCase {"sighup", SIGHUP, "Stop requested by SIGHUP\n"},
                    // A stop set without a signal (a scripted receiver that ran out), or the end
                    // of the input: neither a name nor a number.
                    TellCase {"no_signal", 0, ""},
                    // A number the handler never stores is not told as something it is not.
                    TellCase {"not_a_stop_signal", SIGUSR1, ""}),
    [](testing::TestParamInfo<TellCase> const& info) { return info.param.name; });

}  // namespace
