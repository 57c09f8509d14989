/*
 * Checks how PskReportWriter records sent PSK Reporter batches in an SQLite file. Each nonzero
 * batch becomes one psk_sends row whose id joins a per-run prefix of 32 hex digits and a counter,
 * next to the send time and the report count. The tests read the file back through sends and
 * scalar, which open it read-only once the writer's scope has ended. They cover week-long
 * retention, refused counts and times, the inert writer made from an empty path, and stderr output
 * for an unusable file, where batches queue up to a bound and the leftovers are counted as
 * dropped.
 */
#include "report/psk_report_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "report/history_database.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Row = std::tuple<std::string, std::int64_t, std::int64_t>;  // id, sent_at, reports

// Rows are ordered by send time, then by id, so equal times still come back in a fixed order.
std::vector<Row> sends(fs::path const& path)
{
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteConnection const db(raw);
    std::vector<Row> out;
    SqliteStatement const query = prepare_sql(db.get(), "SELECT id,sent_at,reports FROM psk_sends ORDER BY sent_at,id");
    while (sqlite3_step(query.get()) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<char const*>(sqlite3_column_text(query.get(), 0)),
                         sqlite3_column_int64(query.get(), 1), sqlite3_column_int64(query.get(), 2));
    return out;
}

// The first column of the first row, or -1 when the query yields no row.
std::int64_t scalar(fs::path const& path, char const* sql)
{
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteConnection const db(raw);
    SqliteStatement const query = prepare_sql(db.get(), sql);
    return sqlite3_step(query.get()) == SQLITE_ROW ? sqlite3_column_int64(query.get(), 0) : -1;
}

// The run prefix is everything before the first colon, or the whole id when it has none.
std::string prefix_of(std::string const& id) { return id.substr(0, id.find(':')); }

TEST(PskReportWriter, RecordsEveryBatchUnderOneRunPrefix)
{
    TempDir dir;
    fs::path const path = dir / "state" / "psk-reports.sqlite3";
    std::int64_t const now = std::time(nullptr);
    {
        PskReportWriter writer(path.string());
        // These times lie inside the one-week retention, so no write here deletes a row.
        writer.record_batch(12, now - 60);
        writer.record_batch(0, now - 50);  // nothing was sent: nothing to record
        writer.record_batch(3, now - 40);
        writer.record_batch(40, now - 30);
    }
    std::vector<Row> const rows = sends(path);
    // Three rows, not four: the ids run :0, :1, :2, so the zero batch took no counter value
    // either.
    ASSERT_EQ(rows.size(), 3u);
    std::string const prefix = prefix_of(std::get<0>(rows[0]));
    EXPECT_TRUE(std::regex_match(prefix, std::regex("[0-9a-f]{32}"))) << prefix;
    EXPECT_THAT(rows, ElementsAre(Row{prefix + ":0", now - 60, 12}, Row{prefix + ":1", now - 40, 3},
                                  Row{prefix + ":2", now - 30, 40}));
    // Masking with perms::all keeps only the permission bits, so the file must be exactly 0600.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The file is a history-style file: its minutes table and schema version are there too.
    EXPECT_EQ(scalar(path, "PRAGMA user_version"), 2);
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM minutes"), 0);
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM sqlite_master WHERE name='psk_send_time'"), 1);

    // Another run adds its own rows under a prefix of its own.
    {
        PskReportWriter writer(path.string());
        writer.record_batch(5, now - 20);
    }
    std::vector<Row> const more = sends(path);
    ASSERT_EQ(more.size(), 4u);
    EXPECT_NE(prefix_of(std::get<0>(more[3])), prefix);
    // The prefix is 32 characters, so what follows is the counter, which starts again at 0 for the
    // new run.
    EXPECT_EQ(std::get<0>(more[3]).substr(32), ":0");
}

TEST(PskReportWriter, BatchesOlderThanAWeekAreDeletedByTheNextWrite)
{
    TempDir dir;
    fs::path const path = dir / "psk-reports.sqlite3";
    std::int64_t const now = std::time(nullptr);
    {
        PskReportWriter writer(path.string());
        // 604800 s is one week, so a batch already older than that is deleted by the same write
        // that adds it.
        writer.record_batch(1, now - 604800 - 100);
    }
    EXPECT_TRUE(sends(path).empty());
    {
        PskReportWriter writer(path.string());
        // 100 s inside the week, so it is kept.
        writer.record_batch(2, now - 604800 + 100);
    }
    ASSERT_EQ(sends(path).size(), 1u);
    EXPECT_EQ(std::get<2>(sends(path)[0]), 2);
}

struct BadBatch {
    std::uint64_t reports;
    std::int64_t sent_at;
};

class PskReportWriterRefuses : public ::testing::TestWithParam<BadBatch> {};

