#pragma once

#include "live/output.hpp"
#include "tests/support/test_clock.hpp"

// Settings that keep an Output's delivery thread on the test's clock. Header only: the support
// library links the core alone, and only the live tests that include this link the Output.
inline OutputSettings on(TestClock& clock)
{
    OutputSettings settings;
    settings.clock = clock.function();
    return settings;
}
