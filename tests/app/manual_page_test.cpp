// The manual page as man shows it, and what `cmake --install` puts in place.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_file.hpp"
#include "app/control_client.hpp"
#include "app/daemonize.hpp"
#include "app/help_text.hpp"
#include "app/parse_options.hpp"
#include "app/run_file_checks.hpp"
#include "core/digital_mode.hpp"
#include "core/log_line.hpp"
#include "core/options.hpp"
#include "core/run_file.hpp"
#include "core/tell_stop_request.hpp"
#include "core/version.hpp"
#include "decode/all_txt_file.hpp"
#include "decode/decoder_programs.hpp"
#include "decode/run/band_change.hpp"
#include "decode/run/decoder_pool_stop_line.hpp"
#include "decode/run/receiver_behind_line.hpp"
#include "live/audio_channel_spec.hpp"
#include "live/output.hpp"
#include "radio/audio_output.hpp"
#include "radio/live_sdr_settings.hpp"
#include "report/history_database.hpp"
#include "report/history_writer.hpp"
#include "sig/journal_sink.hpp"
#include "tests/support/daemon_log_streams.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/stderr_tap.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The page as the build leaves it in the build directory; every test here except the install test
// renders this copy rather than an installed one.
const std::string manual_page = std::string(NORVANE_BINARY_DIR) + "/norvane.1";

// man's own rendering at 80 columns, in plain ASCII.
ProcessResult render(const std::string& page) {
  // man takes the page file named with -l directly instead of looking it up, and --warnings makes
  // the formatter report markup problems on standard error, which RendersWithoutWarnings requires
  // to stay empty.
  ProcessRun run;
  run.argv = {"man", "--warnings", "-l", page};
  // A fixed width of 80 keeps man's line breaks the same on every terminal, the C locale keeps the
  // output plain ASCII, and cat as pager sends the text straight to the captured output;
  // MAN_KEEP_FORMATTING, the variable that keeps bold and underline escapes in piped output, goes
  // in the second list.
  run.env = environment_with({"MANWIDTH=80", "LC_ALL=C", "MANPAGER=cat", "PAGER=cat"}, {"MAN_KEEP_FORMATTING"});
  return run_process(run);
}

// Every option the help text names anywhere: "-f", "--frequency", "--no-survey", "-kill"...
std::set<std::string> options_named_in_help() {
  std::set<std::string> names;
  // An option must start the text or follow whitespace, a comma or an opening parenthesis, so
  // hyphens inside words are not taken; ^ matches only the very start, and line starts are caught
  // by \s taking the newline before them. Group 1 is the option, so "  -f, --frequency HZ" yields
  // "-f" and "--frequency".
  const std::regex option(R"((?:^|[\s,(])(--?[a-z][a-z0-9-]*))");
  const std::string& help = help_text();
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
    // The set drops an option the help names more than once.
    names.insert((*it)[1]);
  }
  return names;
}

TEST(ManualPage, RendersWithoutWarnings) {
  ProcessResult result = render(manual_page);
  EXPECT_EQ(result.exit_status, 0);
  // Any text on standard error fails here, so a formatter warning counts as much as a non-zero
  // exit.
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("NORVANE(1)"), std::string::npos) << result.out.substr(0, 200);
  // The version the page names is the program's.
  EXPECT_NE(result.out.find(program_identifier), std::string::npos) << result.out.substr(result.out.size() - 200);
  // Each heading is searched with a newline on both sides, so only a heading on its own line
  // counts, not the same word in running text.
  for (const char* section : {"\nNAME\n", "\nSYNOPSIS\n", "\nOPTIONS\n", "\nCONTROL COMMANDS\n", "\nFILES\n",
                              "\nEXIT STATUS\n", "\nSIGNALS\n", "\nDIAGNOSTICS\n", "\nEXAMPLES\n"}) {
    EXPECT_NE(result.out.find(section), std::string::npos) << section;
  }
}

