// The files a run is given, as the real program meets them at start: a symbolic link whose
// target is not made yet names the file opening through it would make, and is refused before
// anything is created when that is another file of the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The names in a directory.
std::set<std::string> entries(fs::path const& directory)
{
    std::set<std::string> names;
    for (fs::directory_entry const& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// A test directory holding an IQ recording, where the program runs and keeps its state.
class StartFiles : public testing::Test {
protected:
    StartFiles() { tmp.write_file("capture.iq", std::string(4 * 64000, '\0')); }

    // The program with these arguments, started in the test directory; with `input`, through a
    // shell that gives it that file of the directory as its standard input.
    ProcessResult norvane(std::vector<std::string> const& arguments, std::string const& input = {}) const
    {
        ProcessRun run;
        run.argv = {NORVANE_EXE};
        if (!input.empty())
            run.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$NV_INPUT\"", NORVANE_EXE};
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        run.env = environment_with({"XDG_STATE_HOME=" + (tmp / "state").string(), "NV_INPUT=" + (tmp / input).string()});
        run.working_directory = tmp.path().string();
        run.timeout_ms = 60000;
        return run_process(run);
    }

    TempDir tmp;
};

std::vector<std::string> replay(std::vector<std::string> extra)
{
    std::vector<std::string> arguments = {"--mode", "decoder", "--frequencies", "14.074M", "--iq-file", "capture.iq",
                                          "--start-utc", "20250101_000000"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

struct LinkCase {
    std::string name;
    std::string target;                  // where spots.txt, given as ALL.TXT, points: not made yet
    std::vector<std::string> arguments;  // what else the run is given that names it
    std::string message;
};

void PrintTo(LinkCase const& c, std::ostream* out) { *out << c.name; }

class LinkToAFileNotMadeYet : public StartFiles, public testing::WithParamInterface<LinkCase> {};

TEST_P(LinkToAFileNotMadeYet, IsRefusedBeforeAnythingIsCreated)
{
    fs::create_symlink(GetParam().target, tmp / "spots.txt");
    std::vector<std::string> arguments = {"--all-txt", "spots.txt"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    std::set<std::string> const before = entries(tmp.path());

    ProcessResult const result = norvane(replay(arguments));
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_EQ(result.err, "Error: " + GetParam().message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(tmp / GetParam().target));
    EXPECT_EQ(entries(tmp.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LinkToAFileNotMadeYet,
    testing::Values(
        LinkCase{"pid_file", "d.pid", {"--daemon", "--pid-file", "d.pid", "--log-file", "d.log"},
                 "Daemon PID file must differ from the log, IQ input, WAV output and ALL.TXT"},
        LinkCase{"daemon_log", "d.log", {"--daemon", "--pid-file", "d.pid", "--log-file", "d.log"},
                 "Daemon log must differ from PID file, IQ input, WAV output and ALL.TXT"},
        LinkCase{"history", "h.db", {"--history-db", "h.db"}, "--all-txt and --history-db refer to the same file"},
        LinkCase{"history_rollback_journal", "h.db-journal", {"--history-db", "h.db"},
                 "--all-txt and the side file h.db-journal of --history-db refer to the same file"},
        LinkCase{"signal_journal", "events.jsonl", {"--signal-journal", "events.jsonl"},
                 "--all-txt and --signal-journal refer to the same file"}),
    [](testing::TestParamInfo<LinkCase> const& info) { return info.param.name; });

}  // namespace
