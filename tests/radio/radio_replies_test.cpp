/*
 * Checks the text replies the radio layer gives and the parsing of live SDR settings, mostly
 * through parameter tables whose rows pair an input with the exact expected string. The overload
 * word keeps its state in the two low bits and an event count in the bits above. The meter reply
 * joins the levels, overload and IF gain lines, and adds a strongest line only when one is
 * present. A Radio that overrides only streaming shows the base control() answering reading
 * requests as unavailable and refusing everything else. Settings text is parsed and then formatted
 * back, so each row checks both the accepted key set and the message of the first fault.
 */
#include "radio/radio_replies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include "radio/live_sdr_settings.hpp"
#include "radio/radio.hpp"
#include "radio/sample_queue.hpp"
#include "tests/support/error_of.hpp"

namespace {

// A backend with nothing of its own beyond streaming: every RADIO request reaches the base.
class BareRadio : public Radio {
public:
    // Only these four members are overridden, so control() below runs the base Radio's version;
    // the rate and offset are fixed values that no test in this file reads.
    void start(SampleQueue&) override {}
    void stop() override {}
    double sample_rate() const override { return 2400000.0; }
    double tuning_offset() const override { return 0.0; }
};

}  // namespace

// One row of the overload table: the raw word given to decode_overload_state and the full reply
// its decoded state must format to.
struct OverloadCase {
    std::uint64_t word;
    std::string reply;
};

// Names a row by its word in gtest's failure output, instead of a byte dump of the struct.
void PrintTo(OverloadCase const& c, std::ostream* os) { *os << "word " << c.word; }

class OverloadWord : public testing::TestWithParam<OverloadCase> {};

TEST_P(OverloadWord, StateInLowBitsEventsAbove)
{
    // Decodes and formats in one step, so a row fails if either half is wrong.
    EXPECT_EQ(format_overload_reply(decode_overload_state(GetParam().word)), GetParam().reply);
}

// State values 0 and 3 both read unknown, 1 reads clear and 2 reads detected; the count is the
// word shifted right by two. For (7 << 2) | 2 = 30 the low bits give 2, detected, and 30 >> 2
// gives 7 events. UINT64_MAX has low bits 3, unknown, and leaves 2^62 - 1 = 4611686018427387903
// events, so no bit of the count is lost.
INSTANTIATE_TEST_SUITE_P(
    Table, OverloadWord,
    testing::Values(OverloadCase{0, "OK OVERLOAD state=unknown,events=0"},
                    OverloadCase{1, "OK OVERLOAD state=clear,events=0"},
                    OverloadCase{2, "OK OVERLOAD state=detected,events=0"},
                    OverloadCase{3, "OK OVERLOAD state=unknown,events=0"},
                    OverloadCase{(7u << 2) | 2u, "OK OVERLOAD state=detected,events=7"},
                    OverloadCase{(7u << 2) | 1u, "OK OVERLOAD state=clear,events=7"},
                    OverloadCase{UINT64_MAX, "OK OVERLOAD state=unknown,events=4611686018427387903"}));

// The reduction figure is printed only for the state ready, even when it is zero; any other state
// prints na whatever number it carries.
TEST(RadioReplies, IfGainShowsReductionOnlyWhenReady)
{
    EXPECT_EQ(format_ifgain_reply({"ready", 37}), "OK IFGAIN state=ready,reduction=37");
    EXPECT_EQ(format_ifgain_reply({"ready", 0}), "OK IFGAIN state=ready,reduction=0");
    EXPECT_EQ(format_ifgain_reply({"waiting", 37}), "OK IFGAIN state=waiting,reduction=na");
    EXPECT_EQ(format_ifgain_reply({"unavailable", 5}), "OK IFGAIN state=unavailable,reduction=na");
}

// Values are printed like printf's %.17g: whole numbers lose the point, 0.1 shows the rounding of
// its double as 0.10000000000000001, and a frequency of 1e21 switches to exponent form.
TEST(RadioReplies, StrongestPrintsSeventeenSignificantDigits)
{
    EXPECT_EQ(format_strongest_reply({true, 14074000.0, -42.5}), "OK STRONGEST 14074000 -42.5");
    EXPECT_EQ(format_strongest_reply({true, 7074123.25, 0.1}), "OK STRONGEST 7074123.25 0.10000000000000001");
    EXPECT_EQ(format_strongest_reply({true, 1e21, -3.0}), "OK STRONGEST 1e+21 -3");
}

