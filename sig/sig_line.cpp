/*
 * Builds the one-line text records of signal events: format_sig_line for analysis events and
 * format_survey_line for survey emitters. Both start with append_head (mode label, UTC stamp,
 * frequency in MHz, kind word) and then add fields chosen by the event kind, sharing
 * append_common_tail for the text, spot and picture kinds. Free text goes through quote_text and
 * escape_text, single tokens through sanitize_token and numbers through format_number, so that no
 * field can end the line early or run into the next token.
 */
#include "sig/sig_line.hpp"

#include <cmath>
#include <cstdio>

#include "core/sig/mode.hpp"
#include "core/utf8_text.hpp"
#include "sig/event_time.hpp"

namespace sig {
namespace {

// yymmdd_HHMMSS of the event's whole second; a time outside years 0..9999 prints as the epoch.
std::string time_stamp(double t) {
    const std::tm f = utc_fields(calendar_second(t));
    char buffer[32];
    // tm_year counts from 1900, so 2024 gives 124 + 1900 = 2024, and % 100 prints 24.
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02d_%02d%02d%02d", (f.tm_year + 1900) % 100, f.tm_mon + 1,
                  f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
    return buffer;
}

// The part both lines share up to the kind word.
void append_head(std::string& line, const Event& event) {
    line += mode_label(event);
    line += ' ';
    line += time_stamp(event.t);
    line += ' ';
    // rf_hz 14071500 divided by 1e6 prints as 14.071500.
    line += format_number(event.rf_hz / 1000000.0, "%.6f");
    line += " MHz: ";
    line += event_kind_word(event.kind);
}

// Numbers 1..8 are the only ones with names; 0 and anything above 8 print UNKNOWN.
const char* signal_class_word(std::uint32_t value) {
    switch (value) {
    case 1: return "NOISE";
    case 2: return "CARRIER";
    case 3: return "CW";
    case 4: return "SSB";
    case 5: return "AM";
    case 6: return "FM";
    case 7: return "PSK";
    case 8: return "OFDM";
    default: return "UNKNOWN";
    }
}

// The fields both lines print alike for the text, spot and picture kinds; false for the others.
bool append_common_tail(std::string& line, const Event& event, std::string_view text, bool with_spot_snr) {
    // Neither caller uses the result; DETECTED, LOST and UPDATED reach default and add nothing.
    switch (event.kind) {
    case EventKind::TEXT:
        line += " text=";
        line += quote_text(text);
        if (!event.calls.empty()) {
            line += " calls=";
            line += format_call_list(event.calls);
        }
        return true;
    case EventKind::SPOT:
        line += " call=";
        line += sanitize_token(event.call);
        line += " conf=";
        line += format_number(event.conf, "%.2f");
        if (with_spot_snr) {
            line += " snr=";
            line += format_number(event.snr, "%.1f");
        }
        // The grid is taken only from the first evidence record, and only when that record has
        // one.
        if (!event.calls.empty() && !event.calls.front().grid.empty()) {
            line += " grid=";
            line += sanitize_token(event.calls.front().grid);
        }
        return true;
    case EventKind::WEFAX_START:
        line += " lpm=" + std::to_string(event.lpm) + " ioc=" + std::to_string(event.ioc);
        return true;
    case EventKind::WEFAX_PROGRESS:
    case EventKind::WEFAX_STOP:
        line += " lines=" + std::to_string(event.lines);
        return true;
    case EventKind::WEFAX_IMAGE:
        line += " lines=" + std::to_string(event.lines) + " path=";
        line += quote_text(text);
        return true;
    default:
        return false;
    }
}

void append_hex_escape(std::string& out, unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(c));
    out += buffer;
}

}  // namespace

std::string format_number(double value, const char* format) {
    // NaN or infinity is replaced before formatting, so "%.2f" gives "0.00" rather than "nan".
    if (!std::isfinite(value)) value = 0.0;
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    // A negative length means snprintf failed; a result of 64 characters or more is not an error
    // and comes back cut to 63.
    if (length < 0) return "0";
    return buffer;
}

