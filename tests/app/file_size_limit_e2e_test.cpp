// The real program under a file size limit (ulimit -f, systemd's LimitFSIZE=), with SIGXFSZ at
// its default action as a shell or a service manager leaves it: the write that crosses the limit
// fails like a write to a full disk and ends as such a failure of its output ends, told and with
// no torn record, instead of killing the run. ALL.TXT, the --wav recording and the decoders'
// interval files end the run with status 1 and the error; an audio channel's recording and the
// journals stop or lose their records, say so, and reception goes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/psk_modulator.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wav_sizes.hpp"

namespace {

namespace fs = std::filesystem;

// What the scripted decoder prints for the one complete FT8 interval of the replay, and the
// line ALL.TXT gets for it.
std::string const decoder_output = "{hhmmss} -10  0.1 1200 ~  CQ K1ABC FN42\n";
std::string const spot_line = "240315_120400    14.074 Rx FT8    -10  0.1 1200 CQ K1ABC FN42\n";

// Seventeen seconds around 14.08 MHz from one second before an FT8 boundary, with a PSK31 call
// on 14.0715 MHz for the analysis channel and the survey to find.
void write_recording(fs::path const& path)
{
    testbed::PskSignal signal;
    signal.carrier_hz = 1500;
    signal.amplitude = 0.5;
    testbed::IqSynthConfig config;
    config.center_hz = 14080000;
    config.rate_hz = 64000;
    config.duration_s = 17;
    config.add_noise = true;
    config.snr_db = 20;
    config.seed = 3;
    config.gain_db = -20;
    auto const call = testbed::modulate_psk_text("CQ CQ DE Q1ABC Q1ABC PSE K", signal);
    ASSERT_EQ(testbed::write_iq_file(path, testbed::synthesize_iq(config, {{call, 14070000, 1.0}})), 0u);
}

// As many whole lines as leave less than one more line of room below the limit, and some.
std::string filled_to(std::string const& line, std::uint64_t limit)
{
    std::string text;
    for (std::uint64_t n = (limit - 1) / line.size(); n > 0; --n)
        text += line;
    return text;
}

struct LimitCase {
    std::string name;
    std::vector<std::string> arguments;  // "@" standing for the test directory
    std::uint64_t limit;
    // A file the run appends to, filled to just below the limit beforehand; none when empty.
    std::string filled;
    std::string filled_line;
    int status;
    std::string said;  // a line of standard error, "@" standing for the test directory
    std::function<void(TempDir const&, std::string const& filled, std::string const& err)> check;
};

void PrintTo(LimitCase const& c, std::ostream* out) { *out << c.name; }

// A replay of the recording in one of the wideband modes, then `extra`.
std::vector<std::string> wideband(std::string const& mode, std::vector<std::string> const& extra)
{
    std::vector<std::string> arguments = {"--mode", mode, "--iq-rate", "64000", "--start-utc", "20240315_120359",
                                          "--center-frequency", "14.08M"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

std::vector<std::string> const decoder_replay =
    wideband("decoder", {"--frequencies", "14.074M", "--decoder", "./jt9", "--all-txt", "ALL.TXT"});
std::string const journal_record = R"({"t":"2024-03-15T11:00:00.000Z","kept":"from an earlier run"})"
                                   "\n";

// Each record the analysis would have written is told as dropped at the end, and none is torn.
void expect_records_dropped(std::string const& journal, TempDir const& tmp, std::string const& filled,
                            std::string const& err)
{
    EXPECT_EQ(file_text(tmp / journal), filled);
    std::size_t const events = lines_with(err, "SIG ").size();
    EXPECT_GE(events, 3u) << err;
    EXPECT_EQ(lines_with(err, "Signal journal " + (tmp / journal).string() + ": " + std::to_string(events)
                                  + " record(s) dropped")
                  .size(),
              1u)
        << err;
}

class UnderAFileSizeLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(UnderAFileSizeLimit, AWriteThatCrossesItFailsAsOnAFullDisk)
{
    LimitCase const& c = GetParam();
    TempDir tmp;
    fs::create_symlink(NORVANE_SOURCE_DIR "/testbed/decoders/scripted_decoder", tmp / "jt9");
    tmp.write_file("jt9.out", decoder_output);
    fs::create_directory(tmp / "work");
    write_recording(tmp / "c.iq");
    std::string const filled = c.filled.empty() ? "" : filled_to(c.filled_line, c.limit);
    if (!c.filled.empty()) {
        ASSERT_LT(c.limit - filled.size(), c.filled_line.size());
        tmp.write_file(c.filled, filled);
    }

    ProcessRun run;
    run.argv = {NORVANE_EXE, "--iq-file", "c.iq"};
    for (std::string const& argument : c.arguments)
        run.argv.push_back(tmp.expand(argument));
    run.env = environment_with({"XDG_STATE_HOME=" + (tmp / "state").string(), "TMPDIR=" + (tmp / "work").string()});
    run.working_directory = tmp.path().string();
    run.file_size_limit = c.limit;
    run.timeout_ms = 120000;
    ProcessResult const result = run_process(run);

    ASSERT_EQ(result.term_signal, 0) << result.err;
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    EXPECT_EQ(lines_with(result.err, tmp.expand(c.said)).size(), 1u) << result.err;
    if (c.status != 0) {
        EXPECT_EQ(lines_of(result.err).back(), tmp.expand(c.said)) << result.err;
    }
    // Whatever failed, the decoders' workspace went with the run.
    EXPECT_TRUE(fs::is_empty(tmp / "work"));
    c.check(tmp, filled, result.err);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UnderAFileSizeLimit,
    testing::Values(
        LimitCase {"all_txt", decoder_replay, 1 << 20, "ALL.TXT", spot_line, 1, "Error: Append ALL.TXT: File too large",
                   [](TempDir const& tmp, std::string const& filled, std::string const&) {
                       EXPECT_EQ(file_text(tmp / "ALL.TXT"), filled);
                   }},
        // Below the size of a 15 s interval at 12000 Hz.
        LimitCase {"decoder_interval_wav", decoder_replay, 100000, "", "", 1, "Error: Failed writing WAV audio",
                   [](TempDir const& tmp, std::string const&, std::string const&) {
                       EXPECT_EQ(file_text(tmp / "ALL.TXT"), "");
                   }},
        LimitCase {"audio_mode_wav", {"--wav", "out.wav"}, 100000, "", "", 1, "Error: Failed writing WAV audio",
                   [](TempDir const& tmp, std::string const&, std::string const&) {
                       expect_whole_wav(tmp / "out.wav");
                       EXPECT_EQ(fs::file_size(tmp / "out.wav"), 100000u);
                   }},
        // Above the decoders' interval files, below 17 s of 48000 Hz audio.
        LimitCase {"channel_wav",
                   wideband("hybrid", {"--frequencies", "14.074M", "--decoder", "./jt9", "--all-txt", "ALL.TXT",
                                       "--audio-channel", "id=w,frequency=14.075M,wav=ch.wav"}),
                   500000, "", "", 0, "Audio w: WAV write failed: File too large",
                   [](TempDir const& tmp, std::string const&, std::string const&) {
                       expect_whole_wav(tmp / "ch.wav");
                       EXPECT_EQ(fs::file_size(tmp / "ch.wav"), 500000u);
                       EXPECT_EQ(file_text(tmp / "ALL.TXT"), spot_line);
                   }},
        // A limit in bytes (LimitFSIZE= takes any) that lets half a sample through: it is cut
        // off again, so the file ends where its header says.
        LimitCase {"channel_wav_odd_limit",
                   wideband("hybrid", {"--frequencies", "14.074M", "--decoder", "./jt9", "--all-txt", "ALL.TXT",
                                       "--audio-channel", "id=w,frequency=14.075M,wav=ch.wav"}),
                   500001, "", "", 0, "Audio w: WAV write failed: File too large",
                   [](TempDir const& tmp, std::string const&, std::string const&) {
                       expect_whole_wav(tmp / "ch.wav");
                       EXPECT_EQ(fs::file_size(tmp / "ch.wav"), 500000u);
                   }},
        LimitCase {"signal_journal",
                   wideband("receivers", {"--signal-journal", "@/events.jsonl", "--analysis-channel",
                                          "id=psk,frequency=14070000,modes=psk31"}),
                   1 << 16, "events.jsonl", journal_record, 0,
                   "Signal journal @/events.jsonl: write: File too large",
                   [](TempDir const& tmp, std::string const& filled, std::string const& err) {
                       expect_records_dropped("events.jsonl", tmp, filled, err);
                   }},
        LimitCase {"survey_journal",
                   wideband("receivers", {"--signal-journal", "off", "--survey", "--survey-journal", "@/survey.jsonl"}),
                   1 << 16, "survey.jsonl", journal_record, 0, "Signal journal @/survey.jsonl: write: File too large",
                   [](TempDir const& tmp, std::string const& filled, std::string const& err) {
                       expect_records_dropped("survey.jsonl", tmp, filled, err);
                   }}),
    [](testing::TestParamInfo<LimitCase> const& info) { return info.param.name; });

}  // namespace
