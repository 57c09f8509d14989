
/*
 * Runs the program's start-up file checks in-process against many option sets, each expected to
 * fail with one exact message or to pass. The fixture builds a temporary directory of files the
 * options can point at and makes it the working directory. Each case then swaps "@" and "%" in its
 * arguments and message, sets its environment variables, makes its symbolic links and records its
 * standard streams through `start_with`. Only after that does `check` run `parse_options`,
 * `take_input_files` and `check_run_files`, in that order. The destructor clears what the streams
 * and input files recorded and restores the old working directory, so no case leaks into the next.
 */
#include "app/run_file_checks.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/input_files.hpp"
#include "app/parse_options.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Files of the test's directory the run was started with as its standard output and error.
struct Streams {
    // A null name leaves that stream as descriptor -1, which is not a file, so the checks have
    // nothing to compare it with. Equal names give both streams one descriptor (see `start_with`).
    char const* output = nullptr;
    char const* error = nullptr;
    // Default true, so `{"nv.log", "nv.log"}` is the shared appending log a daemon accepts; only
    // `daemon_log_is_written_over_by_a_stream` passes false.
    bool append = true;  // opened as ">>" opens them, else as ">" does (without emptying them here)
};

// Environment variables a case sets for its run ("@" stands for the test's directory).
using Env = std::vector<std::pair<char const*, std::string>>;

// The cases build it positionally in this field order: name, args, message, streams, env, links.
// Most cases give only the first three, and a case that needs links writes `{}, {}` for the two in
// between.
struct FilesCase {
    // Used as the gtest case name and by `PrintTo`, so each one must be unique and made of
    // letters, digits and underscores.
    char const* name;
    Args args;
    // Empty: accepted. "@" stands for the test's directory, "%" for the path of the running
    // program (this test).
    std::string message;
    // Both streams are null by default, so a case states its standard streams only when it tests
    // them.
    Streams streams = {};
    // Set after the fixture's own XDG_STATE_HOME, so a case's value for the same name would
    // replace it.
    Env env = {};
    // Symbolic links made before the run, each as link and target ("@" as above); a target may
    // not exist yet.
    std::vector<std::pair<char const*, char const*>> links = {};
};

// Without this, gtest would print a failing parameter as the struct's raw bytes; this prints only
// its name.
void PrintTo(FilesCase const& c, std::ostream* out) { *out << c.name; }

