#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A real read-only file system for a test, with no mount outside the program under test: the
// program runs in a mount namespace of its own (unshare -rm, as the user the test runs as), in
// which `directory` is bound onto itself read-only. The program meets EROFS there as on any
// read-only mount, mode bits or root notwithstanding; the test, and everyone else, sees the
// directory as it is, so what the program made or changed there (nothing, as a rule) shows
// afterwards.
struct ReadOnlyMount {
    // The words to put before the program's own command line; empty when this machine lets a
    // test make no such mount (no unshare, user namespaces or mounts refused), and `why_not`
    // then says why, for the test's skip message.
    std::vector<std::string> command;
    std::string why_not;
};

// Tries the mount once with a probe that must meet EROFS in the directory.
ReadOnlyMount read_only_mount(std::filesystem::path const& directory);
