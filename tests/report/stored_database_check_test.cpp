// The checks at start of the files that writers open minutes into a run (the history, the PSK
// Reporter suppression state and sent-batch record): each refuses, in its file's words and with
// the path, what its opener would refuse when the run gets there, accepts what the opener
// accepts, and makes and changes nothing.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// sqlite makes its journal beside the database, by name: with the user's own history file in a
// directory that takes no new file, a run would start and then lose every record it writes.
// Root may write in any directory, so the check is seen to look only when it runs as another
// user: nobody (65534), in a child process, as a service account runs the program. The same
// file in a directory the user may write is accepted.
TEST(StoredDatabaseCheck, RefusesADirectoryThatTakesNoJournalAsAnotherUser)
{
    bool const root = ::geteuid() == 0;
    uid_t const user = root ? 65534 : ::geteuid();
    gid_t const group = root ? 65534 : ::getegid();
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    struct Place {
        char const* directory;
        fs::perms mode;
        std::string reason;  // empty: accepted
    };
    std::vector<Place> const places = {
        {"closed", fs::perms::owner_read | fs::perms::owner_exec, "Permission denied"},
        {"open", fs::perms::owner_all, ""},
    };
    for (Place const& place : places) {
        fs::path const directory = dir / place.directory;
        fs::create_directory(directory);
        fs::path const file = directory / "history.sqlite3";
        open_history_db(file.string());
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(::chown(file.c_str(), user, group), 0);
        ASSERT_EQ(::chown(directory.c_str(), user, group), 0);
        fs::permissions(directory, place.mode);
    }
    std::map<std::string, std::string> const before = directory_snapshot(dir.path());

    int seen[2];
    ASSERT_EQ(::pipe(seen), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(seen[0]);
        if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                     ::setresuid(user, user, user) != 0))
            ::_exit(3);
        if (::access(dir.path().c_str(), X_OK) != 0)
            ::_exit(4);
        std::string told;
        for (Kept const& file : kept_files) {
            for (Place const& place : places)
                told += error_of([&] { file.check((dir / place.directory / "history.sqlite3").string()); }) + "\n";
        }
        for (std::size_t at = 0; at < told.size();) {
            ssize_t const written = ::write(seen[1], told.data() + at, told.size() - at);
            if (written <= 0)
                ::_exit(5);
            at += static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(seen[1]);
    std::string told;
    char buffer[1024];
    for (ssize_t n; (n = ::read(seen[0], buffer, sizeof buffer)) > 0;)
        told.append(buffer, static_cast<std::size_t>(n));
    ::close(seen[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The test directory is removed by this user.
    for (Place const& place : places)
        fs::permissions(dir / place.directory, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "this machine lets the test become no other user (setresuid to 65534 refused), "
                        "and as root every directory takes new files";
    if (WEXITSTATUS(status) == 4)
        GTEST_SKIP() << "user " << user << " cannot reach the test directory " << dir.path()
                     << " (a temporary directory closed to other users)";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::string expected;
    for (Kept const& file : kept_files) {
        for (Place const& place : places) {
            std::string const path = (dir / place.directory / "history.sqlite3").string();
            expected += (place.reason.empty() ? std::string() : file.cannot_open(path, place.reason)) + "\n";
        }
    }
    EXPECT_EQ(told, expected);
    EXPECT_TRUE(directory_snapshot(dir.path()) == before);
}

}  // namespace