TEST_P(PskReportWriterRefuses, NegativeCountOrTimeOutOfRange)
{
    TempDir dir;
    PskReportWriter writer((dir / "psk-reports.sqlite3").string());
    EXPECT_EQ(error_of([&] { writer.record_batch(GetParam().reports, GetParam().sent_at); }),
              "Invalid sent PSK report batch");
}

// static_cast<std::uint64_t>(-1) is the form a negative count takes. 9000000000001 is one past the
// latest accepted time, and -1 is one before zero.
INSTANTIATE_TEST_SUITE_P(Table, PskReportWriterRefuses,
                         ::testing::Values(BadBatch{static_cast<std::uint64_t>(-1), 1700000000},
                                           BadBatch{1, 9000000000001}, BadBatch{1, -1}));

TEST(PskReportWriter, LatestAllowedTimeIsAccepted)
{
    TempDir dir;
    PskReportWriter writer((dir / "psk-reports.sqlite3").string());
    // error_of gives the empty string when nothing was thrown.
    EXPECT_EQ(error_of([&] { writer.record_batch(1, 9000000000000); }), "");
}

TEST(PskReportWriter, InertWriterIgnoresEverything)
{
    TempDir dir;
    // An empty path makes a writer that neither records nor checks anything, even the values
    // refused above.
    PskReportWriter writer("");
    EXPECT_EQ(error_of([&] {
                  writer.record_batch(1, 1700000000);
                  writer.record_batch(static_cast<std::uint64_t>(-1), -1);
              }),
              "");
}

// A record file that cannot be opened: reported once, batches kept up to the bound, the rest and
// whatever is left at the end counted as dropped.
TEST(PskReportWriter, UnavailableFileIsReportedOnceAndTheQueueIsBounded)
{
    TempDir dir;
    // A directory where the file should be makes every open fail.
    fs::create_directory(dir / "psk-reports.sqlite3");
    ::testing::internal::CaptureStderr();
    std::string full;
    {
        PskReportWriter writer((dir / "psk-reports.sqlite3").string());
        // Stops at the first thrown error, which must be the full queue; 20000 only bounds the
        // loop.
        for (int i = 0; i < 20000 && full.empty(); ++i)
            full = error_of([&] { writer.record_batch(1, 1700000000 + i); });
    }
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(full, "PSK report history queue full");
    std::size_t const first = err.find("PSK report history unavailable: PSK Reporter sent-batch record "
                                       + (dir / "psk-reports.sqlite3").string() + ": Is a directory; reporting continues\n");
    EXPECT_NE(first, std::string::npos) << err;
    // Searching past the first match finds no second one, so the failure is reported once however
    // many batches arrive.
    EXPECT_EQ(err.find("PSK report history unavailable", first + 1), std::string::npos) << err;
    EXPECT_THAT(err, HasSubstr(" send batches\n"));
    // The $ anchors the dropped count to the end of the output, making it the last line, written
    // as the writer goes away.
    EXPECT_TRUE(std::regex_search(err, std::regex("PSK report history dropped [0-9]+ send batches\n$"))) << err;
}

TEST(PskReportWriter, FileOfANewerSchemaIsLeftAlone)
{
    TempDir dir;
    fs::path const path = dir / "psk-reports.sqlite3";
    {
        sqlite3* raw = nullptr;
        sqlite3_open(path.c_str(), &raw);
        SqliteConnection const db(raw);
        // A schema version above the writer's 2.
        exec_sql(db.get(), "PRAGMA user_version=3");
    }
    // Gives the file the same mode the writer gives its own files.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ::testing::internal::CaptureStderr();
    {
        PskReportWriter writer(path.string());
        writer.record_batch(7, 1700000000);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PSK report history unavailable: PSK Reporter sent-batch record " + path.string()
                  + ": Unsupported history schema; reporting continues\n"
              "PSK report history dropped 1 send batches\n");
    // No table was added to the newer file.
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM sqlite_master WHERE name='psk_sends'"), 0);
}

// The record's directory cannot be made (its parent is a regular file): the line says whose
// file could not be opened, where and why, and the user's file stays as it was.
TEST(PskReportWriter, FailureNamesTheRecordFile)
{
    TempDir dir;
    // A regular file named state, so the directory state/norvane cannot be created.
    dir.write_file("state", "the user's notes\n");
    fs::path const path = dir / "state" / "norvane" / "psk-reports.sqlite3";
    ::testing::internal::CaptureStderr();
    {
        PskReportWriter writer(path.string());
        writer.record_batch(7, 1700000000);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PSK report history unavailable: PSK Reporter sent-batch record " + path.string()
                  + ": Not a directory; reporting continues\n"
                  "PSK report history dropped 1 send batches\n");
    // The user's file was not replaced by a directory.
    EXPECT_EQ(file_text(dir / "state"), "the user's notes\n");
}

}  // namespace
