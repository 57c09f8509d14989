/*
 * Checks the help text's layout and content: its fixed first and last lines, the order of its
 * section headings, the column-30 alignment of option descriptions, that every option the config
 * keys imply is documented exactly once, that chosen entries state their values, ranges and
 * defaults, and the one-line version banner. documented_options parses the help into a map from
 * each option name to its description. DocumentsEveryOptionOnce and the HelpStates cases both read
 * that map, so a change to the help's column layout breaks both together.
 */
#include "app/help_text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_file.hpp"
#include "core/version.hpp"
#include "tests/support/file_text.hpp"

namespace {

// An entry begins with two blanks then a dash; a continuation line begins with blanks only and
// never matches.
bool is_option_entry(const std::string& line) {
  return line.rfind("  -", 0) == 0;
}

// Each option named at the start of an entry ("-f, --frequency HZ" names -f and --frequency),
// with the description that follows, continuation lines included.
std::map<std::string, std::string> documented_options() {
  std::map<std::string, std::string> options;
  // Points at the map value that later continuation lines extend; std::map does not invalidate
  // element pointers on insertion, so it stays good while other names are added.
  std::string* description = nullptr;
  for (const std::string& line : lines_of(help_text())) {
    if (is_option_entry(line)) {
      // The description starts at column 30, or one blank after an option too long for that.
      std::size_t gap = line.find("  ", 2);
      // A double blank before column 30 means the option was padded, so the description starts at
      // 30. Otherwise the option runs to column 29 or beyond, and the description starts one past
      // the first blank at or after column 29. For example, if that blank is at 34, the
      // description starts at 35.
      std::size_t start = gap != std::string::npos && gap < 30 ? 30 : line.find(' ', 29) + 1;
      std::vector<std::string> names;
      // Only the part before the description is split, so its words are the option names and then
      // the value name.
      std::istringstream words(line.substr(2, start - 2));
      for (std::string word; words >> word;) {
        // In "-f, --frequency HZ", the word "HZ" ends the names; anything after it is ignored.
        if (word[0] != '-') break;  // the value name
        if (word.back() == ',') word.pop_back();
        names.push_back(word);
      }
      std::string text = line.substr(start);
      for (const std::string& name : names) {
        // A name seen in an earlier entry fails the test but is still overwritten, so parsing goes
        // on.
        EXPECT_EQ(options.count(name), 0u) << name << " is documented twice";
        options[name] = text;
      }
      // Continuation lines are appended only to the first name's description; the other names keep
      // just the first line's text. A fact in HelpStates can therefore be found on a later line
      // only when looked up under the entry's first name.
      description = &options[names.front()];
      for (std::size_t i = 1; i < names.size(); ++i) options[names[i]] = text;
    } else if (description && line.rfind(std::string(30, ' '), 0) == 0) {
      *description += " " + line.substr(30);
    } else {
      // A blank line, a heading or a line indented less than 30 ends the entry, so later indented
      // text is not added to it.
      description = nullptr;
    }
  }
  return options;
}

TEST(HelpText, FixedFrameAndSectionOrder) {
  std::vector<std::string> lines = lines_of(help_text());
  ASSERT_GT(lines.size(), 12u);
  EXPECT_EQ(lines[0], "SDRplay receiver and FT8/FT4/JS8/WSPR decoder");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");
  for (int i = 3; i < 9; ++i) EXPECT_EQ(lines[i].rfind("  norvane ", 0), 0u) << lines[i];
  EXPECT_EQ(lines[8], "  norvane --list-frequencies | --list-devices | --help | --version");
  EXPECT_EQ(lines[9], "Frequencies and rates accept k/M suffixes: 3k, 14.074M, 10M.");
  EXPECT_EQ(lines.back(), "Documentation: man norvane (FILES lists installed paths).");
  // The last-line check does not show whether a newline follows, so the raw string is checked for
  // one as well.
  EXPECT_EQ(help_text().back(), '\n');

  std::vector<std::string> headings;
  for (const std::string& line : lines) {
    // A heading is an unindented line ending in a colon. "Usage:" is skipped by comparing
    // addresses, which excludes that one element and not some other line with the same text.
    if (!line.empty() && line[0] != ' ' && line.back() == ':' && &line != &lines[2]) headings.push_back(line);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{
                          "General:", "Device selection:", "RTL-SDR server:",
                          "Live independent audio (wideband decoder/hybrid/receivers modes):",
                          "Real-time signal analysis (decoder/hybrid/receivers modes):",
                          "Wideband signal survey (decoder/hybrid/receivers modes):", "Graph history:",
                          "Legacy audio mode:", "FT8/FT4/JS8/WSPR decoder mode:", "PSK Reporter (decoder mode):",
                          "Capture and levels (both modes):", "SDRplay settings:", "RTL-SDR settings:",
                          "Daemon control:", "IQ file replay:", "Examples:"}));
}