std::string sanitize_token(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Byte 32 is the blank, so blanks are dropped as well; ',' and ':' are the separators that
        // format_call_list writes.
        if (c <= 32 || c == 127 || c == '"' || c == ',' || c == ':') continue;
        out.push_back(ch);
    }
    return out;
}

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        // A quote or backslash in the text becomes \" or \\, so the closing quote added by
        // quote_text cannot be mistaken for one inside the text.
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 32 || c == 127) {
            append_hex_escape(out, c);
        } else if (c < 128) {
            out.push_back(ch);
        } else if (const std::size_t length = unicode_layout_control_at(text, i); length > 0) {
            // A transmitter chooses the text: a raw line break would end the line for a reader
            // that splits with Unicode's rules, a direction override would show the fields
            // after it reordered.
            for (std::size_t k = 0; k < length; ++k) append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
            // The loop's ++i adds the last byte, so the whole multi-byte control is consumed.
            i += length - 1;
        } else if (const std::size_t character = utf8_character_length(text, i); character > 0) {
            out.append(text.substr(i, character));
            i += character - 1;
        } else {
            // A lone lead byte such as 0xC3 at the end of the text prints as \xC3.
            append_hex_escape(out, c);  // no UTF-8: the line stays readable as UTF-8
        }
    }
    return out;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    out += escape_text(text);
    out += '"';
    return out;
}

std::string format_call_list(const std::vector<CallEvidence>& calls) {
    std::string out;
    for (const CallEvidence& record : calls) {
        // Records with an empty call are skipped, and the comma goes only between kept records, so
        // the list never starts or ends with one.
        if (record.call.empty()) continue;
        if (!out.empty()) out.push_back(',');
        out += sanitize_token(record.call);
        out.push_back(':');
        out += format_number(record.conf, "%.2f");
    }
    return out;
}

const char* event_kind_word(EventKind kind) {
    switch (kind) {
    case EventKind::DETECTED: return "detected";
    case EventKind::LOST: return "lost";
    case EventKind::TEXT: return "text";
    case EventKind::SPOT: return "spot";
    case EventKind::WEFAX_START: return "wefax-start";
    case EventKind::WEFAX_PROGRESS: return "wefax-progress";
    case EventKind::WEFAX_IMAGE: return "wefax-image";
    case EventKind::WEFAX_STOP: return "wefax-stop";
    case EventKind::UPDATED: return "updated";
    }
    // Reached only for values outside the named enumerators.
    return "unknown";
}

std::string mode_label(const Event& event) {
    std::string label = mode_name(event.mode);
    const bool with_variant = event.mode == Mode::RTTY || event.mode == Mode::OLIVIA || event.mode == Mode::WEFAX ||
                              event.mode == Mode::SSTV;
    if (!with_variant) return label;
    std::string variant;
    for (char ch : event.variant) {
        const auto c = static_cast<unsigned char>(ch);
        // Blanks and control bytes are removed from the variant, so "45.45 /170" becomes
        // "45.45/170"; an all-blank variant leaves the plain mode name.
        if (c > 32 && c != 127) variant.push_back(ch);
    }
    if (!variant.empty()) label += "-" + variant;
    return label;
}

std::string format_sig_line(const ChannelInfo& channel, const Event& event, std::string_view text) {
    std::string line = "SIG ";
    append_head(line, event);
    // The track is always printed, but ch= appears only when the channel has a name.
    line += " track=" + std::to_string(event.track);
    if (!channel.channel.empty()) {
        line += " ch=";
        line += sanitize_token(channel.channel);
    }
    switch (event.kind) {
    case EventKind::DETECTED:
    case EventKind::UPDATED:
        // LOST reaches default, where the common tail adds nothing, so its line ends after track
        // and ch.
        line += " bw=" + format_number(event.bw_hz, "%.0f") + " snr=" + format_number(event.snr, "%.1f");
        break;
    case EventKind::TEXT:
        // The snr is printed before the text here, which is why the tail is told not to print it a
        // second time.
        line += " snr=" + format_number(event.snr, "%.1f");
        append_common_tail(line, event, text, false);
        break;
    default:
        append_common_tail(line, event, text, true);
        break;
    }
    return line;
}

std::string format_survey_line(const Event& event, std::uint64_t emitter, bool ham, std::string_view text,
                               std::string_view run) {
    // The trailing blank separates the prefix from the mode label that append_head writes next.
    std::string line = ham ? "SIG HAM " : "SIG OTHER ";
    append_head(line, event);
    line += " id=" + std::to_string(emitter);
    line += " bw=" + format_number(event.bw_hz, "%.0f") + " snr=" + format_number(event.snr, "%.1f");
    if (!run.empty()) {
        line += " run=";
        line += sanitize_token(run);
    }
    // An emitter counts as decoded when its mode is anything other than UNKNOWN.
    line += event.mode != Mode::UNKNOWN ? " decoded=1" : " decoded=0";
    switch (event.kind) {
    case EventKind::DETECTED:
    case EventKind::LOST:
    case EventKind::UPDATED:
        line += " class=";
        // The detection kinds print the signal class instead of the common tail; the other kinds
        // print the tail without spot snr, since bw and snr are already printed above.
        line += signal_class_word(event.signal_class);
        break;
    default:
        append_common_tail(line, event, text, false);
        break;
    }
    return line;
}

}  // namespace sig
