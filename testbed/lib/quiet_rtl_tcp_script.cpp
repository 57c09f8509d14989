/*
 * Builds a script whose endless generator paces an empty recording, so only quiet bytes go out.
 */
#include "testbed/lib/quiet_rtl_tcp_script.hpp"

#include "testbed/lib/paced_iq_stream.hpp"

namespace testbed {

RtlTcpServerScript quiet_rtl_tcp_script(int rate_hz)
{
    RtlTcpServerScript script;
    script.generator = paced_iq_generator({{}, rate_hz, 0.0});
    return script;
}

}  // namespace testbed