TEST(HelpText, DescriptionsStartAtColumnThirty) {
  bool in_entry = false;
  for (const std::string& line : lines_of(help_text())) {
    // No help line may be wider than 100 characters, continuation and example lines included.
    EXPECT_LE(line.size(), 100u) << line;
    if (is_option_entry(line)) {
      std::size_t gap = line.find("  ", 2);
      if (gap != std::string::npos && gap < 30) {
        // padded with blanks up to column 30, the description right there
        EXPECT_EQ(line.find_first_not_of(' ', gap), 30u) << line;
      } else {
        // an option that reaches column 29 or beyond is followed by exactly one blank
        EXPECT_EQ(line.find("  ", 2), std::string::npos) << line;
      }
      in_entry = true;
    } else if (in_entry && line.rfind("   ", 0) == 0) {
      EXPECT_EQ(line.find_first_not_of(' '), 30u) << line;  // a continuation line
    } else {
      in_entry = false;
    }
  }
}

TEST(HelpText, DocumentsEveryOptionOnce) {
  std::map<std::string, std::string> documented = documented_options();
  std::vector<std::string> expected = {"-h", "--help", "--version", "--config", "--kill", "-kill",
                                       "--list-devices", "--list-frequencies", "--clear-audio-channels",
                                       "--clear-analysis-channels", "-f", "-m", "-b"};
  // Each config value key is expected as an option, and each switch key also in its --no- form.
  for (const std::string& key : config_value_keys()) expected.push_back("--" + key);
  for (const std::string& key : config_switch_keys()) {
    expected.push_back("--" + key);
    expected.push_back("--no-" + key);
  }
  for (const std::string& option : expected) {
    EXPECT_EQ(documented.count(option), 1u) << option << " is not in the help text";
  }
  // Each expected name was found once, so equal sizes leave no room for a documented name outside
  // the list, provided the list has no repeats.
  EXPECT_EQ(documented.size(), expected.size()) << "the help names an option the program lacks";
}

struct Stated {
  const char* option;
  // Each fact is matched as a substring anywhere in the description, continuation lines included.
  std::vector<const char*> facts;  // the value words, range and default the entry must state
};

void PrintTo(const Stated& stated, std::ostream* out) { *out << stated.option; }

class HelpStates : public testing::TestWithParam<Stated> {};

TEST_P(HelpStates, ValuesRangeAndDefault) {
  std::map<std::string, std::string> documented = documented_options();
  // operator[] gives an empty description for an undocumented option, so every fact is reported as
  // missing and the lookup does not throw.
  const std::string& text = documented[GetParam().option];
  for (const char* fact : GetParam().facts) {
    EXPECT_NE(text.find(fact), std::string::npos) << GetParam().option << " does not say " << fact;
  }
}

