/*
 * Tests the SQLite suppression state behind the reporter. suppress_duplicates filters a batch in
 * place against rows keyed by receiver, sender, band key and mode, writes a row for each kept spot
 * with wall time, observation time and owner, and returns an undo list that rollback_suppression
 * applies. Further tests pin the band-key table, the checks open_suppression_db makes on the file
 * and its directory, in-memory state, and two forked processes sharing one file.
 */
#include "report/psk_suppression.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/error_of.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed wall-clock base, in seconds, for every spot and batch here.
constexpr std::int64_t W = 1700000000;

// Builds a spot with an empty second field and SNR 0, by default 14.075 MHz FT8 observed at W.
PskSpot spot(std::string call, std::uint32_t frequency_hz = 14075000, std::string mode = "FT8",
             std::uint32_t time = static_cast<std::uint32_t>(W))
{
    return PskSpot{std::move(call), "", frequency_hz, time, 0, std::move(mode)};
}

std::vector<std::string> calls(std::vector<PskSpot> const& spots)
{
    std::vector<std::string> out;
    for (PskSpot const& s : spots)
        out.push_back(s.sender_call);
    return out;
}

// (sender, band, mode, wall, observed, owner), in key order.
using Row = std::tuple<std::string, std::int64_t, std::string, std::int64_t, std::int64_t, std::string>;

// Only rows for receiver K1ABC, sorted by the key, so comparisons do not depend on insertion
// order.
std::vector<Row> rows(sqlite3* db)
{
    std::vector<Row> out;
    SqliteStatement const query = prepare_sql(
        db, "SELECT sender,band,mode,wall,observed,owner FROM reports WHERE receiver='K1ABC' ORDER BY sender,band,mode");
    while (sqlite3_step(query.get()) == SQLITE_ROW) {
        auto text = [&](int column) { return std::string(reinterpret_cast<char const*>(sqlite3_column_text(query.get(), column))); };
        out.emplace_back(text(0), sqlite3_column_int64(query.get(), 1), text(2), sqlite3_column_int64(query.get(), 3),
                         sqlite3_column_int64(query.get(), 4), text(5));
    }
    return out;
}

// Members initialize in declaration order: the temp dir first, then a path under a "state"
// directory that does not yet exist, then the connection, which must create it.
class PskSuppression : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir / "state" / "psk-dedup.sqlite3").string();
    SqliteConnection db = open_suppression_db(path);

    // Filters a copy and returns what survives; the default owner is used where the owner does not
    // matter.
    std::vector<PskSpot> filter(std::vector<PskSpot> batch, std::int64_t wall, std::string const& owner = "1:2:3")
    {
        suppress_duplicates(db.get(), "K1ABC", batch, wall, owner);
        return batch;
    }
};

struct BandCase {
    std::uint32_t frequency_hz;
    std::int64_t key;
};

class PskBandKey : public ::testing::TestWithParam<BandCase> {};

