#pragma once

// What text that a transmitter or a decoder program chose may carry into our lines, files and
// replies: well-formed UTF-8 without the characters that lay text out rather than being text.
// Each output escapes or refuses what these find, in its own syntax; the rule lives here once.

#include <cstddef>
#include <string_view>

// The length (1..4) of the well-formed UTF-8 character that starts at `at`, or 0 when none
// starts there: a stray continuation byte, a byte that never leads, a sequence cut short, an
// overlong form, a UTF-16 surrogate or a code point above U+10FFFF.
inline std::size_t utf8_character_length(std::string_view text, std::size_t at)
{
    auto const byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char const lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            second_low = 0xA0;  // below: an overlong form
        if (lead == 0xED)
            second_high = 0x9F;  // above: a UTF-16 surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            second_low = 0x90;  // below: an overlong form
        if (lead == 0xF4)
            second_high = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < second_low || byte(at + 1) > second_high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(at + k) < 0x80 || byte(at + k) > 0xBF)
            return 0;
    }
    return length;
}

// The length of the UTF-8 line break that starts at `at` (U+0085 NEL, U+2028 LINE SEPARATOR,
// U+2029 PARAGRAPH SEPARATOR), or 0. They are no control bytes, yet a reader that splits lines
// with Unicode's rules (Python's str.splitlines() among them) ends a line there, so they can
// forge lines as a line feed can.
inline std::size_t unicode_line_break_at(std::string_view text, std::size_t at)
{
    auto const byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (at + 1 < text.size() && byte(at) == 0xC2 && byte(at + 1) == 0x85)
        return 2;
    if (at + 2 < text.size() && byte(at) == 0xE2 && byte(at + 1) == 0x80
        && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9))
        return 3;
    return 0;
}

// The length of the layout control that starts at `at`, or 0: a line break above, or one of the
// bidirectional embeddings, overrides and isolates U+202A..U+202E and U+2066..U+2069, with which
// a text makes the rest of a line (the fields after it, the next record) show in another order
// than it is written.
inline std::size_t unicode_layout_control_at(std::string_view text, std::size_t at)
{
    if (std::size_t const length = unicode_line_break_at(text, at); length > 0)
        return length;
    auto const byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (at + 2 >= text.size() || byte(at) != 0xE2)
        return 0;
    unsigned char const second = byte(at + 1);
    unsigned char const third = byte(at + 2);
    if ((second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9))
        return 3;
    return 0;
}

// Whether text is well-formed UTF-8 without a layout control.
inline bool is_plain_utf8_text(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        std::size_t const length = utf8_character_length(text, at);
        if (length == 0 || unicode_layout_control_at(text, at) > 0)
            return false;
        at += length;
    }
    return true;
}
