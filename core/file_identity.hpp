#pragma once

// Which file a path names, so that two options naming one file through different spellings, a
// hard link or a symbolic link are caught before either is written.

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    // Empty for a file that exists: device and inode are its own. For one that does not exist
    // yet, device and inode are those of its nearest existing ancestor directory and this is the
    // rest of the path below it, so that "a/new.txt" and "./a/../a/new.txt" still compare equal.
    std::string below;

    friend bool operator==(FileIdentity const&, FileIdentity const&) = default;
};

// How many symbolic links one lookup follows, as many as the kernel does before it gives up.
inline constexpr int symbolic_link_hops = 40;

// Where the symbolic link `link` points, a relative target taken from the link's own directory
// as the kernel takes it; empty when `link` is no symbolic link.
inline std::filesystem::path symbolic_link_target(std::filesystem::path const& link)
{
    struct stat status {};
    if (::lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return {};
    std::error_code error;
    std::filesystem::path const target = std::filesystem::read_symlink(link, error);
    if (error || target.empty())
        return {};
    return target.is_absolute() ? target : link.parent_path() / target;
}

// The identity of the file path names, symbolic links followed. A dangling symbolic link, at the
// end of the path or as one of its directories, counts as the file that opening through it
// would create: where it points, up to symbolic_link_hops links in all (a loop of links stays a
// new file under the last link's name). Empty for an empty path, or when not even the directory
// the path starts from can be examined.
inline std::optional<FileIdentity> file_identity(std::filesystem::path const& path)
{
    if (path.empty())
        return std::nullopt;
    std::filesystem::path current = path;
    for (int hops = 0;; ++hops) {
        bool const may_follow = hops < symbolic_link_hops;
        struct stat status {};
        if (::stat(current.c_str(), &status) == 0)
            return FileIdentity{status.st_dev, status.st_ino, {}};
        // Climb to the nearest ancestor that exists; what is below it cannot hold symbolic links
        // yet (a dangling one is followed on the way up), so its components compare as written,
        // "." and ".." resolved.
        std::filesystem::path below;
        std::filesystem::path followed;
        for (std::filesystem::path at = current;;) {
            if (may_follow) {
                if (std::filesystem::path target = symbolic_link_target(at); !target.empty()) {
                    followed = below.empty() ? std::move(target) : target / below;
                    break;
                }
            }
            std::filesystem::path const name = at.filename();
            std::filesystem::path parent = at.parent_path();
            if (!name.empty())
                below = below.empty() ? name : name / below;
            if (parent.empty())
                parent = ".";
            if (::stat(parent.c_str(), &status) == 0) {
                std::string rest = below.lexically_normal().string();
                if (rest.size() > 1 && rest.back() == '/')
                    rest.pop_back();  // "new/." normalises to "new/"
                // "missing/../a.txt" resolved lands on a file that may exist: then it is that
                // file, as "a.txt" itself would be, or where "a.txt" points when it dangles.
                std::filesystem::path const resolved = parent / rest;
                struct stat there {};
                if (::stat(resolved.c_str(), &there) == 0)
                    return FileIdentity{there.st_dev, there.st_ino, {}};
                if (may_follow)
                    followed = symbolic_link_target(resolved);
                if (followed.empty())
                    return FileIdentity{status.st_dev, status.st_ino, std::move(rest)};
                break;
            }
            if (parent == at)
                return std::nullopt;
            at = parent;
        }
        current = std::move(followed);
    }
}

// The number of one of the process's own descriptors that path reaches through the process's
// descriptor directory: /dev/stdin, /dev/fd/5, /proc/self/fd/2, /proc/thread-self/fd/0,
// /proc/<its PID>/fd/9, or a symbolic link leading to one of them. The path is followed link by
// link as the kernel would, up to symbolic_link_hops links; a hop that lands on a descriptor
// number (as the kernel writes it: decimal, no leading zero) in a directory that is this
// process's descriptor directory (the same directory, not merely the same spelling) answers,
// whether that descriptor is open or closed. Nothing for any other path or one that does not
// exist. What such a path names is whatever the descriptor holds when it is opened: a daemon
// points its standard streams elsewhere, and a descriptor closed at start may by then hold a
// file the program opened itself.
inline std::optional<int> descriptor_reached(std::filesystem::path const& path)
{
    auto const same_directory = [](std::filesystem::path const& directory) {
        struct stat status {};
        if (::stat(directory.c_str(), &status) != 0)
            return false;
        for (char const* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
            struct stat descriptors {};
            if (::stat(own, &descriptors) == 0 && descriptors.st_dev == status.st_dev
                && descriptors.st_ino == status.st_ino)
                return true;
        }
        return false;
    };
    auto const descriptor_number = [](std::string const& text) -> std::optional<int> {
        if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')
            || text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        long long const number = std::stoll(text);
        if (number > std::numeric_limits<int>::max())
            return std::nullopt;
        return static_cast<int>(number);
    };
    // The components still to walk, the next one last.
    std::vector<std::filesystem::path> pending(path.begin(), path.end());
    std::reverse(pending.begin(), pending.end());
    std::filesystem::path directory = path.is_absolute() ? "/" : ".";
    for (int hops = 0; !pending.empty();) {
        std::filesystem::path const name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == "/" || name == ".")
            continue;
        std::filesystem::path const next = directory / name;
        // Before looking it up: a descriptor that is closed has no entry.
        if (std::optional<int> const number = descriptor_number(name.string()); number && same_directory(directory))
            return number;
        struct stat status {};
        if (name != ".." && ::lstat(next.c_str(), &status) != 0)
            return std::nullopt;
        if (name == ".." || !S_ISLNK(status.st_mode)) {
            directory = next;
            continue;
        }
        std::error_code error;
        std::filesystem::path const target = std::filesystem::read_symlink(next, error);
        if (error || ++hops > symbolic_link_hops)
            return std::nullopt;
        if (target.is_absolute())
            directory = "/";
        pending.insert(pending.end(), std::make_reverse_iterator(target.end()),
                       std::make_reverse_iterator(target.begin()));
    }
    return std::nullopt;
}

