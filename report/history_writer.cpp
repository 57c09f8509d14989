/*
 * Buffers history observations from producers and stores them from one background thread into the
 * sqlite minutes table. record appends under the mutex, drops the oldest entry once queue_limit is
 * reached, and wakes the thread when the queue reaches wake_batch. The thread runs
 * BatchWriterLoop, which hands each taken batch to write_batch. write_batch opens a fresh
 * connection, then in one immediate transaction merges every observation into its receiver,
 * frequency, mode and minute row and expires old minutes. The destructor sets stop and joins, so
 * the loop's stopping pass still runs.
 */
#include "report/history_writer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/digital_mode.hpp"
#include "core/log_line.hpp"
#include "report/batch_writer_loop.hpp"
#include "report/history_database.hpp"

namespace {

// Both record's drop threshold and the loop's refill bound after a failed pass.
constexpr std::size_t queue_limit = 4096;
constexpr std::size_t wake_batch = 128;
constexpr auto pass_period = std::chrono::seconds(5);

// How a mode's intervals fall into one history minute.
struct SlotLayout {
    std::int64_t period_ms = 0;
    int slots = 0;                  // 0 for WSPR: its two-minute interval has the one slot 0
    std::size_t counts_bytes = 0;   // 64, or 8 per slot for modes with more than 8 slots
    std::int64_t mask_bound = 0;    // masks are below this
};

// Linear search by mode name; an unknown mode yields nullopt and its observations are skipped.
// Example: a 120000 ms interval gives slots 60000/120000 = 0, counts_bytes 64, and mask_bound 1 <<
// 1 = 2.
std::optional<SlotLayout> slot_layout(std::string const& mode)
{
    for (DigitalMode candidate : all_digital_modes) {
        if (digital_mode_name(candidate) != mode)
            continue;
        SlotLayout layout;
        layout.period_ms = digital_mode_interval_samples(candidate) / 12;  // 12000 samples a second
        layout.slots = static_cast<int>(60000 / layout.period_ms);
        // Up to 8 slots fit the fixed 64 bytes at 8 bytes per slot.
        layout.counts_bytes = layout.slots < 9 ? 64 : 8 * static_cast<std::size_t>(layout.slots);
        layout.mask_bound = std::int64_t{1} << std::max(layout.slots, 1);
        return layout;
    }
    return std::nullopt;
}

void bind_text(sqlite3_stmt* statement, int index, std::string const& text)
{
    // SQLITE_TRANSIENT makes sqlite copy the text, so the string may die before the step.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void step_done(sqlite3* connection, sqlite3_stmt* statement)
{
    if (sqlite3_step(statement) != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(connection));
    // Reset and cleared so the same prepared statement serves the next observation.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

std::int64_t current_utc_minute()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::minutes>(since_epoch).count();
}

// Merges one observation into its minute row; observations that name no slot are left out.
void store_observation(sqlite3* connection, sqlite3_stmt* select, sqlite3_stmt* insert,
                       HistoryObservation const& observation)
{
    std::optional<SlotLayout> const layout = slot_layout(observation.mode);
    if (!layout)
        return;
    // These bounds keep the millisecond value well inside int64 for llround.
    if (!std::isfinite(observation.time_s) || observation.time_s < 0.0 || observation.time_s > 9e12)
        return;
    if (!std::isfinite(observation.frequency_hz) || observation.frequency_hz < 1000.0 ||
        observation.frequency_hz > 2e9)
        return;
    std::int64_t const ms = std::llround(observation.time_s * 1000.0);
    // Only times on an interval boundary name a slot. Example: period 15000 ms and time 75.0 s
    // gives ms 75000, slot (75000 % 60000) / 15000 = 1, and minute 1.
    if (ms % layout->period_ms != 0)
        return;
    int const slot = static_cast<int>((ms % 60000) / layout->period_ms);
    std::int64_t const minute = ms / 60000;
    std::int64_t const frequency = std::llround(observation.frequency_hz);

    bind_text(select, 1, observation.receiver);
    sqlite3_bind_int64(select, 2, frequency);
    bind_text(select, 3, observation.mode);
    sqlite3_bind_int64(select, 4, minute);
    // A missing row starts from an empty mask and zeroed counts.
    std::int64_t mask = 0;
    std::string counts(layout->counts_bytes, '\0');
    int const found = sqlite3_step(select);
    if (found == SQLITE_ROW) {
        mask = sqlite3_column_int64(select, 0);
        auto const* blob = static_cast<char const*>(sqlite3_column_blob(select, 1));
        auto const bytes = static_cast<std::size_t>(sqlite3_column_bytes(select, 1));
        // A malformed stored row throws out of write_batch, so the whole pass counts as failed.
        if (sqlite3_column_type(select, 1) != SQLITE_BLOB || bytes != layout->counts_bytes || mask < 0 ||
            mask >= layout->mask_bound) {
            throw std::runtime_error("Invalid history counts");
        }
        counts.assign(blob, bytes);
    } else if (found != SQLITE_DONE) {
        throw std::runtime_error(sqlite3_errmsg(connection));
    }
    // The select is reset before the insert runs on the same connection.
    sqlite3_reset(select);
    sqlite3_clear_bindings(select);
    if ((mask >> slot) & 1)
        return;  // the count first recorded for a slot stays

    // The count is written little-endian into the 8 bytes at offset 8 × slot.
    for (int byte = 0; byte < 8; ++byte)
        counts[8 * static_cast<std::size_t>(slot) + byte] = static_cast<char>((observation.count >> (8 * byte)) & 0xff);
    mask |= std::int64_t{1} << slot;

    // INSERT OR REPLACE rewrites the whole row that has this primary key.
    bind_text(insert, 1, observation.receiver);
    sqlite3_bind_int64(insert, 2, frequency);
    bind_text(insert, 3, observation.mode);
    sqlite3_bind_int64(insert, 4, minute);
    sqlite3_bind_int64(insert, 5, mask);
    sqlite3_bind_blob(insert, 6, counts.data(), static_cast<int>(counts.size()), SQLITE_TRANSIENT);
    step_done(connection, insert);
}

}  // namespace

struct HistoryWriter::Impl {
    std::string path;
    int retention_days;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<HistoryObservation> queue;
    bool stop = false;
    // Declared last because members initialize in order, so the thread starts only after the
    // mutex, queue and stop exist.
    std::thread writer;

