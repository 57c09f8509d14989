/*
 * Turns one decoded spot into the PskSpot that gets reported, or nothing when no sender can be
 * named or the frequency or time is out of range. The path is chosen by mode. WSPR text goes
 * through parse_wspr_message, JS8 takes the decoder's own sender and grid fields, and every other
 * mode has its message text read by read_ft_sender. All three paths share place_and_time for the
 * frequency, start time and SNR.
 */
#include "report/make_psk_spot.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/ascii_case.hpp"
#include "core/split_words.hpp"
#include "core/station_checks.hpp"
#include "report/wspr_message.hpp"

namespace {

bool all_of_class(std::string_view text, bool (*in_class)(char))
{
    return std::all_of(text.begin(), text.end(), in_class);
}

bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// ^([A-Z]{1,4}|[0-9]{3})$: the "DX", "NA", "POTA" or "123" between CQ and the caller.
bool is_cq_modifier(std::string_view token)
{
    // Up to four capital letters, or exactly three digits; an empty token fails both tests.
    if (token.size() >= 1 && token.size() <= 4 && all_of_class(token, upper_letter))
        return true;
    return token.size() == 3 && all_of_class(token, digit);
}

// ^(R?[+-][0-9]{2}|RRR|RR73|73|[0-9]{6})$: the tails of a directed message that carry no locator.
bool is_report_tail(std::string_view token)
{
    // Accepted shapes include 73, RR73, 123456, +05, -12 and R-12. R+5 fails because exactly two
    // digits must follow the sign.
    if (token == "RRR" || token == "RR73" || token == "73")
        return true;
    if (token.size() == 6 && all_of_class(token, digit))
        return true;
    if (!token.empty() && token.front() == 'R')
        token.remove_prefix(1);
    return token.size() == 3 && (token[0] == '+' || token[0] == '-') && digit(token[1]) && digit(token[2]);
}

// The call and locator of the transmitting station in an FT8/FT4 message; false when the
// message is not one that names its sender.
bool read_ft_sender(std::string const& message, std::string& call, std::string& grid)
{
    // The separator search and every comparison below run on the upper-cased text.
    std::string text = upper_ascii(message);
    auto const separator = text.find("; ");
    if (separator != std::string::npos) {
        // Combined messages ("TU; ..." and "... RR73; ...") put the new exchange after the
        // separator; any other "; " text is free text.
        if (text.rfind("TU; ", 0) != 0 && text.find(" RR73; ") == std::string::npos)
            return false;
        // 'TU; K1ABC W1AW R-07' keeps 'K1ABC W1AW R-07' for parsing, while 'HELLO; THERE' has
        // already returned false.
        text = text.substr(separator + 2);
    }
    std::vector<std::string> tokens;
    for (std::string_view word : split_words(text)) {
        // A token accepted by is_bracketed_call loses its first and last character before any
        // check below.
        if (is_bracketed_call(word))
            word = word.substr(1, word.size() - 2);
        tokens.emplace_back(word);
    }
    // Two to five tokens: fewer cannot name a sender, and longer messages are not read.
    if (tokens.size() < 2 || tokens.size() > 5)
        return false;

    std::size_t call_index = 0;
    bool cq_shape = false;
    std::string const& first = tokens[0];
    // A valid call is tried first. 'CQ K1ABC FN42' puts the call at index 1 with at most 3 tokens,
    // and 'CQ DX K1ABC FN42' puts it at index 2 with at most 4.
    if (first == "CQ" || first == "QRZ" || first == "DE" || first == "CQDX") {
        cq_shape = true;
        std::size_t allowed = 0;
        if (is_valid_callsign(tokens[1])) {
            call_index = 1;
            allowed = 3;
        } else if (is_cq_modifier(tokens[1])) {
            call_index = 2;
            allowed = 4;
        } else {
            return false;
        }
        if (tokens.size() > allowed)
            return false;
    } else {
        // Directed messages name the addressee first and the sender second, so at least three
        // tokens are needed. A literal '...' is accepted in the first place.
        if (!is_valid_callsign(first) && first != "...")
            return false;
        if (tokens.size() < 3)
            return false;
        call_index = 1;
    }
    // This also catches a bare 'CQ DX', where call_index 2 lies past the end.
    if (call_index >= tokens.size() || !is_valid_callsign(tokens[call_index]))
        return false;
    call = tokens[call_index];
    grid.clear();

    std::size_t tail = call_index + 1;
    // A CQ may end with the call. A directed message must carry exactly one more token, optionally
    // after a lone R: 'W1AW K1ABC R FN42' moves tail from 2 to 3.
    if (cq_shape && tail == tokens.size())
        return true;
    if (tokens[tail] == "R" && tail + 1 < tokens.size())
        ++tail;
    if (tail + 1 != tokens.size())
        return false;
    std::string const& taken = tokens[tail];
    // RR73 is kept out of the grid even if the locator check would accept it, and falls through to
    // is_report_tail.
    if (taken != "RR73" && is_valid_locator(taken)) {
        grid = taken;
        return true;
    }
    return is_report_tail(taken);
}

bool place_and_time(PskSpot& out, DecodedSpot const& spot, double dial_hz, double start_utc)
{
    double const frequency = dial_hz + static_cast<double>(spot.audio_hz);
    // The sum must fit a nonzero uint32. A dial of 14074000 plus 1234.6 Hz of audio rounds to
    // 14075235.
    if (!std::isfinite(frequency) || frequency < 1.0 || frequency > 4294967295.0)
        return false;
    // The start time is truncated to whole seconds, so 12.9 becomes 12.
    if (!std::isfinite(start_utc) || start_utc < 0.0 || start_utc > 4294967295.0)
        return false;
    out.frequency_hz = static_cast<std::uint32_t>(std::round(frequency));
    out.time = static_cast<std::uint32_t>(std::trunc(start_utc));
    out.snr = spot.snr;
    return true;
}

bool is_js8(DigitalMode mode)
{
    return mode == DigitalMode::JS8 || mode == DigitalMode::JS8_FAST || mode == DigitalMode::JS8_TURBO ||
           mode == DigitalMode::JS8_SLOW;
}

}  // namespace