TEST(ManualPage, DocumentsEveryOptionOfTheHelp) {
  std::string shown = render(manual_page).out;
  std::set<std::string> options = options_named_in_help();
  // More than 90 names shows the regex found the options; a regex that matched nothing would let
  // the loop below pass without checking anything.
  ASSERT_GT(options.size(), 90u);  // the extraction itself works
  for (const std::string& name : options) {
    // The whole option, not the start of a longer one (--survey inside --survey-journal).
    const std::regex whole("(^|[^A-Za-z0-9-])" + name + "($|[^A-Za-z0-9-])");
    EXPECT_TRUE(std::regex_search(shown, whole)) << name << " is in the help but not in the manual page";
  }
  // Each control command must begin an indented line, as a term of a definition list does; \b
  // keeps a command from matching the start of a longer word.
  for (const char* command : {"ADD", "SET", "REMOVE", "CLEAR", "STATUS", "ANALYZE", "RADIO", "SPECTRUM"}) {
    EXPECT_TRUE(std::regex_search(shown, std::regex(std::string("\n +") + command + "\\b")))
        << command << " is not described as a control command";
  }
}

// The help's Examples without their two-blank indent: command lines and their continuations.
std::vector<std::string> help_example_lines() {
  std::vector<std::string> examples;
  bool inside = false;
  for (const std::string& line : lines_of(help_text())) {
    if (line == "Examples:") {
      inside = true;
    } else if (inside) {
      // The first line without the two-blank indent, a blank line included, ends the section, so
      // the help's examples must stay contiguous.
      if (line.rfind("  ", 0) != 0) break;
      examples.push_back(line.substr(2));
    }
  }
  return examples;
}

// The command lines of the rendered EXAMPLES section, continuations written as the help writes
// them (four blanks, then the words).
std::vector<std::string> manual_example_lines(const std::string& shown) {
  // The section runs from the EXAMPLES heading to the SEE ALSO heading; if either is missing or
  // they are out of order, the empty result makes the comparison in ShowsTheExamplesOfTheHelp
  // fail.
  const std::size_t begin = shown.find("\nEXAMPLES\n");
  const std::size_t end = shown.find("\nSEE ALSO\n");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  std::vector<std::string> examples;
  bool continued = false;
  for (const std::string& line : lines_of(shown.substr(begin, end - begin))) {
    const std::size_t first = line.find_first_not_of(' ');
    // A blank line ends any continuation, so a command's continuation lines must follow it
    // directly.
    if (first == std::string::npos) {
      continued = false;
      continue;
    }
    const std::string words = line.substr(first);
    // A line is kept only if it continues a line ending in a backslash or starts with "norvane ";
    // prose between examples is skipped. For example "       norvane --mode decoder \" is kept
    // without its indent, and the next "           --bands 40" becomes "    --bands 40".
    if (continued) {
      examples.push_back("    " + words);
    } else if (words.rfind("norvane ", 0) == 0) {
      examples.push_back(words);
    } else {
      continue;
    }
    // words is never empty here, since lines of only blanks were skipped above, so back() is
    // defined.
    continued = words.back() == '\\';
  }
  return examples;
}

TEST(ManualPage, ShowsTheExamplesOfTheHelp) {
  const std::vector<std::string> help = help_example_lines();
  // More than ten lines shows the extraction worked; an empty list would pass against a manual
  // that also shows no examples.
  ASSERT_GT(help.size(), 10u);  // the extraction itself works
  // The two lists must match line for line, in the same order and with the same count.
  EXPECT_EQ(manual_example_lines(render(manual_page).out), help);
}

// The rendered page with man's line breaks and justification blanks taken out.
std::string shown_as_one_line() {
  std::string shown;
  for (char c : render(manual_page).out) {
    // Each run of blanks and newlines becomes one space and leading blanks are dropped, so "a \n
    // b" becomes "a b"; a phrase that man wrapped or justified across lines can then be found as
    // one string.
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!shown.empty() && shown.back() != ' ')) shown += blank ? ' ' : c;
  }
  return shown;
}

