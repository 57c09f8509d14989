/*
 * Walks the directory recursively and records each entry under its relative path. Because
 * symlink_status is used, a link is described by its target text and never followed. The iterator
 * and relative throw on any error, since no error_code overloads are used.
 */
#include "tests/support/directory_snapshot.hpp"

#include <system_error>

#include "tests/support/file_text.hpp"

std::map<std::string, std::string> directory_snapshot(std::filesystem::path const& directory)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (fs::directory_entry const& entry : fs::recursive_directory_iterator(directory)) {
        std::string const name = fs::relative(entry.path(), directory).string();
        fs::file_status const status = entry.symlink_status();
        if (fs::is_regular_file(status))
            entries[name] = "file: " + file_text(entry.path());
        else if (fs::is_symlink(status))
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(status))
            entries[name] = "directory";
        else
            entries[name] = "other";
    }
    return entries;
}
