// Which JTTY decoder the program runs, through the whole program: the file the start-up checks
// keep every output off is the file a JTTY channel then starts, whatever PATH says or leaves
// out. The decoder is our stand-in, copied in as "jtty-rx" where PATH (or the lack of it) leads;
// another program of that name, which only leaves a mark, lies where PATH does not lead first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

struct ProgramCase {
    char const* name;
    std::optional<std::string> path;  // "@" stands for the test's directory; nullopt: unset
    char const* decoder;              // where the stand-in lies: "work" (the current directory) or "bin"
    char const* other;                // where the other jtty-rx lies, or nullptr for nowhere
};

void PrintTo(ProgramCase const& c, std::ostream* out) { *out << c.name; }

class JttyProgram : public testing::TestWithParam<ProgramCase> {
protected:
    JttyProgram()
    {
        fs::create_directories(dir / "work");
        fs::create_directories(dir / "bin");
        // Two seconds of silence at 64000 Hz: a JTTY channel gets blocks from the first one.
        std::ofstream(dir / "capture.iq", std::ios::binary) << std::string(64000 * 2 * 4, '\0');
    }

    // norvane replaying the capture in the working directory with one JTTY channel, PATH as the
    // case has it and the stand-in logging to "log".
    ProcessResult run(std::vector<std::string> extra) const
    {
        ProcessRun run;
        run.argv = {NORVANE_EXE, "--mode", "receivers", "--iq-file", (dir / "capture.iq").string(), "--iq-rate",
                    "64000", "--start-utc", "20240315_120000", "--center-frequency", "14.08M",
                    "--signal-journal", "off", "--analysis-channel", "id=jt,frequency=14080000,modes=jtty"};
        run.argv.insert(run.argv.end(), extra.begin(), extra.end());
        std::vector<std::string> set = {"JTTY_STANDIN_LOG=" + (dir / "log").string()};
        if (GetParam().path)
            set.push_back("PATH=" + dir.expand(*GetParam().path));
        run.env = environment_with(set, {"PATH", "NORVANE_JTTY", "JTTY_STANDIN_SCRIPT", "JTTY_STANDIN_DUMP"});
        run.working_directory = (dir / "work").string();
        run.timeout_ms = 120000;
        return run_process(run);
    }

    TempDir dir;
};

TEST_P(JttyProgram, TheDecoderStartedIsTheFileTheStartUpChecksKnow)
{
    fs::path const decoder = dir / GetParam().decoder / "jtty-rx";
    fs::copy_file(NORVANE_TESTBED_DIR "/jtty-rx", decoder);
    fs::permissions(decoder, fs::perms(0755));
    if (GetParam().other != nullptr) {
        fs::path const other = dir / GetParam().other / "jtty-rx";
        std::ofstream(other) << "#!/bin/sh\necho \"other $0\" >> \"$JTTY_STANDIN_LOG\"\n";
        fs::permissions(other, fs::perms(0755));
    }

    // An output on the decoder's file is refused, by the file's own name, before anything runs.
    ProcessResult const refused = run({"--audio-channel", "id=w,frequency=14080000,wav=" + decoder.string()});
    EXPECT_NE(refused.exit_status, 0);
    EXPECT_THAT(refused.err, HasSubstr("The JTTY decoder " + decoder.string() +
                                       " and the WAV file of audio channel w refer to the same file"));
    EXPECT_FALSE(fs::exists(dir / "log")) << file_text(dir / "log");

    // Without it, that file is the one the channel starts, and the other is left alone.
    ProcessResult const replayed = run({});
    EXPECT_EQ(replayed.exit_status, 0) << replayed.err;
    EXPECT_THAT(replayed.err, testing::Not(HasSubstr("JTTY decoder stopped")));
    EXPECT_THAT(replayed.err, testing::Not(HasSubstr("cannot run")));
    std::string const log = file_text(dir / "log");
    EXPECT_EQ(log.rfind("start 1 --low 200 --high 2800\n", 0), 0u) << log;
    EXPECT_THAT(log, testing::Not(HasSubstr("other"))) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JttyProgram,
    testing::Values(
        // The C library would look in /bin and /usr/bin; the program's own rule, for the decoder
        // programs as for this one, reads an unset PATH as an empty one: the current directory.
        ProgramCase{"unset_path", std::nullopt, "work", "bin"},
        ProgramCase{"empty_path", "", "work", "bin"},
        ProgramCase{"empty_entry_first", ":@/bin", "work", "bin"},
        ProgramCase{"empty_entry_between", "/nonexistent::@/bin", "work", "bin"},
        ProgramCase{"empty_entry_last", "@/bin:", "bin", "work"},
        ProgramCase{"no_empty_entry", "@/bin", "bin", "work"}),
    [](testing::TestParamInfo<ProgramCase> const& info) { return std::string(info.param.name); });

}  // namespace