TEST(RadioReplies, MeterJoinsItsLinesAndAddsStrongestOnlyWhenPresent)
{
    // Only the fields printed here are set; invalid=0 in the expected line comes from the member's
    // default, and max prints as a number because max_valid is true.
    RadioMeter meter;
    meter.levels.state = "ready";
    meter.levels.peak = 0.5;
    meter.levels.rms = 0.125;
    meter.levels.hold = 0.75;
    meter.levels.max = 0.875;
    meter.levels.max_valid = true;
    meter.levels.samples = 96000;
    meter.levels.age = 0.02;
    // (3 << 2) | 1 = 13 decodes to state clear with 3 events, as the second expected line shows.
    meter.overload = decode_overload_state((3u << 2) | 1u);
    meter.if_gain = {"ready", 44};
    std::string const base = "OK LEVELS state=ready,peak=0.5,rms=0.125,hold=0.75,max=0.875,samples=96000,"
                             "invalid=0,age=0.02\n"
                             "OK OVERLOAD state=clear,events=3\n"
                             "OK IFGAIN state=ready,reduction=44";
    // Lines are joined by newlines with none after the last, and with no strongest reading the
    // reply stops at the IF gain line.
    EXPECT_EQ(format_meter_reply(meter), base);

    // Setting strongest as found appends its line last, behind one more newline.
    meter.strongest = {true, 14075500.0, -61.25};
    EXPECT_EQ(format_meter_reply(meter), base + "\nOK STRONGEST 14075500 -61.25");
}

// One control request and its reply; a refused request is marked by an empty reply, which no
// accepted row in the table has.
struct RequestCase {
    std::string request;
    std::string reply;  // empty when refused
};

// Quotes the request so trailing blanks and newlines stay visible in a failing row's name.
void PrintTo(RequestCase const& c, std::ostream* os) { *os << '"' << c.request << '"'; }

class BaseControl : public testing::TestWithParam<RequestCase> {};

TEST_P(BaseControl, AnswersReadingsAsUnavailableAndRefusesTheRest)
{
    BareRadio radio;
    // Calls go through a Radio reference, the way callers of the base class reach control().
    Radio& base = radio;
    RequestCase const c = GetParam();
    // For a refusal, error_of yields the message the call threw, and every refused request must
    // get this same message.
    if (c.reply.empty())
        EXPECT_EQ(error_of([&] { base.control(c.request); }),
                  "This receiver backend does not support live hardware control");
    else
        EXPECT_EQ(base.control(c.request), c.reply);
}

std::string const unavailable_levels =
    "OK LEVELS state=unavailable,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0";

// Matching is exact: lower case, a trailing blank, a trailing newline and the empty request are
// all refused. LEVELS RESET answers with the same unavailable levels line as LEVELS, and METER is
// the three unavailable lines joined by newlines.
INSTANTIATE_TEST_SUITE_P(
    Table, BaseControl,
    testing::Values(RequestCase{"RADIO METER", unavailable_levels +
                                                   "\nOK OVERLOAD state=unavailable,events=0"
                                                   "\nOK IFGAIN state=unavailable,reduction=na"},
                    RequestCase{"RADIO LEVELS", unavailable_levels},
                    RequestCase{"RADIO LEVELS RESET", unavailable_levels},
                    RequestCase{"RADIO OVERLOAD", "OK OVERLOAD state=unavailable,events=0"},
                    RequestCase{"RADIO IFGAIN", "OK IFGAIN state=unavailable,reduction=na"},
                    RequestCase{"RADIO STATUS", ""}, RequestCase{"RADIO SET agc=on", ""},
                    RequestCase{"radio levels", ""}, RequestCase{"RADIO LEVELS ", ""},
                    RequestCase{"RADIO METER\n", ""}, RequestCase{"", ""}));

// One row for parse_live_sdr_value: the text, whether only whole numbers pass, the inclusive
// bounds lo and hi, and the value expected back.
struct ValueCase {
    std::string text;
    bool integer;
    double lo;
    double hi;
    double expected;  // NaN when refused
};

// Prints the text, the mode and the range, so a failing row shows which bound it tested.
void PrintTo(ValueCase const& c, std::ostream* os)
{
    *os << '"' << c.text << "\" " << (c.integer ? "integer " : "real ") << c.lo << ".." << c.hi;
}

class LiveSdrValue : public testing::TestWithParam<ValueCase> {};