std::optional<PskSpot> make_psk_spot(DecodedSpot const& spot, DigitalMode mode, double dial_hz, double start_utc)
{
    PskSpot out;
    if (mode == DigitalMode::WSPR) {
        // The WSPR parser fills fields of a copy, while frequency and SNR still come from the
        // original spot.
        DecodedSpot parsed = spot;
        if (!parse_wspr_message(parsed) || parsed.sender.empty())
            return std::nullopt;
        if (!place_and_time(out, spot, dial_hz, start_utc))
            return std::nullopt;
        out.sender_call = parsed.sender;
        out.sender_grid = parsed.grid;
        out.mode = "WSPR";
        return out;
    }
    if (is_js8(mode)) {
        std::string call = upper_ascii(spot.sender);
        if (!is_valid_callsign(call) || !place_and_time(out, spot, dial_hz, start_utc))
            return std::nullopt;
        // A JS8 spot may have no grid, but a grid that is present must be a valid locator or the
        // whole spot is dropped.
        std::string grid = upper_ascii(spot.grid);
        if (!grid.empty() && !is_valid_locator(grid))
            return std::nullopt;
        out.sender_call = std::move(call);
        out.sender_grid = std::move(grid);
        out.mode = "JS8";
        return out;
    }
    std::string call;
    std::string grid;
    if (!read_ft_sender(spot.message, call, grid) || !place_and_time(out, spot, dial_hz, start_utc))
        return std::nullopt;
    out.sender_call = std::move(call);
    out.sender_grid = std::move(grid);
    // Modes other than WSPR, JS8, FT8 and FT4 still go through the FT parser and are labelled
    // 'unknown'. PskReporter::submit later counts such a spot invalid, since its mode check
    // accepts only capitals, digits, '-' and '/'.
    out.mode = mode == DigitalMode::FT8 ? "FT8" : mode == DigitalMode::FT4 ? "FT4" : "unknown";
    return out;
}