// The JS8 decoder is not part of norvane: whoever supplies one goes by the command line the
// manual and the help give, so they must be the one the decoder pool runs.
TEST(ManualPage, GivesTheJs8DecoderCommandLineThePoolRuns) {
  const std::string shown = shown_as_one_line();
  const std::string help = help_text();
  std::string letters;
  // Each JS8 variant is checked in turn, and its mode letter is collected for the help's one-line
  // form.
  for (DigitalMode mode : {DigitalMode::JS8, DigitalMode::JS8_FAST, DigitalMode::JS8_TURBO, DigitalMode::JS8_SLOW}) {
    // 12:30:15 UTC on the first day of 2025.
    const std::vector<std::string> argv =
        decoder_command_line("PATH", "FILE", mode, 3, 4000, 1735734615.0, 14078000.0);
    // 1735734615 seconds is 12:30:15 UTC, so the fifth element must be "123015"; the 4000 passed
    // in must come back as the seventh.
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[4], "123015");
    EXPECT_EQ(argv[6], "4000");
    // The documented form keeps the fixed words of the pool's command line and puts LETTER, HHMMSS
    // and HZ where the mode letter, time and frequency stand.
    const std::string documented = argv[0] + " " + argv[1] + " LETTER " + argv[3] + " HHMMSS " + argv[5] + " HZ " + argv[7];
    EXPECT_NE(shown.find(documented), std::string::npos) << documented;
    // The manual must also say which letter selects each mode, written as the letter, " for ",
    // then the mode's name.
    const std::string letter_for_mode = argv[2] + " for " + std::string(digital_mode_name(mode));
    EXPECT_NE(shown.find(letter_for_mode), std::string::npos) << letter_for_mode;
    // Letters are joined with "|" in loop order, so the help must list them in that same order.
    letters += (letters.empty() ? "" : "|") + argv[2];
  }
  const std::string in_help = "PATH --mode " + letters + " --utc HHMMSS --high HZ FILE.wav";
  EXPECT_NE(help.find(in_help), std::string::npos) << in_help;
}

// Every `from` in text replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The loop stops at once for an empty `from`, which would otherwise match forever, and resumes
  // after the inserted text so a `to` holding `from` is not replaced again; replaced("fd 5", "5",
  // "N") gives "fd N".
  for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A message the manual quotes, as the program words it: the code is asked for the text, and a
// path or count in it is written as the manual's placeholder (PATH, LINE, N, M).
struct Quoted {
  // Serves as the printed parameter and as the generated test name, so it must be unique in the
  // suite and a valid identifier.
  const char* name;
  // Gets a fresh temporary directory per case and returns the program's message with the manual's
  // placeholders put in.
  std::function<std::string(const TempDir&)> message;
};

// GoogleTest finds this through argument-dependent lookup; only the name is printed, since the
// std::function member has no printable form.
void PrintTo(const Quoted& quoted, std::ostream* out) { *out << quoted.name; }

class ManualQuotes : public testing::TestWithParam<Quoted> {};

TEST_P(ManualQuotes, TheProgramsOwnWords) {
  TempDir tmp;
  const std::string message = GetParam().message(tmp);
  // Finding "" in any string succeeds at position 0, so without this check a case whose code said
  // nothing would pass.
  ASSERT_FALSE(message.empty()) << "the program said nothing";
  // The one-line form is searched, so a quote the manual wraps across lines still matches.
  EXPECT_NE(shown_as_one_line().find(message), std::string::npos) << "the manual does not quote: " << message;
}

std::string wav_refusal(const std::filesystem::path& path) {
  // The path inside the refusal becomes PATH, the placeholder the manual uses.
  return replaced(error_of([&] { check_wav_output_path(path.string()); }), path.string(), "PATH");
}

