/*
 * Keeps a local sqlite record of each batch of spots sent to PSK Reporter. record_batch is called
 * from the reporter's sender; it only validates, queues an entry under the mutex and wakes the
 * writer thread. That thread is started in the Impl constructor and joined in its destructor. It
 * runs a BatchWriterLoop that hands queued batches to store, which opens the file, inserts them in
 * one immediate transaction and deletes rows older than the retention period. Each entry's id
 * joins a random per-process prefix and a running counter.
 */
#include "report/psk_report_writer.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "report/batch_writer_loop.hpp"
#include "report/history_database.hpp"

namespace {

// The queue limit, shared by record_batch's full-queue check and the writer loop.
constexpr std::size_t queue_bound = 4096;
constexpr std::size_t early_pass_batches = 128;
constexpr std::uint64_t latest_sent_at = 9000000000000;
// Seven days in seconds. Every store deletes rows whose sent_at is older than now minus this.
constexpr std::int64_t retention_s = 604800;
constexpr auto pass_period = std::chrono::seconds(1);

struct PskSendBatch {
    std::string id;
    std::int64_t sent_at = 0;
    std::int64_t reports = 0;
};

// Four 32-bit draws printed as eight hex digits each give a 32-character prefix, so ids from
// separate runs differ unless the draws repeat.
std::string random_prefix()
{
    std::random_device device;
    std::string prefix;
    for (int i = 0; i < 4; ++i) {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(device()));
        prefix += digits;
    }
    return prefix;
}

void store_in(sqlite3* db, std::deque<PskSendBatch> const& batches)
{
    exec_sql(db,
             "CREATE TABLE IF NOT EXISTS psk_sends(id TEXT PRIMARY KEY,sent_at INTEGER NOT NULL,reports INTEGER NOT "
             "NULL) WITHOUT ROWID");
    exec_sql(db, "CREATE INDEX IF NOT EXISTS psk_send_time ON psk_sends(sent_at)");
    in_immediate_transaction(db, [&] {
        // INSERT OR IGNORE on the primary key skips a batch whose id is already stored instead of
        // failing the transaction.
        SqliteStatement const insert = prepare_sql(db, "INSERT OR IGNORE INTO psk_sends VALUES(?,?,?)");
        for (PskSendBatch const& batch : batches) {
            // The statement is reset before each binding so one prepared statement serves every
            // batch.
            sqlite3_reset(insert.get());
            if (sqlite3_bind_text(insert.get(), 1, batch.id.data(), static_cast<int>(batch.id.size()),
                                  SQLITE_TRANSIENT) != SQLITE_OK ||
                sqlite3_bind_int64(insert.get(), 2, batch.sent_at) != SQLITE_OK ||
                sqlite3_bind_int64(insert.get(), 3, batch.reports) != SQLITE_OK ||
                sqlite3_step(insert.get()) != SQLITE_DONE)
                throw std::runtime_error(sqlite3_errmsg(db));
        }
        SqliteStatement const expire = prepare_sql(db, "DELETE FROM psk_sends WHERE sent_at<?");
        // Expiry uses the wall clock at store time: with now at 1000000 the cutoff is 395200.
        if (sqlite3_bind_int64(expire.get(), 1, static_cast<std::int64_t>(std::time(nullptr)) - retention_s) !=
                SQLITE_OK ||
            sqlite3_step(expire.get()) != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(db));
    });
}

// How a failure names the file: what it is, whose, and where. The history's texts ("Cannot open
// history file") would name another file, and sqlite's ("database is locked") none.
std::string record_label(std::string const& path) { return "PSK Reporter sent-batch record " + path; }

// Opens the file anew on every store, and any failure inside comes back with the label in front.
void store(std::string const& path, std::deque<PskSendBatch> const& batches)
{
    std::string const label = record_label(path);
    SqliteConnection const db = open_history_db(path, label);
    try {
        store_in(db.get(), batches);
    } catch (std::exception const& error) {
        throw std::runtime_error(label + ": " + error.what());
    }
}

}  // namespace

struct PskReportWriter::Impl {
    explicit Impl(std::string file) : path(std::move(file)), prefix(random_prefix())
    {
        // Started last in the constructor, after path and prefix are set, because run reads them.
        thread = std::thread([this] { run(); });
    }
    ~Impl()
    {
        {
            std::scoped_lock lock(mutex);
            // Set under the mutex the loop is handed, then notified, so the flag is seen by the
            // waiting thread.
            stop = true;
        }
        cv.notify_all();
        thread.join();
    }
    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    void run();

    std::string path;
    std::string prefix;
    std::uint64_t sequence = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<PskSendBatch> queue;
    bool stop = false;
    std::thread thread;
};

void PskReportWriter::Impl::run()
{
    // Failures are told outside the mutex: record_batch runs on the PSK Reporter sender, which a
    // stalled log must not hold up.
    BatchWriterLoop const loop {pass_period,
                                early_pass_batches,
                                queue_bound,
                                "PSK report history unavailable: ",
                                "; reporting continues",
                                "PSK report history dropped ",
                                " send batches"};
    loop.run(mutex, cv, queue, stop, [this](std::deque<PskSendBatch> const& batches) { store(path, batches); });
}

void check_sent_batch_record(std::string const& path)
{
    // Only inspects the file, creating or changing nothing. A not_owned refusal gets a fixed text,
    // and any other refusal reports its own reason.
    std::optional<StoredFileRefusal> const refusal = stored_database_refusal(path);
    if (refusal)
        throw std::runtime_error(record_label(path) + ": "
                                 + (refusal->not_owned ? "must be a regular file owned by this user" : refusal->reason));
}

// An empty path leaves impl_ null, so no thread is started and record_batch returns at once.
PskReportWriter::PskReportWriter(std::string path)
    : impl_(path.empty() ? nullptr : std::make_unique<Impl>(std::move(path)))
{
}

PskReportWriter::~PskReportWriter() = default;

void PskReportWriter::record_batch(std::uint64_t reports, std::int64_t sent_at)
{
    if (!impl_ || reports == 0)
        return;
    // A negative sent_at becomes a huge value when cast to uint64, so this one comparison refuses
    // negative and too-late times alike. The count must fit the int64 that is stored.
    if (reports > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        static_cast<std::uint64_t>(sent_at) > latest_sent_at)
        throw std::runtime_error("Invalid sent PSK report batch");
    {
        std::scoped_lock lock(impl_->mutex);
        // A full queue holds 4096 entries, and the next call throws.
        if (impl_->queue.size() > queue_bound - 1)
            throw std::runtime_error("PSK report history queue full");
        // The id is the prefix, a colon and the counter before increment, so the first batch gets
        // prefix:0. The counter advances only for accepted batches.
        impl_->queue.push_back({impl_->prefix + ":" + std::to_string(impl_->sequence++), sent_at,
                                static_cast<std::int64_t>(reports)});
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    impl_->cv.notify_one();
}
