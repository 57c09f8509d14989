/*
 * Parses, checks and writes back the text form of one audio channel, a line of unique key=value
 * fields. parse_audio_channel turns the fields into an AudioChannel and fills in a default
 * bandwidth for AM and FM. validate_audio_channel then checks the record's ranges, passband
 * limits, output-rate margin and output names. audio_passband gives the radio band each modulation
 * occupies; validation uses it, and so does require_passband_in_capture, which compares it with a
 * running capture's usable span. Every refusal throws std::runtime_error with a message fit for a
 * client reply, except a capture misfit, which throws CaptureFitError so callers can tell it
 * apart.
 */
#include "live/audio_channel_spec.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/ascii_case.hpp"
#include "core/capture_fit_error.hpp"
#include "core/capture_usable_fraction.hpp"
#include "core/spec_text.hpp"
#include "core/value_parse.hpp"

namespace {

// Upper bound on a whole spec line, checked before the fields are split.
constexpr std::size_t max_spec_bytes = 4096;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Only the sideband modes put the passband on one side of the dial frequency, so only they give
// low_cut a limit tied to the bandwidth.
bool is_sideband(AudioModulation modulation) {
    return modulation == AudioModulation::USB || modulation == AudioModulation::LSB;
}

// Used by format_audio_channel; the return after the switch is reached only by a value outside the
// four enumerators.
const char* modulation_name(AudioModulation modulation) {
    switch (modulation) {
    case AudioModulation::USB: return "USB";
    case AudioModulation::LSB: return "LSB";
    case AudioModulation::AM: return "AM";
    case AudioModulation::FM: return "FM";
    }
    return "USB";
}

// Matching ignores ASCII case, so "usb" and "Usb" both give USB.
AudioModulation parse_modulation(std::string_view text) {
    const std::string upper = upper_ascii(text);
    if (upper == "USB") return AudioModulation::USB;
    if (upper == "LSB") return AudioModulation::LSB;
    if (upper == "AM") return AudioModulation::AM;
    if (upper == "FM") return AudioModulation::FM;
    fail("Audio modulation must be USB, LSB, AM or FM");
}

// The rate must be a whole number from 8000 to 192000. For example, "44100" passes, but "44100.5"
// and "7999" are refused. NaN fails the floor comparison, so the cast only ever sees an in-range
// integer.
std::uint32_t parse_audio_rate(std::string_view text) {
    const double rate = parse_channel_number(text);
    if (rate != std::floor(rate) || rate < 8000.0 || rate > 192000.0) fail("Invalid audio output rate");
    return static_cast<std::uint32_t>(rate);
}

// The only bytes allowed in a sink name, and, together with '/', in a socket path.
bool is_sink_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// An empty sink means none was asked for, and "@DEFAULT_SINK@" is let through as a whole despite
// its '@' bytes. Any other name must be 1..128 bytes from is_sink_name_byte.
bool is_safe_sink(const std::string& sink) {
    if (sink.empty() || sink == "@DEFAULT_SINK@") return true;
    if (sink.size() > 128) return false;
    for (char c : sink)
        if (!is_sink_name_byte(c)) return false;
    return true;
}

// The rule depends on the whole channel: a socket path cannot be combined with a sink or a WAV
// file. The path must be absolute and at most 100 bytes. It may not contain ".." anywhere, so even
// "/a..b" is refused.
bool is_safe_socket(const AudioChannel& channel) {
    const std::string& path = channel.socket;
    if (path.empty()) return true;
    if (path.size() > 100 || path.front() != '/' || path.find("..") != std::string::npos) return false;
    if (!channel.sink.empty() || !channel.wav.empty()) return false;
    for (char c : path)
        if (!is_sink_name_byte(c) && c != '/') return false;
    return true;
}

}  // namespace

// Shared by every numeric field, so each one reports the same two messages for empty text and for
// text read_spec_number rejects.
double parse_channel_number(std::string_view text) {
    if (text.empty()) fail("Missing audio channel number");
    const auto value = read_spec_number(text);
    if (!value) fail("Invalid audio channel number");
    return *value;
}

// Only these exact lowercase spellings are accepted; "True" or "yes" is refused.
bool parse_enabled_flag(std::string_view text) {
    if (text == "true" || text == "on" || text == "1") return true;
    if (text == "false" || text == "off" || text == "0") return false;
    fail("Audio enabled must be true or false");
}

