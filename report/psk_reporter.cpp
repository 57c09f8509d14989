/*
 * Collects spots from decoder threads and sends them to PSK Reporter in batches from one sender
 * thread. submit validates each spot, applies a 300-second per-sender repeat window and appends it
 * to a bounded queue under the mutex. The sender loop wakes when a full datagram is queued or the
 * interval ends, takes what fits, drops stale spots and filters duplicates through the sqlite
 * suppression state. It then sends through the hook or the UDP link. A failed send undoes
 * suppression and requeues the spots; stop makes the loop flush the queue and return.
 */
#include "report/psk_reporter.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/log_line.hpp"
#include "core/ascii_case.hpp"
#include "core/state_directory.hpp"
#include "core/station_checks.hpp"
#include "report/ipfix_datagram.hpp"
#include "report/psk_collector_link.hpp"
#include "report/psk_suppression.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char collector_host[] = "report.pskreporter.info";
constexpr char collector_service[] = "4739";
constexpr std::size_t queue_limit = 4096;
constexpr std::size_t recent_senders_limit = 65535;
constexpr auto repeat_window = std::chrono::seconds(300);
constexpr std::int64_t stale_before_s = 600;
constexpr std::int64_t stale_after_s = 60;
// A batch leaves room for the spot set's worst-case padding.
constexpr std::size_t padding_reserve = 3;

// A mode is 1 to 16 characters of capitals, digits, '-' and '/'. 'FT8' passes, while 'ft8' and
// 'unknown' fail.
bool is_valid_mode(std::string const& mode)
{
    if (mode.empty() || mode.size() > 16)
        return false;
    return std::all_of(mode.begin(), mode.end(), [](char c) {
        return c == '-' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    });
}

// Wall-clock window: with now = 1000, times 400 through 1060 are fresh, and 399 and 1061 are
// stale.
bool is_stale(std::uint32_t time, std::int64_t now)
{
    std::int64_t const t = time;
    return t < now - stale_before_s || t > now + stale_after_s;
}

std::uint32_t draw_observation_domain()
{
    std::random_device device;
    return static_cast<std::uint32_t>(device());
}

}  // namespace

// An explicit policy path wins. With a send hook and no path the state lives in an in-memory
// database; otherwise it goes to psk-dedup.sqlite3 under the state directory.
std::string psk_suppression_path(std::string const& policy_path, bool has_send_hook)
{
    if (!policy_path.empty())
        return policy_path;
    if (has_send_hook)
        return ":memory:";
    return state_directory("psk-dedup.sqlite3");
}

struct PskReporter::Impl {
    Impl(std::string call, std::string grid, SendHook send, std::chrono::milliseconds period, SentHook sent,
         PskReportPolicy clocks);
    ~Impl() { stop(); }
    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    void submit(PskSpot const& spot);
    void stop();
    PskReporterStats stats() const;

    void run();
    void loop();
    // Puts spots back at the queue front in their order, then trims the newest beyond the bound.
    // Mutex held.
    void put_back(std::vector<PskSpot>& batch);
    void wait_for_stop_until(std::unique_lock<std::mutex>& lock, SteadyClock::time_point until);
    // The suppression state's steps on the sender thread; a failure says which file it is, where
    // sqlite's own text ("database is locked") would not.
    std::vector<SuppressionUndo> suppress(std::vector<PskSpot>& batch, std::int64_t wall, std::string const& owner);
    void roll_back(std::vector<SuppressionUndo> const& undo);

    std::string receiver_call;
    std::string receiver_grid;
    SendHook send_hook;
    SentHook sent_hook;
    PskReportPolicy policy;
    SqliteConnection suppression;
    std::string suppression_path;
    // Counts batches handed to suppression. Together with the observation domain and process id it
    // forms each batch's owner string.
    std::uint64_t batch_number = 0;
    std::chrono::milliseconds interval;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<PskSpot> queue;
    // The last accepted time per sender call on the monotonic clock; only submit touches it, under
    // the mutex.
    std::unordered_map<std::string, SteadyClock::time_point> recent_senders;
    // Atomic so link.send can poll it without the mutex, yet always set under the mutex so
    // condition-variable waits see it.
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::uint64_t sent = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t dropped = 0;
    std::uint64_t failures = 0;
    std::uint64_t invalid = 0;
    std::uint64_t stale = 0;
    // The sum of ipfix_record_size over the queue, kept in step by submit, put_back, loop and run.
    // It is compared with the budget to decide an early send.
    std::int64_t queued_bytes = 0;
    // The size of a datagram with no spots, built from the real receiver call and grid.
    std::size_t fixed_size = 0;
    // The IPFIX sequence, which advances by the spot count of each datagram sent and not on
    // failure.
    std::uint32_t sequence = 0;
    std::uint32_t observation_domain = 0;
    // Declared after policy, so policy's monotonic clock is already initialized when this member
    // copies it.
    PskCollectorLink link{collector_host, collector_service, policy.monotonic};
};

