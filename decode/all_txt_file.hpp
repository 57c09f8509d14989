#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_file.hpp"
#include "core/unique_fd.hpp"

// ALL.TXT as the decoder workers append to it: opened by its name at start and kept open, and
// opened again by that name when the name no longer leads to the open file. A station runs for
// months, and its ALL.TXT is rotated meanwhile: renamed and replaced by an empty file
// (logrotate's default), or removed. Writing on into the renamed or removed file would put every
// later spot where nobody looks, or nowhere. Copied and emptied in place (copytruncate), the
// name still leads to the open file, and the appends land at its new end.
class AllTxtFile {
public:
    // Told once per change, when a new ALL.TXT was opened in place of the old.
    static constexpr char const* reopened_line = "ALL.TXT was moved or removed; appending to a new ALL.TXT";

    // Opens `path` for appending (created with mode 0644 before umask, never truncated,
    // non-blocking, close-on-exec), following a symbolic link as the program always has: ALL.TXT
    // may be kept as a link to a file elsewhere. `run_files`: the run's files, which a file opened
    // again may not be (see run_file.hpp; the list's ALL.TXT entry, if any, stands for this one).
    // Throws "Open ALL.TXT: " and the system's text, or "ALL.TXT output must be a regular file".
    AllTxtFile(std::string path, std::vector<RunFile> run_files);
    AllTxtFile(AllTxtFile const&) = delete;
    AllTxtFile& operator=(AllTxtFile const&) = delete;

    // Appends one interval's block, whole, under the exclusive flock (see all_txt_append.hpp);
    // callers on several threads take turns. With the lock held, the name is looked up: when it
    // no longer leads to the open file (removed, renamed, replaced), it is opened again with the
    // start's checks, plus those of run_files (no other file of the run, refused before it is
    // opened, so that no lock the run holds on it is let go), and without following
    // a symbolic link unless the name was one at start; the new file replaces the old for every
    // later block, and reopened_line is told. False when `stopping` ended a wait for a lock that
    // another program held; the block is then not written. Throws the errors of the open, the
    // refusal of run_files, or those of the append.
    bool append(std::string_view text, std::function<bool()> const& stopping);

private:
    bool names_open_file() const;
    UniqueFd open_again() const;

    std::mutex mutex_;
    std::string path_;
    std::vector<RunFile> run_files_;
    bool follows_link_ = false;
    UniqueFd fd_;
};
