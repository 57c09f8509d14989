#pragma once

#include <optional>
#include <string>

#include "report/sqlite_connection.hpp"

// The sqlite files the program keeps beside the user's data (the history and the PSK Reporter
// sent-batch record) are opened here: the user's own regular file of mode 0600, never reached
// through a symbolic link, with the minutes table and schema version 2 in place.

// Opens (creating when missing) a history-style file: full-mutex connection, busy timeout 10 s.
// An existing file that is not a sqlite database is refused untouched (sqlite's "file is not a
// database"), before anything about it changes. Throws "Cannot open history file", "History
// file must be owned by this user", "Unsupported history schema" (user_version 3 or more) or
// sqlite's own text.
SqliteConnection open_history_db(std::string const& path);

// The same for another file opened the same way, which the history's texts would misname: every
// failure is `label` (what the file is and where), ": " and the reason ("Not a directory", "must
// be a regular file owned by this user", "file is not a database", sqlite's text...).
SqliteConnection open_history_db(std::string const& path, std::string const& label);

// Why a database file the program keeps (the history, the PSK Reporter state) would be refused
// when the run first opens it, minutes into the run.
struct StoredFileRefusal {
    bool not_owned = false;  // an existing regular file of another user
    std::string reason;      // otherwise: the system's text, "not a regular file", "on a kernel
                             // file system, which holds no files", "file is not a database"
};

// Looks, for the checks at start, at what opening path would meet, without making or changing
// anything: a name no file can be made at (missing directories on the way count as made, as the
// openers make them), anything but the user's own regular file, a file that holds no database,
// and a directory that takes no new entries (sqlite keeps its journal beside the database).
// What a look cannot see (a full disk, a file changed meanwhile) shows when the file is opened.
std::optional<StoredFileRefusal> stored_database_refusal(std::string const& path);

// The history's check at start (--history-db): stored_database_refusal in the history's words,
// with the path: "Cannot open history file PATH: " and the reason, or "History file must be owned
// by this user: PATH".
void check_history_db(std::string const& path);