TEST_P(PskBandKey, IsTheBandsLowerEdgeElseTheWholeMegahertz)
{
    // 2000000 stays on 1800000 but 2000001 falls to 2000000; 10150001 gives 10000000, 999999 gives
    // 0, and 4294967295 gives 4294000000.
    EXPECT_EQ(suppression_band_key(GetParam().frequency_hz), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Table, PskBandKey,
                         ::testing::Values(BandCase{1800000, 1800000}, BandCase{2000000, 1800000},
                                           BandCase{2000001, 2000000}, BandCase{3573000, 3500000},
                                           BandCase{5357000, 5000000}, BandCase{7074000, 7000000},
                                           BandCase{10136000, 10100000}, BandCase{10150001, 10000000},
                                           BandCase{14074000, 14000000}, BandCase{18100000, 18068000},
                                           BandCase{21074000, 21000000}, BandCase{24915000, 24890000},
                                           BandCase{28074000, 28000000}, BandCase{29700000, 28000000},
                                           BandCase{50313000, 50000000}, BandCase{70154000, 70000000},
                                           BandCase{144174000, 144000000}, BandCase{450000000, 420000000},
                                           BandCase{450000001, 450000000}, BandCase{999999, 0},
                                           BandCase{4294967295u, 4294000000}));

TEST_F(PskSuppression, EmptyStateKeepsEverySpotAndRecordsEach)
{
    // DL1XYZ was observed 30 s before the batch, so its row keeps wall W and observed W - 30.
    EXPECT_THAT(calls(filter({spot("W1AW"), spot("DL1XYZ", 7074000, "FT4", W - 30)}, W, "9:8:1")),
                ElementsAre("W1AW", "DL1XYZ"));
    EXPECT_THAT(rows(db.get()), ElementsAre(Row{"DL1XYZ", 7000000, "FT4", W, W - 30, "9:8:1"},
                                            Row{"W1AW", 14000000, "FT8", W, W, "9:8:1"}));
    // The receiver is part of the key: another station's reports do not hold ours back.
    std::vector<PskSpot> other{spot("W1AW")};
    // The same sender for receiver N0CALL passes although K1ABC already has a row for it.
    suppress_duplicates(db.get(), "N0CALL", other, W, "9:8:2");
    EXPECT_EQ(other.size(), 1u);
}

TEST_F(PskSuppression, SenderIsHeldBackOnEveryBandAndModeForThreeHundredSeconds)
{
    filter({spot("W1AW")}, W);
    // 299 s after the first report, another band and mode is still held back; at exactly 300 s it
    // passes.
    EXPECT_TRUE(filter({spot("W1AW", 7074000, "FT4", W + 299)}, W + 299).empty());
    EXPECT_EQ(filter({spot("W1AW", 7074000, "FT4", W + 300)}, W + 300).size(), 1u);
    // Due by wall clock, but observed less than 300 s after the stored observation.
    EXPECT_TRUE(filter({spot("W1AW", 3573000, "FT8", W + 599)}, W + 700).empty());
    // Only the two kept spots left rows; the suppressed one wrote nothing.
    EXPECT_EQ(rows(db.get()).size(), 2u);
}

TEST_F(PskSuppression, SecondSpotOfASenderInOneBatchIsSuppressed)
{
    // The first W1AW is kept; the later one on 7 MHz is dropped even before any row exists.
    EXPECT_THAT(calls(filter({spot("W1AW"), spot("K2XYZ"), spot("W1AW", 7074000)}, W)), ElementsAre("W1AW", "K2XYZ"));
}

TEST_F(PskSuppression, OneRowPerBandAndMode)
{
    // The rows' key includes band and mode: a 7 MHz report adds a row and leaves the 14 MHz one at
    // W.
    filter({spot("W1AW", 14074000)}, W);
    filter({spot("W1AW", 7074000, "FT8", W + 400)}, W + 400);
    EXPECT_THAT(rows(db.get()), ElementsAre(Row{"W1AW", 7000000, "FT8", W + 400, W + 400, "1:2:3"},
                                            Row{"W1AW", 14000000, "FT8", W, W, "1:2:3"}));
}

TEST_F(PskSuppression, RowsExpireAfterADay)
{
    filter({spot("W1AW")}, W);
    // Writing at W + 86401 removes the row written at W, more than a day old.
    filter({spot("K2XYZ", 14074000, "FT8", W + 86401)}, W + 86401);
    EXPECT_THAT(rows(db.get()), ElementsAre(Row{"K2XYZ", 14000000, "FT8", W + 86401, W + 86401, "1:2:3"}));
}

// Band keys from 2.148 GHz on no longer fit 32 bits: the undo must name the row it wrote.
class PskSuppressionRollback : public PskSuppression, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(PskSuppressionRollback, RestoresReplacedRowsExactlyAndRemovesNewOnes)
{
    std::uint32_t const f = GetParam();
    // Leaves a row under another owner, observed 10 s before its wall time.
    filter({spot("W1AW", f, "FT8", W - 10)}, W, "old:1:1");
    std::vector<Row> const before = rows(db.get());
    // f + 1 has the same band key as f for every parameter, so W1AW replaces the stored row while
    // K2XYZ, in FT4, adds a new one.
    std::vector<PskSpot> batch{spot("W1AW", f + 1, "FT8", W + 400), spot("K2XYZ", f, "FT4", W + 400)};
    auto const undo = suppress_duplicates(db.get(), "K1ABC", batch, W + 400, "new:1:2");
    ASSERT_EQ(undo.size(), 2u);
    EXPECT_TRUE(undo[0].had_replaced);
    EXPECT_FALSE(undo[1].had_replaced);
    rollback_suppression(db.get(), "K1ABC", undo);
    EXPECT_EQ(rows(db.get()), before);
}

INSTANTIATE_TEST_SUITE_P(Frequencies, PskSuppressionRollback,
                         ::testing::Values(14074000u, 2147483647u, 2147483648u, 2148000000u, 4294967294u));

// The undo touches only rows it still owns: after another owner rewrites the row, rollback leaves
// it.
TEST_F(PskSuppression, RollbackLeavesRowsThatAnotherOwnerWroteSince)
{
    std::vector<PskSpot> batch{spot("W1AW")};
    auto const undo = suppress_duplicates(db.get(), "K1ABC", batch, W, "mine:1:1");
    exec_sql(db.get(), "UPDATE reports SET owner='theirs:2:1',wall=wall+5");
    std::vector<Row> const overwritten = rows(db.get());
    rollback_suppression(db.get(), "K1ABC", undo);
    EXPECT_EQ(rows(db.get()), overwritten);
}

TEST_F(PskSuppression, FailedFilterLeavesBatchAndStateUnchanged)
{
    filter({spot("W1AW")}, W);
    std::vector<Row> const before = rows(db.get());
    // Another connection holds the write lock past the busy timeout.
    SqliteConnection const other = open_suppression_db(path);
    exec_sql(other.get(), "BEGIN IMMEDIATE");
    std::vector<PskSpot> batch{spot("K2XYZ"), spot("W1AW")};
    // The write lock is still taken when the busy timeout ends, so the call fails with sqlite's
    // "locked" text.
    EXPECT_THAT(error_of([&] { suppress_duplicates(db.get(), "K1ABC", batch, W + 400, "1:2:4"); }),
                HasSubstr("locked"));
    // The failed filter removed no spot from the batch.
    EXPECT_EQ(batch.size(), 2u);
    exec_sql(other.get(), "ROLLBACK");
    EXPECT_EQ(rows(db.get()), before);
}

TEST_F(PskSuppression, StateOutlivesTheConnection)
{
    filter({spot("W1AW")}, W);
    // Closes the connection so the reopen reads only what was stored on disk.
    db.reset();
    db = open_suppression_db(path);
    EXPECT_TRUE(filter({spot("W1AW")}, W + 100).empty());
    // The file ends up readable and writable by the owner only, and the directory created for it
    // owner-only.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "state").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Each ":memory:" connection is a separate SQLite database, so the second sees none of the first's
// rows while the first still suppresses its own.
TEST(PskSuppressionMemory, InMemoryStateIsPrivateToItsConnection)
{
    SqliteConnection const first = open_suppression_db(":memory:");
    SqliteConnection const second = open_suppression_db(":memory:");
    std::vector<PskSpot> batch{spot("W1AW")};
    suppress_duplicates(first.get(), "K1ABC", batch, W, "1:1:1");
    batch = {spot("W1AW")};
    suppress_duplicates(second.get(), "K1ABC", batch, W, "1:1:1");
    EXPECT_EQ(batch.size(), 1u);
    batch = {spot("W1AW")};
    suppress_duplicates(first.get(), "K1ABC", batch, W, "1:1:2");
    EXPECT_TRUE(batch.empty());
    // No file named ":memory:" is created on disk.
    EXPECT_FALSE(fs::exists(":memory:"));
}

TEST(PskSuppressionFile, OnlyTheUsersOwnRegularFileIsOpened)
{
    TempDir dir;
    fs::path const target = dir.write_file("target", "");
    fs::create_symlink(target, dir / "link");
    // A symlink to a regular file, a directory and a FIFO are each refused with the path in the
    // message.
    EXPECT_THAT(error_of([&] { open_suppression_db((dir / "link").string()); }),
                StartsWith("Cannot open PSK suppression state " + (dir / "link").string() + ": "));
    fs::create_directory(dir / "directory");
    EXPECT_THAT(error_of([&] { open_suppression_db((dir / "directory").string()); }),
                StartsWith("Cannot open PSK suppression state " + (dir / "directory").string() + ": "));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A FIFO without a reader is refused at once instead of blocking.
    EXPECT_THAT(error_of([&] { open_suppression_db((dir / "fifo").string()); }),
                StartsWith("Cannot open PSK suppression state " + (dir / "fifo").string() + ": "));

    fs::path const loose = dir.write_file("loose", "");
    fs::permissions(loose, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // A file readable by group and others opens, and its mode is narrowed to owner read and write.
    open_suppression_db(loose.string());
    EXPECT_EQ(fs::status(loose).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Handing a file to another user needs root, so the rest runs only as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to create";
    fs::path const foreign = dir.write_file("foreign", "");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { open_suppression_db(foreign.string()); }),
              "PSK suppression state must be a regular file owned by this user: " + foreign.string());
}

// Whatever stops the state from opening, the text says it is the PSK suppression state, where,
// and why; the user's files named by mistake stay as they were.
TEST(PskSuppressionFile, FailuresToOpenNameTheFile)
{
    TempDir dir;
    dir.write_file("notes", "the user's notes\n");
    struct Case {
        fs::path path;
        std::string message;
    };
    for (Case const& c : {
             // A regular file where a directory is expected gives "Not a directory"; a text file
             // opened as the state gives sqlite's "file is not a database", with a different
             // prefix.
             Case {dir / "notes" / "norvane" / "psk-dedup.sqlite3",
                   "Cannot open PSK suppression state " + (dir / "notes" / "norvane" / "psk-dedup.sqlite3").string()
                       + ": Not a directory"},
             Case {dir / "notes", "PSK suppression state " + (dir / "notes").string() + ": file is not a database"},
         }) {
        EXPECT_EQ(error_of([&] { open_suppression_db(c.path.string()); }), c.message);
    }
    // The failed open left the user's file unchanged.
    EXPECT_EQ(file_text(dir / "notes"), "the user's notes\n");
}

// Two processes filter the same senders at the same moment on one file: each sender is kept by
// exactly one of them.
TEST(PskSuppressionProcesses, SharedFileLetsEachSenderThroughOnce)
{
    TempDir dir;
    std::string const path = (dir / "psk-dedup.sqlite3").string();
    open_suppression_db(path);
    // Both children block reading this pipe; closing the parent's write end releases them at once.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    std::vector<int> results;
    for (int child = 0; child < 2; ++child) {
        int result[2];
        ASSERT_EQ(::pipe(result), 0);
        pid_t const pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char byte = 0;
            // Children close their own write end, so the read returns 0 only when the parent
            // closes its end; any byte or error exits with code 3.
            if (::read(go[0], &byte, 1) != 0)
                ::_exit(3);
            std::string kept;
            try {
                SqliteConnection const db = open_suppression_db(path);
                // A lock error may be retried up to 50 times, after which it ends the child with
                // code 2.
                for (int attempt = 0;; ++attempt) {
                    std::vector<PskSpot> batch;
                    for (char const* call : {"W1AW", "K2XYZ", "DL1XYZ", "JA1ABC", "VK2DEF"})
                        batch.push_back(spot(call));
                    try {
                        // The owner carries the child's pid so the two processes write distinct
                        // owners.
                        suppress_duplicates(db.get(), "K1ABC", batch, W, "1:" + std::to_string(::getpid()) + ":1");
                    } catch (std::exception const&) {
                        if (attempt < 50)
                            continue;  // the other process held the lock past the busy timeout
                        throw;
                    }
                    for (PskSpot const& s : batch)
                        kept += s.sender_call + " ";
                    break;
                }
            } catch (...) {
                ::_exit(2);
            }
            // _exit leaves the child without running the exit handlers it shares with the parent;
            // code 4 means the kept list was not fully written.
            ssize_t const written = ::write(result[1], kept.data(), kept.size());
            ::_exit(written == static_cast<ssize_t>(kept.size()) ? 0 : 4);
        }
        ::close(result[1]);
        children.push_back(pid);
        results.push_back(result[0]);
    }
    ::close(go[0]);
    ::close(go[1]);  // both start now
    std::string all;
    for (std::size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        char buffer[256];
        for (ssize_t n; (n = ::read(results[i], buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
        ::close(results[i]);
        ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Each call carries its trailing space so no call can match inside another.
    for (char const* call : {"W1AW ", "K2XYZ ", "DL1XYZ ", "JA1ABC ", "VK2DEF "}) {
        std::size_t const first = all.find(call);
        EXPECT_NE(first, std::string::npos) << call;
        // Searching past the first match checks the call was kept by only one child.
        EXPECT_EQ(all.find(call, first + 1), std::string::npos) << call;
    }
    SqliteConnection const db = open_suppression_db(path);
    // One row for each of the five senders, whichever child kept it.
    EXPECT_EQ(rows(db.get()).size(), 5u);
}

}  // namespace
