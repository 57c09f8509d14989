/*
 * Checks the one-line text records that sig writes for events. format_sig_line is run over a table
 * of cases, and format_survey_line and the small formatters are tested directly. bounded_sig_line
 * and StderrSink are checked to keep each line within 500 bytes. Every case starts from one fixed
 * channel and one event at one instant, so the expected lines share a head. A lambda then changes
 * only the fields under test. Separate tests cover timestamps outside the calendar range, the
 * cleaning of numbers and tokens, and shortening long text without splitting a character or an
 * escape.
 */
#include "sig/sig_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sig/stderr_sink.hpp"

namespace {

// The .75 fraction never shows, because every expected stamp reads whole seconds (120000).
constexpr double kNoon = 1714564800.75;  // 2024-05-01 12:00:00.75 UTC

// The default id matches the ch=psk20 in every expected line. The head shows the event's rf_hz
// (14071500 Hz gives 14.071500 MHz), not this dial_hz.
sig::ChannelInfo channel(const std::string& id = "psk20") {
    sig::ChannelInfo c;
    c.channel = id;
    c.receiver = "rx";
    c.dial_hz = 14069500.0;
    return c;
}

// The base values also test rounding: bw_hz 62.4 prints as bw=62 and snr 12.34 as snr=12.3. text
// stays empty unless a case sets it.
sig::Event event(sig::EventKind kind, sig::Mode mode = sig::Mode::PSK31) {
    sig::Event e;
    e.kind = kind;
    e.mode = mode;
    e.t = kNoon;
    e.rf_hz = 14071500.0;
    e.audio_hz = 2000.0;
    e.bw_hz = 62.4;
    e.snr = 12.34;
    e.track = 3;
    return e;
}

// The event's own text is passed as the separate text argument, so these lines match what
// format_sig_line writes for that text.
std::string line(const sig::Event& e, const std::string& id = "psk20") {
    return sig::format_sig_line(channel(id), e, e.text);
}

struct LineCase {
    const char* name;
    sig::Event event;
    const char* expected;
};

// Lets googletest show the case name on failure instead of dumping the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Takes the event by value and returns the changed copy, so each table entry derives from its own
// fresh base event.
sig::Event with(sig::Event e, auto&& change) {
    change(e);
    return e;
}

class SigLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SigLines, PrintEveryFieldOfItsKind) { EXPECT_EQ(line(GetParam().event), GetParam().expected); }

const std::string head = "SIG PSK31 240501_120000 14.071500 MHz: ";

