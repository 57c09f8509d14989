// A line that a file size limit cut short in a daemon's log: the real log, the real limit.
#include "core/log_line.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "core/unique_fd.hpp"
#include "tests/support/daemon_log_streams.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string const filled = std::string(89, 'x') + "\n";        // 90 bytes
std::string const cut_line = std::string(29, 'y');              // 30 bytes with its newline
std::string const part = std::string(10, 'y');                  // what goes below a limit of 100
std::string const one_lost = "Standard error could not take 1 log line; it was dropped\n";
std::string const two_lost = "Standard error could not take 2 log lines; they were dropped\n";

struct TornCase {
    std::string name;
    bool limit_stays;  // the next line comes while the limit still holds
    std::function<void(fs::path const& log)> meanwhile;
    std::string expected_log;  // with @ for the log's name
    std::string expected_old;  // what the log moved to norvane.log.1 holds, if it was moved
};

void PrintTo(TornCase const& torn, std::ostream* out) { *out << torn.name; }

class TornLine : public testing::TestWithParam<TornCase> {};

// A log of 90 bytes under a limit of 100: a line of 30 bytes goes in only its first 10. What the
// log holds after the next lines: the part ends its line, and each later line is a line of its
// own; a limit still in force takes nothing more.
TEST_P(TornLine, TheNextLineBeginsOnALineOfItsOwn)
{
    TornCase const& torn = GetParam();
    TempDir tmp;
    fs::path const log = tmp / "norvane.log";
    {
        DaemonLogStreams streams(log.string());
        log_line(filled);
        std::optional<FileSizeLimit> limit(std::in_place, 100);
        log_line(cut_line);
        if (torn.limit_stays)
            log_line("refused");
        limit.reset();
        torn.meanwhile(log);
        log_line("next");
    }
    std::string expected = torn.expected_log;
    for (std::size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
        expected.replace(at, 1, log.string());
    EXPECT_EQ(file_text(log), expected);
    if (!torn.expected_old.empty()) {
        EXPECT_EQ(file_text(tmp / "norvane.log.1"), torn.expected_old);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TornLine,
    testing::Values(
        TornCase{"RoomAgain", false, [](fs::path const&) {}, filled + part + "\n" + one_lost + "next\n", ""},
        TornCase{"LimitStays", true, [](fs::path const&) {}, filled + part + "\n" + two_lost + "next\n", ""},
        TornCase{"EmptiedInPlace", false, [](fs::path const& log) { fs::resize_file(log, 0); },
                 one_lost + "next\n", ""},
        TornCase{"ReplacedByAnotherLog", false,
                 [](fs::path const& log) {
                     fs::rename(log, fs::path(log) += ".1");
                     std::ofstream(log) << "kept\n";
                 },
                 "kept\nLog file was moved or removed; writing to a new @\n" + one_lost + "next\n", filled + part},
        // Another program's file, or a log copied back, whose last line has no end.
        TornCase{"ReplacedByALogEndingInPartOfALine", false,
                 [](fs::path const& log) {
                     fs::rename(log, fs::path(log) += ".1");
                     std::ofstream(log) << "kept\ncut";
                 },
                 "kept\ncut\nLog file was moved or removed; writing to a new @\n" + one_lost + "next\n",
                 filled + part}),
    [](testing::TestParamInfo<TornCase> const& info) { return info.param.name; });

// Standard error appended to `path` while the object lives, as `2>>path` gives a foreground run,
// and looked at as the program looks at it when it starts.
class StandardErrorAppendedTo {
public:
    explicit StandardErrorAppendedTo(fs::path const& path) :
        saved_(::dup(STDERR_FILENO)), file_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC))
    {
        ::dup2(file_.get(), STDERR_FILENO);
        note_standard_error_ending();
    }
    ~StandardErrorAppendedTo() { ::dup2(saved_.get(), STDERR_FILENO); }
    StandardErrorAppendedTo(StandardErrorAppendedTo const&) = delete;
    StandardErrorAppendedTo& operator=(StandardErrorAppendedTo const&) = delete;

private:
    UniqueFd saved_;
    UniqueFd file_;
};

// A station restarted after its disk filled finds its log ending in the part of a line the last
// run could write: a daemon's log, or the file a foreground run's standard error is appended
// to. The new run's first line begins on a line of its own; a log that ends its last line, or
// is empty, gets nothing added.
TEST(TornLineOfAnEarlierRun, TheFirstLineBeginsOnALineOfItsOwn)
{
    struct Found {
        std::string held;
        std::string expected;
    };
    std::function<void(fs::path const&)> const starts[] = {
        [](fs::path const& log) {
            DaemonLogStreams streams(log.string());
            log_line("first");
        },
        [](fs::path const& log) {
            StandardErrorAppendedTo appended(log);
            log_line("first");
        }};
    for (auto const& start : starts) {
        for (Found const& found : {Found{filled + part, filled + part + "\nfirst\n"},
                                   Found{filled, filled + "first\n"}, Found{"", "first\n"}}) {
            TempDir tmp;
            fs::path const log = tmp.write_file("norvane.log", found.held);
            start(log);
            EXPECT_EQ(file_text(log), found.expected)
                << (&start == &starts[0] ? "a daemon's log" : "standard error") << " that held \"" << found.held
                << '"';
        }
    }
}

// The log rotated while a full disk takes nothing: the new log is made, but neither the line that
// tells of it nor the next goes in. Once lines go in, the new log still begins with that line,
// which is owed rather than lost, then the count of the line lost.
TEST(FullLog, ANewLogBeginsWithTheLineThatTellsOfItOnceLinesGoIn)
{
    TempDir tmp;
    fs::path const log = tmp / "norvane.log";
    {
        DaemonLogStreams streams(log.string());
        log_line("before");
        fs::rename(log, tmp / "norvane.log.1");
        {
            FileSizeLimit const full(0);
            log_line("lost");
        }
        log_line("back");
    }
    EXPECT_EQ(file_text(log), "Log file was moved or removed; writing to a new " + log.string() + "\n" + one_lost + "back\n");
    EXPECT_EQ(file_text(tmp / "norvane.log.1"), "before\n");
}

}  // namespace
