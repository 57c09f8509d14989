/*
 * Finds who holds a conflicting lock on a file by asking F_GETLK from a forked child, which sends
 * the answer back through a pipe. Also takes a whole-file write lock the way a daemon locks its
 * PID file.
 */
#include "tests/support/lock_owner.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

pid_t lock_owner(std::filesystem::path const& path)
{
    int seen[2];
    if (::pipe2(seen, O_CLOEXEC) != 0)
        return -1;
    pid_t const child = ::fork();
    if (child == 0) {
        // Only calls that are safe in the child of a process with threads.
        pid_t owner = -1;
        int const file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock asked {};
        asked.l_type = F_WRLCK;
        asked.l_whence = SEEK_SET;
        // l_len stays 0 from the zero initialisation, so the probe covers the whole file. F_GETLK
        // sets l_type to F_UNLCK when nothing conflicts.
        if (file >= 0 && ::fcntl(file, F_GETLK, &asked) == 0)
            owner = asked.l_type == F_UNLCK ? 0 : asked.l_pid;
        ::_exit(::write(seen[1], &owner, sizeof owner) == sizeof owner ? 0 : 1);
    }
    ::close(seen[1]);
    pid_t owner = -1;
    // A failed fork, or a short read such as the child exiting before it writes, leaves the result
    // at -1.
    if (child < 0 || ::read(seen[0], &owner, sizeof owner) != sizeof owner)
        owner = -1;
    ::close(seen[0]);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return owner;
}

UniqueFd lock_as_a_daemon(std::filesystem::path const& path)
{
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (file.get() < 0 || ::fcntl(file.get(), F_SETLK, &whole) != 0)
        return UniqueFd();
    return file;
}
