#pragma once

// Opening a file the program writes by name (WAV output, spot and journal files): never through a
// symbolic link at its last component, never waiting on it (a FIFO without a reader would block
// the open, and with it the stop signals, forever), and only a regular file.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/unique_fd.hpp"

enum class OutputFileStatus {
    open,         // fd is a regular file open for writing
    open_failed,  // error holds errno: a missing directory, no permission, a symbolic link (ELOOP)...
    not_regular,  // a directory, FIFO, device or socket (whether or not it could be opened)
    kernel_files, // on a kernel file system (/proc, /sys and what is mounted there); found by
                  // inspect_output_file, before anything is opened
};

struct OutputFile {
    OutputFileStatus status = OutputFileStatus::open;
    UniqueFd fd;
    int error = 0;
};

// Opens path write-only with O_CREAT, O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC plus `flags` (O_APPEND,
// O_TRUNC...), creating it with `mode`. The descriptor stays non-blocking, which changes nothing
// for a regular file.
inline OutputFile open_output_file(std::string const& path, int flags, mode_t mode)
{
    OutputFile result;
    result.fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, mode));
    if (result.fd.get() < 0) {
        result.error = errno;
        // EISDIR: a directory; ENXIO: a FIFO without a reader, a socket or a device without its
        // hardware. None of them is a file to write.
        result.status = result.error == EISDIR || result.error == ENXIO ? OutputFileStatus::not_regular
                                                                         : OutputFileStatus::open_failed;
        return result;
    }
    struct stat status {};
    if (::fstat(result.fd.get(), &status) != 0) {
        result.status = OutputFileStatus::open_failed;
        result.error = errno;
        result.fd.reset();
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        result.status = OutputFileStatus::not_regular;
        result.fd.reset();
    }
    return result;
}

// Whether the file system holding path is one of the kernel's interfaces (proc, sysfs and those
// mounted beside them): what looks like a file there is a kernel setting or a process's state,
// and a name that is not there yet can never be made. Nothing the program records belongs there.
inline bool on_kernel_file_system(char const* path)
{
    struct statfs found {};
    if (::statfs(path, &found) != 0)
        return false;
    switch (static_cast<unsigned long>(found.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
    case BINFMTFS_MAGIC:
        return true;
    default:
        return false;
    }
}

// What opening path for writing would meet, found out before anything is opened for real, so
// that a name no output can be written to is refused before the run touches any file:
// - a symbolic link at the last component is open_failed with ELOOP (as O_NOFOLLOW finds it);
// - a directory, FIFO, device or socket is not_regular;
// - a name on a kernel file system is kernel_files;
// - an existing regular file is opened for writing without creating or emptying it, and closed
//   at once: a read-only file system (EROFS) or a file the user may not write (EACCES) is
//   open_failed with that errno;
// - a name not yet taken must be in an existing directory that accepts new entries: a directory
//   on the way that is missing or no directory, or one on a read-only file system or closed to
//   the user, is open_failed with its errno. When the caller makes missing directories itself
//   (`makes_directories`), the nearest existing one must accept them instead;
// - a name not yet taken that ends in "/" names a directory, which opening for writing never
//   makes (EISDIR): open_failed with EISDIR, also for a caller that would make the directories
//   before it, which would otherwise leave a directory of that name behind.
// Nothing is made, and no FIFO or device is opened. What a check cannot see (a full disk, a
// quota) still shows when the file is opened.
inline OutputFile inspect_output_file(std::string const& path, bool makes_directories = false)
{
    OutputFile result;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            result.status = OutputFileStatus::open_failed;
            result.error = ELOOP;
        } else if (!S_ISREG(status.st_mode)) {
            result.status = OutputFileStatus::not_regular;
        } else if (on_kernel_file_system(path.c_str())) {
            result.status = OutputFileStatus::kernel_files;
        } else {
            UniqueFd const probe(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (probe.get() < 0) {
                result.status = OutputFileStatus::open_failed;
                result.error = errno;
            }
        }
        return result;
    }
    result.status = OutputFileStatus::open_failed;
    result.error = errno;
    if (result.error != ENOENT || path.empty())
        return result;
    if (path.back() == '/') {
        result.error = EISDIR;
        return result;
    }
    // Only the name itself may be missing (or, for a caller that makes them, directories on the
    // way): the open creates it in its directory.
    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    for (;;) {
        std::filesystem::path const at = directory.empty() ? std::filesystem::path(".") : directory;
        if (::stat(at.c_str(), &status) == 0)
            break;
        result.error = errno;
        if (result.error != ENOENT || !makes_directories || directory.empty() || directory == directory.parent_path())
            return result;
        directory = directory.parent_path();
    }
    std::filesystem::path const at = directory.empty() ? std::filesystem::path(".") : directory;
    if (!S_ISDIR(status.st_mode)) {
        result.error = ENOTDIR;
    } else if (on_kernel_file_system(at.c_str())) {
        result.status = OutputFileStatus::kernel_files;
        result.error = 0;
    } else if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        result.error = errno;
    } else {
        return OutputFile {};
    }
    return result;
}

// Why a name was refused, in words that follow the name: "not a regular file", "on a kernel
// file system, which holds no files", or the system's text for the errno.
inline std::string output_file_problem(OutputFile const& file)
{
    switch (file.status) {
    case OutputFileStatus::open: return {};
    case OutputFileStatus::not_regular: return "not a regular file";
    case OutputFileStatus::kernel_files: return "on a kernel file system, which holds no files";
    case OutputFileStatus::open_failed: break;
    }
    return std::strerror(file.error);
}
