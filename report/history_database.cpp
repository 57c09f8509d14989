#include "report/history_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "core/output_file.hpp"
#include "core/private_file.hpp"
#include "core/unique_fd.hpp"

namespace {

[[noreturn]] void throw_sqlite_error(sqlite3* connection)
{
    throw std::runtime_error(sqlite3_errmsg(connection));
}

// Every sqlite database begins with these 16 bytes; an empty file is one sqlite will format.
constexpr char sqlite_header[] = "SQLite format 3";  // with its terminating zero: 16 bytes

// False for an existing file of the user's that holds something other than a sqlite database.
// What cannot be read here (missing, a link, not a regular file, someone else's) is left to the
// checks that follow, which report it in their own words.
bool may_hold_a_database(std::string const& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !is_owned_regular_file(status) ||
        status.st_size == 0)
        return true;
    char header[sizeof sqlite_header] = {};
    ssize_t got = 0;
    while ((got = ::pread(file.get(), header, sizeof header, 0)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof header) && std::memcmp(header, sqlite_header, sizeof header) == 0;
}

// The refusals of open_history_db: the history's own texts, or, for another file opened the same
// way, its name (`label`) followed by the reason.
class Refusals {
public:
    explicit Refusals(std::string const* label) : label_(label) {}

    std::runtime_error operator()(std::string const& history_text, std::string const& reason) const
    {
        return std::runtime_error(label_ != nullptr ? *label_ + ": " + reason : history_text);
    }
    std::runtime_error operator()(std::string const& text) const { return (*this)(text, text); }

private:
    std::string const* label_;
};

SqliteConnection open_database(std::string const& path, Refusals const& refused)
{
    // A file that holds something else is the user's data named by mistake: it keeps its
    // content and its mode.
    if (!may_hold_a_database(path))
        throw refused("file is not a database");
    // sqlite would follow a link or open someone else's file; the file is vetted (and created)
    // first, and sqlite is then not allowed to create anything itself.
    PrivateFileResult prepared;
    try {
        prepared = prepare_private_file(path);
    } catch (std::filesystem::filesystem_error const& error) {
        // A directory on the way that cannot be made: the file cannot be opened either.
        prepared = {PrivateFileStatus::open_failed, error.code().value()};
    }
    switch (prepared.status) {
    case PrivateFileStatus::ready: break;
    case PrivateFileStatus::open_failed: throw refused("Cannot open history file", std::strerror(prepared.error));
    case PrivateFileStatus::not_owned:
        throw refused("History file must be owned by this user", "must be a regular file owned by this user");
    }

    sqlite3* raw = nullptr;
    int const opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    SqliteConnection connection(raw);
    if (opened != SQLITE_OK)
        throw refused(connection ? sqlite3_errmsg(connection.get()) : "Cannot open history");
    sqlite3_busy_timeout(connection.get(), 10000);

    try {
        {
            SqliteStatement const version = prepare_sql(connection.get(), "PRAGMA user_version");
            int const step = sqlite3_step(version.get());
            if (step == SQLITE_ROW && sqlite3_column_int64(version.get(), 0) >= 3)
                throw std::runtime_error("Unsupported history schema");
            if (step != SQLITE_ROW && step != SQLITE_DONE)
                throw_sqlite_error(connection.get());
        }
        exec_sql(connection.get(),
                 "CREATE TABLE IF NOT EXISTS minutes(receiver TEXT NOT NULL,frequency INTEGER NOT NULL,mode TEXT NOT "
                 "NULL,minute INTEGER NOT NULL,mask INTEGER NOT NULL,counts BLOB NOT NULL,PRIMARY "
                 "KEY(receiver,frequency,mode,minute)) WITHOUT ROWID");
        exec_sql(connection.get(), "CREATE INDEX IF NOT EXISTS minute_time ON minutes(minute)");
        exec_sql(connection.get(), "PRAGMA user_version=2");
    } catch (std::exception const& error) {
        throw refused(error.what());
    }
    return connection;
}

}  // namespace

SqliteConnection open_history_db(std::string const& path) { return open_database(path, Refusals(nullptr)); }

SqliteConnection open_history_db(std::string const& path, std::string const& label)
{
    return open_database(path, Refusals(&label));
}

std::optional<StoredFileRefusal> stored_database_refusal(std::string const& path)
{
    // The openers make missing directories on the way.
    OutputFile const file = inspect_output_file(path, true);
    if (file.status != OutputFileStatus::open)
        return StoredFileRefusal {false, output_file_problem(file)};
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;  // not there yet: the directory that takes it was looked at above
    if (!is_owned_regular_file(status))
        return StoredFileRefusal {true, {}};
    if (!may_hold_a_database(path))
        return StoredFileRefusal {false, "file is not a database"};
    // sqlite writes its journal beside the database, by name.
    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (directory.empty())
        directory = ".";
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return StoredFileRefusal {false, std::strerror(errno)};
    return std::nullopt;
}

void check_history_db(std::string const& path)
{
    std::optional<StoredFileRefusal> const refusal = stored_database_refusal(path);
    if (!refusal)
        return;
    if (refusal->not_owned)
        throw std::runtime_error("History file must be owned by this user: " + path);
    throw std::runtime_error("Cannot open history file " + path + ": " + refusal->reason);
}