PskReporter::Impl::Impl(std::string call, std::string grid, SendHook send, std::chrono::milliseconds period,
                        SentHook sent, PskReportPolicy clocks)
    : receiver_call(upper_ascii(call)),
      receiver_grid(upper_ascii(grid)),
      send_hook(std::move(send)),
      sent_hook(std::move(sent)),
      policy(std::move(clocks)),
      interval(period),
      observation_domain(draw_observation_domain())
{
    // The interval must be at least 1 ms. Call and grid were upper-cased before this check.
    if (!is_valid_callsign(receiver_call) || !is_valid_locator(receiver_grid) || interval.count() < 1)
        throw std::runtime_error("Invalid PSK Reporter identity or interval");
    suppression_path = psk_suppression_path(policy.path, static_cast<bool>(send_hook));
    if (!policy.now || !policy.monotonic)
        throw std::runtime_error("Invalid PSK Reporter clock");
    // Computed before the thread starts, because loop reads it without the mutex. Export time,
    // sequence and domain do not change the size, so zeros serve.
    fixed_size = build_ipfix_packet(receiver_call, receiver_grid, {}, 0, 0, observation_domain).size();
    thread = std::thread([this] { run(); });
}

void PskReporter::Impl::submit(PskSpot const& original)
{
    std::scoped_lock lock(mutex);
    if (stopping.load())
        return;
    PskSpot spot = original;
    spot.sender_call = upper_ascii(spot.sender_call);
    spot.sender_grid = upper_ascii(spot.sender_grid);
    // The receiver's own spots are discarded without being counted.
    if (spot.sender_call == receiver_call)
        return;
    // The SNR range matches the signed byte the datagram stores, so the clamp there never alters
    // an accepted value.
    if (!is_valid_callsign(spot.sender_call) || !(spot.sender_grid.empty() || is_valid_locator(spot.sender_grid)) ||
        spot.frequency_hz == 0 || spot.snr < -128 || spot.snr > 127 || !is_valid_mode(spot.mode)) {
        ++invalid;
        return;
    }
    if (is_stale(spot.time, policy.now())) {
        ++stale;
        return;
    }
    auto const m = policy.monotonic();
    auto const known = recent_senders.find(spot.sender_call);
    // A repeat within 300 s of a call's last accepted spot counts as a duplicate. The map entry is
    // not refreshed here, so the window runs from that accepted spot.
    if (known != recent_senders.end() && m - known->second < repeat_window) {
        ++duplicates;
        return;
    }
    // Past 65535 entries, expired ones are pruned first. If the map is still over the limit, a new
    // call is dropped, while a call already present may refresh its entry.
    if (recent_senders.size() > recent_senders_limit) {
        std::erase_if(recent_senders, [&](auto const& entry) { return m - entry.second >= repeat_window; });
        if (recent_senders.size() > recent_senders_limit && !recent_senders.contains(spot.sender_call)) {
            ++dropped;
            return;
        }
    }
    recent_senders[spot.sender_call] = m;
    // A full queue loses its oldest spot to make room for the newest.
    if (queue.size() >= queue_limit) {
        queued_bytes -= static_cast<std::int64_t>(ipfix_record_size(queue.front()));
        queue.pop_front();
        ++dropped;
    }
    queued_bytes += static_cast<std::int64_t>(ipfix_record_size(spot));
    queue.push_back(std::move(spot));
    cv.notify_one();
}

void PskReporter::Impl::stop()
{
    {
        std::scoped_lock lock(mutex);
        // A second stop finds the thread already joined and only returns.
        stopping.exchange(true);
    }
    cv.notify_all();
    if (thread.joinable())
        thread.join();
}

PskReporterStats PskReporter::Impl::stats() const
{
    std::scoped_lock lock(mutex);
    return {queue.size(), sent, duplicates, dropped, failures, invalid, stale};
}

