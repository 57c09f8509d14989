/*
 * Keeps, in an sqlite table keyed by receiver, sender, band and mode, the time each sender was
 * last let through, and uses it to filter batches of PSK spots. open_suppression_db checks the
 * file and creates the schema. suppress_duplicates drops each spot whose sender was seen within
 * the repeat window, records the rest and returns undo entries. If the batch is not sent,
 * rollback_suppression takes those entries back. Both run in an immediate transaction on the
 * shared connection, and each row carries an owner string, so a rollback removes only rows its own
 * batch still holds.
 */
#include "report/psk_suppression.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/private_file.hpp"
#include "report/history_database.hpp"

namespace {

// Seconds within which a second report of the same sender is suppressed, measured both on the wall
// clock and on the spot's own time.
constexpr std::int64_t repeat_window_s = 300;
// Rows whose wall time is more than a day (86400 s) old are deleted at the start of every batch.
constexpr std::int64_t row_lifetime_s = 86400;

std::runtime_error database_error(sqlite3* db) { return std::runtime_error(sqlite3_errmsg(db)); }

std::runtime_error cannot_open(std::string const& path, std::string const& reason)
{
    return std::runtime_error("Cannot open PSK suppression state " + path + ": " + reason);
}

std::runtime_error not_owned(std::string const& path)
{
    return std::runtime_error("PSK suppression state must be a regular file owned by this user: " + path);
}

// One prepared statement with its binds and steps; finalised on every path.
class Statement {
public:
    // owned_ is declared before stmt_, so it is initialised first and stmt_ reads the statement
    // already prepared; swapping the two members would make stmt_ read an empty owner.
    Statement(sqlite3* db, char const* sql) : db_(db), owned_(prepare_sql(db, sql)), stmt_(owned_.get()) {}

    Statement& bind(int index, std::string const& text)
    {
        // SQLITE_TRANSIENT makes sqlite copy the text, so a temporary string passed in may be
        // destroyed before the statement steps.
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t value)
    {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    void step_done()
    {
        // For statements that return no rows: a row or any error both throw with the connection's
        // message.
        if (sqlite3_step(stmt_) != SQLITE_DONE)
            throw database_error(db_);
    }
    // True for a row, false when done.
    bool step_row()
    {
        int const rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw database_error(db_);
    }
    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const
    {
        auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(stmt_, column));
        // The text pointer is fetched before the byte count, the order sqlite requires; a NULL
        // column gives an empty string, and the explicit length keeps any embedded zero bytes.
        return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            throw database_error(db_);
    }

    sqlite3* db_;
    SqliteStatement owned_;
    sqlite3_stmt* stmt_;
};

struct Band {
    std::int64_t low_hz;
    std::int64_t high_hz;
};

// Inclusive ranges in Hz; a frequency inside one of them is keyed by that range's lower edge.
constexpr std::array<Band, 14> amateur_bands{{
    {1800000, 2000000},
    {3500000, 4000000},
    {5000000, 5500000},
    {7000000, 7300000},
    {10100000, 10150000},
    {14000000, 14350000},
    {18068000, 18168000},
    {21000000, 21450000},
    {24890000, 24990000},
    {28000000, 29700000},
    {50000000, 54000000},
    {70000000, 71000000},
    {144000000, 148000000},
    {420000000, 450000000},
}};

}  // namespace

std::int64_t suppression_band_key(std::uint32_t frequency_hz)
{
    std::int64_t const f = frequency_hz;
    for (Band const& band : amateur_bands) {
        if (f >= band.low_hz && f <= band.high_hz)
            return band.low_hz;
    }
    // Outside every range the key is the frequency cut to whole MHz: 27123456 Hz gives 27000000,
    // while 14074000 Hz lies in 14000000..14350000 and gives 14000000.
    return f / 1000000 * 1000000;
}

SqliteConnection open_suppression_db(std::string const& path)
{
    // An in-memory database has no file, so the file checks are skipped for it.
    if (path != ":memory:") {
        PrivateFileResult file;
        try {
            file = prepare_private_file(path);
        } catch (std::filesystem::filesystem_error const& error) {
            // A directory on the way that cannot be made: the file cannot be opened either.
            file = {PrivateFileStatus::open_failed, error.code().value()};
        }
        // A failure carries an errno value, which strerror turns into the reason text.
        if (file.status == PrivateFileStatus::open_failed)
            throw cannot_open(path, std::strerror(file.error));
        if (file.status == PrivateFileStatus::not_owned)
            throw not_owned(path);
    }
    sqlite3* raw = nullptr;
    // FULLMUTEX opens the connection in serialized mode, so threads may share it; CREATE lets a
    // missing file be made.
    int const rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    // The handle is wrapped at once, because sqlite may return one even when opening fails, and it
    // must be held before either throw.
    SqliteConnection db(raw);
    if (rc != SQLITE_OK) {
        // A null handle means sqlite could not allocate one, so there is no message to read.
        if (!db)
            throw std::runtime_error("Cannot open PSK suppression state " + path);
        throw suppression_state_error(path, sqlite3_errmsg(db.get()));
    }
    // Another process sharing the file may hold its lock; sqlite retries for up to 250 ms before
    // reporting busy.
    sqlite3_busy_timeout(db.get(), 250);
    try {
        // The primary key makes the four-part key unique, so the INSERT OR REPLACE in
        // suppress_duplicates overwrites a row rather than adding a second one.
        exec_sql(db.get(),
                 "CREATE TABLE IF NOT EXISTS reports(receiver TEXT NOT NULL,sender TEXT NOT NULL,band INTEGER NOT NULL,"
                 "mode TEXT NOT NULL,wall INTEGER NOT NULL,observed INTEGER NOT NULL,owner TEXT NOT NULL,"
                 "PRIMARY KEY(receiver,sender,band,mode)) WITHOUT ROWID");
        // Serves the delete by wall age that each batch runs first.
        exec_sql(db.get(), "CREATE INDEX IF NOT EXISTS report_wall ON reports(wall)");
    } catch (std::exception const& error) {
        throw suppression_state_error(path, error.what());
    }
    return db;
}

