/*
 * Waits for a process to end through a pidfd, which becomes readable when the process exits, even
 * one that is not our child. child_end_status adds killing and reaping.
 */
#include "tests/support/process_end.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/unique_fd.hpp"

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds bound)
{
    UniqueFd const handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // ESRCH means no such process exists, so it has already ended.
    if (handle.get() < 0)
        return errno == ESRCH;
    pollfd ended {handle.get(), POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&ended, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

int child_end_status(pid_t child, std::chrono::milliseconds bound)
{
    bool const ended = wait_for_process_end(child, bound);
    if (!ended)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return ended ? status : -1;
}
