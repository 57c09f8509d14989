#include "decode/all_txt_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "core/errno_error.hpp"
#include "core/file_identity.hpp"
#include "core/log_line.hpp"
#include "decode/all_txt_append.hpp"

namespace {

// Non-blocking, so that a FIFO without a reader cannot hang the open; it is refused below.
UniqueFd open_all_txt(std::string const& path, bool follow_link)
{
    int const flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags, 0644));
    if (fd.get() < 0)
        throw errno_error("Open ALL.TXT");
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::runtime_error("ALL.TXT output must be a regular file");
    return fd;
}

}  // namespace

AllTxtFile::AllTxtFile(std::string path, std::vector<RunFile> run_files)
    : path_(std::move(path)), run_files_(std::move(run_files))
{
    struct stat status {};
    follows_link_ = ::lstat(path_.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    fd_ = open_all_txt(path_, true);
}

bool AllTxtFile::names_open_file() const
{
    struct stat named {};
    struct stat open {};
    return ::stat(path_.c_str(), &named) == 0 && ::fstat(fd_.get(), &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

UniqueFd AllTxtFile::open_again() const
{
    UniqueFd fd = open_all_txt(path_, follows_link_);
    RunFile const self{RunFile::Kind::all_txt, "--all-txt", path_, open_file_identity(fd.get()), true};
    if (std::optional<std::string> const refusal = reopened_file_refusal(run_files_, self))
        throw std::runtime_error(*refusal);
    return fd;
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