void PskReporter::Impl::put_back(std::vector<PskSpot>& batch)
{
    // Walked backwards so push_front restores the batch in its original order ahead of anything
    // queued meanwhile. The trim below then drops from the newest end.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        queued_bytes += static_cast<std::int64_t>(ipfix_record_size(*it));
        queue.push_front(std::move(*it));
    }
    batch.clear();
    while (queue.size() > queue_limit) {
        queued_bytes -= static_cast<std::int64_t>(ipfix_record_size(queue.back()));
        queue.pop_back();
        ++dropped;
    }
}

void PskReporter::Impl::wait_for_stop_until(std::unique_lock<std::mutex>& lock, SteadyClock::time_point until)
{
    // Returns at the deadline or once stopping is set; a notification from submit alone does not
    // end the wait.
    cv.wait_until(lock, until, [&] { return stopping.load(); });
}

std::vector<SuppressionUndo> PskReporter::Impl::suppress(std::vector<PskSpot>& batch, std::int64_t wall,
                                                         std::string const& owner)
{
    try {
        // Removes suppressed spots from batch in place and returns what is needed to undo the
        // records it made.
        return suppress_duplicates(suppression.get(), receiver_call, batch, wall, owner);
    } catch (std::exception const& error) {
        throw suppression_state_error(suppression_path, error.what());
    }
}

void PskReporter::Impl::roll_back(std::vector<SuppressionUndo> const& undo)
{
    try {
        rollback_suppression(suppression.get(), receiver_call, undo);
    } catch (std::exception const& error) {
        throw suppression_state_error(suppression_path, error.what());
    }
}

void PskReporter::Impl::run()
{
    // Anything thrown out of loop ends reporting for good. stopping is set so later submits are
    // ignored, and everything queued is counted as dropped.
    try {
        loop();
    } catch (std::exception const& error) {
        {
            std::scoped_lock lock(mutex);
            stopping.exchange(true);
            dropped += queue.size();
            ++failures;
            queue.clear();
            queued_bytes = 0;
        }
        log_line(std::string("PSK Reporter stopped: ") + error.what() + "; ALL.TXT capture continues");
    }
}