std::string start_check_refusal(const TempDir& tmp, bool wideband) {
  Options options;
  options.wideband = wideband;
  // The IQ input is a file of 4 * 1000 + 1 zero bytes; the wideband and the audio-mode cases both
  // use it.
  options.iq_file = tmp.write_file("torn.iq", std::string(4 * 1000 + 1, '\0')).string();
  return error_of([&] { check_run_files(options); });
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ManualQuotes,
    testing::Values(
        Quoted{"WavThatIsNoRegularFile", [](const TempDir& tmp) { return wav_refusal(tmp.path()); }},
        Quoted{"WavThroughALink",
               [](const TempDir& tmp) {
                 // The link points at a relative target that does not exist, so the refusal
                 // concerns the link itself, not what it names.
                 std::filesystem::create_symlink("elsewhere.wav", tmp / "link.wav");
                 return wav_refusal(tmp / "link.wav");
               }},
        Quoted{"JournalThroughALink",
               [](const TempDir& tmp) {
                 const std::filesystem::path link = tmp / "events.jsonl";
                 std::filesystem::create_symlink("elsewhere.jsonl", link);
                 return replaced(error_of([&] { sig::check_journal_path(link.string()); }), link.string(), "PATH");
               }},
        Quoted{"JournalEndingInASlash",
               [](const TempDir& tmp) {
                 // The path keeps its trailing slash, and the whole string, slash included, is
                 // what becomes PATH.
                 const std::string path = (tmp / "events.out/").string();
                 return replaced(error_of([&] { sig::check_journal_path(path); }), path, "PATH");
               }},
        Quoted{"HistoryUnderARegularFile",
               [](const TempDir& tmp) {
                 // write_file makes a regular file and the database is placed beneath it, so its
                 // parent is no directory.
                 const std::string path = (tmp.write_file("notes", "") / "history.sqlite3").string();
                 return replaced(error_of([&] { check_history_db(path); }), path, "PATH");
               }},
        Quoted{"PskReporterStateUnderARegularFile",
               [](const TempDir& tmp) {
                 const std::filesystem::path home = tmp.write_file("notes", "");
                 ScopedEnvironment environment;
                 // XDG_STATE_HOME points at a regular file, so the "norvane" state directory below
                 // it cannot be made; the ScopedEnvironment object exists only within this lambda.
                 environment.set("XDG_STATE_HOME", home.string());
                 Options options;
                 options.wideband = true;
                 options.pskreporter = true;
                 return replaced(error_of([&] { check_run_files(options); }), (home / "norvane").string(), "DIR");
               }},
        Quoted{"ControlSocketGone",
               [](const TempDir& tmp) {
                 Options options;
                 // No socket exists at this path in the fresh directory, so the STATUS request has
                 // nothing to reach.
                 options.audio_control = (tmp / "control.sock").string();
                 options.audio_command = "STATUS";
                 std::ostringstream reply;
                 return error_of([&] { run_control_client(options, reply); });
               }},
        Quoted{"KillGivenAPidFileThatIsNoOwnRegularFile",
               [](const TempDir& tmp) {
                 Options options;
                 // The PID file named is the temporary directory itself, which exists but is no
                 // regular file.
                 options.pid_file = tmp.path().string();
                 return error_of([&] { kill_daemon(options); });
               }},
        Quoted{"TornIqFileInTheWidebandModes", [](const TempDir& tmp) { return start_check_refusal(tmp, true); }},
        Quoted{"TornIqFileInTheAudioMode", [](const TempDir& tmp) { return start_check_refusal(tmp, false); }},
        Quoted{"ReplayWithoutItsCentre",
               [](const TempDir&) {
                 // A decoder-mode replay with --start-utc but no --center-frequency; a
                 // DecoderRules case has the reverse, a centre without --start-utc.
                 const std::vector<const char*> argv = {"norvane", "--mode", "decoder", "--frequencies", "14.074M",
                                                        "--iq-file", "capture.iq", "--start-utc", "20250101_000000"};
                 return error_of([&] { parse_options(static_cast<int>(argv.size()), argv.data()); });
               }},
        Quoted{"DaemonGivenItsOwnStandardInput",
               [](const TempDir&) {
                 // The second argument is true in the two daemon cases and false in the two after
                 // them; value_or("") turns "no refusal" into the empty message the test rejects.
                 const RunFile file{.kind = RunFile::Kind::iq_input, .name = "--iq-file", .path = "/dev/stdin"};
                 return descriptor_path_refusal(file, true).value_or("");
               }},
        Quoted{"DaemonGivenADescriptorAboveTheStreams",
               [](const TempDir&) {
                 const RunFile file{.kind = RunFile::Kind::all_txt, .name = "--all-txt", .path = "/dev/fd/5"};
                 // Every "5" in the message becomes N, so the message may hold no other digit 5.
                 return replaced(descriptor_path_refusal(file, true).value_or(""), "5", "N");
               }},
        Quoted{"DescriptorClosedAtStart",
               [](const TempDir&) {
                 // Far above anything the test process has open.
                 const RunFile file{.kind = RunFile::Kind::all_txt, .name = "--all-txt", .path = "/dev/fd/4093"};
                 return replaced(descriptor_path_refusal(file, false).value_or(""), "4093", "N");
               }},
        Quoted{"WavNamingADescriptorClosedAtStart",
               [](const TempDir&) {
                 const RunFile file{.kind = RunFile::Kind::wav, .name = "--wav", .path = "/proc/self/fd/4093"};
                 // The whole path is replaced before the number; the other order would turn the
                 // path into "/proc/self/fd/N" and leave nothing to match PATH.
                 return replaced(replaced(descriptor_path_refusal(file, false).value_or(""), "/proc/self/fd/4093", "PATH"),
                                 "4093", "N");
               }},
        Quoted{"CommaInAChannelWavPath",
               [](const TempDir&) { return error_of([] { parse_audio_channel("id=w,frequency=14.1M,wav=/tmp/a,b.wav"); }); }},
        Quoted{"LineFeedInAChannelWavPath",
               [](const TempDir&) { return error_of([] { parse_audio_channel("id=w,frequency=14.1M,wav=/tmp/a\nb.wav"); }); }},
        Quoted{"TabInAChannelWavPath",
               [](const TempDir&) { return error_of([] { parse_audio_channel("id=w,frequency=14.1M,wav=/tmp/a\tb.wav"); }); }},
        Quoted{"Rx888RateTheAudioModeCannotTake",
               [](const TempDir&) {
                 // The same arguments the RX-888 audio-mode rate refusal uses in
                 // parse_options_test.
                 const std::vector<const char*> argv = {"norvane", "--backend", "rx888", "--sample-rate", "32M", "-f", "20M"};
                 return error_of([&] { parse_options(static_cast<int>(argv.size()), argv.data()); });
               }},
        Quoted{"ControlCharacterInTheConfiguration",
               [](const TempDir& tmp) {
                 const std::string path = tmp.write_file("c.conf", "mode = decoder\nwav = a\x01.wav\n").string();
                 return replaced(replaced(error_of([&] { read_config_file(path); }), path, "PATH"), ":2:", ":LINE:");
               }},
        Quoted{"ControlCharacterInRadioSet",
               [](const TempDir&) { return error_of([] { parse_live_sdr_settings("ppm=\x01", false); }); }},
        Quoted{"UnreadableRetuneFrequency",
               [](const TempDir&) {
                 // A retune request whose value after the FT8: prefix is not a number.
                 return error_of([] { parse_retune_request("RADIO RETUNE CHECK 14100000 FT8:abc", Options{}); });
               }},
        Quoted{"UnreadableRetuneCentre",
               [](const TempDir&) {
                 return error_of([] { parse_retune_request("RADIO RETUNE CHECK 14100000WSPR:", Options{}); });
               }},
        Quoted{"ChannelSinkOfPulseAudio",
               [](const TempDir&) {
                 // The user records from this sink's monitor, so its name is part of the interface.
                 return replaced(audio_endpoint_name("ID"), std::to_string(::geteuid()), "UID");
               }},
        Quoted{"StopRequestedBySigint", [](const TempDir&) { return std::string(stop_request_line(SIGINT)); }},
        Quoted{"StopRequestedBySigterm", [](const TempDir&) { return std::string(stop_request_line(SIGTERM)); }},
        Quoted{"StopRequestedBySighup", [](const TempDir&) { return std::string(stop_request_line(SIGHUP)); }},
        Quoted{"StandardErrorCouldNotTake",
               [](const TempDir&) { return replaced(stderr_dropped_line(2), "2", "N"); }},
        Quoted{"DecoderPoolStopped",
               [](const TempDir&) {
                 // The patterns carry their surrounding text, ": 2 " and "and 3 ", so only the two
                 // counts change and any other 2 or 3 in the line stays.
                 return replaced(replaced(decoder_pool_stop_line(2, 3).value_or(""), ": 2 ", ": N "), "and 3 ", "and M ");
               }},
        Quoted{"AllTxtOpenedAgain",
               [](const TempDir& tmp) -> std::string {
                 // What an append says after ALL.TXT was renamed away, as a log rotation does.
                 AllTxtFile all_txt((tmp / "ALL.TXT").string(), {});
                 // The open file is renamed away, as log rotation does, before the append.
                 std::filesystem::rename(tmp / "ALL.TXT", tmp / "ALL.TXT.1");
                 // The tap collects what the append writes on standard error from here on.
                 StderrTap tap;
                 // A failed append yields "", which the test rejects.
                 if (!all_txt.append("line\n", {})) return "";
                 const std::string said = tap.text_until_now();
                 // Only the first line of what was said is quoted.
                 return said.empty() ? "" : said.substr(0, said.find('\n'));
               }},
        Quoted{"LogOpenedAgain",
               [](const TempDir& tmp) -> std::string {
                 // What a daemon's log begins with after it was renamed away, as a log rotation does.
                 const std::string log = (tmp / "norvane.log").string();
                 {
                   // The streams live in their own block and are destroyed before the log is read
                   // below.
                   DaemonLogStreams streams(log);
                   std::filesystem::rename(log, tmp / "norvane.log.1");
                   // A line logged after the rename must appear in a new file at the original
                   // path, whose first line is read below.
                   log_line("line");
                 }
                 const std::vector<std::string> lines = file_lines(log);
                 // An empty file yields "", which the test rejects; otherwise its first line is
                 // quoted with the path as PATH.
                 return lines.empty() ? "" : replaced(lines.front(), log, "PATH");
               }},
        Quoted{"LossesBeforeTheStop", [](const TempDir&) -> std::string {
                 // A line told a minute after the start; the stop comes 30 s later with more lost.
                 const auto start = ReceiverBehindLine::Clock::now();
                 ReceiverBehindLine line(48000, start, {});
                 // At 60 s with 480 dropped samples look must report; if it does not, the case
                 // returns "" and fails.
                 if (!line.look(start + std::chrono::seconds(60), 2.0, 8.0, {.dropped_samples = 480})) return "";
                 // The stop comes at 90 s, 30 s after the report, with 960 dropped, so the line
                 // must end with " in the last 30 s".
                 const std::string stop =
                     line.at_stop(start + std::chrono::seconds(90), {.dropped_samples = 960}).value_or("");
                 const std::string head = "Before the stop: ";
                 const std::string tail = " in the last 30 s";
                 // Only the fixed head and tail are checked, because the loss figure between them
                 // varies; any other shape comes back prefixed "unexpected: " so the failure shows
                 // it.
                 if (stop.rfind(head, 0) != 0 || stop.size() < head.size() + tail.size() ||
                     stop.compare(stop.size() - tail.size(), tail.size(), tail) != 0) {
                   return "unexpected: " + stop;
                 }
                 // The manual's wording, with LOSSES and N in place of the figures.
                 return head + "LOSSES in the last N s";
               }}),
    [](const testing::TestParamInfo<Quoted>& info) { return std::string(info.param.name); });

