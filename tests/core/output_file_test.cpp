#include "core/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unwritable_names.hpp"

namespace {

namespace fs = std::filesystem;

TEST(OpenOutputFile, CreatesOrOpensARegularFileWithTheGivenFlags)
{
    TempDir dir;
    OutputFile created = open_output_file((dir / "new.txt").string(), O_APPEND, 0600);
    ASSERT_EQ(created.status, OutputFileStatus::open);
    EXPECT_EQ(::write(created.fd.get(), "a", 1), 1);
    EXPECT_EQ(fs::status(dir / "new.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    dir.write_file("old.txt", "kept");
    OutputFile appended = open_output_file((dir / "old.txt").string(), O_APPEND, 0600);
    ASSERT_EQ(appended.status, OutputFileStatus::open);
    EXPECT_EQ(::write(appended.fd.get(), "!", 1), 1);
    EXPECT_EQ(file_text(dir / "old.txt"), "kept!");
}

TEST(OpenOutputFile, RefusesWhatIsNotARegularFileWithoutWaiting)
{
    TempDir dir;
    fs::create_directory(dir / "directory");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Without a reader an ordinary open of the FIFO would never return.
    EXPECT_EQ(open_output_file((dir / "fifo").string(), 0, 0600).status, OutputFileStatus::not_regular);
    EXPECT_EQ(open_output_file((dir / "directory").string(), 0, 0600).status, OutputFileStatus::not_regular);
    EXPECT_EQ(open_output_file("/dev/null", 0, 0600).status, OutputFileStatus::not_regular);

    // With a reader it opens, and is still refused.
    int const reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    OutputFile const read_fifo = open_output_file((dir / "fifo").string(), 0, 0600);
    EXPECT_EQ(read_fifo.status, OutputFileStatus::not_regular);
    EXPECT_LT(read_fifo.fd.get(), 0);
    ::close(reader);
}

TEST(OpenOutputFile, NeverFollowsALinkAtTheName)
{
    TempDir dir;
    fs::path const target = dir.write_file("target", "someone's data");
    fs::create_symlink(target, dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (char const* name : {"link", "dangling"}) {
        OutputFile const result = open_output_file((dir / name).string(), O_TRUNC, 0600);
        EXPECT_EQ(result.status, OutputFileStatus::open_failed) << name;
        EXPECT_EQ(result.error, ELOOP) << name;
    }
    EXPECT_EQ(file_text(target), "someone's data");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    OutputFile const missing = open_output_file((dir / "missing/file").string(), 0, 0600);
    EXPECT_EQ(missing.status, OutputFileStatus::open_failed);
    EXPECT_EQ(missing.error, ENOENT);
}

// Looked at before anything is opened, a name is judged as the open would judge it, and nothing
// it names is touched: no file made, none emptied, no FIFO opened.
TEST(InspectOutputFile, JudgesTheNameAsTheOpenWouldWithoutOpeningIt)
{
    TempDir dir;
    fs::path const kept = dir.write_file("kept.wav", "a recording");
    UnwritableNames const names(dir.path(), "");
    // A descriptor of ours that is closed: its name under /proc/self/fd is free, in a directory
    // that exists.
    int const closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(closed, 0);
    ::close(closed);

    struct Case {
        fs::path path;
        OutputFileStatus status;
        int error;
    };
    for (Case const& c : {
             Case {kept, OutputFileStatus::open, 0},
             Case {dir / "new.wav", OutputFileStatus::open, 0},
             Case {names.directory, OutputFileStatus::not_regular, 0},
             Case {names.fifo, OutputFileStatus::not_regular, 0},
             Case {names.socket, OutputFileStatus::not_regular, 0},
             Case {"/dev/null", OutputFileStatus::not_regular, 0},
             Case {names.link, OutputFileStatus::open_failed, ELOOP},
             Case {names.dangling, OutputFileStatus::open_failed, ELOOP},
             Case {dir / "missing" / "new.wav", OutputFileStatus::open_failed, ENOENT},
             Case {kept / "new.wav", OutputFileStatus::open_failed, ENOTDIR},
             // Kernel settings and process state, writable or not: never a recording, and the
             // names free there can never be made.
             Case {"/proc/self/status", OutputFileStatus::kernel_files, 0},
             Case {"/proc/norvane-new.wav", OutputFileStatus::kernel_files, 0},
             Case {"/sys/norvane-new.wav", OutputFileStatus::kernel_files, 0},
             Case {"/proc/self/fd/" + std::to_string(closed), OutputFileStatus::kernel_files, 0},
         }) {
        OutputFile const result = inspect_output_file(c.path.string());
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_EQ(result.error, c.error) << c.path;
        EXPECT_LT(result.fd.get(), 0) << c.path;
    }
    EXPECT_EQ(file_text(kept), "a recording");
    EXPECT_EQ(file_text(names.target), UnwritableNames::target_text);
    EXPECT_FALSE(fs::exists(dir / "new.wav"));
    EXPECT_FALSE(fs::exists(names.nowhere));
}

// A journal's missing directories are made by the run: the nearest one that exists must take
// them. Nothing is made by the look.
TEST(InspectOutputFile, MissingDirectoriesOfACallerThatMakesThem)
{
    TempDir dir;
    fs::path const kept = dir.write_file("kept", "a file");
    struct Case {
        fs::path path;
        bool makes_directories;
        OutputFileStatus status;
        int error;
    };
    for (Case const& c : {
             Case {dir / "a" / "b" / "events.jsonl", true, OutputFileStatus::open, 0},
             Case {dir / "a" / "b" / "events.jsonl", false, OutputFileStatus::open_failed, ENOENT},
             Case {kept / "a" / "events.jsonl", true, OutputFileStatus::open_failed, ENOTDIR},
             Case {"/proc/norvane-missing/events.jsonl", true, OutputFileStatus::kernel_files, 0},
             // A name ending in "/" is a directory, which opening for writing never makes, even
             // where the caller would make the directories before it.
             Case {dir / "a" / "events.out/", true, OutputFileStatus::open_failed, EISDIR},
             Case {dir / "events.out/", false, OutputFileStatus::open_failed, EISDIR},
         }) {
        OutputFile const result = inspect_output_file(c.path.string(), c.makes_directories);
        EXPECT_EQ(result.status, c.status) << c.path << " " << c.makes_directories;
        EXPECT_EQ(result.error, c.error) << c.path << " " << c.makes_directories;
    }
    EXPECT_FALSE(fs::exists(dir / "a"));
}

// Without root, whose writes mode bits do not stop, a directory or file closed to the user is
// refused as the open would refuse it. (A read-only file system, which stops root too, is met by
// the whole-program tests in a mount of their own.)
TEST(InspectOutputFile, WhatTheUserMayNotWrite)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: mode bits do not stop root's writes";
    TempDir dir;
    fs::path const closed = dir / "closed";
    fs::create_directory(closed);
    fs::path const kept = dir.write_file("closed/kept.wav", "a recording");
    fs::permissions(kept, fs::perms::owner_read);
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec);
    for (fs::path const& path : {kept, closed / "new.wav"}) {
        OutputFile const result = inspect_output_file(path.string());
        EXPECT_EQ(result.status, OutputFileStatus::open_failed) << path;
        EXPECT_EQ(result.error, EACCES) << path;
    }
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_EQ(file_text(kept), "a recording");
    EXPECT_FALSE(fs::exists(closed / "new.wav"));
}

}  // namespace
