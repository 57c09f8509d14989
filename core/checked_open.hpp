#pragma once

// A file of the run opened by its name while the run holds record locks: the daemon's on its PID
// file, SQLite's on the history. The kernel lets go of every record lock a process holds on a
// file as soon as the process closes any descriptor of that file. So a name that leads to one of
// those files (a hard link to the PID file put at the log's name) must be refused before the
// file is opened: opened, refused and closed again, it would cost the lock, and a second daemon
// would start beside this one. The file is looked at first through a descriptor opened with
// O_PATH, which can neither read nor write and whose close lets go of no lock; only a file that
// passes is opened, through that very descriptor, so the file looked at is the file opened,
// whatever the name leads to meanwhile.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/errno_error.hpp"
#include "core/unique_fd.hpp"

// Why the regular file of this status may not be opened, or nothing.
using OpenRefusal = std::function<std::optional<std::string>(struct stat const& file)>;

// How a caller's failures read: the action before the system's words (none when empty), and the
// refusal of anything but a regular file.
struct CheckedOpenTexts {
    char const* open_failed;
    char const* not_regular;
};

// Opens the regular file `path` names with `flags` (O_WRONLY or O_RDONLY and the caller's
// others; never O_CREAT, O_EXCL or O_NOFOLLOW, which `mode` and `follow_link` stand for), once
// `refusal` found nothing against it. A name that leads nowhere makes a new file with `mode`
// (through a symbolic link only with `follow_link`). A symbolic link without `follow_link`
// fails as O_NOFOLLOW does, a directory to be written as the open does; a FIFO or a device is
// refused without being opened, so a FIFO's reader never sees a writer come and go. Throws
// texts.open_failed and the system's words, texts.not_regular, or the refusal.
inline UniqueFd checked_open(std::string const& path, int flags, mode_t mode, bool follow_link,
                             CheckedOpenTexts const& texts, OpenRefusal const& refusal)
{
    int const no_follow = follow_link ? 0 : O_NOFOLLOW;
    auto const failed = [&] {
        return *texts.open_failed ? errno_error(texts.open_failed) : std::runtime_error(std::strerror(errno));
    };
    auto const check = [&](struct stat const& status) {
        // What the open itself would have said.
        if (S_ISLNK(status.st_mode) || (S_ISDIR(status.st_mode) && (flags & O_ACCMODE) != O_RDONLY)) {
            errno = S_ISLNK(status.st_mode) ? ELOOP : EISDIR;
            throw failed();
        }
        if (!S_ISREG(status.st_mode))
            throw std::runtime_error(texts.not_regular);
        if (refusal) {
            if (std::optional<std::string> refused = refusal(status))
                throw std::runtime_error(*refused);
        }
    };
    // A file made under the name between the look and the open is looked at again.
    for (int attempt = 0;; ++attempt) {
        UniqueFd named(::open(path.c_str(), O_PATH | O_CLOEXEC | no_follow));
        struct stat status {};
        if (named.get() < 0) {
            if (errno != ENOENT)
                throw failed();
            // Nothing there yet: the file made is a new one, no file of the run, unless a link
            // is followed to where a file may have appeared meanwhile; it is checked all the
            // same.
            UniqueFd made(::open(path.c_str(), flags | O_CREAT | (follow_link ? 0 : O_EXCL | O_NOFOLLOW), mode));
            if (made.get() < 0) {
                if (errno == EEXIST && attempt < 8)
                    continue;
                throw failed();
            }
            if (::fstat(made.get(), &status) != 0)
                throw failed();
            check(status);
            return made;
        }
        if (::fstat(named.get(), &status) != 0)
            throw failed();
        check(status);
        std::string const reached = "/proc/self/fd/" + std::to_string(named.get());
        UniqueFd opened(::open(reached.c_str(), flags));
        if (opened.get() < 0)
            throw failed();
        return opened;
    }
}