void check_suppression_state(std::string const& path)
{
    // Runs the same refusal checks as opening, but creates and changes nothing, so a bad path is
    // reported at start in the same words.
    std::optional<StoredFileRefusal> const refusal = stored_database_refusal(path);
    if (refusal)
        throw refusal->not_owned ? not_owned(path) : cannot_open(path, refusal->reason);
}

std::runtime_error suppression_state_error(std::string const& path, std::string const& text)
{
    return std::runtime_error("PSK suppression state " + path + ": " + text);
}

std::vector<SuppressionUndo> suppress_duplicates(sqlite3* db, std::string const& receiver, std::vector<PskSpot>& batch,
                                                 std::int64_t wall, std::string const& owner)
{
    std::vector<SuppressionUndo> undo;
    std::vector<PskSpot> kept;
    in_immediate_transaction(db, [&] {
        // Expired rows are removed first, so they can neither suppress a spot nor be captured as
        // replaced rows.
        Statement(db, "DELETE FROM reports WHERE wall < ?").bind(1, wall - row_lifetime_s).step_done();
        for (PskSpot const& spot : batch) {
            auto const band = suppression_band_key(spot.frequency_hz);
            std::int64_t const observed = spot.time;
            {
                // Any band and mode of the sender counts: one report per station per window.
                Statement latest(db, "SELECT max(wall),max(observed) FROM reports WHERE receiver=? AND sender=?");
                latest.bind(1, receiver).bind(2, spot.sender_call);
                // A max() query always yields one row, NULL when the sender has no rows, so
                // getting no row at all is treated as an error.
                if (!latest.step_row())
                    throw database_error(db);
                // The spot is skipped if either clock is inside the window: a last wall of 1000
                // and a current wall of 1200 give 200 < 300. A later spot of the same sender in
                // this batch finds the row just written, with the same wall and a difference of 0,
                // so only the first is kept. The two maxima may come from different rows.
                if (!latest.is_null(0) &&
                    (wall - latest.integer(0) < repeat_window_s || observed - latest.integer(1) < repeat_window_s))
                    continue;
            }
            SuppressionUndo entry;
            entry.written = {spot.sender_call, spot.mode, owner, band, wall, observed};
            {
                Statement previous(db, "SELECT wall,observed,owner FROM reports WHERE receiver=? AND sender=? AND band=? "
                                       "AND mode=?");
                previous.bind(1, receiver).bind(2, spot.sender_call).bind(3, band).bind(4, spot.mode);
                // The earlier row of the same key, if any, is kept so that rollback can put it
                // back; it has the same band key.
                if (previous.step_row()) {
                    entry.had_replaced = true;
                    entry.replaced = {spot.sender_call, spot.mode,         previous.text(2),
                                      entry.written.band, previous.integer(0), previous.integer(1)};
                }
            }
            // Overwrites any earlier row of this key with this batch's wall, spot time and owner.
            Statement(db, "INSERT OR REPLACE INTO reports VALUES(?,?,?,?,?,?,?)")
                .bind(1, receiver)
                .bind(2, spot.sender_call)
                .bind(3, band)
                .bind(4, spot.mode)
                .bind(5, wall)
                .bind(6, observed)
                .bind(7, owner)
                .step_done();
            undo.push_back(std::move(entry));
            kept.push_back(spot);
        }
    });
    // Reached only if the transaction returned; when it throws, the caller's batch is left
    // untouched.
    batch = std::move(kept);
    return undo;
}

void rollback_suppression(sqlite3* db, std::string const& receiver, std::vector<SuppressionUndo> const& undo)
{
    in_immediate_transaction(db, [&] {
        for (SuppressionUndo const& entry : undo) {
            SuppressionRow const& row = entry.written;
            // Matching on owner removes a row only while it still holds this batch's owner.
            Statement(db, "DELETE FROM reports WHERE receiver=? AND sender=? AND band=? AND mode=? AND owner=?")
                .bind(1, receiver)
                .bind(2, row.sender)
                .bind(3, row.band)
                .bind(4, row.mode)
                .bind(5, row.owner)
                .step_done();
            // A row another batch has overwritten since is theirs now: neither it nor what it
            // replaced is ours to restore.
            if (sqlite3_changes(db) == 0 || !entry.had_replaced)
                continue;
            SuppressionRow const& old = entry.replaced;
            // A plain INSERT is enough: this key was just deleted, and within one batch every
            // entry has a distinct sender, so no two entries restore the same key.
            Statement(db, "INSERT INTO reports VALUES(?,?,?,?,?,?,?)")
                .bind(1, receiver)
                .bind(2, old.sender)
                .bind(3, old.band)
                .bind(4, old.mode)
                .bind(5, old.wall)
                .bind(6, old.observed)
                .bind(7, old.owner)
                .step_done();
        }
    });
}