// How a path is looked up: file_identity, unless the caller wants to see each lookup.
using IdentityLookup = std::function<std::optional<FileIdentity>(std::filesystem::path const&)>;

// How often the first of two identities is looked up again while it keeps changing.
inline constexpr int identity_lookup_rounds = 8;

// Whether two lookups, each a callable returning std::optional<FileIdentity>, find one file;
// never when the first finds none. Each lookup sees the file system as it is at its moment, and
// a file may appear between them (a recording its delivery thread is creating, a picture
// directory made level by level for the first picture): looked up before, it is its directory
// and name; after, the file itself. So when the two differ the first is looked up again after
// the second. Found to be what the second found, they are one file. Unchanged, it was the same
// while the second was looked up, and the two, compared as of one moment, differ (what appears
// stays; a file made and removed again in between is gone, with no clash left to find). Changed
// otherwise, more appeared meanwhile (the file after its directory): the second is looked up
// again too. A path that changes under every lookup, as long as the rounds last, is taken as
// last seen.
template <class LookFirst, class LookSecond>
bool same_identity(LookFirst const& look_first, LookSecond const& look_second)
{
    std::optional<FileIdentity> first = look_first();
    for (int round = 1;; ++round) {
        std::optional<FileIdentity> const second = look_second();
        if (first && first == second)
            return true;
        std::optional<FileIdentity> again = look_first();
        if (again && again == second)
            return true;
        if (again == first || round == identity_lookup_rounds)
            return false;
        first = std::move(again);
    }
}

// True when both paths name the same file (see file_identity and same_identity); never for an
// empty path.
inline bool same_file(std::filesystem::path const& first, std::filesystem::path const& second)
{
    return same_identity([&] { return file_identity(first); }, [&] { return file_identity(second); });
}

// The identity of the regular file an open descriptor writes to; empty for anything else (a
// terminal, a pipe, /dev/null) or a closed descriptor.
inline std::optional<FileIdentity> open_file_identity(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino, {}};
}
