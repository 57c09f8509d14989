/*
 * Lists where the dynamic loader may look for a library named without a slash, and which files it
 * would find there. loader_directories collects LD_LIBRARY_PATH's entries first, then the
 * directories of the loader configuration and the files its include lines name, then four fixed
 * system directories. loader_files walks that list in order and keeps each regular file of the
 * given name once, compared by file identity rather than by path.
 */
#include "app/loader_search.hpp"

#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "core/file_identity.hpp"
#include "core/search_path.hpp"
#include "core/split_words.hpp"

namespace {

namespace fs = std::filesystem;

// Include lines may include each other; a loop among them must end somewhere.
constexpr int deepest_include = 8;

// Appends every directory the file lists, in file order, and recurses into included files. If the
// file cannot be opened, getline fails at once and nothing is added.
void read_loader_config(fs::path const& file, int depth, std::vector<std::string>& directories)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Everything from the first '#' on is dropped. With no '#', find gives npos and the whole
        // line is kept.
        line = line.substr(0, line.find('#'));
        // Blanks, colons and commas all separate items, so "/opt/a:/opt/b" gives two directories.
        std::vector<std::string_view> const items = split_words(line, " \t\r\v\f:,");
        if (items.empty() || items.front() == "hwcap")
            continue;
        if (items.front() != "include") {
            for (std::string_view const item : items) {
                // An old configuration may give a directory as "DIR=TYPE".
                directories.emplace_back(item.substr(0, item.find('=')));
            }
            continue;
        }
        // Include lines met at depth 8 or deeper are skipped, so an include loop stops after eight
        // levels instead of recursing forever.
        if (depth >= deepest_include)
            continue;
        for (std::size_t i = 1; i < items.size(); ++i) {
            fs::path const pattern = fs::path(items[i]).is_absolute() ? fs::path(items[i]) : file.parent_path() / items[i];
            glob_t matches{};
            if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
                for (std::size_t m = 0; m < matches.gl_pathc; ++m)
                    read_loader_config(matches.gl_pathv[m], depth + 1, directories);
            }
            ::globfree(&matches);
        }
    }
}

}  // namespace

std::vector<std::string> loader_directories(std::string const& library_path, std::string const& config_file)
{
    std::vector<std::string> directories;
    // Unlike PATH, an empty LD_LIBRARY_PATH adds no directory, not even the current one.
    if (!library_path.empty())
        directories = search_path(library_path, ":;");
    read_loader_config(config_file, 0, directories);
    for (char const* trusted : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"})
        directories.emplace_back(trusted);
    return directories;
}

std::vector<std::string> loader_files(std::string const& name)
{
    char const* const library_path = std::getenv("LD_LIBRARY_PATH");
    std::vector<std::string> files;
    std::vector<FileIdentity> seen;
    for (std::string const& directory : loader_directories(library_path ? library_path : "", "/etc/ld.so.conf")) {
        fs::path const candidate = fs::path(directory) / name;
        std::error_code error;
        if (!fs::is_regular_file(candidate, error))
            continue;
        std::optional<FileIdentity> const identity = file_identity(candidate);
        // Two paths that reach one file, such as /lib and /usr/lib when one links to the other,
        // are listed once, under the first path found.
        if (!identity || std::find(seen.begin(), seen.end(), *identity) != seen.end())
            continue;
        seen.push_back(*identity);
        files.push_back(fs::absolute(candidate).lexically_normal().string());
    }
    return files;
}