// The text from `begin` up to the next `end` after it, both excluded; empty when either is missing.
std::string between(const std::string& text, const std::string& begin, const std::string& end) {
  // between("a[x]b", "[", "]") gives "x"; an empty span also yields "", so callers treat "" as
  // missing.
  const std::size_t from = text.find(begin);
  if (from == std::string::npos) return "";
  const std::size_t to = text.find(end, from + begin.size());
  return to == std::string::npos ? "" : text.substr(from + begin.size(), to - from - begin.size());
}

// The history as the manual describes it, on a database the history writer made: the table's
// columns, and what the sqlite3 command it gives prints.
TEST(ManualPage, ReadsTheHistoryItDescribes) {
  TempDir tmp;
  // The minute now, so that the retention keeps it: 3 spots at :00, 2 at :15, no --serial.
  const std::int64_t minute =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    // The writer lives in its own block and is destroyed before sqlite3 reads the database.
    HistoryWriter writer((tmp / "history.sqlite3").string(), 7);
    writer.record({"", "FT8", 14074000.0, 60.0 * static_cast<double>(minute), 3});
    writer.record({"", "FT8", 14074000.0, 60.0 * static_cast<double>(minute) + 15, 2});
  }
  // Commands run through /bin/sh in the temporary directory, so the relative name history.sqlite3
  // resolves there.
  auto sqlite3 = [&](const std::string& command) {
    ProcessRun run;
    run.argv = {"/bin/sh", "-c", command};
    run.working_directory = tmp.path().string();
    return run_process(run);
  };

  // group_concat joins the column names with ", " in column order (cid), giving one line of
  // output.
  const ProcessResult columns = sqlite3(
      "sqlite3 history.sqlite3 \"SELECT group_concat(name, ', ') FROM (SELECT name FROM "
      "pragma_table_info('minutes') ORDER BY cid)\"");
  ASSERT_EQ(columns.exit_status, 0) << columns.err;
  // Only the first output line is kept, without sqlite3's newline, and the manual must contain it
  // as "minutes(a, b, ...)".
  const std::string table = "minutes(" + columns.out.substr(0, columns.out.find('\n')) + ")";
  EXPECT_NE(shown_as_one_line().find(table), std::string::npos) << "the manual does not give " << table;

  const std::string shown = render(manual_page).out;
  const std::string opening = "sqlite3 -header history.sqlite3 \"";
  // The query runs to the next double quote, so the manual's query may hold none of its own.
  const std::string query = between(shown, opening, "\"");
  ASSERT_FALSE(query.empty()) << "the manual gives no sqlite3 command";
  // The manual's command is run as written, closing quote included.
  const ProcessResult read = sqlite3(opening + query + "\"");
  ASSERT_EQ(read.exit_status, 0) << read.err;

  // The output it shows: a header and a row, its counts cut short with "...".
  const std::string header = "receiver|frequency|mode|utc|mask|counts";
  // The example row lies between the header line and the next "...\n", where the manual cuts the
  // counts short.
  const std::string example = between(shown, header + "\n", "...\n");
  ASSERT_FALSE(example.empty()) << "the manual shows no output of the command";
  // The row's indent is dropped.
  std::string row = example.substr(example.find_first_not_of(' '));
  // Its date is the manual's; the database holds the minute of this test.
  std::smatch date;
  // The manual's sample time, with seconds :00, is found so it can be swapped for this test's
  // minute.
  ASSERT_TRUE(std::regex_search(row, date, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:00"))) << row;
  // minute * 60 is the start of the minute, so its seconds are 00, as in the pattern above.
  const std::time_t start = static_cast<std::time_t>(minute * 60);
  std::tm utc{};
  ::gmtime_r(&start, &utc);
  char now[32];
  std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &utc);
  row = replaced(row, date.str(), now);
  // Eight counts of 16 hex digits each; those the manual leaves out are 0.
  const std::size_t shown_digits = row.size() - row.rfind('|') - 1;
  // The row must then equal sqlite3's output exactly, counts recorded above included.
  EXPECT_EQ(read.out, header + "\n" + row + std::string(8 * 16 - shown_digits, '0') + "\n");
}