    Impl(std::string path_in, int retention_days_in)
        : path(std::move(path_in)), retention_days(retention_days_in), writer([this] { run(); })
    {
    }

    void run();
    void write_batch(std::deque<HistoryObservation> const& batch);
};

void HistoryWriter::Impl::write_batch(std::deque<HistoryObservation> const& batch)
{
    // Each pass opens its own connection; an open or schema failure throws to the loop, which
    // requeues the batch.
    SqliteConnection const connection = open_history_db(path);
    sqlite3* const db = connection.get();
    in_immediate_transaction(db, [&] {
        SqliteStatement const select = prepare_sql(
            db, "SELECT mask,counts FROM minutes WHERE receiver=? AND frequency=? AND mode=? AND minute=?");
        SqliteStatement const insert = prepare_sql(db, "INSERT OR REPLACE INTO minutes VALUES(?,?,?,?,?,?)");
        for (HistoryObservation const& observation : batch)
            store_observation(db, select.get(), insert.get(), observation);

        // At most the 60 oldest expired minutes per pass, so a long backlog never makes one
        // transaction hold the file for long.
        SqliteStatement const expire = prepare_sql(
            db,
            "DELETE FROM minutes WHERE minute IN (SELECT DISTINCT minute FROM minutes WHERE minute<? ORDER BY minute "
            "LIMIT 60)");
        // Example: with 7 retention days, minutes older than now minus 10080 are eligible for
        // deletion.
        sqlite3_bind_int64(expire.get(), 1, current_utc_minute() - std::int64_t{retention_days} * 1440);
        step_done(db, expire.get());
    });
}

void HistoryWriter::Impl::run()
{
    BatchWriterLoop const loop {pass_period,
                                wake_batch,
                                queue_limit,
                                "History storage unavailable: ",
                                "; reception continues",
                                "History dropped ",
                                " observations"};
    loop.run(mutex, wake, queue, stop, [this](std::deque<HistoryObservation> const& batch) { write_batch(batch); });
}

HistoryWriter::HistoryWriter(std::string path, int retention_days)
    : impl_(std::make_unique<Impl>(std::move(path), retention_days))
{
}

HistoryWriter::~HistoryWriter()
{
    {
        std::scoped_lock lock(impl_->mutex);
        // Set under the mutex so the loop's wait predicate cannot miss it.
        impl_->stop = true;
    }
    impl_->wake.notify_all();
    // The join waits for the stopping pass, which stores or drops what is still queued.
    impl_->writer.join();
}

void HistoryWriter::record(HistoryObservation observation)
{
    bool skipped = false;
    bool notify = false;
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->queue.size() >= queue_limit) {
            // The oldest entry is dropped so the newest always gets in; the log waits until the
            // lock is released.
            impl_->queue.pop_front();
            skipped = true;
        }
        impl_->queue.push_back(std::move(observation));
        // Equality wakes the thread once as the queue crosses the threshold rather than on every
        // later push.
        notify = impl_->queue.size() == wake_batch;
    }
    if (notify)
        impl_->wake.notify_one();
    if (skipped)
        log_line("History queue full; oldest observation skipped");
}