// CR and LF are refused across the whole spec, because a spec is one line of the control protocol.
// Duplicate or malformed fields are refused when split_spec_fields returns no map.
AudioChannel parse_audio_channel(std::string_view spec) {
    if (spec.empty() || spec.size() > max_spec_bytes || spec.find_first_of("\r\n") != std::string_view::npos)
        fail("Invalid audio channel specification");
    const auto fields = split_spec_fields(spec);
    if (!fields) fail("Audio channel fields must be unique key=value pairs");

    AudioChannel channel;
    bool frequency_set = false;
    bool bandwidth_set = false;
    // The map visits keys in byte order, so with several bad fields the message does not
    // depend on the order the user wrote them in.
    for (const auto& [key, value] : *fields) {
        if (key == "id") {
            channel.id = value;
        } else if (key == "frequency") {
            channel.frequency = parse_channel_number(value);
            frequency_set = true;
        } else if (key == "bandwidth") {
            channel.bandwidth = parse_channel_number(value);
            bandwidth_set = true;
        } else if (key == "modulation") {
            channel.modulation = parse_modulation(value);
        } else if (key == "audio-rate") {
            channel.audio_rate = parse_audio_rate(value);
        } else if (key == "audio-gain") {
            channel.audio_gain = parse_channel_number(value);
        } else if (key == "low-cut") {
            channel.low_cut = parse_channel_number(value);
        } else if (key == "agc") {
            channel.agc = parse_enabled_flag(value);
        } else if (key == "enabled") {
            channel.enabled = parse_enabled_flag(value);
        } else if (key == "wav") {
            channel.wav = value;
        } else if (key == "sink") {
            channel.sink = value;
        } else if (key == "socket") {
            channel.socket = value;
        } else {
            // The refusal names the key, and goes back to a control client as its reply. Field
            // names are ASCII words: a control byte, or a character above ASCII such as U+2028,
            // would end, split or hide a line of it for some reader, so such a key is not named.
            if (!is_printable_ascii(key)) fail("Invalid audio channel specification");
            fail("Unknown audio channel field: " + key);
        }
    }
    // Frequency has no default. If no bandwidth was given, AM gets 6000 Hz and FM gets 10000 Hz,
    // and USB and LSB keep the record's own default.
    if (!frequency_set) fail("Audio channel frequency is required");
    if (!bandwidth_set) {
        if (channel.modulation == AudioModulation::AM) channel.bandwidth = 6000.0;
        if (channel.modulation == AudioModulation::FM) channel.bandwidth = 10000.0;
    }
    // Validation runs after the defaults are filled in, so a default bandwidth is checked like a
    // written one.
    validate_audio_channel(channel);
    return channel;
}

// For example, USB at f=7074000 with b=3000 and c=100 gives 7074100..7077000, and LSB gives
// 7071000..7073900. AM and FM ignore low_cut and centre the band: b=6000 gives f-3000..f+3000.
std::pair<double, double> audio_passband(const AudioChannel& channel) {
    const double f = channel.frequency;
    const double b = channel.bandwidth;
    const double c = channel.low_cut;
    switch (channel.modulation) {
    case AudioModulation::USB: return {f + c, f + b};
    case AudioModulation::LSB: return {f - b, f - c};
    case AudioModulation::AM:
    case AudioModulation::FM: break;
    }
    return {f - b / 2.0, f + b / 2.0};
}

