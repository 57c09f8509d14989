#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

// The sample stream of a live rtl_tcp server, for whole-program tests of live reception: bytes
// go out at the pace of the wall clock, and a recording can be placed at a UTC interval
// boundary the way a station on the air would transmit it.
namespace testbed {

// Unsigned 8-bit I,Q pairs as an RTL-SDR delivers them: v maps to round(v * 128 + 127.5),
// held to 0..255.
std::vector<std::uint8_t> rtl_tcp_bytes(std::vector<std::complex<float>> const& iq);

// The stream held up, as by a server whose device or link stalls, with nothing lost: when the
// pair due at UTC at_utc_s is next, nothing goes out for hold_s seconds, and then everything
// that fell due meanwhile goes out at once. A hold whose time passed before the stream began
// holds it at once.
struct StreamHold {
    double at_utc_s = 0.0;
    double hold_s = 0.0;
};

struct PacedIqStream {
    std::vector<std::uint8_t> recording;  // I,Q byte pairs, sent once; quiet carrier-free bytes around it
    int rate_hz = 0;                      // pairs per second of the wall clock
    // When > 0, the recording begins at the next UTC time that is a whole multiple of this many
    // seconds, at least half a second after the first bytes; otherwise it begins at once.
    double align_s = 0.0;
    // The recording starts again as soon as it ends, for runs longer than any file one would
    // keep; a recording of whole cycles of its tones repeats without a seam. With align_s, it
    // starts again at every later multiple of align_s instead, cut short where it is longer.
    bool loop = false;
    std::vector<StreamHold> holds = {};
    // Samples lost, as by a device or link that drops them: the pairs due from at_utc_s for
    // hold_s seconds are never sent, and the stream goes on with the pairs after them when
    // those are due, so the client hears nothing for that long.
    std::vector<StreamHold> gaps = {};
    // A delay that lasts: from at_utc_s on, every pair goes out hold_s seconds later than due.
    // Nothing is lost and nothing catches up.
    std::vector<StreamHold> delays = {};
    // The sample clock's error in parts per million: rate_hz x (1 + ppm / 1e6) pairs go out per
    // second of the wall clock, and the UTC times above (the alignment of the recording
    // included) are those of the pairs taken by that clock. The recording itself is not
    // resampled: each repeat holds the same pairs, so a transmission keeps its length in pairs
    // and begins at the pair taken at its UTC time.
    double ppm = 0.0;
};

// A generator for RtlTcpServerScript: each call waits until at least 10 ms of pairs are due
// and returns them, so the client receives rate_hz pairs per second, endlessly. The call that
// reaches a hold waits through it.
std::function<void(std::vector<std::uint8_t>&)> paced_iq_generator(PacedIqStream stream);

}  // namespace testbed