TEST_P(LiveSdrValue, ReadsOneNumberInRange)
{
    ValueCase const c = GetParam();
    // A NaN expected value marks a refusal; the refusal message echoes the text exactly as given,
    // blanks included.
    if (std::isnan(c.expected))
        EXPECT_EQ(error_of([&] { parse_live_sdr_value(c.text, c.integer, c.lo, c.hi); }),
                  "Invalid live SDR value: " + c.text);
    else
        EXPECT_EQ(parse_live_sdr_value(c.text, c.integer, c.lo, c.hi), c.expected);
}

// NaN serves only as the refusal marker, which no accepted row can expect since the text nan is
// itself refused.
double const refused = std::nan("");

// Both bounds are inclusive, as 20 and 59 in 20..59 and -1000 in -1000..1000 show. In integer mode
// the number only has to be whole, so +7, 2.0 and 1e1 (read as 10) are all accepted.
INSTANTIATE_TEST_SUITE_P(
    Accepted, LiveSdrValue,
    testing::Values(ValueCase{"20", true, 20, 59, 20}, ValueCase{"59", true, 20, 59, 59},
                    ValueCase{"0.5", false, -1000, 1000, 0.5}, ValueCase{"-1000", false, -1000, 1000, -1000},
                    ValueCase{"+7", true, 0, 27, 7}, ValueCase{"2.0", true, 0, 27, 2},
                    ValueCase{"1e1", true, 0, 27, 10}));

// Each row is refused for one reason: just outside a bound (19, 60, -1000.5), a fraction in
// integer mode, no number at all, trailing text or a second word, a unit suffix, hexadecimal, nan
// or inf, or 1e999, which overflows a double.
INSTANTIATE_TEST_SUITE_P(
    Refused, LiveSdrValue,
    testing::Values(ValueCase{"19", true, 20, 59, refused}, ValueCase{"60", true, 20, 59, refused},
                    ValueCase{"2.5", true, 0, 27, refused}, ValueCase{"", false, 0, 1, refused},
                    ValueCase{"   ", false, 0, 1, refused}, ValueCase{"abc", false, 0, 1, refused},
                    ValueCase{"5x", true, 0, 27, refused}, ValueCase{"5 6", true, 0, 27, refused},
                    // A value is one word: no white space before or after it.
                    ValueCase{" 1.50", false, -1000, 1000, refused}, ValueCase{"1.50 ", false, -1000, 1000, refused},
                    ValueCase{"  35", true, 20, 59, refused}, ValueCase{"35 \t", true, 20, 59, refused},
                    ValueCase{"\n35", true, 20, 59, refused},
                    ValueCase{"1k", false, 0, 10000, refused}, ValueCase{"0x10", true, 0, 27, refused},
                    ValueCase{"nan", false, -1000, 1000, refused}, ValueCase{"inf", false, -1e300, 1e300, refused},
                    ValueCase{"1e999", false, -1e300, 1e300, refused},
                    ValueCase{"-1000.5", false, -1000, 1000, refused}));

// rx888 picks which key set is live: rx888-gain and rx888-attenuation are accepted only with it
// true, agc and the other keys only with it false.
struct SettingsCase {
    std::string text;
    bool rx888;
    std::string outcome;  // the formatted settings, or the error message
};

void PrintTo(SettingsCase const& c, std::ostream* os) { *os << '"' << c.text << '"' << (c.rx888 ? " rx888" : ""); }

class LiveSdrSettingsParse : public testing::TestWithParam<SettingsCase> {};