// Also called on records that did not come from parse_audio_channel, before they are checked
// against a capture or formatted, so every limit is tested again here.
void validate_audio_channel(const AudioChannel& channel) {
    if (!is_valid_channel_id(channel.id)) fail("Audio channel ID must be 1..32 letters, digits, underscores or hyphens");

    const bool fm = channel.modulation == AudioModulation::FM;
    const double max_bandwidth = fm ? 250000.0 : 20000.0;
    // Written as "inside the limits" so that NaN, which compares false, is refused.
    const bool numbers_ok = std::isfinite(channel.frequency) && std::isfinite(channel.bandwidth) &&
                            std::isfinite(channel.audio_gain) && channel.bandwidth >= 200.0 &&
                            channel.bandwidth <= max_bandwidth && channel.audio_gain >= 0.0 &&
                            channel.audio_gain <= 10000.0 && channel.audio_rate >= 8000 &&
                            channel.audio_rate <= 192000;
    if (!numbers_ok)
        fail("Audio channel requires 200..20000 Hz bandwidth (FM up to 250000, broadcast FM), 0..10000 gain and "
             "8000..192000 Hz output");

    // For sidebands, low_cut may reach at most bandwidth minus 200. With b=3000, the largest
    // allowed low_cut is 2800, which leaves 2800..3000 Hz of audio.
    const bool low_cut_ok = std::isfinite(channel.low_cut) && channel.low_cut >= 0.0 &&
                            (!is_sideband(channel.modulation) || channel.low_cut <= channel.bandwidth - 200.0);
    if (!low_cut_ok) fail("Audio low-cut must leave at least 200 Hz of passband");

    // The negated test also refuses a NaN edge, which a non-finite frequency cannot produce here
    // but an overflow could.
    const auto [low, high] = audio_passband(channel);
    if (!(low >= 1000.0 && high <= 2000000000.0)) fail("Audio passband must be within 1k..2000M Hz");

    // AM audio spans only half the bandwidth, so the half is compared, while a sideband uses all
    // of it. At 8000 Hz output the limit is 3600: USB with 3600 Hz is refused and 3500 passes, and
    // AM with 6000 Hz (3000 of audio) passes. FM is not tested.
    if (!fm) {
        const double width = channel.modulation == AudioModulation::AM ? channel.bandwidth / 2.0 : channel.bandwidth;
        if (!(width < 0.45 * channel.audio_rate))
            fail("Audio output rate needs Nyquist/filter margin above the requested bandwidth");
    }

    // A NUL byte would cut the path short when the file is opened, so the file written would
    // not be the one named; any other control byte would reach the STATUS lines and refusals that
    // quote the path, where it could end, split or hide a line, and so would a Unicode line break
    // for a client that splits at those. Other UTF-8 is a name like any other.
    if (channel.wav.find(',') != std::string::npos || has_control_byte(channel.wav) ||
        has_unicode_line_break(channel.wav))
        fail("Unsafe audio WAV path");
    // An empty sink passes here, as does the default-sink name.
    if (!is_safe_sink(channel.sink)) fail("Unsafe audio sink name");
    if (!is_safe_socket(channel))
        fail("Audio socket must be an absolute path of letters, digits, _ - . / (no sink or WAV with it)");
}

// The record is validated before anything else. A disabled channel is then accepted wherever it
// lies. An enabled channel must fit within centre ± capture_usable_fraction × width.
void require_passband_in_capture(const AudioChannel& channel, double centre_hz, double capture_width_hz) {
    validate_audio_channel(channel);
    if (!channel.enabled) return;
    const auto [low, high] = audio_passband(channel);
    const double half_width = capture_usable_fraction * capture_width_hz;
    // Negated "fits" test: a capture described by NaN holds nothing.
    if (!(low >= centre_hz - half_width && high <= centre_hz + half_width))
        throw CaptureFitError("Audio passband is outside the running capture; receiver restart required");
}

// Validation first, so only a record that passes is written. The fields always present come in a
// fixed order. low-cut, agc, wav, sink and socket are added only when they differ from empty, zero
// or on. The ban on ',' in WAV paths, and the byte rules for sinks and sockets, keep each field
// from spilling into the next.
std::string format_audio_channel(const AudioChannel& channel) {
    validate_audio_channel(channel);
    std::string text = "id=" + channel.id;
    text += ",frequency=" + format_spec_number(channel.frequency);
    text += std::string(",modulation=") + modulation_name(channel.modulation);
    text += ",bandwidth=" + format_spec_number(channel.bandwidth);
    text += ",audio-rate=" + std::to_string(channel.audio_rate);
    text += ",audio-gain=" + format_spec_number(channel.audio_gain);
    text += channel.enabled ? ",enabled=true" : ",enabled=false";
    if (channel.low_cut > 0.0) text += ",low-cut=" + format_spec_number(channel.low_cut);
    if (!channel.agc) text += ",agc=off";
    if (!channel.wav.empty()) text += ",wav=" + channel.wav;
    if (!channel.sink.empty()) text += ",sink=" + channel.sink;
    if (!channel.socket.empty()) text += ",socket=" + channel.socket;
    return text;
}
