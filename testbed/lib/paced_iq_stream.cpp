#include "testbed/lib/paced_iq_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/wall_clock.hpp"

namespace testbed {

namespace {

// 128 is the byte closest to zero; a constant offset of 1/256 lands at the capture centre, far
// from any channel a test listens to.
constexpr std::uint8_t kQuiet = 128;

// What happens to the stream at a pair: it is held up, it loses pairs, or it lags for good.
enum class EventKind { hold, gap, delay };

struct StreamEvent {
    std::uint64_t pair = 0;
    EventKind kind = EventKind::hold;
    double seconds = 0.0;
};

struct PacedState {
    PacedIqStream stream;
    double rate = 0.0;  // pairs per second of the wall clock, the clock's error included
    bool started = false;
    std::chrono::steady_clock::time_point start;
    std::uint64_t taken = 0;  // pairs of the stream so far, sent or lost
    std::uint64_t recording_first_pair = 0;
    std::vector<StreamEvent> events;  // in order of their pairs
    std::size_t next_event = 0;

    // The first pair of repeat m of the recording when it repeats at every multiple of align_s.
    std::uint64_t repeat_start(std::uint64_t m) const
    {
        return recording_first_pair +
               static_cast<std::uint64_t>(std::llround(static_cast<double>(m) * stream.align_s * rate));
    }

    // Where in the recording a pair of the stream lies; none for the quiet bytes around it.
    bool recording_index(std::uint64_t pair, std::uint64_t& into) const
    {
        std::uint64_t const pairs = stream.recording.size() / 2;
        if (pairs == 0 || pair < recording_first_pair)
            return false;
        into = pair - recording_first_pair;
        if (stream.loop && stream.align_s > 0) {
            auto m = static_cast<std::uint64_t>(static_cast<double>(into) / (stream.align_s * rate));
            while (repeat_start(m + 1) <= pair)
                ++m;
            while (m > 0 && repeat_start(m) > pair)
                --m;
            into = pair - repeat_start(m);
        } else if (stream.loop) {
            into %= pairs;
        }
        return into < pairs;
    }
};

}  // namespace

std::vector<std::uint8_t> rtl_tcp_bytes(std::vector<std::complex<float>> const& iq)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(iq.size() * 2);
    auto const convert = [](float v) {
        double const scaled = std::round(static_cast<double>(v) * 128.0 + 127.5);
        return static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 255.0));
    };
    for (std::complex<float> const& sample : iq) {
        bytes.push_back(convert(sample.real()));
        bytes.push_back(convert(sample.imag()));
    }
    return bytes;
}

std::function<void(std::vector<std::uint8_t>&)> paced_iq_generator(PacedIqStream stream)
{
    if (stream.rate_hz <= 0 || stream.recording.size() % 2 != 0 || !(stream.ppm > -1e6) || !std::isfinite(stream.ppm))
        throw std::invalid_argument("paced IQ stream needs a positive rate and whole I,Q pairs");
    for (auto const* list : {&stream.holds, &stream.gaps, &stream.delays}) {
        for (StreamHold const& hold : *list) {
            if (!(hold.hold_s >= 0.0) || !std::isfinite(hold.at_utc_s))
                throw std::invalid_argument("paced IQ stream hold needs a time and a length of at least 0");
        }
    }
    auto state = std::make_shared<PacedState>();
    state->stream = std::move(stream);
    state->rate = state->stream.rate_hz * (1.0 + state->stream.ppm * 1e-6);
    return [state](std::vector<std::uint8_t>& out) {
        PacedState& s = *state;
        double const rate = s.rate;
        if (!s.started) {
            s.started = true;
            s.start = std::chrono::steady_clock::now();
            double const now_s = wall_clock_seconds();
            if (s.stream.align_s > 0) {
                double const begin_s = std::ceil((now_s + 0.5) / s.stream.align_s) * s.stream.align_s;
                s.recording_first_pair = static_cast<std::uint64_t>(std::llround((begin_s - now_s) * rate));
            }
            auto const add = [&](std::vector<StreamHold> const& list, EventKind kind) {
                for (StreamHold const& hold : list) {
                    double const pair = std::ceil(std::max(0.0, hold.at_utc_s - now_s) * rate);
                    s.events.push_back({static_cast<std::uint64_t>(pair), kind, hold.hold_s});
                }
            };
            add(s.stream.holds, EventKind::hold);
            add(s.stream.gaps, EventKind::gap);
            add(s.stream.delays, EventKind::delay);
            std::stable_sort(s.events.begin(), s.events.end(),
                             [](StreamEvent const& a, StreamEvent const& b) { return a.pair < b.pair; });
        }
        while (s.next_event < s.events.size() && s.events[s.next_event].pair <= s.taken) {
            StreamEvent const& event = s.events[s.next_event++];
            auto const length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(event.seconds));
            if (event.kind == EventKind::gap) {
                // Never sent: the pacing below waits until the pairs after them are due.
                s.taken += static_cast<std::uint64_t>(std::llround(event.seconds * rate));
                continue;
            }
            // The hold-up itself, the behaviour asked for: nothing to synchronise with.
            std::this_thread::sleep_for(length);
            if (event.kind == EventKind::delay)
                s.start += length;  // every later pair falls due that much later
        }
        // Pacing the stream itself, not synchronising with anyone: a real receiver delivers at
        // its sample rate and the client stamps blocks by its own clock on arrival.
        std::uint64_t const step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate / 100));
        auto const due_at = s.start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>((s.taken + step) / rate));
        std::this_thread::sleep_until(due_at);
        auto const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
        auto const due = static_cast<std::uint64_t>(elapsed * rate);
        std::uint64_t count = std::max(due, s.taken + step) - s.taken;
        if (s.next_event < s.events.size())
            count = std::min(count, s.events[s.next_event].pair - s.taken);

        out.assign(count * 2, kQuiet);
        for (std::uint64_t k = 0; k < count; ++k) {
            std::uint64_t into = 0;
            if (!s.recording_index(s.taken + k, into))
                continue;
            out[2 * k] = s.stream.recording[2 * into];
            out[2 * k + 1] = s.stream.recording[2 * into + 1];
        }
        s.taken += count;
    };
}

}  // namespace testbed
