/*
 * Turns decoded WSPR spots into URL-encoded WSPRnet form posts and uploads them one at a time from
 * a background thread. submit filters spots by age and validity and drops a repeat of the same
 * sender, dial MHz and slot seen within the last 600 seconds. It then queues the form body under
 * the shared mutex. The uploader thread started by Impl takes bodies in order, skips any older
 * than 600 seconds at upload time and waits 200 ms between posts. Accepted, sent, failed,
 * duplicate and dropped counts sit under the same mutex for stats, and stop clears the queue,
 * wakes the thread and joins it.
 */
#include "report/wspr_reporter.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/format_utc.hpp"
#include "core/log_line.hpp"
#include "core/station_checks.hpp"
#include "core/version.hpp"
#include "report/post_form_with_curl.hpp"

namespace {

constexpr char const* endpoint_url = "http://wsprnet.org/post/";
// At most this many bodies wait; further spots are counted as dropped until the thread catches up.
constexpr std::size_t queue_limit = 1024;
// Age limit in seconds, applied when a spot is submitted and again just before it is uploaded.
constexpr double spot_lifetime_s = 600.0;
constexpr auto upload_gap = std::chrono::milliseconds(200);

struct WsprUpload {
    double spot_time = 0.0;
    std::string body;
};

std::int64_t system_seconds()
{
    // Whole seconds since the epoch, rounded down; this is the default clock.
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// to_chars is locale-free, so a daemon started under a comma-decimal locale posts the same form.
std::string fixed(double value, int decimals)
{
    char buffer[64];
    // Fixed notation with a set number of decimals: fixed(-0.34, 1) gives "-0.3". A value that
    // does not fit the buffer is reported as an invalid spot.
    auto const [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (error != std::errc())
        throw InvalidWsprSpot();
    return std::string(buffer, end);
}

void append_encoded(std::string& out, std::string const& value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : value) {
        auto const byte = static_cast<unsigned char>(c);
        // Unreserved characters pass unchanged. Every other byte, including each byte of a
        // multibyte character, becomes %XX in upper-case hex: a space becomes %20 and a slash %2F.
        bool const plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
}

bool spot_is_valid(std::string const& receiver_call, std::string const& receiver_grid, double start_utc,
                   double dial_hz, DecodedSpot const& spot)
{
    // All limits are inclusive. The start must be a whole multiple of 120 seconds, and the
    // sender's grid may be empty.
    return is_valid_callsign(receiver_call) && is_valid_locator(receiver_grid) && is_valid_callsign(spot.sender) &&
           (spot.grid.empty() || is_valid_locator(spot.grid)) && spot.dbm >= 0 && spot.dbm <= 60 &&
           spot.snr >= -50 && spot.snr <= 50 && std::isfinite(start_utc) && start_utc >= 0.0 &&
           start_utc <= 4294967295.0 && std::fmod(start_utc, 120.0) == 0.0 && std::isfinite(dial_hz) &&
           dial_hz >= 1000.0 && dial_hz <= 2000000000.0 && spot.audio_hz >= 1350 && spot.audio_hz <= 1650 &&
           std::isfinite(spot.dt) && std::fabs(spot.dt) <= 10.0 && spot.drift >= -10 && spot.drift <= 10;
}

// The fields in ascending byte order of their keys, as WSPRnet's form expects them.
std::string form_body(std::string const& receiver_call, std::string const& receiver_grid, double start_utc,
                      double dial_hz, DecodedSpot const& spot)
{
    // start_utc has already been checked to be a whole, non-negative multiple of 120, so the cast
    // loses nothing.
    auto const time = static_cast<std::time_t>(start_utc);
    // Frequencies are sent in MHz with six decimals: a dial of 14095600 Hz and audio of 1500 Hz
    // give rqrg=14.095600 and tqrg=14.097100.
    std::pair<char const*, std::string> const fields[] = {
        {"date", format_utc(time, "%y%m%d")},
        {"dbm", std::to_string(spot.dbm)},
        {"drift", std::to_string(spot.drift)},
        {"dt", fixed(spot.dt, 1)},
        {"function", "wspr"},
        {"mode", "2"},
        {"rcall", receiver_call},
        {"rgrid", receiver_grid},
        {"rqrg", fixed(dial_hz / 1e6, 6)},
        {"sig", std::to_string(spot.snr)},
        {"tcall", spot.sender},
        {"tgrid", spot.grid},
        {"time", format_utc(time, "%H%M")},
        {"tqrg", fixed((dial_hz + spot.audio_hz) / 1e6, 6)},
        {"version", program_identifier},
    };
    std::string body;
    for (auto const& [key, value] : fields) {
        // Pairs are joined with '&', and only the values are encoded, since the keys are already
        // plain.
        if (!body.empty())
            body += '&';
        body += key;
        body += '=';
        append_encoded(body, value);
    }
    return body;
}

}  // namespace

struct WsprReporter::Impl {
    std::string receiver_call;
    std::string receiver_grid;
    Upload upload;
    Clock clock;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<WsprUpload> queue;
    std::map<std::string, double> recent;  // duplicate key -> spot time
    std::atomic<bool> stop{false};
    std::uint64_t accepted = 0;
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t dropped = 0;
    std::thread uploader;  // last: it starts once everything it touches is built

    // An empty Upload or Clock falls back to post_wspr_spots and system_seconds.
    Impl(std::string call, std::string grid, Upload upload_in, Clock clock_in)
        : receiver_call(std::move(call)),
          receiver_grid(std::move(grid)),
          upload(upload_in ? std::move(upload_in) : Upload(post_wspr_spots)),
          clock(clock_in ? std::move(clock_in) : Clock(system_seconds)),
          uploader([this] { run(); })
    {
    }

    void run();
};

void WsprReporter::Impl::run()
{
    for (;;) {
        WsprUpload next;
        {
            std::unique_lock lock(mutex);
            // Stop takes precedence over a non-empty queue; stop() counts whatever is left as
            // dropped.
            wake.wait(lock, [&] { return stop.load() || !queue.empty(); });
            if (stop.load())
                return;
            next = std::move(queue.front());
            queue.pop_front();
        }
        bool ok = false;
        // A spot that waited too long would reach WSPRnet as a stale report: it counts as lost.
        if (static_cast<double>(clock()) - next.spot_time <= spot_lifetime_s) {
            try {
                // The stop flag is passed on, so a post in progress can give up when the reporter
                // stops.
                ok = upload(next.body, stop);
            } catch (...) {
                ok = false;  // whatever went wrong, the outcome is uncertain: never retried
            }
        }
        {
            std::scoped_lock lock(mutex);
            ++(ok ? sent : failed);
        }
        // No log line is written while stopping, when failures are expected.
        if (!ok && !stop.load())
            log_line("WSPRnet upload failed or expired; reception continues (no automatic retry of uncertain uploads)");
        std::unique_lock lock(mutex);
        // The gap between posts; it ends early once stop is set.
        wake.wait_for(lock, upload_gap, [&] { return stop.load(); });
    }
}

WsprReporter::WsprReporter(std::string receiver_call, std::string receiver_grid, Upload upload, Clock clock)
{
    // The identity is checked before Impl exists, so a bad identity never starts the upload
    // thread.
    if (!is_valid_callsign(receiver_call) || !is_valid_locator(receiver_grid))
        throw std::runtime_error("Invalid WSPRnet station identity");
    impl_ = std::make_unique<Impl>(std::move(receiver_call), std::move(receiver_grid), std::move(upload),
                                   std::move(clock));
}

WsprReporter::~WsprReporter() { stop(); }

void WsprReporter::submit(double start_utc, double dial_hz, DecodedSpot const& spot)
{
    Impl& impl = *impl_;
    auto const now = static_cast<double>(impl.clock());
    // Spots from the future or older than 600 s are ignored without an error.
    if (start_utc > now || start_utc < now - spot_lifetime_s)
        return;
    // The receiver's own transmissions are never reported.
    if (spot.sender == impl.receiver_call)
        return;
    if (!spot_is_valid(impl.receiver_call, impl.receiver_grid, start_utc, dial_hz, spot))
        throw InvalidWsprSpot();
    std::string body;
    try {
        body = form_body(impl.receiver_call, impl.receiver_grid, start_utc, dial_hz, spot);
    } catch (std::runtime_error const&) {
        throw InvalidWsprSpot();
    }
    // The key joins the sender, the whole dial MHz and the slot start: sender S on 14095600 Hz at
    // 1200 gives "S:14:1200".
    std::string key = spot.sender + ":" + std::to_string(static_cast<std::int64_t>(dial_hz / 1e6)) + ":" +
                      std::to_string(static_cast<std::int64_t>(start_utc));

    {
        std::scoped_lock lock(impl.mutex);
        if (impl.stop.load())
            return;
        // Entries past the age limit are purged first, so the map holds only keys of the last 600
        // s.
        std::erase_if(impl.recent, [&](auto const& entry) { return entry.second < now - spot_lifetime_s; });
        if (impl.recent.contains(key)) {
            ++impl.duplicates;
            return;
        }
        // The full-queue check comes after the duplicate check, and a dropped spot is not recorded
        // in recent, so a later copy of it can still be queued.
        if (impl.queue.size() >= queue_limit) {
            ++impl.dropped;
            return;
        }
        impl.recent.emplace(std::move(key), start_utc);
        impl.queue.push_back(WsprUpload{start_utc, std::move(body)});
        ++impl.accepted;
    }
    // The thread is notified after the lock is released, so it can take the lock at once.
    impl.wake.notify_one();
}

void WsprReporter::stop()
{
    if (!impl_)
        return;
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->stop.store(true);
        // Spots still queued are counted as dropped. A second call finds an empty queue and a
        // thread that is no longer joinable, so it changes nothing.
        impl_->dropped += impl_->queue.size();
        impl_->queue.clear();
    }
    impl_->wake.notify_all();
    impl_->stop.notify_all();  // an upload waiting on the flag itself gives up at once
    if (impl_->uploader.joinable())
        impl_->uploader.join();
}

WsprReporterStats WsprReporter::stats() const
{
    std::scoped_lock lock(impl_->mutex);
    return WsprReporterStats{impl_->queue.size(), impl_->accepted, impl_->sent,
                             impl_->failed,       impl_->duplicates, impl_->dropped};
}

bool post_wspr_spots(std::string const& body, std::atomic<bool> const& stop)
{
    return post_form_with_curl(endpoint_url, body, stop);
}
