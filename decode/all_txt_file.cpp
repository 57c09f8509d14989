#include "decode/all_txt_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "core/checked_open.hpp"
#include "core/file_identity.hpp"
#include "core/log_line.hpp"
#include "decode/all_txt_append.hpp"

namespace {

// A FIFO is refused before it is opened, and the open is non-blocking all the same.
UniqueFd open_all_txt(std::string const& path, bool follow_link, OpenRefusal const& refusal)
{
    return checked_open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644, follow_link,
                        {"Open ALL.TXT", "ALL.TXT output must be a regular file"}, refusal);
}

}  // namespace

AllTxtFile::AllTxtFile(std::string path, std::vector<RunFile> run_files)
    : path_(std::move(path)), run_files_(std::move(run_files))
{
    struct stat status {};
    follows_link_ = ::lstat(path_.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    fd_ = open_all_txt(path_, true, {});
}

bool AllTxtFile::names_open_file() const
{
    struct stat named {};
    struct stat open {};
    return ::stat(path_.c_str(), &named) == 0 && ::fstat(fd_.get(), &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

// The run's other files are refused before they are opened: closing one would let go of the
// locks the run holds on it (the daemon's PID file, the history's).
UniqueFd AllTxtFile::open_again() const
{
    return open_all_txt(path_, follows_link_,
                        reopened_file_check(run_files_, RunFile::Kind::all_txt, "--all-txt", path_));
}

bool AllTxtFile::append(std::string_view text, std::function<bool()> const& stopping)
{
    std::scoped_lock lock(mutex_);
    // The name is looked up with the lock held: a program that rotates ALL.TXT under the lock
    // has finished when it lets the lock go, and no block is written into the file it moved.
    if (!lock_all_txt(fd_.get(), stopping))
        return false;
    while (!names_open_file()) {
        UniqueFd fresh;
        try {
            fresh = open_again();
        } catch (...) {
            ::flock(fd_.get(), LOCK_UN);
            throw;
        }
        ::flock(fd_.get(), LOCK_UN);
        fd_ = std::move(fresh);
        log_line(reopened_line);
        if (!lock_all_txt(fd_.get(), stopping))
            return false;
    }
    append_locked_all_txt(fd_.get(), text);
    return true;
}
