#pragma once

// A daemon's log that follows its name, as ALL.TXT does (decode/all_txt_file.hpp). The daemon
// opens its log once and makes it its standard output and error. A keeper rotates that log first
// of all its files: renamed and replaced by an empty one (logrotate's default, create), or
// removed, the old one compressed at once or at the next rotation. Written on through the
// descriptor it had, every later line would go into the renamed file and then into a deleted one:
// the losses, the final status, the "Error: " line that says why the station stopped. So before
// each line log_line asks follow() whether the name still leads to the open log, and when it does
// not, the log is opened again by its name, with the start's checks, and made standard output and
// error, for the daemon and for every child it starts from then on. Copied and emptied in place
// (copytruncate), the name still leads to the open log, and the lines land at its new end.
//
// A name that cannot be opened again (a new log the station's user may not write, a folder gone,
// or anything the start would have refused) keeps the log the daemon has: the lines go on into
// it, the first of them saying which log could not be opened and why, and the next line tries
// the name again. That log may be the renamed one a keeper still reads, and it holds the final
// "Error: " line; the lines are never written into what stands at the name. A log is never a
// reason to stop reception.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/checked_open.hpp"
#include "core/errno_error.hpp"
#include "core/unique_fd.hpp"

// Opens the daemon's log, at start and again after a rotation: for appending, never truncated,
// made private (0600 before umask) when missing, without following a symbolic link,
// non-blocking, close-on-exec. Only a regular file, and none that `refusal` (the run's other
// files) refuses, each refused before it is opened (core/checked_open.hpp). Throws "Open daemon
// log: " and the system's words, "Daemon log must be a regular file", or the refusal.
inline UniqueFd open_daemon_log(std::string const& path, OpenRefusal const& refusal = {})
{
    return checked_open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0600, false,
                        {"Open daemon log", "Daemon log must be a regular file"}, refusal);
}

// Whether `reading`, open for reading, is the file `expected` is the status of, and ends in part
// of a line: its last byte is no newline.
inline bool file_ends_in_part_of_line(int reading, struct stat const& expected) noexcept
{
    struct stat status {};
    char last = '\n';
    return reading >= 0 && ::fstat(reading, &status) == 0 && status.st_dev == expected.st_dev
        && status.st_ino == expected.st_ino && status.st_size > 0
        && ::pread(reading, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

// Whether standard error, `error` its status, is a regular file that ends in part of a line. It
// is open for writing only, so it is read through /proc/self/fd, which leads to the very file
// whatever its name leads to by then; a file this user may not read tells nothing.
inline bool standard_error_ends_in_part_of_line(struct stat const& error) noexcept
{
    if (!S_ISREG(error.st_mode) || error.st_size == 0)
        return false;
    UniqueFd const reading(::open("/proc/self/fd/2", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return file_ends_in_part_of_line(reading.get(), error);
}

class FollowedLog {
public:
    enum class Name {
        kept,      // the name leads to the open log
        reopened,  // a new log was opened by the name and is now standard output and error
        lost,      // no log could be opened by the name (reason() says why); the open log stays
    };

    // The line a new log begins with, `path` as given.
    static std::string reopened_text(std::string_view path)
    {
        return "Log file was moved or removed; writing to a new " + std::string(path);
    }

    // The line the open log gets when no new log can be opened by the name: which, and why.
    static std::string lost_text(std::string_view path, std::string_view reason)
    {
        return "Log file was moved or removed; a new " + std::string(path) + " could not be opened (" +
               std::string(reason) + "); writing on to this log";
    }

    // Follows `path`, the --log-file value as given, which standard output and error hold open.
    // `refusal`: why a file may not be the log, being another file of the run (the daemon asks
    // reopened_file_refusal, core/run_file.hpp).
    FollowedLog(std::string path, OpenRefusal refusal) :
        path_(std::move(path)), refusal_(std::move(refusal)), reopened_line_(reopened_text(path_) + "\n")
    {
    }

    FollowedLog(FollowedLog const&) = delete;
    FollowedLog& operator=(FollowedLog const&) = delete;

    std::string const& path() const { return path_; }

    // Before a line goes to standard error: a stat of the name and of standard error, and when
    // they differ, the log opened again and put on standard output and error. `log` gets the
    // status of the log standard error then leads to. The one log_line calls it, under its lock.
    Name follow(struct stat& log) noexcept
    {
        struct stat named {};
        if (::fstat(STDERR_FILENO, &log) == 0 && ::stat(path_.c_str(), &named) == 0 && named.st_dev == log.st_dev
            && named.st_ino == log.st_ino)
            return Name::kept;
        struct stat fresh_status {};
        UniqueFd const fresh = open_again();
        if (fresh.get() < 0)
            return Name::lost;
        // Standard error last: until it leads to the new log, the next line looks again.
        if (::fstat(fresh.get(), &fresh_status) != 0 || ::dup2(fresh.get(), STDOUT_FILENO) < 0
            || ::dup2(fresh.get(), STDERR_FILENO) < 0) {
            note_reason(errno_error("Redirect daemon standard streams").what());
            return Name::lost;
        }
        log = fresh_status;
        return Name::reopened;
    }

    // reopened_text with its newline.
    std::string const& reopened_line() const { return reopened_line_; }

    // Why the latest look found no log to open by the name, in the start's words.
    std::string const& reason() const { return reason_; }

private:
    // The log by its name with the start's checks, or nothing.
    UniqueFd open_again() noexcept
    {
        try {
            return open_daemon_log(path_, refusal_);
        } catch (std::exception const& error) {
            note_reason(error.what());
        } catch (...) {
            note_reason("unknown error");
        }
        return UniqueFd();
    }

    void note_reason(char const* reason) noexcept
    {
        try {
            reason_ = reason;
        } catch (...) {
        }
    }

    std::string path_;
    OpenRefusal refusal_;
    std::string reopened_line_;
    std::string reason_;
};
