#pragma once

#include <filesystem>
#include <string>

// A fresh private directory under the system temporary directory, removed with everything in
// it when the object goes. Tests keep their files here, never in the source or build tree.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return path_; }
    // path() / name
    std::filesystem::path operator/(std::filesystem::path const& name) const { return path_ / name; }

    // Writes content to path() / name (replacing it) and returns the full path.
    std::filesystem::path write_file(std::string const& name, std::string const& content) const;

    // Makes path() / name a directory open to its owner only (0700), as the directory of a
    // control socket or lock must be, and returns its full path.
    std::filesystem::path private_directory(std::string const& name) const;

    // The text with every "@" replaced by path(): how test tables name files in the directory
    // before it exists.
    std::string expand(std::string text) const;

private:
    std::filesystem::path path_;
};
