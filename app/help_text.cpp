/*
 * Produces the program's --help text and its version banner. The help is laid out from a static
 * table of sections. Each section is a heading followed by entries, and each entry is either an
 * option with its description or a free note. build_help_text writes a fixed usage block, then
 * each section after a blank line: option entries in two columns, notes at their own indent. Both
 * kinds of entry go through append_wrapped, which fills lines word by word up to line_width and
 * indents continuation lines. help_text builds the string on its first call and returns that same
 * string on every later call; version_banner makes a fresh string each time.
 */
#include "app/help_text.hpp"

#include <sstream>
#include <string_view>
#include <vector>

#include "core/version.hpp"

namespace {

// Descriptions start at this column; they wrap before the line width.
constexpr std::size_t description_column = 30;
// A word moves to a new line when the blank before it plus the word would end past this column. A
// word that starts a line is never split, so a word longer than the room left after the indent
// makes its line run past this width.
constexpr std::size_t line_width = 100;

// An entry without an option is a free note of its section.
struct Entry {
  // The option column, such as "-h, --help" or "--mode MODE". When it is empty (the {} in the
  // table), the entry is a note and is printed without a description column.
  std::string_view option;
  // Words separated by single blanks. append_wrapped splits only at ' ', so layout cannot rely on
  // tabs or line breaks inside the text.
  std::string_view text;
};

// One block of the help: printed after a blank line as its heading, then its entries in the order
// the table lists them.
struct Section {
  std::string_view heading;
  // Option entries and notes may be mixed in any order, as the RTL-SDR section does by starting
  // with two notes.
  std::vector<Entry> entries;
};

// Builds the table once, on the first call, and keeps it for the rest of the run. Its string_view
// members point into string literals, which have static storage, so the views never dangle.
const std::vector<Section>& sections() {
  static const std::vector<Section> table = {
      {"General:",
       {
           {"-h, --help", "Print this help and exit."},
           {"--version", "Print the version and exit."},
           {"--list-frequencies",
            "Print the common dial frequencies of each band for the --modes (default FT8) and "
            "exit."},
           {"--mode MODE",
            "audio, decoder, hybrid or receivers (default audio). decoder and hybrid decode "
            "FT8/FT4/JS8/WSPR channels and may add live audio and analysis channels; receivers "
            "runs live audio and analysis channels only."},
           {"--config PATH",
            "Read defaults from a key=value file (keys are the long option names, plus audio.* "
            "and analysis.*; # or ; starts a comment); the command line overrides it. Once only."},
           {"--duration SECONDS",
            "Stop after this time, 0..86400 (default 0 = unlimited); a replayed IQ file stops "
            "after this much of the recording."},
           {"--stats, --no-stats",
            "Print a statistics line every second (default off; none while an IQ file is "
            "replayed)."},
       }},
      {"Device selection:",
       {
           {"--backend NAME", "sdrplay, rtl-sdr or rx888 (default sdrplay)."},
           {"--serial SERIAL", "SDRplay receiver serial number (default: the first available)."},
           {"--api-library PATH",
            "SDRplay API library to load (default: libsdrplay_api.so, else libsdrplay_api.so.3, "
            "where the system's loader finds them)."},
           {"--list-devices",
            "List the SDRplay and RX-888 receivers found and exit; with --backend rx888, the "
            "RX-888's USB diagnostics; refused for rtl-sdr, whose server selects the hardware."},
           {"--rx888-library PATH", "libusb-1.0 library for the RX-888 (default: the system's)."},
           {"--rx888-firmware PATH",
            "FX3 firmware image for an RX-888 in its bootloader (default: the first "
            "norvane/firmware/SDDC_FX3.img in $XDG_DATA_HOME or ~/.local/share, /usr/local/share, "
            "/usr/share)."},
           {"--rx888-rate full|half",
            "ADC clock: full 128 MS/s (0-64 MHz) or half 64 MS/s (0-32 MHz) (default full)."},
           {"--rx888-coverage bands|all",
            "bands: a window sized to the selection; all: 0 Hz to 90% of Nyquist (default bands)."},
           {"--rx888-gpu auto|off",
            "auto: an NVIDIA GPU when one answers through the GPU plug-in, which is not part of "
            "norvane; off: the CPU (default auto)."},
           {"--rx888-recovery SECONDS",
            "Wait this long for a stalled, reset or unplugged RX-888 to come back, 0..600 (default "
            "130; 0: not at all); not back in time, the run ends with the stream's fault."},
           {"--rx888-attenuation DB", "HF attenuator, 0..31.5 dB in 0.5 dB steps (default 10)."},
           {"--rx888-gain DB",
            "HF VGA gain, -8..32 dB; applied hardware steps are approximate (default 0)."},
           {"--rx888-bias-t on|off", "Antenna-port bias tee (default off)."},
           {"--rx888-reference on|off", "Expect an external clock reference (default off)."},
           {{}, "RX-888 settings need live --backend rx888; the RX-888 uses manual gain (no --agc on)."},
       }},
      {"RTL-SDR server:",
       {
           {{}, "The rtl-sdr backend is a client of an external rtl_tcp server; start it with"},
           {{}, "  rtl_tcp -a HOST -p PORT -d INDEX_OR_SERIAL"},
           {"--rtl-host HOST", "rtl_tcp server host (default 127.0.0.1)."},
           {"--rtl-port PORT", "rtl_tcp server port, 1..65535 (default 1234)."},
           {"--rtl-device",
            "Not accepted: select RTL hardware on the server with rtl_tcp -d INDEX_OR_SERIAL."},
       }},
      {"Live independent audio (wideband decoder/hybrid/receivers modes):",
       {
           {"--audio-channel SPEC",
            "Add a live audio channel, or replace the one with the same id. SPEC is one comma "
            "list of key=value fields without blanks: id=ID and frequency=HZ (both required), "
            "modulation=USB|LSB|AM|FM (default USB), bandwidth=HZ (default 3000, AM 6000, FM "
            "10000; 200..20000, FM up to 250000), low-cut=HZ (default 0), audio-rate=HZ "
            "(8000..192000, default 48000), audio-gain=GAIN (0..10000, default 10), agc=on|off "
            "(default on), enabled=true|false (default true), and the outputs sink=NAME and/or "
            "wav=PATH (checked as for --wav, opened by its first audio), or socket=/ABSOLUTE/PATH "
            "alone. ID: 1..32 letters, digits, _ or -."},
           {"--remove-audio-channel ID", "Remove the audio channel with this id."},
           {"--clear-audio-channels", "Remove every audio channel given before it."},
           {"--audio-control PATH",
            "Serve the private control socket at PATH (default: none). Its directory must be the "
            "user's own, closed to group and others (mode 0700; so not /tmp); a missing one is "
            "created so."},
           {"--audio-command TEXT",
            "Send TEXT (1..4096 bytes) to the control socket of --audio-control, print the reply "
            "and exit: status 0 when it begins OK."},
           {{}, "At most 16 audio and analysis channels per SDR, each inside the capture; the"},
           {{}, "known channels do not count, and ADD counts socket= channels apart: at most 24"},
           {{}, "of them."},
       }},
      {"Real-time signal analysis (decoder/hybrid/receivers modes):",
       {
           {"--analysis-channel SPEC",
            "Add an analysis channel, or replace the one with the same id. SPEC is one comma "
            "list of key=value fields without blanks: id=ID and frequency=HZ (both required), "
            "modulation=usb|lsb (default usb), bandwidth=HZ (200..20000, default 3000), "
            "modes=auto or names joined by + (default auto), rtty=auto|45.45/170|50/170|75/850, "
            "wefax=auto|120/576|60/288|90/576|240/576 (both default auto), olivia=TONES/BW@AUDIO_HZ "
            "joined by + (at most 8), report=on|off (default on), enabled=true|false (default "
            "true). Modes: psk31, qpsk31, psk63, rtty, olivia, cw, wefax, sstv, jtty (qpsk31 has "
            "no demodulator; jtty needs the external jtty-rx, or NORVANE_JTTY, not part of "
            "norvane)."},
           {"--remove-analysis-channel ID", "Remove the analysis channel with this id."},
           {"--clear-analysis-channels", "Remove every analysis channel given before it."},
           {"--signal-journal PATH|off",
            "JSONL journal of signal events (default signal-events.jsonl; off: none)."},
           {"--wefax-images DIR",
            "Directory for finished WEFAX and SSTV pictures, PNG files (default wefax)."},
           {"--known-channels",
            "Watch the built-in known channels (PSK, CW, RTTY, JTTY, SSTV and Olivia calling "
            "frequencies, beacons, bulletins, weather fax) that fit the capture."},
           {"--no-known-channels", "Do not watch them (the default)."},
           {"--known-channels-report",
            "Report call signs read on known channels to PSK Reporter (JTTY-only channels "
            "always report)."},
           {"--no-known-channels-report", "Do not report them (the default)."},
       }},
      {"Wideband signal survey (decoder/hybrid/receivers modes):",
       {
           {"--survey, --no-survey",
            "Find, classify and decode every emitter in the capture (default off)."},
           {"--survey-bandwidth HZ", "Target survey rate, 48k..64M (default 1.5M)."},
           {"--survey-max-decoders N", "Concurrent survey decoders, 1..255 (default 16)."},
           {"--survey-min-snr DB",
            "Detection threshold over the local noise floor, 0..60 dB (default 6)."},
           {"--survey-journal PATH|off",
            "JSONL journal of survey events (default signal-events.jsonl; off: none)."},
       }},
      {"Graph history:",
       {
           {"--history-db PATH|off",
            "sqlite database of per-minute decode counts (default off); written by the decoder "
            "and hybrid modes only."},
           {"--history-days N",
            "Days of history kept, 1..365 (default 7), counted back from now: older minutes are "
            "deleted as they are written, those of an old recording replayed too."},
       }},
      {"Legacy audio mode:",
       {
           {"-f, --frequency HZ",
            "USB/LSB dial or AM carrier, 1k..2000M Hz (required, except when replaying an IQ "
            "file, where it only labels the run)."},
           {"-m, --modulation MOD", "USB, LSB or AM, any letter case (default USB)."},
           {"-b, --bandwidth HZ",
            "Receive bandwidth, 200..20000 Hz and below half the audio rate (AM: half of it) "
            "(default 3000; AM 6000). In decoder modes: the channel width, 1000..5000 Hz "
            "(default 4000; an FT8 channel at least 4000)."},
           {"--audio-gain GAIN",
            "Fixed audio multiplier, above 0 up to 10000 (default 10). In decoder modes it scales "
            "the decoder channels' 12000 Hz audio (what \"Clipped N channel audio samples\" "
            "counts)."},
           {"--audio-rate HZ", "Audio output rate, 8000..192000 Hz (default 48000)."},
           {"--sink NAME",
            "Play into this existing PulseAudio sink instead of creating one (default "
            "norvane_rx)."},
           {"--wav PATH",
            "Write 16-bit mono audio to this WAV file instead of PulseAudio. PATH must be a regular "
            "file or a new name in an existing directory, not a symbolic link; it is opened, and an "
            "existing file replaced, when the first audio arrives."},
           {{}, "Without --sink or --wav the program creates the PulseAudio null sink norvane_rx"},
           {{}, "and the source norvane_rx_input on its monitor: select norvane_rx_input as the"},
           {{}, "audio input of the decoding program."},
       }},
      {"FT8/FT4/JS8/WSPR decoder mode:",
       {
           {"--modes LIST",
            "Comma list of FT8, FT4, JS8, JS8-FAST, JS8-TURBO, JS8-SLOW, WSPR, any letter case, "
            "no repeats (default FT8)."},
           {"--bands LIST",
            "Comma list of 160,80,60,40,30,20,17,15,12,10,6,2 (optional m suffix) or 70cm: one "
            "channel per band and selected mode (see --list-frequencies)."},
           {"--frequencies LIST",
            "Comma list of USB dial frequencies, each MODE:HZ or HZ (FT8:14.074M,FT4:14.080M); "
            "the prefix is required with several --modes. Not together with --bands."},
           {"--center-frequency HZ",
            "Receiver centre (default: computed from the channels; required in receivers mode "
            "without audio or analysis channels, and in every decoder, hybrid or receivers replay of "
            "an IQ file, which does not record it)."},
           {"--decoders N",
            "Number of decoder channels, 1..96; must match the selection (default: its count)."},
           {"--workers N",
            "Concurrent decoder jobs, 1..32 (default: channels, at most half the hardware threads; "
            "1 in receivers mode)."},
           {"--decode-depth N",
            "FT8/FT4 decode depth, 1..3 (default 3); for WSPR 3 is wsprd's deeper search, 1 its "
            "quick one."},
           {"--decoder-timeout SECONDS",
            "Time limit of an FT8, FT4 or JS8 job, above 0 up to 60 (default 12)."},
           {"--wspr-timeout SECONDS", "WSPR job time limit, above 0 up to 110 (default 60)."},
           {"--decoder PATH", "FT8/FT4 decoder executable (default jt9)."},
           {"--js8-decoder PATH",
            "JS8 decoder executable (default quillon). Not part of norvane: a program run as PATH "
            "--mode A|B|C|E --utc HHMMSS --high HZ FILE.wav that prints decode lines (see the "
            "manual); the js8 of Debian's js8call takes another command line."},
           {"--wspr-decoder PATH", "WSPR decoder executable (default wsprd)."},
           {"--all-txt PATH", "Spot file, one line appended per decode (default ALL.TXT)."},
           {"--work-dir DIR",
            "Existing parent directory of the decoder workspaces (default: the system's temporary "
            "directory)."},
           {{}, "Between 1 and 96 channels; each band/mode pair counts."},
       }},
      {"PSK Reporter (decoder mode):",
       {
           {"--pskreporter",
            "Publish spots to PSK Reporter; needs --callsign, --grid and live reception."},
           {"--no-pskreporter", "Do not publish them (the default)."},
           {"--wsprnet, --no-wsprnet",
            "Upload WSPR spots to WSPRnet; needs --callsign, --grid and live reception (default "
            "off)."},
           {"--callsign CALL", "Your receiving station's call sign."},
           {"--grid LOCATOR", "Your Maidenhead locator, 4, 6 or 8 characters."},
       }},
      {"Capture and levels (both modes):",
       {
           {"--sample-rate HZ",
            "Hardware IQ rate. SDRplay 2M..10M (default 2.048M; 10M in decoder modes); RTL-SDR "
            "225001..300000 or 900001..3200000 (default 1.024M; 2.4M in decoder modes); RX-888 "
            "the ADC clock divided by a power of two, up to 32M, 64M with --rx888-coverage all, "
            "16M in audio mode (default 8M; in decoder modes chosen to hold the channels, whatever "
            "is given)."},
           {"--ppm PPM", "Frequency correction, -1000..1000; whole numbers for RTL-SDR (default 0)."},
           {"--agc on|off", "Automatic RF gain (default on; always off for the RX-888)."},
           {"--buffer-seconds SECONDS",
            "How far reception may fall behind before IQ blocks are dropped, 0.5..30 (default 8)."},
       }},
      {"SDRplay settings:",
       {
           {"--gain-reduction DB", "IF gain reduction, 20..59 dB (default 50)."},
           {"--lna-state N", "RF gain state, 0..255 within the device's table (default 0)."},
           {"--antenna PORT", "Antenna port A, B, C or HiZ (default: the device's choice)."},
           {"--usb-mode MODE",
            "USB transfers bulk or isochronous (default isochronous; bulk in decoder modes)."},
           {"--rf-notch on|off", "Hardware MW/FM broadcast notch (default off)."},
           {"--mw-notch on|off", "Separate Hi-Z MW notch (default off)."},
       }},
      {"RTL-SDR settings:",
       {
           {"--rtl-gain DB",
            "Requested tuner gain, -10..60 dB (default 25); sent only with --agc off and direct "
            "sampling off."},
           {"--direct-sampling off|i|q", "Direct sampling: off, I branch or Q branch (default off)."},
       }},
      {"Daemon control:",
       {
           {"--daemon, --no-daemon",
            "Detach, log to --log-file and hold a locked --pid-file; the command returns once "
            "reception has started (default off). No file but --config may then be named through "
            "the program's own descriptors (/dev/stdin, /dev/fd/N, ...)."},
           {"--kill, -kill",
            "Stop the daemon holding --pid-file and exit: SIGTERM, then a wait of up to ten "
            "seconds for it to end."},
           {"--pid-file PATH", "PID and lock file (default norvane.pid)."},
           {"--log-file PATH", "Daemon log (default norvane.log)."},
       }},
      {"IQ file replay:",
       {
           {"--iq-file PATH",
            "Replay little-endian PCM16 I,Q pairs from this regular file instead of a receiver; its "
            "size must be a whole number of 4-byte pairs. Audio mode reads them at 64000 Hz with the recording's centre as the dial or "
            "carrier: -f only labels the run. The file records no centre, start time or rate: the "
            "other modes are told them with --center-frequency and --start-utc (both required) and "
            "--iq-rate."},
           {"--iq-rate HZ",
            "Sample rate of a decoder, hybrid or receivers replay, 64000..10M (default 64000)."},
           {"--start-utc YYYYMMDD_HHMMSS",
            "UTC time of the first sample of a decoder, hybrid or receivers replay (required "
            "there)."},
       }},
      {"Examples:",
       {
           {{}, "norvane -f 14.074M"},
           {{}, "norvane -f 3.65M -m LSB --wav evening.wav --duration 600"},
           {{}, "norvane --mode decoder --modes FT8,FT4 --bands 40,30,20"},
           {{}, "norvane --mode decoder \\"},
           {{}, "    --frequencies FT8:14.074M,WSPR:14.0956M \\"},
           {{}, "    --callsign K1ABC --grid FN31 --pskreporter"},
           {{}, "norvane --mode hybrid --bands 20 \\"},
           {{}, "    --audio-channel id=ssb,frequency=14.2M \\"},
           {{}, "    --audio-control ~/.local/state/norvane/control.sock"},
           {{}, "norvane --audio-control ~/.local/state/norvane/control.sock \\"},
           {{}, "    --audio-command STATUS"},
           {{}, "norvane --backend rtl-sdr --rtl-host 127.0.0.1 -f 7.074M"},
           {{}, "norvane --mode decoder --bands 20 --iq-file capture.iq \\"},
           {{}, "    --iq-rate 96000 --center-frequency 14.084M \\"},
           {{}, "    --start-utc 20250101_120000"},
           {{}, "norvane --config station.conf --daemon"},
           {{}, "norvane --kill"},
       }},
  };
  // Returned by reference: the static outlives every caller, and the vectors are not copied on
  // each call.
  return table;
}

// Appends `text` word by word, starting at column `column`, wrapping onto lines indented by
// `indent`.
void append_wrapped(std::string& out, std::string_view text, std::size_t column, std::size_t indent) {
  // at is the column where the next character lands. The caller has already written column
  // characters on this line; for example, 2 indent blanks, a 12-character option and 16 padding
  // blanks give 30.
  std::size_t at = column;
  // The first word is appended where the caller left off, with no width check, so the first line
  // of an entry always carries at least one word.
  bool first_word = true;
  // text shrinks from the front as each word is taken, so the loop ends once the last word has
  // been consumed.
  while (!text.empty()) {
    // Cuts at the next blank. With none left, end is npos, substr(0, npos) takes the rest as the
    // last word, and the remaining text is emptied so the loop stops.
    std::size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Two blanks in a row, or a leading or trailing blank, give an empty word. It is dropped
    // without moving the column, so runs of blanks shrink to one.
    if (word.empty()) continue;
    // Wraps when the blank plus the word would pass line_width. At column 95 a six-letter word
    // needs 95 + 1 + 6 = 102, which is over 100, so it starts a new line at column indent. At
    // column 93 it ends exactly at 100 and stays on the line.
    if (!first_word && at + 1 + word.size() > line_width) {
      out += '\n';
      // The continuation line starts with indent blanks and no separating blank, so the word lands
      // exactly at column indent.
      out.append(indent, ' ');
      at = indent;
    } else if (!first_word) {
      out += ' ';
      ++at;
    }
    out += word;
    // The column advances by the word's length whether the word followed a blank or opened a fresh
    // line.
    at += word.size();
    first_word = false;
  }
  // Every entry ends its own last line, so the next entry, heading or closing line starts at
  // column 0.
  out += '\n';
}

// Lays out the whole help as one string. It sits in the anonymous namespace, so only this file can
// reach it, and help_text is its only caller.
std::string build_help_text() {
  // The usage block is written as-is, outside append_wrapped, so each of these lines must fit the
  // width by itself.
  std::string out =
      "SDRplay receiver and FT8/FT4/JS8/WSPR decoder\n"
      "\n"
      "Usage:\n"
      "  norvane [-f HZ] [audio options] [receiver options]\n"
      "  norvane --mode decoder --bands LIST [options]\n"
      "  norvane --mode decoder --frequencies LIST [options]\n"
      "  norvane --config PATH [overrides]\n"
      "  norvane --kill [--pid-file PATH]\n"
      "  norvane --list-frequencies | --list-devices | --help | --version\n"
      "Frequencies and rates accept k/M suffixes: 3k, 14.074M, 10M.\n";
  for (const Section& section : sections()) {
    // The blank line before each heading also separates the first section from the usage block.
    out += '\n';
    out += section.heading;
    out += '\n';
    for (const Entry& entry : section.entries) {
      // Notes have no option column. Their first line starts at 2 blanks plus the note's own
      // leading blanks, and their continuation lines start at 4.
      if (entry.option.empty()) {
        // A note keeps its own leading blanks (a command under a sentence, a continued example).
        std::size_t lead = entry.text.find_first_not_of(' ');
        // An all-blank note gives npos, and a lead of zero then passes the blanks to
        // append_wrapped. It drops them as empty words and writes only the line break, so such a
        // note prints as two blanks and a newline.
        if (lead == std::string_view::npos) lead = 0;
        // For example, the note "  rtl_tcp -a HOST ..." has a lead of 2, so it is indented by 4
        // blanks and wrapping counts from column 4.
        out.append(2 + lead, ' ');
        // The leading blanks are stripped before wrapping; append_wrapped would otherwise drop
        // them as empty words and the note would lose its indent.
        append_wrapped(out, entry.text.substr(lead), 2 + lead, 4);
        continue;
      }
      // Option entries start at column 2, below headings that start at column 0.
      out += "  ";
      out += entry.option;
      // column is where the option text ends. "--rx888-firmware PATH" has 21 characters, so it
      // ends at 23 and gets 7 blanks of padding to reach 30.
      std::size_t column = 2 + entry.option.size();
      // An option reaching column 30 or beyond gets a single blank instead.
      // "--remove-analysis-channel ID" (28 characters) ends at 30, so its description starts at
      // 31, and only its wrapped lines align at 30.
      std::size_t pad = column < description_column ? description_column - column : 1;
      out.append(pad, ' ');
      // Continuation lines return to description_column, so wrapped text lines up under the
      // descriptions of shorter options.
      append_wrapped(out, entry.text, column + pad, description_column);
    }
  }
  // The closing line follows a blank line, as every section heading does.
  out += "\nDocumentation: man norvane (FILES lists installed paths).\n";
  return out;
}

}  // namespace

// The function-local static is initialised only once, even if threads race on the first call, so
// every caller receives the same string.
const std::string& help_text() {
  static const std::string text = build_help_text();
  return text;
}

// Appends the fixed notice and a newline to program_identifier. Unlike help_text, it builds a new
// string on every call.
std::string version_banner() {
  return std::string(program_identifier) +
         " (receive-only amateur radio monitoring; publish spots only under your own call "
         "sign)\n";
}