// `cmake --install` into a fresh prefix: the daemon runs from there, and the manual page there
// names the paths it was installed to.
TEST(Install, PutsTheDaemonAndItsManualPageUnderThePrefix) {
  TempDir prefix;
  // The build in NORVANE_BINARY_DIR is installed into a fresh prefix, so nothing from another
  // install can satisfy the checks.
  ProcessResult install = run_process({NORVANE_CMAKE_COMMAND, "--install", NORVANE_BINARY_DIR, "--prefix",
                                       prefix.path().string()});
  ASSERT_EQ(install.exit_status, 0) << install.out << install.err;

  const fs::path daemon = prefix / "bin/norvane";
  struct stat status {};
  ASSERT_EQ(::stat(daemon.c_str(), &status), 0);
  // The daemon must be a regular file its owner may execute.
  EXPECT_TRUE(S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR));
  ProcessResult version = run_process({daemon.string(), "--version"});
  EXPECT_EQ(version.exit_status, 0);
  // The installed binary must print the same version banner as the code under test.
  EXPECT_EQ(version.out, version_banner());

  const fs::path page = prefix / "share/man/man1/norvane.1";
  ASSERT_TRUE(fs::is_regular_file(page));
  std::string text = file_text(page);
  // A remaining @NAME@ form means a configure-time placeholder was not substituted.
  EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z_]+@"))) << "a placeholder is left";
  ProcessResult shown = render(page.string());
  EXPECT_EQ(shown.err, "");
  // FILES must name the daemon and the page at their installed paths under this prefix.
  EXPECT_NE(shown.out.find(daemon.string()), std::string::npos) << "FILES does not name " << daemon;
  EXPECT_NE(shown.out.find(page.string()), std::string::npos) << "FILES does not name " << page;
}

}  // namespace
