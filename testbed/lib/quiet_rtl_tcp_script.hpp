#pragma once

#include "testbed/lib/rtl_tcp_server.hpp"

namespace testbed {

// A live receiver on the air with nothing to hear: the server streams quiet bytes at rate_hz
// I,Q pairs per second of the wall clock, for as long as the client reads.
RtlTcpServerScript quiet_rtl_tcp_script(int rate_hz);

}  // namespace testbed