// Any std::runtime_error from parsing or formatting becomes the outcome, so accepted and refused
// rows share one comparison.
TEST_P(LiveSdrSettingsParse, AcceptsOneKeySetOrRefusesWithTheFirstFault)
{
    SettingsCase const c = GetParam();
    std::string outcome;
    try {
        outcome = format_live_sdr_settings(parse_live_sdr_settings(c.text, c.rx888));
    } catch (std::runtime_error const& e) {
        outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
}

// Output keys are in byte order, so agc comes before lna-state and ppm. An antenna name may hold
// parentheses, slashes and hyphens and run to 128 characters; rx888-attenuation takes 0 and halves
// such as 12.5 and 31.5, and rx888-gain takes -8.
INSTANTIATE_TEST_SUITE_P(
    Accepted, LiveSdrSettingsParse,
    testing::Values(
        // Keys come back in byte order; values exactly as written.
        SettingsCase{"ppm=1.5,agc=off,lna-state=3", false, "agc=off,lna-state=3,ppm=1.5"},
        SettingsCase{"gain-reduction=20", false, "gain-reduction=20"},
        SettingsCase{"ppm=0.5", false, "ppm=0.5"},
        SettingsCase{"antenna=HiZ,rf-notch=on,mw-notch=off", false, "antenna=HiZ,mw-notch=off,rf-notch=on"},
        SettingsCase{"antenna=Port-2(A/B)", false, "antenna=Port-2(A/B)"},
        SettingsCase{"antenna=" + std::string(128, 'x'), false, "antenna=" + std::string(128, 'x')},
        SettingsCase{"rx888-gain=-8,rx888-attenuation=31.5", true, "rx888-attenuation=31.5,rx888-gain=-8"},
        SettingsCase{"rx888-attenuation=0", true, "rx888-attenuation=0"},
        SettingsCase{"rx888-attenuation=12.5", true, "rx888-attenuation=12.5"}));

// Keys and values are case-sensitive, so AGC and agc=ON both fail. A blank that starts a key makes
// it unknown and is echoed, hence the two spaces before ppm. An empty field is reported before any
// trailing comma is noticed, which is why a lone comma gets the nonempty-pairs message. An antenna
// name of 129 characters, one past the limit, is refused.
INSTANTIATE_TEST_SUITE_P(
    Refused, LiveSdrSettingsParse,
    testing::Values(
        SettingsCase{"", false, "No live SDR settings supplied"},
        SettingsCase{"agc=on,", false, "Trailing comma in live SDR settings"},
        SettingsCase{"agc", false, "Live SDR settings need nonempty key=value pairs"},
        SettingsCase{"=on", false, "Live SDR settings need nonempty key=value pairs"},
        SettingsCase{"agc=", false, "Live SDR settings need nonempty key=value pairs"},
        SettingsCase{"agc=on,,ppm=1", false, "Live SDR settings need nonempty key=value pairs"},
        SettingsCase{",", false, "Live SDR settings need nonempty key=value pairs"},
        SettingsCase{"agc=on,agc=off", false, "Duplicate live SDR setting: agc"},
        SettingsCase{"agc=on, ppm=1", false, "Setting requires restart or is unsupported live:  ppm"},
        SettingsCase{"AGC=on", false, "Setting requires restart or is unsupported live: AGC"},
        SettingsCase{"frequency=7M", false, "Setting requires restart or is unsupported live: frequency"},
        SettingsCase{"rx888-gain=3", false, "Setting requires restart or is unsupported live: rx888-gain"},
        SettingsCase{"agc=on", true, "Setting requires restart or is unsupported live: agc"},
        SettingsCase{"agc=ON", false, "agc must be on or off"},
        SettingsCase{"agc=on ", false, "agc must be on or off"},
        SettingsCase{"rf-notch=yes", false, "rf-notch must be on or off"},
        SettingsCase{"mw-notch=1", false, "mw-notch must be on or off"},
        SettingsCase{"gain-reduction=19", false, "Invalid live SDR value: 19"},
        SettingsCase{"lna-state=2.5", false, "Invalid live SDR value: 2.5"},
        SettingsCase{"lna-state=28", false, "Invalid live SDR value: 28"},
        SettingsCase{"ppm=1000.5", false, "Invalid live SDR value: 1000.5"},
        SettingsCase{"ppm=5k", false, "Invalid live SDR value: 5k"},
        SettingsCase{"antenna=A=B", false, "Invalid antenna name"},
        SettingsCase{"antenna=A\r", false, "Invalid antenna name"},
        SettingsCase{"antenna=A\nOK", false, "Invalid antenna name"},
        SettingsCase{"antenna=" + std::string(129, 'x'), false, "Invalid antenna name"},
        SettingsCase{"rx888-attenuation=12.3", true, "rx888-attenuation is 0..31.5 dB in 0.5 dB steps"},
        SettingsCase{"rx888-attenuation=32", true, "Invalid live SDR value: 32"},
        SettingsCase{"rx888-gain=-8.5", true, "Invalid live SDR value: -8.5"},
        // The first fault in text order wins, the trailing comma being looked at last.
        SettingsCase{"agc=maybe,bogus=1", false, "agc must be on or off"},
        SettingsCase{"bogus=1,agc=maybe", false, "Setting requires restart or is unsupported live: bogus"},
        SettingsCase{"ppm=1,ppm=x,", false, "Duplicate live SDR setting: ppm"},
        SettingsCase{"ppm=x,", false, "Invalid live SDR value: x"}));

// Keys and values come back in the reply and in the refusals: a control byte anywhere would let a
// request forge a second reply line, so it is refused without being echoed.
std::string const control_refusal = "Control character in live SDR settings";

// The control bytes tried include the delete byte 0x7f and NUL; the NUL row builds its string with
// an explicit length of 7, since a string built from a plain char pointer stops at the NUL. A
// control byte inside a key that would also be unknown, such as bogus with a newline, still gets
// this refusal rather than the unknown-setting one, and the rx888 key set is held to the same
// rule.
INSTANTIATE_TEST_SUITE_P(
    ControlBytes, LiveSdrSettingsParse,
    testing::Values(
        SettingsCase{"ppm=\r\n1.5", false, control_refusal},
        SettingsCase{"ppm=1.5\nOK FORGED=1", false, control_refusal},
        SettingsCase{"lna-state=\t4", false, control_refusal},
        SettingsCase{"gain-reduction=30\x7f", false, control_refusal},
        SettingsCase{std::string("agc=on\0", 7), false, control_refusal},
        SettingsCase{"rf-notch=on\x1b", false, control_refusal},
        SettingsCase{"agc\n=on", false, control_refusal},
        SettingsCase{"agc=on,bogus\nOK=1", false, control_refusal},
        SettingsCase{"rx888-gain=\r\n5", true, control_refusal},
        SettingsCase{"rx888-attenuation=12.5\nOK FORGED=1", true, control_refusal},
        SettingsCase{"rx888-gain=5,x\ry=1", true, control_refusal},
        // The antenna keeps its own refusal, for every control byte.
        SettingsCase{"antenna=A\x1b", false, "Invalid antenna name"},
        SettingsCase{"antenna=\tA", false, "Invalid antenna name"}));

// Values take no blanks, as the manual says: a blank is refused by the value's own check (a
// blank that begins a key makes it unknown, as above).
INSTANTIATE_TEST_SUITE_P(
    Blanks, LiveSdrSettingsParse,
    testing::Values(
        SettingsCase{"ppm= 1.50", false, "Invalid live SDR value:  1.50"},
        SettingsCase{"ppm=1.50 ", false, "Invalid live SDR value: 1.50 "},
        SettingsCase{"lna-state= 4", false, "Invalid live SDR value:  4"},
        SettingsCase{"agc= on", false, "agc must be on or off"},
        SettingsCase{"antenna= A", false, "Invalid antenna name"},
        SettingsCase{"antenna=Port 2", false, "Invalid antenna name"},
        SettingsCase{"rx888-gain= 5", true, "Invalid live SDR value:  5"},
        SettingsCase{"rx888-attenuation=12.5 ", true, "Invalid live SDR value: 12.5 "}));

// Keys and values are ASCII words and numbers. A character above ASCII is refused unechoed:
// U+0085, U+2028 and U+2029 end a line for readers that split at Unicode's line breaks.
std::string const non_ascii_refusal = "Non-ASCII character in live SDR settings";

// Each refused row carries a byte above 0x7f in a value, a key or a second pair, in both key sets;
// as with control bytes, an antenna value gets its own message instead.
INSTANTIATE_TEST_SUITE_P(
    AboveAscii, LiveSdrSettingsParse,
    testing::Values(
        SettingsCase{"ppm=1.5\xe2\x80\xa9OK FORGED=1", false, non_ascii_refusal},
        SettingsCase{"ppm=1.5\xe2\x80\xa8OK FORGED=1", false, non_ascii_refusal},
        SettingsCase{"agc=on\xc2\x85OK FORGED=1", false, non_ascii_refusal},
        SettingsCase{"agc=o\xc3\xb1", false, non_ascii_refusal},
        SettingsCase{"agc=on,x\xe2\x80\xa8OK=1", false, non_ascii_refusal},
        SettingsCase{"pp\xc2\x85m=1", false, non_ascii_refusal},
        SettingsCase{"rx888-gain=5\xe2\x80\xa8OK FORGED=1", true, non_ascii_refusal},
        SettingsCase{"rx888-gain=5,\xe2\x80\xa9=1", true, non_ascii_refusal},
        SettingsCase{"antenna=A\xe2\x80\xa8OK", false, "Invalid antenna name"},
        SettingsCase{"antenna=\xc3\x84", false, "Invalid antenna name"}));

// An empty map formats to an empty string, and a value comes back exactly as stored, with its
// trailing zeros kept.
TEST(LiveSdrSettings, FormatsEmptyAndSingleMaps)
{
    EXPECT_EQ(format_live_sdr_settings({}), "");
    EXPECT_EQ(format_live_sdr_settings({{"ppm", "0.000000"}}), "ppm=0.000000");
}