// A run in a directory of its own holding ALL.TXT, an IQ recording, a configuration file and
// the programs, libraries and firmware a run may read, with the state directory inside it too,
// so that relative spellings and the PSK Reporter state can be tried. The programs and
// libraries are only found through the variables a case sets.
class RunFileChecks : public testing::TestWithParam<FilesCase> {
protected:
    // `old_directory_` is read in the initializer list, before the body changes directory, so the
    // destructor has the directory to go back to.
    RunFileChecks() : old_directory_(fs::current_path())
    {
        // Puts the PSK Reporter state under @/state. This is why the expected messages name
        // @/state/norvane/psk-reports.sqlite3 and psk-dedup.sqlite3.
        env_.set("XDG_STATE_HOME", (dir / "state").string());
        // ALL.TXT exists before the run. Cases that give no --all-txt, such as
        // `all_txt_is_standard_error` with `decoder({})`, still collide with it, so a run without
        // --all-txt writes to ALL.TXT in the working directory.
        dir.write_file("ALL.TXT", "250101_000000    14.074 Rx FT8    -10  0.1 1500 CQ K1ABC FN42\n");
        dir.write_file("capture.iq", std::string(4096, '\0'));
        // 28 bytes, whole I,Q pairs: a case replays it as the IQ input.
        dir.write_file("norvane.conf", "# settings for this station\n");
        // Each program is a shell script that exits 0, made executable with 0755 so a PATH search
        // or NORVANE_JTTY can find it. The parent directory is made first because of bin/jt9 and
        // bin/mywspr.
        for (char const* program : {"mydecoder", "bin/jt9", "bin/mywspr", "jtty"}) {
            fs::create_directories((dir / program).parent_path());
            fs::permissions(dir.write_file(program, "#!/bin/sh\nexit 0\n"), fs::perms(0755));
        }
        fs::create_directories(dir / "lib");
        fs::create_directories(dir / "data/norvane/firmware");
        // The literal is split after "\x7f" because a hex escape takes every hex digit that
        // follows it; written as one literal, the 'E' would join the escape.
        for (char const* library : {"lib/libsdrplay_api.so.3", "lib/libusb-1.0.so.0", "gpu.so", "fx3.img",
                                    "data/norvane/firmware/SDDC_FX3.img"})
            dir.write_file(library, "\x7f" "ELF of a stand-in\n");
        // A second name for the running test binary. `own_executable_as_channel_wav` writes to
        // "self" and still expects the message to give the real path that "%" becomes.
        fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "self");
        // Relative spellings such as "./ALL.TXT" and "logs/../logs/ALL.TXT" resolve against the
        // test's directory from here on.
        fs::current_path(dir.path());
    }
    ~RunFileChecks() override
    {
        // `start_with` and `take_input_files` store into what these two return, and that outlives
        // the fixture. Clearing it here keeps one case's streams and input files out of the checks
        // of the next case.
        started_standard_streams().clear();
        started_input_files().clear();
        // The directory is restored in the body, before the members are destroyed, so the TempDir
        // is removed while it is no longer the working directory.
        fs::current_path(old_directory_);
    }

    // The standard streams as the program takes them at start, from descriptors of our own.
    void start_with(Streams const& streams)
    {
        // Opens for writing and creates the file with mode 0600 if needed. O_APPEND is set only
        // when `append` is true, and there is no O_TRUNC, so the ALL.TXT or capture.iq the fixture
        // wrote keep their contents when a case names them as a stream.
        auto const open = [&streams](char const* name) {
            return UniqueFd(name == nullptr ? -1
                                            : ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (streams.append ? O_APPEND : 0),
                                                     0600));
        };
        UniqueFd const output = open(streams.output);
        // For `{"run.log", "run.log"}` the error stream is a dup of the output descriptor, so both
        // share one open file, as "2>&1" would make. Opening the name twice would give two
        // independent openings instead.
        UniqueFd const error = streams.error != nullptr && streams.output != nullptr
                                       && std::string(streams.error) == streams.output
                                   ? UniqueFd(::dup(output.get()))
                                   : open(streams.error);
        // Both UniqueFds close when this function returns. Whatever `standard_stream_files`
        // records must therefore be taken from the descriptors during this call, not from the open
        // descriptors later.
        started_standard_streams() = standard_stream_files(output.get(), error.get());
    }

    // What the program does at start: the options, the files it reads, then the checks.
    std::string check(Args const& args)
    {
        // Mimics main's argv with a program name first. The `c_str` pointers stay valid because
        // `args` outlives `argv`.
        std::vector<char const*> argv{"norvane"};
        for (std::string const& arg : args)
            argv.push_back(arg.c_str());
        // The three steps run in the program's start-up order, so the checks see the input files
        // already taken from these options.
        try {
            Options const options = parse_options(static_cast<int>(argv.size()), argv.data());
            take_input_files(options);
            check_run_files(options);
        } catch (std::runtime_error const& error) {
            // Only std::runtime_error becomes the compared message; any other exception escapes
            // and fails the case on its own.
            return error.what();
        }
        // Empty means accepted, matching a case's empty `message`.
        return "";
    }

    TempDir dir;
    ScopedEnvironment env_;
    fs::path old_directory_;
};

