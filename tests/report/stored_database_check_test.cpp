// The checks at start of the files that writers open minutes into a run (the history, the PSK
// Reporter suppression state and sent-batch record): each refuses, in its file's words and with
// the path, what its opener would refuse when the run gets there, accepts what the opener
// accepts, and makes and changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "report/history_database.hpp"
#include "report/psk_report_writer.hpp"
#include "report/psk_suppression.hpp"
#include "tests/support/directory_snapshot.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// One file's check and opener, and how its refusals read for a path and a reason.
struct Kept {
    char const* name;
    std::function<void(std::string const&)> check;
    std::function<void(std::string const&)> open;
    std::function<std::string(std::string const&, std::string const&)> cannot_open;
    std::function<std::string(std::string const&)> not_owned;
};

std::vector<Kept> const kept_files = {
    {"history", check_history_db, [](std::string const& path) { open_history_db(path); },
     [](std::string const& path, std::string const& reason) {
         return "Cannot open history file " + path + ": " + reason;
     },
     [](std::string const& path) { return "History file must be owned by this user: " + path; }},
    {"suppression state", check_suppression_state, [](std::string const& path) { open_suppression_db(path); },
     [](std::string const& path, std::string const& reason) {
         return "Cannot open PSK suppression state " + path + ": " + reason;
     },
     [](std::string const& path) { return "PSK suppression state must be a regular file owned by this user: " + path; }},
    {"sent-batch record", check_sent_batch_record,
     [](std::string const& path) { open_history_db(path, "PSK Reporter sent-batch record " + path); },
     [](std::string const& path, std::string const& reason) {
         return "PSK Reporter sent-batch record " + path + ": " + reason;
     },
     [](std::string const& path) {
         return "PSK Reporter sent-batch record " + path + ": must be a regular file owned by this user";
     }},
};

struct Case {
    std::string path;    // "@" is the test directory
    std::string reason;  // empty: accepted
    bool not_owned = false;
};

TEST(StoredDatabaseCheck, RefusesWhatTheOpenerWouldAndMakesNothing)
{
    TempDir dir;
    dir.write_file("notes", "the user's notes\n");
    dir.write_file("empty", "");
    fs::create_directory(dir / "directory");
    fs::create_symlink("notes", dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_directory(dir / "made");
    open_history_db((dir / "made" / "history.sqlite3").string());
    std::vector<Case> cases = {
        {"@/missing/on/the/way/state.sqlite3", ""},
        {"@/made/history.sqlite3", ""},
        {"@/empty", ""},
        {"@/directory", "not a regular file"},
        {"@/notes/state.sqlite3", "Not a directory"},
        {"@/link", "Too many levels of symbolic links"},
        {"@/dangling", "Too many levels of symbolic links"},
        {"@/new/", "Is a directory"},
        {"/proc/norvane-state.sqlite3", "on a kernel file system, which holds no files"},
        {"@/notes", "file is not a database"},
    };
    if (::geteuid() == 0) {
        fs::path const foreign = dir.write_file("foreign", "");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"@/foreign", "", true});
    }
    std::map<std::string, std::string> const before = directory_snapshot(dir.path());

    for (Kept const& file : kept_files) {
        for (Case const& c : cases) {
            std::string const path = dir.expand(c.path);
            std::string const expected = c.not_owned         ? file.not_owned(path)
                                         : c.reason.empty() ? std::string()
                                                            : file.cannot_open(path, c.reason);
            EXPECT_EQ(error_of([&] { file.check(path); }), expected) << file.name << " " << path;
        }
        EXPECT_TRUE(directory_snapshot(dir.path()) == before) << file.name;
    }

    // What the check refuses, the opener refuses too, when the run gets there; what it accepts
    // opens.
    for (Kept const& file : kept_files) {
        for (Case const& c : cases) {
            std::string const path = dir.expand(c.path);
            bool const refused = c.not_owned || !c.reason.empty();
            EXPECT_EQ(!error_of([&] { file.open(path); }).empty(), refused) << file.name << " " << path;
        }
    }
}

}  // namespace
