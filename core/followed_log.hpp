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
// A name that cannot be opened again, or leads to something the start would have refused, costs
// only the lines: they are dropped and counted, as for a standard error that takes nothing, and
// the next line tries again. A log is never a reason to stop reception.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/errno_error.hpp"
#include "core/unique_fd.hpp"

// Opens the daemon's log as the start does: for appending, never truncated, made private (0600
// before umask) when missing, without following a symbolic link, non-blocking so that a FIFO
// cannot hold the open (it is refused below), close-on-exec. Only a regular file. Throws "Open
// daemon log: " and the system's words, "Inspect daemon log: ..." or "Daemon log must be a
// regular file".
inline UniqueFd open_daemon_log(std::string const& path)
{
    UniqueFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (log.get() < 0)
        throw errno_error("Open daemon log");
    struct stat status {};
    if (::fstat(log.get(), &status) != 0)
        throw errno_error("Inspect daemon log");
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("Daemon log must be a regular file");
    return log;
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

class FollowedLog {
public:
    // Whether the regular file open at the descriptor may be the log: it is no other file of the
    // run (the daemon asks reopened_file_refusal, core/run_file.hpp). May throw; a throw refuses.
    using Check = std::function<bool(int fd)>;

    enum class Name {
        kept,      // the name leads to the open log
        reopened,  // a new log was opened by the name and is now standard output and error
        lost,      // no log could be opened by the name; standard output and error are as they were
    };

    // The line a new log begins with, `path` as given.
    static std::string reopened_text(std::string_view path)
    {
        return "Log file was moved or removed; writing to a new " + std::string(path);
    }

    // Follows `path`, the --log-file value as given, which standard output and error hold open.
    FollowedLog(std::string path, Check may_be_log) :
        path_(std::move(path)), may_be_log_(std::move(may_be_log)), reopened_line_(reopened_text(path_) + "\n")
    {
    }

    FollowedLog(FollowedLog const&) = delete;
    FollowedLog& operator=(FollowedLog const&) = delete;

    // Before a line goes to standard error: a stat of the name and of standard error, and when
    // they differ, the log opened again (see open_again) and put on standard output and error.
    // `log` gets the status of the log standard error then leads to (not when lost). The one
    // log_line calls it, under its lock.
    Name follow(struct stat& log) noexcept
    {
        struct stat named {};
        if (::fstat(STDERR_FILENO, &log) == 0 && ::stat(path_.c_str(), &named) == 0 && named.st_dev == log.st_dev
            && named.st_ino == log.st_ino)
            return Name::kept;
        UniqueFd const fresh = open_again();
        if (fresh.get() < 0 || ::fstat(fresh.get(), &log) != 0)
            return Name::lost;
        // Standard error last: until it leads to the new log, the next line looks again.
        if (::dup2(fresh.get(), STDOUT_FILENO) < 0 || ::dup2(fresh.get(), STDERR_FILENO) < 0)
            return Name::lost;
        return Name::reopened;
    }

    // reopened_text with its newline.
    std::string const& reopened_line() const { return reopened_line_; }

    // Whether the log the name leads to, `log` its status, ends in part of a line: the last line
    // of an earlier run that a full disk or a size limit cut short (a station restarted after its
    // disk filled), or a file put at the name whose last line has no end. The next line must not
    // be read as that line's end. The log is open for writing only, so its last byte is read
    // through the name, once, when a log is taken; a name that leads elsewhere by then, or a log
    // this user may not read, tells nothing.
    bool ends_in_part_of_line(struct stat const& log) const noexcept
    {
        struct stat named {};
        if (log.st_size == 0 || ::stat(path_.c_str(), &named) != 0 || !S_ISREG(named.st_mode)
            || named.st_dev != log.st_dev || named.st_ino != log.st_ino)
            return false;
        UniqueFd const reading(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        return file_ends_in_part_of_line(reading.get(), log);
    }

private:
    // The log by its name with the start's checks, or nothing. A name that is no regular file
    // now is refused before it is opened: opening a FIFO that has a reader would end that
    // reader's input once it is closed again, and each later line would try once more.
    UniqueFd open_again() const noexcept
    {
        try {
            struct stat named {};
            if (::lstat(path_.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
                return UniqueFd();
            UniqueFd log = open_daemon_log(path_);
            if (!may_be_log_(log.get()))
                return UniqueFd();
            return log;
        } catch (...) {
            return UniqueFd();
        }
    }

    std::string path_;
    Check may_be_log_;
    std::string reopened_line_;
};