INSTANTIATE_TEST_SUITE_P(
    Table, SigLines,
    ::testing::Values(
        LineCase{"detected", event(sig::EventKind::DETECTED),
                 "SIG PSK31 240501_120000 14.071500 MHz: detected track=3 ch=psk20 bw=62 snr=12.3"},
        LineCase{"lost", event(sig::EventKind::LOST), "SIG PSK31 240501_120000 14.071500 MHz: lost track=3 ch=psk20"},
        LineCase{"text_with_calls", with(event(sig::EventKind::TEXT),
                                         [](sig::Event& e) {
                                             e.text = "Q2XYZ DE Q1ABC";
                                             // Only entries with a nonempty call are listed, in
                                             // order, with two-decimal confidences. The middle
                                             // entry with only a grid is dropped, which gives
                                             // calls=Q2XYZ:0.30,Q1ABC:0.95.
                                             e.calls = {{"Q2XYZ", "", 0.3f, "ADDRESSEE"},
                                                        {"", "FN42", 0.5f, "BARE"},
                                                        {"Q1ABC", "FN42", 0.95f, "DE"}};
                                         }),
                 "SIG PSK31 240501_120000 14.071500 MHz: text track=3 ch=psk20 snr=12.3 text=\"Q2XYZ DE Q1ABC\" "
                 "calls=Q2XYZ:0.30,Q1ABC:0.95"},
        LineCase{"text_escaped", with(event(sig::EventKind::TEXT),
                                      [](sig::Event& e) { e.text = "a\nb\"c\\d\x7F" "caf\xC3\xA9"; }),
                 "SIG PSK31 240501_120000 14.071500 MHz: text track=3 ch=psk20 snr=12.3 "
                 "text=\"a\\x0Ab\\\"c\\\\d\\x7F" "caf\xC3\xA9\""},
        // A transmitter chooses the text: a Unicode line break in it would end a line for a reader
        // that splits with Unicode's rules. The characters that share their first bytes stay.
        LineCase{"text_unicode_line_breaks", with(event(sig::EventKind::TEXT),
                                                  [](sig::Event& e) {
                                                      e.text = "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d"
                                                               "\xC3\x85\xE2\x80\xA7\xE2\x80\xA6";
                                                  }),
                 "SIG PSK31 240501_120000 14.071500 MHz: text track=3 ch=psk20 snr=12.3 "
                 "text=\"a\\xC2\\x85" "b\\xE2\\x80\\xA8" "c\\xE2\\x80\\xA9" "d\xC3\x85\xE2\x80\xA7\xE2\x80\xA6\""},
        // A direction override would show the rest of the line reordered, and bytes that are no
        // UTF-8 would leave the line unreadable as UTF-8: each byte of them is written as \xHH.
        // The characters beside the controls stay.
        LineCase{"text_direction_controls_and_bytes_that_are_no_utf8",
                 with(event(sig::EventKind::TEXT),
                      [](sig::Event& e) {
                          e.text = "a\xE2\x80\xAA" "b\xE2\x80\xAE" "c\xE2\x81\xA6" "d\xE2\x81\xA9" "e"
                                   "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"
                                   "|\x80|\xC0\xAF|\xED\xA0\x80|\xF5|\xC3";
                      }),
                 "SIG PSK31 240501_120000 14.071500 MHz: text track=3 ch=psk20 snr=12.3 "
                 "text=\"a\\xE2\\x80\\xAA" "b\\xE2\\x80\\xAE" "c\\xE2\\x81\\xA6" "d\\xE2\\x81\\xA9" "e"
                 "\\xE2\\x80\\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"
                 "|\\x80|\\xC0\\xAF|\\xED\\xA0\\x80|\\xF5|\\xC3\""},
        LineCase{"spot_with_grid", with(event(sig::EventKind::SPOT),
                                        [](sig::Event& e) {
                                            e.call = "Q1ABC";
                                            e.conf = 0.95f;
                                            // This entry carries the FN42 that ends the line as
                                            // grid=; spot lines print no calls= list.
                                            e.calls = {{"Q1ABC", "FN42", 0.95f, "DE"}};
                                        }),
                 "SIG PSK31 240501_120000 14.071500 MHz: spot track=3 ch=psk20 call=Q1ABC conf=0.95 snr=12.3 grid=FN42"},
        LineCase{"spot_without_grid", with(event(sig::EventKind::SPOT),
                                           [](sig::Event& e) {
                                               // The comma and colon are removed, so the call
                                               // prints as the token Q1ABC. Because the matching
                                               // entry's grid is empty, no grid= field is written.
                                               e.call = "Q1A,B:C";
                                               e.conf = 0.9f;
                                               e.calls = {{"Q1ABC", "", 0.9f, "CQ"}};
                                           }),
                 "SIG PSK31 240501_120000 14.071500 MHz: spot track=3 ch=psk20 call=Q1ABC conf=0.90 snr=12.3"},
        LineCase{"wefax_start", with(event(sig::EventKind::WEFAX_START, sig::Mode::WEFAX),
                                     [](sig::Event& e) {
                                         // A variant is joined to the mode name with a hyphen in
                                         // the head, giving WEFAX-120/576.
                                         e.variant = "120/576";
                                         e.lpm = 120;
                                         e.ioc = 576;
                                     }),
                 "SIG WEFAX-120/576 240501_120000 14.071500 MHz: wefax-start track=3 ch=psk20 lpm=120 ioc=576"},
        LineCase{"wefax_progress", with(event(sig::EventKind::WEFAX_PROGRESS, sig::Mode::WEFAX),
                                        [](sig::Event& e) { e.lines = 50; }),
                 "SIG WEFAX 240501_120000 14.071500 MHz: wefax-progress track=3 ch=psk20 lines=50"},
        LineCase{"picture_saved", with(event(sig::EventKind::WEFAX_IMAGE, sig::Mode::SSTV),
                                       [](sig::Event& e) {
                                           // Kind and mode are independent: an SSTV mode with the
                                           // WEFAX_IMAGE kind still prints wefax-image.
                                           e.variant = "PD120";
                                           // A negative line count is printed as given.
                                           e.lines = -1;
                                           // For this kind the text is written as a quoted path=
                                           // field, with its inner quotes escaped.
                                           e.text = "/pics/a \"b\".png";
                                       }),
                 "SIG SSTV-PD120 240501_120000 14.071500 MHz: wefax-image track=3 ch=psk20 lines=-1 "
                 "path=\"/pics/a \\\"b\\\".png\""},
        LineCase{"wefax_stop", with(event(sig::EventKind::WEFAX_STOP, sig::Mode::WEFAX),
                                    [](sig::Event& e) { e.lines = 0; }),
                 "SIG WEFAX 240501_120000 14.071500 MHz: wefax-stop track=3 ch=psk20 lines=0"},
        LineCase{"updated", event(sig::EventKind::UPDATED),
                 "SIG PSK31 240501_120000 14.071500 MHz: updated track=3 ch=psk20 bw=62 snr=12.3"},
        LineCase{"unknown_kind", with(event(sig::EventKind::DETECTED), [](sig::Event& e) {
                     // A kind value outside the enum prints as unknown, with only the track and
                     // channel fields.
                     e.kind = static_cast<sig::EventKind>(42);
                 }),
                 "SIG PSK31 240501_120000 14.071500 MHz: unknown track=3 ch=psk20"},
        LineCase{"not_finite_numbers", with(event(sig::EventKind::DETECTED), [](sig::Event& e) {
                     // A NaN frequency prints as 0.000000 MHz, and infinite bw and snr print as 0
                     // and 0.0. The largest 32-bit track prints whole.
                     e.rf_hz = std::numeric_limits<double>::quiet_NaN();
                     e.bw_hz = std::numeric_limits<double>::infinity();
                     e.snr = -std::numeric_limits<double>::infinity();
                     e.track = 4294967295u;
                 }),
                 "SIG PSK31 240501_120000 0.000000 MHz: detected track=4294967295 ch=psk20 bw=0 snr=0.0"},
        LineCase{"rtty_variant", with(event(sig::EventKind::LOST, sig::Mode::RTTY),
                                      [](sig::Event& e) { e.variant = "45.45/170"; }),
                 "SIG RTTY-45.45/170 240501_120000 14.071500 MHz: lost track=3 ch=psk20"},
        LineCase{"variant_blanks_removed", with(event(sig::EventKind::LOST, sig::Mode::OLIVIA),
                                                [](sig::Event& e) { e.variant = " 32 /\n1000"; }),
                 "SIG OLIVIA-32/1000 240501_120000 14.071500 MHz: lost track=3 ch=psk20"},
        LineCase{"variant_of_blanks_only", with(event(sig::EventKind::LOST, sig::Mode::RTTY),
                                                [](sig::Event& e) { e.variant = " \t"; }),
                 "SIG RTTY 240501_120000 14.071500 MHz: lost track=3 ch=psk20"},
        LineCase{"psk_never_shows_a_variant", with(event(sig::EventKind::LOST),
                                                   [](sig::Event& e) { e.variant = "x"; }),
                 "SIG PSK31 240501_120000 14.071500 MHz: lost track=3 ch=psk20"},
        LineCase{"mode_out_of_range", with(event(sig::EventKind::LOST),
                                           [](sig::Event& e) { e.mode = static_cast<sig::Mode>(77); }),
                 "SIG UNKNOWN 240501_120000 14.071500 MHz: lost track=3 ch=psk20"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(SigLine, LostWithoutChannelEndsAtTheTrack) {
    // With an empty channel id the ch= field is left out, so the line ends at the track.
    EXPECT_EQ(line(event(sig::EventKind::LOST), ""), "SIG PSK31 240501_120000 14.071500 MHz: lost track=3");
    // A channel identifier is stripped to one token.
    EXPECT_EQ(line(event(sig::EventKind::LOST), "ps k,2:0\""), "SIG PSK31 240501_120000 14.071500 MHz: lost track=3 ch=psk20");
}

TEST(SigLine, TimesOutsideTheCalendarPrintAsTheEpoch) {
    struct Case {
        double t;
        const char* stamp;
    };
    // Seconds are floored: 0.999 gives the epoch's first second and -0.5 the one before it. Values
    // that are not finite, that overflow time_t, or that fall outside years 0 to 9999 print the
    // epoch. The year has two digits, so year 0 shows 00 and year 9999 shows 99. -62167219200.5
    // floors to a second before year 0, and 253402300800.0 is the first second after year 9999.
    const Case cases[] = {
        {kNoon, "240501_120000"},
        {0.999, "700101_000000"},
        {-0.5, "691231_235959"},
        {std::numeric_limits<double>::quiet_NaN(), "700101_000000"},
        {std::numeric_limits<double>::infinity(), "700101_000000"},
        {1e30, "700101_000000"},
        {-1e30, "700101_000000"},
        {9.3e18, "700101_000000"},  // beyond time_t
        {-62167219200.0, "000101_000000"},  // first second of year 0
        {-62167219200.5, "700101_000000"},
        {253402300799.9, "991231_235959"},  // last second of year 9999
        {253402300800.0, "700101_000000"},
    };
    // Only t changes per case; streaming c.t names the failing value.
    for (const Case& c : cases) {
        sig::Event e = event(sig::EventKind::LOST);
        e.t = c.t;
        EXPECT_EQ(line(e), std::string("SIG PSK31 ") + c.stamp + " 14.071500 MHz: lost track=3 ch=psk20") << c.t;
    }
}

TEST(SigLine, NumberFormatting) {
    EXPECT_EQ(sig::format_number(12.345, "%.1f"), "12.3");
    // A NaN input prints as zero in the requested format.
    EXPECT_EQ(sig::format_number(std::nan(""), "%.2f"), "0.00");
    // printf would give 301 digits for 1e300, but the result is capped at 63 characters.
    EXPECT_EQ(sig::format_number(1e300, "%.0f").size(), 63u);
    // The quote is removed from the second call, and its NaN confidence prints as 0.00.
    EXPECT_EQ(sig::format_call_list({{"Q1ABC", "", 0.95f, "DE"}, {"Q2X\"YZ", "", std::nanf(""), "BARE"}}),
              "Q1ABC:0.95,Q2XYZ:0.00");
    // Spaces, control bytes including 0x7F, quotes, commas and colons are dropped; the two high
    // bytes at the end are kept.
    EXPECT_EQ(sig::sanitize_token("a b\x01\x7F\"c,d:e\xC3\xA9"), "abcde\xC3\xA9");
    // The length argument keeps the leading zero byte. Each control byte becomes an uppercase \xHH
    // escape inside the quotes.
    EXPECT_EQ(sig::quote_text(std::string("\x00\x1F", 2)), "\"\\x00\\x1F\"");
}

TEST(SigLine, SurveyLine) {
    sig::Event e = event(sig::EventKind::DETECTED, sig::Mode::UNKNOWN);
    e.signal_class = 7;
    // A true third argument gives HAM in the head. The run id loses its blank ("run 1" becomes
    // run=run1), and signal_class 7 prints class=PSK.
    EXPECT_EQ(sig::format_survey_line(e, 12, true, e.text, "run 1"),
              "SIG HAM UNKNOWN 240501_120000 14.071500 MHz: detected id=12 bw=62 snr=12.3 run=run1 decoded=0 class=PSK");
    // An unknown class number prints class=UNKNOWN. With false the head reads OTHER, and an empty
    // run omits run=.
    e.signal_class = 99;
    e.kind = sig::EventKind::LOST;
    EXPECT_EQ(sig::format_survey_line(e, 12, false, e.text, ""),
              "SIG OTHER UNKNOWN 240501_120000 14.071500 MHz: lost id=12 bw=62 snr=12.3 decoded=0 class=UNKNOWN");
    // A spot reports decoded=1 and adds call, conf and grid after snr.
    e = event(sig::EventKind::SPOT);
    e.call = "Q1ABC";
    e.conf = 0.9f;
    e.calls = {{"Q1ABC", "FN42", 0.9f, "CQ"}};
    EXPECT_EQ(sig::format_survey_line(e, 5, true, e.text, ""),
              "SIG HAM PSK31 240501_120000 14.071500 MHz: spot id=5 bw=62 snr=12.3 decoded=1 call=Q1ABC conf=0.90 "
              "grid=FN42");
    e = event(sig::EventKind::TEXT);
    e.text = "CQ";
    // The text field uses the passed "C", not e.text "CQ".
    EXPECT_EQ(sig::format_survey_line(e, 5, true, "C", ""),
              "SIG HAM PSK31 240501_120000 14.071500 MHz: text id=5 bw=62 snr=12.3 decoded=1 text=\"C\"");
}

// --- The standard-error sink keeps lines within 500 bytes ---------------------------------------

std::string text_value(const std::string& line) {
    // Takes the bytes between text=" and the last quote in the line. This works here because every
    // line these tests read either ends with the text's closing quote or has no quote after it.
    const std::size_t begin = line.find("text=\"");
    const std::size_t end = line.rfind('"');
    return line.substr(begin + 6, end - begin - 6);
}

TEST(StderrSink, ShortensLongTextButKeepsTheLineWellFormed) {
    sig::Event e = event(sig::EventKind::TEXT);
    // 600 bytes cannot fit, so the text is shortened until the line lands between 480 and 500
    // bytes. The calls field after the closing quote survives.
    e.text = std::string(600, 'x');
    e.calls = {{"Q1ABC", "", 0.95f, "DE"}};
    const std::string bounded = sig::bounded_sig_line(channel(), e);
    EXPECT_LE(bounded.size(), 500u);
    EXPECT_GE(bounded.size(), 480u);
    EXPECT_TRUE(bounded.ends_with("\" calls=Q1ABC:0.95")) << bounded;
    EXPECT_EQ(text_value(bounded), std::string(text_value(bounded).size(), 'x'));

    // A text that fits is left whole.
    e.text = std::string(300, 'x');
    // A 300-byte text fits, so the bounded line equals the unbounded one.
    EXPECT_EQ(sig::bounded_sig_line(channel(), e), line(e));
}

TEST(StderrSink, NeverCutsInsideACharacterOrAnEscape) {
    // The units are 2, 3 and 4 bytes long. Prefixing 0 to 3 a's moves the unit boundaries, so the
    // cut must find a boundary itself rather than land on one by chance.
    for (const std::string& unit : {std::string("\xC3\xA9"), std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x93\xBB")}) {
        for (std::size_t shift = 0; shift < 4; ++shift) {
            sig::Event e = event(sig::EventKind::TEXT);
            e.text = std::string(shift, 'a');
            while (e.text.size() < 700) e.text += unit;
            const std::string bounded = sig::bounded_sig_line(channel(), e);
            ASSERT_LE(bounded.size(), 500u);
            const std::string value = text_value(bounded);
            // If the kept text after the prefix is a whole number of units, no character was
            // split. std::min guards a value shorter than the prefix.
            ASSERT_EQ((value.size() - std::min(shift, value.size())) % unit.size(), 0u) << unit.size() << " " << shift;
            EXPECT_TRUE(bounded.ends_with("\""));
        }
    }
    // Escapes are made after the cut, so none is split and the quote still closes the value.
    sig::Event e = event(sig::EventKind::TEXT);
    // 60 lines of 9 bytes are 540 raw bytes, and each newline grows to the 4-byte \x0A once
    // escaped, so the text must be cut.
    for (int k = 0; k < 60; ++k) e.text += "abababab\n";
    const std::string bounded = sig::bounded_sig_line(channel(), e);
    EXPECT_LE(bounded.size(), 500u);
    std::string value = text_value(bounded);
    EXPECT_GT(value.size(), 250u);
    // Removing the complete escapes must leave only a and b. A split escape such as \x0 would
    // leave other bytes.
    for (std::size_t at; (at = value.find("\\x0A")) != std::string::npos;) value.erase(at, 4);
    EXPECT_EQ(value.find_first_not_of("ab"), std::string::npos) << bounded;
    EXPECT_TRUE(bounded.ends_with("\""));
}

TEST(StderrSink, ALineLongWithoutTextIsCutAtTheLimit) {
    sig::Event e = event(sig::EventKind::TEXT);
    e.text = "x";
    // The 60 calls of 11 bytes plus commas take about 720 bytes, so the line is too long even with
    // empty text.
    for (int k = 0; k < 60; ++k) e.calls.push_back({"Q" + std::to_string(k % 10) + "ABCD", "", 0.3f, "BARE"});
    const std::string bounded = sig::bounded_sig_line(channel(), e);
    EXPECT_EQ(bounded.size(), 500u);
    // The text is cut to nothing, and the line is then cut at exactly 500 bytes inside the calls
    // list.
    EXPECT_NE(bounded.find("text=\"\" calls=Q0ABCD:0.30,"), std::string::npos);
}

TEST(StderrSink, WritesOneLinePerEvent) {
    sig::StderrSink sink;
    // Each on_event writes the same line format_sig_line builds, plus a newline, in call order.
    testing::internal::CaptureStderr();
    sink.on_event(channel(), event(sig::EventKind::DETECTED));
    sink.on_event(channel(), event(sig::EventKind::LOST));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              line(event(sig::EventKind::DETECTED)) + "\n" + line(event(sig::EventKind::LOST)) + "\n");
}

}  // namespace