void PskReporter::Impl::loop()
{
    // The first send waits one full interval after start.
    auto deadline = SteadyClock::now() + interval;
    std::unique_lock lock(mutex);
    for (;;) {
        while (!stopping.load()) {
            // Leaves early once queued records plus the fixed part reach the datagram budget;
            // otherwise it waits for the deadline or a notification.
            if (!queue.empty() && static_cast<std::size_t>(queued_bytes) + fixed_size >= ipfix_datagram_budget)
                break;
            if (SteadyClock::now() >= deadline)
                break;
            cv.wait_until(lock, deadline);
        }
        if (queue.empty()) {
            // Stopping with an empty queue ends the thread. While stopping, each pass sends
            // another batch until the queue is empty.
            if (stopping.load())
                return;
            deadline = SteadyClock::now() + interval;
            continue;
        }

        std::vector<PskSpot> batch;
        std::size_t batch_bytes = fixed_size;
        // Takes spots in queue order while each still fits with up to 3 bytes of set padding, and
        // stops at the first spot that does not fit.
        while (!queue.empty() &&
               batch_bytes + ipfix_record_size(queue.front()) + padding_reserve <= ipfix_datagram_budget) {
            std::size_t const size = ipfix_record_size(queue.front());
            batch_bytes += size;
            queued_bytes -= static_cast<std::int64_t>(size);
            batch.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        // The mutex is released around clock reads, sqlite and the network so submit is never held
        // up by them. It is taken back only to update counters or the queue.
        lock.unlock();

        std::vector<SuppressionUndo> undo;
        std::int64_t wall = 0;
        try {
            wall = policy.now();
            std::size_t const before = batch.size();
            std::erase_if(batch, [&](PskSpot const& spot) { return is_stale(spot.time, wall); });
            lock.lock();
            stale += before - batch.size();
            // The lock is held again at every continue, as the top of the loop expects.
            if (batch.empty())
                continue;
            lock.unlock();

            // Opened lazily on the sender thread. An open failure is handled like a failed send
            // and retried after an interval.
            if (!suppression)
                suppression = open_suppression_db(suppression_path);
            ++batch_number;
            // Domain 7, pid 1234 and the third batch give the owner 7:1234:3.
            std::string const owner = std::to_string(observation_domain) + ":" + std::to_string(::getpid()) + ":" +
                                      std::to_string(batch_number);
            std::size_t const unfiltered = batch.size();
            undo = suppress(batch, wall, owner);
            lock.lock();
            duplicates += unfiltered - batch.size();
            if (batch.empty())
                continue;

            // Taken early for a full datagram, but stale or suppressed spots made room: wait for
            // the deadline with the spots back in the queue rather than send a half-empty datagram.
            std::size_t total = fixed_size;
            std::size_t largest = queue.empty() ? 0 : ipfix_record_size(queue.front());
            for (PskSpot const& spot : batch) {
                total += ipfix_record_size(spot);
                largest = std::max(largest, ipfix_record_size(spot));
            }
            // With a fixed part of 100, batch records of 400 and a largest record of 60, a budget
            // of at least 563 means another such spot would still fit. The batch then goes back to
            // wait, unless stopping or past the deadline.
            if (!stopping.load() && SteadyClock::now() < deadline &&
                total + largest + padding_reserve <= ipfix_datagram_budget) {
                lock.unlock();
                // Suppression is undone before the spots rejoin the queue, so on the next pass
                // they are not taken for duplicates of themselves.
                roll_back(undo);
                undo.clear();
                lock.lock();
                put_back(batch);
                continue;
            }
            lock.unlock();

            // The export time is this batch's wall-clock reading, and the sequence counts the
            // spots sent before it.
            auto const datagram = build_ipfix_packet(receiver_call, receiver_grid, batch,
                                                     static_cast<std::uint32_t>(wall), sequence, observation_domain);
            // The hook replaces the network when given. Passing stopping lets a stop end the
            // link's DNS wait, except in the final flush, when it is already set.
            if (send_hook)
                send_hook(datagram);
            else
                link.send(datagram, &stopping);
        } catch (std::exception const& error) {
            if (lock.owns_lock())
                lock.unlock();
            // Undoing the suppression records lets the same spots be sent later. If the undo
            // itself fails, the batch is dropped rather than retried.
            if (!undo.empty()) {
                try {
                    roll_back(undo);
                } catch (std::exception const& rollback_error) {
                    log_line(std::string("PSK Reporter suppression rollback: ") + rollback_error.what() +
                             "; batch discarded");
                    lock.lock();
                    dropped += batch.size();
                    batch.clear();
                    lock.unlock();
                }
            }
            // Printed before the mutex is taken again: producers must never wait on a stalled log.
            log_line(std::string(error.what()) + "; ALL.TXT capture continues");
            lock.lock();
            ++failures;
            // A failure while stopping drops the batch and everything still queued, which ends the
            // final flush.
            if (stopping.load()) {
                dropped += batch.size() + queue.size();
                queue.clear();
                queued_bytes = 0;
                return;
            }
            put_back(batch);
            deadline = SteadyClock::now() + interval;
            // Waits one interval before retrying and returns early only on stop.
            wait_for_stop_until(lock, deadline);
            continue;
        }

        std::uint64_t const n = batch.size();
        lock.lock();
        sent += n;
        sequence = static_cast<std::uint32_t>(sequence + n);
        lock.unlock();
        // Runs after sent and sequence are updated. Its failures are only logged, because the
        // datagram has already gone out.
        if (sent_hook) {
            try {
                sent_hook(static_cast<unsigned long>(n), static_cast<long>(wall));
            } catch (std::exception const& error) {
                log_line(std::string("PSK report count unavailable: ") + error.what() + "; reports were already sent");
            } catch (...) {
                log_line("PSK report count unavailable; reports were already sent");
            }
        }
        log_line("PSK Reporter: sent " + std::to_string(n) + " spots");
        lock.lock();
        // The lock is taken again because the next pass expects the mutex held, and the next
        // deadline is one interval from now.
        deadline = SteadyClock::now() + interval;
    }
}

PskReporter::PskReporter(std::string receiver_call, std::string receiver_grid, SendHook send_hook,
                         std::chrono::milliseconds interval, SentHook sent_hook, PskReportPolicy policy)
    : impl_(std::make_unique<Impl>(std::move(receiver_call), std::move(receiver_grid), std::move(send_hook), interval,
                                   std::move(sent_hook), std::move(policy)))
{
}

PskReporter::~PskReporter() = default;

void PskReporter::submit(PskSpot const& spot) { impl_->submit(spot); }

void PskReporter::stop() { impl_->stop(); }

PskReporterStats PskReporter::stats() const { return impl_->stats(); }
