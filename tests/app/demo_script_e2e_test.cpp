// scripts/demo.sh as a user runs it, in a copy of the tree: its install and build steps stand
// aside (a no-op install script and cmake), its recording is already made, and the real program
// decodes it with a jt9 of the test's own that spots one interval and fails or spots the next.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct DemoCase {
    const char* name;
    const char* second_interval;  // what the test's jt9 does with 12:04:15
    int status;                   // the demo's exit status
    std::string all_txt;          // the lines the demo shows
};

void PrintTo(const DemoCase& c, std::ostream* out) { *out << c.name; }

class DemoScript : public testing::TestWithParam<DemoCase> {};

// A decoder that fails on a loaded machine ends the run with status 1 after the other interval's
// spot was written: the demo shows it, then fails with that status.
TEST_P(DemoScript, ShowsTheSpotsWrittenAndEndsWithTheProgramsStatus)
{
    const DemoCase& c = GetParam();
    TempDir tmp;
    fs::create_directories(tmp / "scripts");
    fs::copy_file(NORVANE_SOURCE_DIR "/scripts/demo.sh", tmp / "scripts/demo.sh");
    const auto executable = [](const fs::path& path) { fs::permissions(path, fs::perms(0755)); };
    executable(tmp.write_file("scripts/install-deps.sh", "#!/bin/sh\nexit 0\n"));
    fs::create_directories(tmp / "bin");
    executable(tmp.write_file("bin/cmake", "#!/bin/sh\nexit 0\n"));
    executable(tmp.write_file("bin/jt9", std::string("#!/bin/bash\n"
                                                     "case ${!#} in\n"
                                                     "*_120400.wav) echo '120400 -10  0.1  600 ~  CQ K1ABC FN42' ;;\n"
                                                     "*) ") + c.second_interval + " ;;\nesac\n"));
    fs::create_directories(tmp / "build-demo");
    fs::create_symlink(NORVANE_EXE, tmp / "build-demo/norvane");
    // 38 s of quiet at 96 kHz from 12:03:59: the intervals 12:04:00 and 12:04:15 are whole.
    fs::create_directories(tmp / "demo");
    std::ofstream(tmp / "demo/ft8-14074.iq", std::ios::binary) << std::string(96000 * 4 * 38, '\0');

    ProcessRun run;
    run.argv = {"bash", (tmp / "scripts/demo.sh").string()};
    run.env = environment_with({"PATH=" + (tmp / "bin").string() + ":" + std::getenv("PATH")});
    const ProcessResult result = run_process(run);
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    EXPECT_EQ(result.out, "\ndemo/ALL.TXT:\n" + c.all_txt) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DemoScript,
    testing::Values(DemoCase{"decoder_fails", "echo 'jt9: out of time' >&2; exit 1", 1,
                             "240315_120400    14.074 Rx FT8    -10  0.1  600 CQ K1ABC FN42\n"},
                    DemoCase{"every_interval_decoded", "echo '120415 -12  0.2  900 ~  W9XYZ K1ABC -12'", 0,
                             "240315_120400    14.074 Rx FT8    -10  0.1  600 CQ K1ABC FN42\n"
                             "240315_120415    14.074 Rx FT8    -12  0.2  900 W9XYZ K1ABC -12\n"}),
    [](const testing::TestParamInfo<DemoCase>& info) { return std::string(info.param.name); });

}  // namespace
