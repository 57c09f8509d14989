#pragma once

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8_text.hpp"

// A copy of text without leading and trailing blanks, tabs, carriage returns and line feeds.
inline std::string trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Whether text holds a C0 control byte (0x00..0x1F) or DEL (0x7F), TAB among them unless
// tab_allowed. Bytes above 0x7F are text: UTF-8 passes. Such bytes would end, split or hide
// lines in the replies, messages and files a value reaches.
inline bool has_control_byte(std::string_view text, bool tab_allowed = false)
{
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && !(tab_allowed && c == '\t')) || byte == 0x7F)
            return true;
    }
    return false;
}

// Whether text holds U+0085, U+2028 or U+2029 in UTF-8 (core/utf8_text.hpp says why they
// matter). Every other character above ASCII passes.
inline bool has_unicode_line_break(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (unicode_line_break_at(text, i) > 0)
            return true;
    }
    return false;
}

// Whether every byte of text is printable ASCII, the blank included (0x20..0x7E). The words of a
// request that come back in its refusals (field names, live settings) are ASCII: anything else is
// refused unechoed, whatever a client's reader would make of it.
inline bool is_printable_ascii(std::string_view text)
{
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            return false;
    }
    return true;
}

namespace value_parse_detail {

// Numbers on the command line and in the configuration file always use a full stop, whatever
// locale the process runs in, so the conversion gets a C locale of its own.
inline locale_t c_locale()
{
    static locale_t const locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

// The multiplier of a final k or M (either case: m is mega too) and the text before it; 1 and
// the whole text when there is no suffix or none is allowed.
inline std::pair<double, std::string_view> split_suffix(std::string_view text, bool allow_suffix)
{
    if (allow_suffix && !text.empty()) {
        char const last = text.back();
        if (last == 'k' || last == 'K')
            return {1000.0, text.substr(0, text.size() - 1)};
        if (last == 'm' || last == 'M')
            return {1000000.0, text.substr(0, text.size() - 1)};
    }
    return {1.0, text};
}

}  // namespace value_parse_detail

// The one reader of numbers with k and M suffixes, for options, the configuration file and the
// channel specs alike (on the command line or in control requests), so that a value means the
// same wherever it is typed. A decimal, or any other spelling strtod reads in the C locale
// (leading white space, sign, exponent, hexadecimal), with, when allow_suffix is set, a final k
// or M multiplying it by 1000 or 1000000. The whole text must be used (trailing blanks are
// not), and the value must be within the range of a double before the multiplier (no overflow
// or underflow) and after it: infinity and NaN are refused. nullopt for anything else, the
// empty text included.
inline std::optional<double> read_number(std::string_view text, bool allow_suffix)
{
    auto const [multiplier, number] = value_parse_detail::split_suffix(text, allow_suffix);
    locale_t const locale = value_parse_detail::c_locale();
    if (locale == locale_t{})
        return std::nullopt;
    std::string const digits(number);
    char const* const begin = digits.c_str();
    char* end = nullptr;
    errno = 0;
    double const value = strtod_l(begin, &end, locale);
    // An embedded NUL ends the conversion early, so comparing with the string's own end also
    // refuses "5\0junk".
    if (end == begin || end != begin + digits.size() || errno == ERANGE)
        return std::nullopt;
    double const result = value * multiplier;
    if (!std::isfinite(result))
        return std::nullopt;
    return result;
}

// read_number, or the error "Invalid number: " and the text without its suffix.
inline double parse_number(std::string_view text, bool allow_suffix)
{
    if (std::optional<double> const value = read_number(text, allow_suffix))
        return *value;
    std::string_view const examined = value_parse_detail::split_suffix(text, allow_suffix).second;
    throw std::runtime_error("Invalid number: " + std::string(examined));
}

// A whole number from 0 to 255, without suffixes.
inline std::int32_t parse_byte(std::string_view text)
{
    double const value = parse_number(text, false);
    if (value < 0.0 || value > 255.0 || value != std::floor(value))
        throw std::runtime_error("Expected an integer between 0 and 255: " + std::string(text));
    return static_cast<std::int32_t>(value);
}

// A sample rate in Hz with optional k/M suffix: a whole number from 1 to 64000000.
inline std::int32_t parse_sample_rate(std::string_view text)
{
    double const value = parse_number(text, true);
    if (value < 1.0 || value > 64000000.0 || value != std::floor(value))
        throw std::runtime_error("Sample rate must be a positive integer in Hz, at most 64M");
    return static_cast<std::int32_t>(value);
}

// The text cut at every comma, each piece trimmed. Empty pieces are kept so that the caller
// can refuse them with its own message: "a,,b" gives three items and "" gives one.
inline std::vector<std::string> split_comma_list(std::string_view text)
{
    std::vector<std::string> items;
    for (;;) {
        auto const comma = text.find(',');
        items.push_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos)
            return items;
        text.remove_prefix(comma + 1);
    }
}