INSTANTIATE_TEST_SUITE_P(
    OptionTable, HelpStates,
    testing::Values(Stated{"--mode", {"audio", "decoder", "hybrid", "receivers", "default audio"}},
                    Stated{"--backend", {"sdrplay", "rtl-sdr", "rx888", "default sdrplay"}},
                    Stated{"--history-days", {"1..365", "default 7", "counted back from now"}},
                    Stated{"--history-db", {"default off", "decoder and hybrid modes only"}},
                    Stated{"-b", {"200..20000", "1000..5000", "default 4000", "FT8 channel at least 4000"}},
                    Stated{"--sample-rate", {"2M..10M", "225001..300000 or 900001..3200000",
                                             "chosen to hold the channels", "16M in audio mode"}},
                    Stated{"--center-frequency", {"computed from the channels", "required in receivers mode",
                                                  "every decoder, hybrid or receivers replay of an IQ file"}},
                    Stated{"--known-channels", {"PSK", "CW", "RTTY", "JTTY", "SSTV", "Olivia", "beacons"}},
                    Stated{"--survey-bandwidth", {"48k..64M", "default 1.5M"}},
                    Stated{"--survey-max-decoders", {"1..255", "default 16"}},
                    Stated{"--survey-min-snr", {"0..60", "default 6"}},
                    Stated{"--rtl-port", {"1..65535", "default 1234"}},
                    Stated{"--rtl-gain", {"-10..60", "default 25"}},
                    Stated{"--gain-reduction", {"20..59", "default 50"}},
                    Stated{"--duration", {"0..86400", "default 0", "this much of the recording"}},
                    Stated{"--buffer-seconds", {"0.5..30", "default 8"}},
                    Stated{"--rx888-attenuation", {"0..31.5", "0.5 dB steps", "default 10"}},
                    Stated{"--rx888-gain", {"-8..32", "default 0"}},
                    Stated{"--rx888-recovery", {"0..600", "default 130", "unplugged", "the stream's fault"}},
                    Stated{"--decode-depth", {"1..3", "default 3"}},
                    Stated{"--decoder-timeout", {"60", "default 12"}},
                    Stated{"--wspr-timeout", {"110", "default 60"}},
                    Stated{"--audio-rate", {"8000..192000", "default 48000"}},
                    Stated{"--audio-gain", {"10000", "default 10", "decoder channels' 12000 Hz audio"}},
                    Stated{"--iq-rate", {"64000..10M", "default 64000"}},
                    Stated{"--direct-sampling", {"off", "I branch", "Q branch", "default off"}},
                    Stated{"--modes", {"FT8", "FT4", "JS8-FAST", "JS8-TURBO", "JS8-SLOW", "WSPR", "default FT8"}},
                    Stated{"--decoder", {"default jt9"}}, Stated{"--js8-decoder", {"default quillon", "Not part of norvane", "--mode A|B|C|E --utc HHMMSS --high HZ"}},
                    Stated{"--wspr-decoder", {"default wsprd"}}, Stated{"--all-txt", {"default ALL.TXT"}},
                    Stated{"--pid-file", {"default norvane.pid"}}, Stated{"--log-file", {"default norvane.log"}},
                    Stated{"--sink", {"default norvane_rx"}},
                    Stated{"--stats", {"every second", "default off", "IQ file"}},
                    Stated{"--iq-file", {"64000 Hz", "centre", "-f only labels the run", "whole number of 4-byte pairs"}},
                    Stated{"--wav", {"regular file", "new name in an existing directory", "not a symbolic link",
                                     "when the first audio arrives"}},
                    Stated{"--audio-channel", {"8000..192000", "default 48000", "as for --wav", "first audio"}},
                    Stated{"--daemon", {"default off", "No file but --config", "own descriptors (/dev/stdin, /dev/fd/N"}},
                    Stated{"--audio-control", {"default: none", "mode 0700", "not /tmp", "created"}}));

TEST(VersionBanner, NamesTheProgramAndVersionOnOneLine) {
  std::string banner = version_banner();
  // The banner must start with "norvane ", the version and a blank, so the version is a whole
  // word.
  EXPECT_EQ(banner.rfind(std::string("norvane ") + NORVANE_VERSION + " ", 0), 0u) << banner;
  // The first newline must be the last character, so the banner is exactly one terminated line.
  EXPECT_EQ(banner.find('\n'), banner.size() - 1);
}

}  // namespace
