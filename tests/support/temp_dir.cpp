/*
 * Creates a uniquely named directory under the system temporary directory with mkdtemp, and on
 * destruction deletes it with everything inside. Before deleting, it gives the owner full
 * permissions on each subdirectory. The helpers write files into it, make owner-only
 * subdirectories and put its path into text.
 */
#include "tests/support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "norvane-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the pattern is copied into a writable,
    // NUL-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    // Every error is swallowed, because a destructor must not throw; cleanup goes as far as it
    // can.
    std::error_code ignored;
    // A test may have left a directory without write permission; open it up before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // permissions() follows links, so a link to a directory outside the tree would change that
        // directory instead.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write_file(std::string const& name, std::string const& content) const
{
    std::filesystem::path const file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Checking after close() catches a failure to flush the content as well as a failure to open.
    if (!out)
        throw std::runtime_error("cannot write test file " + file.string());
    return file;
}

std::filesystem::path TempDir::private_directory(std::string const& name) const
{
    std::filesystem::path const directory = path_ / name;
    std::filesystem::create_directory(directory);
    // The mode is set explicitly because create_directory's mode is masked by the umask. An
    // existing directory of that name is not an error and also gets this mode.
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    return directory;
}

std::string TempDir::expand(std::string text) const
{
    std::string const base = path_.string();
    // The next search starts past the inserted path, so an "@" inside the path is not replaced
    // again: "@/a @/b" with path /tmp/x gives "/tmp/x/a /tmp/x/b".
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + base.size()))
        text.replace(at, 1, base);
    return text;
}