// The minimal decoder-mode command line with one frequency; `extra` goes after it.
Args decoder(Args extra)
{
    Args args = {"--mode", "decoder", "--frequencies", "14.074M"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Adds an IQ recording replay, which needs a start time and a centre frequency. The recording is
// capture.iq from the fixture, so the cases can point other outputs at that existing input.
Args replay(Args extra)
{
    Args args = decoder({"--iq-file", "capture.iq", "--start-utc", "20250101_000000", "--center-frequency", "14.084M"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Placeholders are expanded first, then the environment is set and links made, then the streams
// opened. A stream that names a link's path therefore opens through the link.
TEST_P(RunFileChecks, EveryFileWrittenIsAFileOfItsOwn)
{
    std::string const program = fs::read_symlink("/proc/self/exe").string();
    std::string message = dir.expand(GetParam().message);
    // Only the first '%' is replaced, which is enough since each expected message holds at most
    // one.
    if (auto const at = message.find('%'); at != std::string::npos)
        message.replace(at, 1, program);
    Args args = GetParam().args;
    for (std::string& arg : args)
        arg = dir.expand(arg);
    for (auto const& [name, value] : GetParam().env)
        env_.set(name, dir.expand(value));
    for (auto const& [link, target] : GetParam().links)
        fs::create_symlink(dir.expand(target), dir.expand(link));
    start_with(GetParam().streams);
    EXPECT_EQ(check(args), message);
    // The checks create nothing: every link still leads nowhere or where it led.
    for (auto const& [link, target] : GetParam().links)
        EXPECT_EQ(fs::exists(fs::path(dir.expand(link)).parent_path() / dir.expand(target)),
                  fs::exists(dir.expand(link)))
            << link;
}

// Decoder mode on the RX-888 backend, which is what brings in the USB library, the firmware image
// and the GPU plug-in that the later cases compare.
Args rx888(Args extra)
{
    Args args = decoder({"--backend", "rx888"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// One enabled audio channel with id "w" writing a WAV file to `path`. The expected messages name
// it as "audio channel w".
Args channel_wav(char const* path) { return {"--audio-channel", std::string("id=w,frequency=14.1M,wav=") + path}; }

// Appends `extra` after `args`, so `with({"--config", ...}, decoder(...))` puts --config before
// the mode options.
Args with(Args args, Args const& extra)
{
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Where a case builds its expected message from the values it sets: "@" in PATH, LD_LIBRARY_PATH,
// XDG_DATA_HOME, NORVANE_JTTY and NORVANE_GPU_LIBRARY becomes the test's directory before the run.
// The found program or library is then reported by its full path, as in "--decoder jt9
// (@/bin/jt9)". A case with an empty message must pass the checks and return no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunFileChecks,
    testing::Values(
        FilesCase{"history_is_all_txt", decoder({"--history-db", "./ALL.TXT"}),
                  "--all-txt and --history-db refer to the same file"},
        FilesCase{"history_is_all_txt_not_written_yet",
                  decoder({"--all-txt", "logs/ALL.TXT", "--history-db", "logs/../logs/ALL.TXT"}),
                  "--all-txt and --history-db refer to the same file"},
        FilesCase{"history_is_iq_input", replay({"--history-db", "capture.iq"}),
                  "--iq-file and --history-db refer to the same file"},
        FilesCase{"iq_input_is_all_txt", replay({"--all-txt", "capture.iq"}),
                  "IQ input and ALL.TXT output refer to the same file"},
        FilesCase{"log_is_history", decoder({"--daemon", "--log-file", "h.sqlite3", "--history-db", "h.sqlite3"}),
                  "--log-file and --history-db refer to the same file"},
        FilesCase{"log_is_pid_file", decoder({"--daemon", "--pid-file", "d.pid", "--log-file", "./d.pid"}),
                  "Daemon log must differ from PID file, IQ input, WAV output and ALL.TXT"},
        FilesCase{"log_is_all_txt", decoder({"--daemon", "--log-file", "ALL.TXT"}),
                  "Daemon log must differ from PID file, IQ input, WAV output and ALL.TXT"},
        FilesCase{"pid_file_is_all_txt", decoder({"--daemon", "--pid-file", "ALL.TXT"}),
                  "Daemon PID file must differ from the log, IQ input, WAV output and ALL.TXT"},
        FilesCase{"pid_file_is_history", decoder({"--daemon", "--history-db", "norvane.pid"}),
                  "--pid-file and --history-db refer to the same file"},
        FilesCase{"sent_batches_are_all_txt",
                  decoder({"--pskreporter", "--callsign", "K1ABC", "--grid", "FN42", "--all-txt",
                           "state/norvane/psk-reports.sqlite3"}),
                  "--all-txt and the PSK Reporter sent-batch record @/state/norvane/psk-reports.sqlite3 refer to "
                  "the same file"},
        FilesCase{"suppression_is_history",
                  decoder({"--pskreporter", "--callsign", "K1ABC", "--grid", "FN42", "--history-db",
                           "state/norvane/./psk-dedup.sqlite3"}),
                  "--history-db and the PSK Reporter suppression state @/state/norvane/psk-dedup.sqlite3 refer "
                  "to the same file"},
        FilesCase{"signal_journal_is_all_txt", decoder({"--known-channels", "--signal-journal", "ALL.TXT"}),
                  "--all-txt and --signal-journal refer to the same file"},
        FilesCase{"survey_journal_is_history", decoder({"--survey", "--survey-journal", "x", "--history-db", "x"}),
                  "--history-db and --survey-journal refer to the same file"},
        FilesCase{"pictures_are_all_txt",
                  decoder({"--analysis-channel", "id=a,frequency=14.1M", "--wefax-images", "ALL.TXT"}),
                  "--all-txt and --wefax-images refer to the same file"},
        FilesCase{"wav_is_iq_input", {"--iq-file", "capture.iq", "--wav", "./capture.iq"},
                  "IQ input and WAV output refer to the same file"},
        FilesCase{"channel_wav_is_all_txt", decoder({"--audio-channel", "id=w,frequency=14.1M,wav=./ALL.TXT"}),
                  "--all-txt and the WAV file of audio channel w refer to the same file"},
        FilesCase{"channel_wav_is_iq_input",
                  replay({"--audio-channel", "id=w,frequency=14.1M,wav=capture.iq"}),
                  "--iq-file and the WAV file of audio channel w refer to the same file"},
        FilesCase{"two_channels_one_wav",
                  decoder({"--audio-channel", "id=a,frequency=14.1M,wav=a.wav", "--audio-channel",
                           "id=b,frequency=14.1M,wav=x/../a.wav"}),
                  "The WAV file of audio channel a and the WAV file of audio channel b refer to the same file"},
        FilesCase{"channel_socket_is_control_socket",
                  decoder({"--audio-control", "@/ctl/control", "--audio-channel",
                           "id=s,frequency=14.1M,socket=@/ctl/./control"}),
                  "--audio-control and the audio socket of audio channel s refer to the same file"},
        // A run with a control socket may be given analysis channels later: its journal counts.
        FilesCase{"journal_of_channels_added_later", decoder({"--audio-control", "c", "--signal-journal", "ALL.TXT"}),
                  "--all-txt and --signal-journal refer to the same file"},
        // Channels may send to one listener; a disabled channel writes nothing.
        FilesCase{"channels_share_a_listener",
                  decoder({"--audio-channel", "id=a,frequency=14.1M,socket=/tmp/l", "--audio-channel",
                           "id=b,frequency=14.1M,socket=/tmp/l"}),
                  ""},
        FilesCase{"disabled_channel", decoder({"--audio-channel", "id=w,frequency=14.1M,wav=ALL.TXT,enabled=false"}),
                  ""},
        // Both journals append whole locked records: sharing one file is their default.
        FilesCase{"journals_share_a_file", decoder({"--known-channels", "--survey"}), ""},
        // A channel added later may start the journal, and what it holds from other runs stays.
        FilesCase{"journal_without_analysis", decoder({"--signal-journal", "ALL.TXT"}),
                  "--all-txt and --signal-journal refer to the same file"},
        FilesCase{"default_journal_as_channel_wav", decoder(channel_wav("signal-events.jsonl")),
                  "--signal-journal and the WAV file of audio channel w refer to the same file"},
        FilesCase{"survey_journal_without_survey", decoder(with(channel_wav("s.jsonl"), {"--survey-journal", "s.jsonl"})),
                  "--survey-journal and the WAV file of audio channel w refer to the same file"},
        // So does PSK Reporter state kept by earlier runs.
        FilesCase{"sent_batches_without_reporting", decoder({"--all-txt", "state/norvane/psk-reports.sqlite3"}),
                  "--all-txt and the PSK Reporter sent-batch record @/state/norvane/psk-reports.sqlite3 refer to "
                  "the same file"},
        // A picture directory no picture goes to is not compared.
        FilesCase{"pictures_without_analysis", decoder({"--wefax-images", "ALL.TXT"}), ""},
        FilesCase{"history_in_audio_mode", {"-f", "7.1M", "--wav", "out.wav", "--history-db", "out.wav"}, ""},
        // The program's own standard output and error, when they are files: every output keeps
        // off them, or log lines land in it and it lands in the log.
        FilesCase{"channel_wav_is_standard_output_and_error",
                  decoder({"--audio-channel", "id=w,frequency=14.1M,wav=./run.log"}),
                  "Standard output and error (@/run.log) and the WAV file of audio channel w refer to the same file",
                  {"run.log", "run.log"}},
        FilesCase{"wav_is_standard_error", {"--iq-file", "capture.iq", "--wav", "legacy.log"},
                  "Standard error (@/legacy.log) and --wav refer to the same file", {"out.txt", "legacy.log"}},
        FilesCase{"all_txt_is_standard_error", decoder({}),
                  "Standard error (@/ALL.TXT) and --all-txt refer to the same file", {nullptr, "ALL.TXT"}},
        FilesCase{"iq_input_is_standard_output", replay({}),
                  "Standard output (@/capture.iq) and --iq-file refer to the same file", {"capture.iq", nullptr}},
        FilesCase{"journal_is_standard_error", decoder({"--known-channels", "--signal-journal", "events.jsonl"}),
                  "Standard error (@/events.jsonl) and --signal-journal refer to the same file",
                  {nullptr, "events.jsonl"}},
        // A daemon's log takes lines from both sides when both append; a stream that does not
        // would write over the daemon's first lines.
        FilesCase{"daemon_log_is_where_the_streams_append", decoder({"--daemon", "--log-file", "nv.log"}), "",
                  {"nv.log", "nv.log"}},
        FilesCase{"daemon_log_is_written_over_by_a_stream", decoder({"--daemon", "--log-file", "nv.log"}),
                  "Standard error (@/nv.log) and --log-file refer to the same file; open it for appending (>>) or "
                  "leave the log to the daemon",
                  {"out.txt", "nv.log", false}},
        FilesCase{"streams_of_their_own", decoder({"--daemon"}), "", {"out.txt", "err.txt"}},
        // The picture directory is the program's: every file in it may be a picture.
        FilesCase{"channel_wav_in_picture_directory",
                  decoder({"--analysis-channel", "id=a,frequency=14.1M", "--wefax-images", "@", "--audio-channel",
                           "id=w,frequency=14.1M,wav=w.wav"}),
                  "The WAV file of audio channel w lies in --wefax-images, where the program saves its pictures; "
                  "choose another directory"},
        FilesCase{"channel_socket_in_picture_directory_not_made_yet",
                  decoder({"--known-channels", "--wefax-images", "pictures", "--audio-channel",
                           "id=s,frequency=14.1M,socket=@/pictures/s"}),
                  "The audio socket of audio channel s lies in --wefax-images, where the program saves its "
                  "pictures; choose another directory"},
        // (In a directory that exists: a recording in one that does not is refused for that.)
        FilesCase{"channel_wav_below_picture_directory",
                  decoder({"--known-channels", "--wefax-images", "data", "--audio-channel",
                           "id=w,frequency=14.1M,wav=data/norvane/w.wav"}),
                  ""},
        // The control socket's lock and what SQLite keeps beside each database.
        FilesCase{"channel_wav_is_control_lock",
                  decoder({"--audio-control", "@/ctl/control", "--audio-channel",
                           "id=h,frequency=14.1M,wav=@/ctl/./control.lock"}),
                  "The control socket's lock file @/ctl/control.lock and the WAV file of audio channel h refer to "
                  "the same file"},
        FilesCase{"wav_is_control_lock", {"-f", "7.1M", "--audio-control", "c", "--wav", "c.lock"},
                  "--wav and the control socket's lock file c.lock refer to the same file"},
        FilesCase{"channel_wav_is_history_wal",
                  decoder({"--history-db", "h.sqlite3", "--audio-channel", "id=w,frequency=14.1M,wav=h.sqlite3-wal"}),
                  "The side file h.sqlite3-wal of --history-db and the WAV file of audio channel w refer to the "
                  "same file"},
        FilesCase{"all_txt_is_history_journal", decoder({"--history-db", "h.sqlite3", "--all-txt", "./h.sqlite3-journal"}),
                  "--all-txt and the side file h.sqlite3-journal of --history-db refer to the same file"},
        FilesCase{"pid_file_is_suppression_shm",
                  decoder({"--pskreporter", "--callsign", "K1ABC", "--grid", "FN42", "--daemon", "--pid-file",
                           "state/norvane/psk-dedup.sqlite3-shm"}),
                  "--pid-file and the side file @/state/norvane/psk-dedup.sqlite3-shm of the PSK Reporter "
                  "suppression state @/state/norvane/psk-dedup.sqlite3 refer to the same file"},
        FilesCase{"all_distinct", decoder({"--daemon", "--history-db", "h.sqlite3"}), ""},
        // A symbolic link whose target is not made yet names the file opening through it makes.
        FilesCase{"all_txt_link_to_pid_file_not_made_yet",
                  decoder({"--daemon", "--pid-file", "d.pid", "--log-file", "d.log", "--all-txt", "spots.txt"}),
                  "Daemon PID file must differ from the log, IQ input, WAV output and ALL.TXT", {}, {},
                  {{"spots.txt", "d.pid"}}},
        FilesCase{"all_txt_link_to_log_not_made_yet",
                  decoder({"--daemon", "--log-file", "d.log", "--all-txt", "spots.txt"}),
                  "Daemon log must differ from PID file, IQ input, WAV output and ALL.TXT", {}, {},
                  {{"spots.txt", "d.log"}}},
        FilesCase{"all_txt_link_to_history_not_made_yet", decoder({"--history-db", "h.db", "--all-txt", "spots.txt"}),
                  "--all-txt and --history-db refer to the same file", {}, {}, {{"spots.txt", "h.db"}}},
        FilesCase{"all_txt_link_to_history_journal_not_made_yet",
                  decoder({"--history-db", "h.db", "--all-txt", "spots.txt"}),
                  "--all-txt and the side file h.db-journal of --history-db refer to the same file", {}, {},
                  {{"spots.txt", "h.db-journal"}}},
        FilesCase{"all_txt_link_to_signal_journal_not_made_yet",
                  decoder({"--signal-journal", "events.jsonl", "--all-txt", "spots.txt"}),
                  "--all-txt and --signal-journal refer to the same file", {}, {}, {{"spots.txt", "events.jsonl"}}},
        FilesCase{"channel_wav_link_to_default_journal", decoder(channel_wav("w.wav")),
                  "--signal-journal and the WAV file of audio channel w refer to the same file", {}, {},
                  {{"w.wav", "@/signal-events.jsonl"}}},
        // Links in the directories of the path, one dangling, one from a directory of its own.
        FilesCase{"history_through_a_directory_link_not_made_yet",
                  decoder({"--history-db", "db/h.db", "--all-txt", "logs/spots.txt"}),
                  "--all-txt and --history-db refer to the same file", {}, {},
                  {{"db", "store"}, {"logs", "lib"}, {"lib/spots.txt", "../store/h.db"}}},
        FilesCase{"all_txt_through_a_link_of_its_own", decoder({"--all-txt", "spots.txt"}), "", {}, {},
                  {{"spots.txt", "logs/spots-2025.txt"}}},
        // Outputs no file can be made for: looked at only where the run opens them (the signal
        // journal where analysis may write, a control socket's channels among them; the survey's
        // with the survey).
        FilesCase{"wav_under_proc", {"-f", "7.1M", "--wav", "/proc/norvane.wav"},
                  "Cannot open WAV output: /proc/norvane.wav"},
        FilesCase{"channel_wav_under_sys", decoder(channel_wav("/sys/norvane.wav")),
                  "Cannot open WAV output: /sys/norvane.wav"},
        FilesCase{"disabled_channel_wav_under_sys",
                  decoder({"--audio-channel", "id=w,frequency=14.1M,wav=/sys/norvane.wav,enabled=false"}), ""},
        FilesCase{"signal_journal_link_with_a_control_socket",
                  decoder({"--audio-control", "@/ctl/control", "--signal-journal", "events.jsonl"}),
                  "Signal journal events.jsonl: Too many levels of symbolic links", {}, {},
                  {{"events.jsonl", "elsewhere.jsonl"}}},
        FilesCase{"signal_journal_link_without_analysis", decoder({"--signal-journal", "events.jsonl"}), "", {}, {},
                  {{"events.jsonl", "elsewhere.jsonl"}}},
        FilesCase{"survey_journal_link", decoder({"--survey", "--survey-journal", "survey.jsonl"}),
                  "Signal journal survey.jsonl: Too many levels of symbolic links", {}, {},
                  {{"survey.jsonl", "elsewhere.jsonl"}}},
        // A daemon points its standard streams at /dev/null and its log before it opens anything:
        // a path through them would name another file by then.
        FilesCase{"daemon_all_txt_is_standard_output", decoder({"--daemon", "--all-txt", "/dev/stdout"}),
                  "--all-txt /dev/stdout names the program's standard output, which a daemon does not keep; give "
                  "the file's own path"},
        FilesCase{"daemon_wav_is_standard_error", {"--daemon", "-f", "7.1M", "--wav", "/dev/fd/2"},
                  "--wav /dev/fd/2 names the program's standard error, which a daemon does not keep; give the "
                  "file's own path"},
        FilesCase{"daemon_channel_wav_links_to_standard_output", decoder(with({"--daemon"}, channel_wav("out.wav"))),
                  "The WAV file of audio channel w (out.wav) names the program's standard output, which a daemon "
                  "does not keep; give the file's own path",
                  {}, {}, {{"out.wav", "/proc/self/fd/1"}}},
        FilesCase{"daemon_pid_file_is_standard_error", decoder({"--daemon", "--pid-file", "/proc/self/fd/2"}),
                  "--pid-file /proc/self/fd/2 names the program's standard error, which a daemon does not keep; "
                  "give the file's own path"},
        FilesCase{"daemon_log_is_standard_output", decoder({"--daemon", "--log-file", "/proc/thread-self/fd/1"}),
                  "--log-file /proc/thread-self/fd/1 names the program's standard output, which a daemon does not "
                  "keep; give the file's own path"},
        FilesCase{"daemon_journal_is_standard_error", decoder({"--daemon", "--signal-journal", "/dev/stderr"}),
                  "--signal-journal /dev/stderr names the program's standard error, which a daemon does not keep; "
                  "give the file's own path"},
        FilesCase{"daemon_history_links_to_standard_output",
                  decoder({"--daemon", "--history-db", "h.db", "--all-txt", "spots.txt"}),
                  "--history-db h.db names the program's standard output, which a daemon does not keep; give the "
                  "file's own path",
                  {}, {}, {{"h.db", "/dev/fd/1"}}},
        // In the foreground the streams stay what they are.
        FilesCase{"foreground_all_txt_is_standard_output", decoder({"--all-txt", "/dev/stdout"}), ""},
        // The files the run reads: its configuration...
        FilesCase{"configuration_as_channel_wav", with({"--config", "norvane.conf"}, decoder(channel_wav("norvane.conf"))),
                  "--config and the WAV file of audio channel w refer to the same file"},
        FilesCase{"configuration_as_signal_journal",
                  with({"--config", "@/norvane.conf"}, decoder({"--signal-journal", "./norvane.conf"})),
                  "--config and --signal-journal refer to the same file"},
        FilesCase{"configuration_as_all_txt", with({"--config", "norvane.conf"}, decoder({"--all-txt", "norvane.conf"})),
                  "--config and --all-txt refer to the same file"},
        FilesCase{"configuration_as_log",
                  with({"--config", "norvane.conf"}, decoder({"--daemon", "--log-file", "norvane.conf"})),
                  "--config and --log-file refer to the same file"},
        FilesCase{"configuration_as_pid_file",
                  with({"--config", "norvane.conf"}, decoder({"--daemon", "--pid-file", "norvane.conf"})),
                  "--config and --pid-file refer to the same file"},
        FilesCase{"configuration_as_audio_mode_wav", {"--config", "norvane.conf", "-f", "7.1M", "--wav", "norvane.conf"},
                  "--config and --wav refer to the same file"},
        // ... the decoder programs, given as a path or found on PATH ...
        FilesCase{"decoder_given_as_path", with({"--mode", "hybrid", "--decoder", "./mydecoder"},
                                                {"--frequencies", "14.074M", "--audio-channel",
                                                 "id=w,frequency=14.08M,wav=mydecoder"}),
                  "--decoder and the WAV file of audio channel w refer to the same file"},
        FilesCase{"decoder_found_on_path", decoder(channel_wav("bin/jt9")),
                  "--decoder jt9 (@/bin/jt9) and the WAV file of audio channel w refer to the same file", {},
                  {{"PATH", "@/bin"}}},
        FilesCase{"wspr_decoder_found_on_path", decoder(with({"--wspr-decoder", "mywspr"}, channel_wav("@/bin/mywspr"))),
                  "--wspr-decoder mywspr (@/bin/mywspr) and the WAV file of audio channel w refer to the same file", {},
                  {{"PATH", "/nonexistent:@/bin"}}},
        // Two options may read one file, and the IQ input may be any file the run reads.
        FilesCase{"one_program_for_two_options", decoder({"--wspr-decoder", "jt9", "--js8-decoder", "./bin/jt9"}), "", {},
                  {{"PATH", "@/bin"}}},
        FilesCase{"iq_input_is_the_configuration",
                  {"--config", "norvane.conf", "--mode", "decoder", "--frequencies", "14.074M", "--iq-file",
                   "norvane.conf", "--start-utc", "20250101_000000", "--center-frequency", "14.084M"},
                  ""},
        // A program that is not there is not listed: the decoder pool says it is missing.
        FilesCase{"decoder_not_found", decoder(with({"--decoder", "./nothing"}, channel_wav("nothing"))), ""},
        FilesCase{"jtty_decoder", decoder(with({"--known-channels"}, channel_wav("jtty"))),
                  "The JTTY decoder @/jtty and the WAV file of audio channel w refer to the same file", {},
                  {{"NORVANE_JTTY", "@/jtty"}}},
        // ... the receiver libraries, firmware and GPU plug-in ...
        FilesCase{"api_library_in_a_replay", replay(with({"--api-library", "lib/libsdrplay_api.so.3"},
                                                         channel_wav("./lib/libsdrplay_api.so.3"))),
                  "--api-library and the WAV file of audio channel w refer to the same file"},
        FilesCase{"sdrplay_library_the_loader_finds", decoder(channel_wav("lib/libsdrplay_api.so.3")),
                  "The SDRplay library @/lib/libsdrplay_api.so.3 and the WAV file of audio channel w refer to the "
                  "same file",
                  {}, {{"LD_LIBRARY_PATH", "/nonexistent:@/lib"}}},
        FilesCase{"rx888_library", rx888(with({"--rx888-library", "lib/libusb-1.0.so.0"}, channel_wav("lib/libusb-1.0.so.0"))),
                  "--rx888-library and the WAV file of audio channel w refer to the same file"},
        FilesCase{"usb_library_the_loader_finds", rx888(channel_wav("lib/libusb-1.0.so.0")),
                  "The USB library @/lib/libusb-1.0.so.0 and the WAV file of audio channel w refer to the same file",
                  {}, {{"LD_LIBRARY_PATH", "@/lib"}}},
        FilesCase{"rx888_firmware", rx888(with({"--rx888-firmware", "fx3.img"}, channel_wav("fx3.img"))),
                  "--rx888-firmware and the WAV file of audio channel w refer to the same file"},
        FilesCase{"rx888_firmware_found", rx888(channel_wav("data/norvane/firmware/SDDC_FX3.img")),
                  "The RX-888 firmware image @/data/norvane/firmware/SDDC_FX3.img and the WAV file of audio channel w "
                  "refer to the same file",
                  {}, {{"XDG_DATA_HOME", "@/data"}}},
        FilesCase{"gpu_plugin", rx888(channel_wav("gpu.so")),
                  "The GPU plug-in @/gpu.so and the WAV file of audio channel w refer to the same file", {},
                  {{"NORVANE_GPU_LIBRARY", "@/gpu.so"}}},
        FilesCase{"gpu_plugin_not_used", rx888(with({"--rx888-gpu", "off"}, channel_wav("gpu.so"))), "", {},
                  {{"NORVANE_GPU_LIBRARY", "@/gpu.so"}}},
        // ... and the program itself, whatever link names it.
        FilesCase{"own_executable_as_channel_wav", decoder(channel_wav("self")),
                  "The program's own executable % and the WAV file of audio channel w refer to the same file"},
        FilesCase{"own_executable_as_audio_mode_wav", {"-f", "7.1M", "--wav", "/proc/self/exe"},
                  "The program's own executable % and --wav refer to the same file"}),
    [](testing::TestParamInfo<FilesCase> const& info) { return std::string(info.param.name); });

}  // namespace
