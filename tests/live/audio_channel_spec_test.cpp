/*
 * Tests the audio channel spec: parse_audio_channel turns "key=value" text into an AudioChannel
 * record or refuses it with one exact message, validate_audio_channel checks records built in
 * code, and format_audio_channel writes a record back as text that parses to the same record.
 * require_passband_in_capture checks a channel against a running capture, and it keeps two kinds
 * of error apart: a spec error is a plain std::runtime_error, while a passband outside the capture
 * is a CaptureFitError. The last tests check that the option reader, the audio reader and the
 * analysis reader agree on every number.
 */
#include "live/audio_channel_spec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "core/capture_fit_error.hpp"
#include "core/spec_text.hpp"
#include "core/value_parse.hpp"
#include "sig/analysis_channel_spec.hpp"

namespace {

// One refused spec and the exact text its exception must carry; what() is compared in full, so any
// change of wording in the parser must be made here too.
struct Refusal {
    std::string spec;
    std::string message;
};

// Lets a failing case print its spec text as the parameter value.
std::ostream& operator<<(std::ostream& out, const Refusal& r) { return out << r.spec; }

class AudioChannelRefusal : public testing::TestWithParam<Refusal> {};

// The CaptureFitError handler comes before the runtime_error handler, so a capture-fit error is
// not taken as a spec refusal even if it derives from runtime_error; only a plain runtime_error
// with the expected text passes.
TEST_P(AudioChannelRefusal, RefusesWithTheUsersMessage) {
    const Refusal& r = GetParam();
    try {
        parse_audio_channel(r.spec);
        FAIL() << "accepted " << r.spec;
    } catch (const CaptureFitError&) {
        FAIL() << "a spec error must not look like a capture-fit error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), r.message);
    }
}

// Each message below is shared by several rules or cases, so one wording covers, for example, a
// repeated key, an empty value and an empty field alike.
const std::string fields_msg = "Audio channel fields must be unique key=value pairs";
const std::string number_msg = "Invalid audio channel number";
const std::string flag_msg = "Audio enabled must be true or false";
// One message for three limits: bandwidth=199, audio-gain=-1 and an output rate of 192001 all give
// this same text.
const std::string limits_msg =
    "Audio channel requires 200..20000 Hz bandwidth (FM up to 250000, broadcast FM), 0..10000 gain and "
    "8000..192000 Hz output";
const std::string socket_msg =
    "Audio socket must be an absolute path of letters, digits, _ - . / (no sink or WAV with it)";
const std::string id_msg = "Audio channel ID must be 1..32 letters, digits, underscores or hyphens";

// Worked cases: "id=a,frequency=7M,wav=/" is 23 bytes, so adding 4096-22 more bytes makes 4097,
// one over the limit. Keys are read in key order, not written order: in
// "modulation=cw,frequency=x,id=a" frequency sorts first, so the number message wins. Every field
// is read before the required fields are checked, so "frequency=7M,modulation=cw" reports the
// modulation and not the missing id. A passband check: LSB at 2000 with 3000 Hz spans -1000..2000,
// below 1k.
INSTANTIATE_TEST_SUITE_P(
    Spec, AudioChannelRefusal,
    testing::Values(
        // Shape of the text.
        Refusal{"", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M\n", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,wav=/tmp/x\r", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,wav=/" + std::string(4096 - 22, 'x'), "Invalid audio channel specification"},
        Refusal{"id=a,id=b,frequency=7M", fields_msg}, Refusal{"id=a,frequency=", fields_msg},
        Refusal{"id=a,=7M", fields_msg}, Refusal{"id=a,,frequency=7M", fields_msg},
        Refusal{"id=a,frequency", fields_msg}, Refusal{",", fields_msg}, Refusal{"id=a,frequency=7M,,", fields_msg},
        // Field readers.
        Refusal{"id=a,frequency=7M,volume=3", "Unknown audio channel field: volume"},
        Refusal{"id=a,Frequency=7M", "Unknown audio channel field: Frequency"},
        Refusal{"id=a,frequency=7M,modulation=cw", "Audio modulation must be USB, LSB, AM or FM"},
        Refusal{"id=a,frequency=7000000 ", number_msg}, Refusal{"id=a,frequency=7x", number_msg},
        Refusal{"id=a,frequency=k", number_msg}, Refusal{"id=a,frequency=1e-400", number_msg},
        Refusal{"id=a,frequency=inf", number_msg}, Refusal{"id=a,frequency=nan", number_msg},
        Refusal{"id=a,frequency=1e400", number_msg}, Refusal{"id=a,frequency=1e308M", number_msg},
        Refusal{"id=a,frequency=7M,audio-rate=44100.5", "Invalid audio output rate"},
        Refusal{"id=a,frequency=7M,audio-rate=200k", "Invalid audio output rate"},
        Refusal{"id=a,frequency=7M,audio-rate=7999", "Invalid audio output rate"},
        Refusal{"id=a,frequency=7M,agc=yes", flag_msg}, Refusal{"id=a,frequency=7M,enabled=TRUE", flag_msg},
        // The first field in key order decides, whatever order the user wrote them in.
        Refusal{"modulation=cw,frequency=x,id=a", number_msg},
        Refusal{"id=a,agc=maybe,bandwidth=x", flag_msg},
        // Required fields, after every field was applied.
        Refusal{"id=a,bandwidth=3000", "Audio channel frequency is required"},
        Refusal{"frequency=7M", id_msg}, Refusal{"frequency=7M,modulation=cw", "Audio modulation must be USB, LSB, AM or FM"},
        // Validation, in its order.
        Refusal{"id=ab cd,frequency=7M", id_msg}, Refusal{"id=" + std::string(33, 'a') + ",frequency=7M", id_msg},
        Refusal{"id=caf\xc3\xa9,frequency=7M", id_msg},
        Refusal{"id=a,frequency=7M,bandwidth=199", limits_msg},
        Refusal{"id=a,frequency=7M,bandwidth=20001,audio-rate=192k", limits_msg},
        Refusal{"id=a,frequency=100M,modulation=fm,bandwidth=250001", limits_msg},
        Refusal{"id=a,frequency=7M,audio-gain=10001", limits_msg},
        Refusal{"id=a,frequency=7M,audio-gain=-1", limits_msg},
        Refusal{"id=a,frequency=7M,low-cut=2801", "Audio low-cut must leave at least 200 Hz of passband"},
        Refusal{"id=a,frequency=7M,low-cut=-1", "Audio low-cut must leave at least 200 Hz of passband"},
        Refusal{"id=a,frequency=7M,modulation=lsb,low-cut=2801",
                "Audio low-cut must leave at least 200 Hz of passband"},
        Refusal{"id=a,frequency=2000,modulation=lsb", "Audio passband must be within 1k..2000M Hz"},
        Refusal{"id=a,frequency=2000M", "Audio passband must be within 1k..2000M Hz"},
        Refusal{"id=a,frequency=3500,modulation=am,bandwidth=6000", "Audio passband must be within 1k..2000M Hz"},
        Refusal{"id=a,frequency=7M,bandwidth=20000,audio-rate=44100",
                "Audio output rate needs Nyquist/filter margin above the requested bandwidth"},
        Refusal{"id=a,frequency=7M,bandwidth=3600,audio-rate=8000",
                "Audio output rate needs Nyquist/filter margin above the requested bandwidth"},
        Refusal{"id=a,frequency=7M,modulation=am,bandwidth=7200,audio-rate=8000",
                "Audio output rate needs Nyquist/filter margin above the requested bandwidth"},
        Refusal{"id=a,frequency=7M,wav=/tmp/a" + std::string(1, '\0') + "b", "Unsafe audio WAV path"},
        Refusal{"id=a,frequency=7M,sink=a/b", "Unsafe audio sink name"},
        Refusal{"id=a,frequency=7M,sink=" + std::string(129, 's'), "Unsafe audio sink name"},
        Refusal{"id=a,frequency=7M,socket=/run/../x", socket_msg},
        Refusal{"id=a,frequency=7M,socket=run/x", socket_msg},
        Refusal{"id=a,frequency=7M,socket=/" + std::string(100, 's'), socket_msg},
        Refusal{"id=a,frequency=7M,socket=/run/a b", socket_msg},
        Refusal{"id=a,frequency=7M,socket=/run/x,wav=/tmp/x.wav", socket_msg},
        Refusal{"id=a,frequency=7M,socket=/run/x,sink=speakers", socket_msg}));

// A refusal that names the key, and the STATUS lines and refusals that name the WAV path, go back to
// a control client as its reply: no control byte of the request may reach them, lest one reply
// read as two (a vertical tab or form feed ends a line for many readers) or a terminal be driven.
INSTANTIATE_TEST_SUITE_P(
    ControlBytes, AudioChannelRefusal,
    testing::Values(
        Refusal{"id=a,frequency=7M,x\vOK FORGED=1", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,x\f=1", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,x\x1b[2J=1", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,x\t=1", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,x\x7f=1", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M," + std::string(1, '\0') + "x=1", "Invalid audio channel specification"},
        // A blank cannot end a line: the unknown key is named, blank and all.
        Refusal{"id=a, frequency=7M", "Unknown audio channel field:  frequency"},
        Refusal{"id=a,frequency=7M,wav=/tmp/a\vOK FORGED.wav", "Unsafe audio WAV path"},
        Refusal{"id=a,frequency=7M,wav=/tmp/no\x1b[2J/a.wav", "Unsafe audio WAV path"},
        Refusal{"id=a,frequency=7M,wav=/tmp/a\tb.wav", "Unsafe audio WAV path"},
        Refusal{"id=a,frequency=7M,wav=/tmp/a\x7f.wav", "Unsafe audio WAV path"}));

// U+0085, U+2028 and U+2029 are no control bytes, but a client that splits the reply at Unicode's
// line breaks (Python's str.splitlines()) ends a line at each. Field names are ASCII words, so a
// name holding anything above ASCII is refused unnamed; in a path only these three are refused,
// as the socket path's own rule already refuses everything above ASCII.
INSTANTIATE_TEST_SUITE_P(
    UnicodeLineBreaks, AudioChannelRefusal,
    testing::Values(
        Refusal{"id=a,frequency=7M,x\xe2\x80\xa8OK FORGED=1", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,x\xe2\x80\xa9OK FORGED=1", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,x\xc2\x85OK FORGED=1", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,caf\xc3\xa9=1", "Invalid audio channel specification"},
        Refusal{"id=a,frequency=7M,wav=/tmp/u\xe2\x80\xa8OK FORGED=1.wav", "Unsafe audio WAV path"},
        Refusal{"id=a,frequency=7M,wav=/tmp/u\xe2\x80\xa9OK FORGED=1.wav", "Unsafe audio WAV path"},
        Refusal{"id=a,frequency=7M,wav=/tmp/u\xc2\x85OK FORGED=1.wav", "Unsafe audio WAV path"},
        Refusal{"id=a,frequency=7M,wav=\xe2\x80\xa8", "Unsafe audio WAV path"},
        Refusal{"id=a,frequency=7M,socket=/run/u\xe2\x80\xa8OK", socket_msg},
        Refusal{"id=a,frequency=7M,socket=/run/u\xc2\x85OK", socket_msg},
        Refusal{"id=a,frequency=7M,sink=u\xe2\x80\xa9OK", "Unsafe audio sink name"}));

// An accepted spec and the whole record it must give; records are compared with ==, so every
// default counts as well as the fields the spec names.
struct Accepted {
    std::string spec;
    AudioChannel expected;
};

// Lets a failing case print its spec text.
std::ostream& operator<<(std::ostream& out, const Accepted& a) { return out << a.spec; }

// Starts from a default-built record with only id "a" and frequency 7074000 set, then lets each
// case change what it needs; a lambda that captures nothing converts to this function pointer. The
// defaults, as formatted below, are USB, 3000 Hz, 48000 Hz output, gain 10, enabled.
AudioChannel channel_with(void (*change)(AudioChannel&)) {
    AudioChannel c;
    c.id = "a";
    c.frequency = 7074000;
    change(c);
    return c;
}

// Each accepted spec must parse to exactly its expected record.
class AudioChannelParse : public testing::TestWithParam<Accepted> {};

TEST_P(AudioChannelParse, GivesTheRecord) {
    EXPECT_EQ(parse_audio_channel(GetParam().spec), GetParam().expected);
}

// Notes on these cases: key order does not matter, and one trailing comma is accepted (",," is
// refused above). Modulation names ignore case, while keys and flags do not. A suffix scales the
// number, so "1m" gives 1000000 and "44.1k" gives 44100. AM defaults to 6000 Hz and FM to 10000 Hz
// unless a bandwidth is given. audio-gain=10k sits exactly at the 10000 limit.
INSTANTIATE_TEST_SUITE_P(
    Spec, AudioChannelParse,
    testing::Values(
        // Every default.
        Accepted{"id=a,frequency=7074000", channel_with([](AudioChannel&) {})},
        Accepted{"id=a,frequency=7074000,", channel_with([](AudioChannel&) {})},
        Accepted{"frequency=7074000,id=a", channel_with([](AudioChannel&) {})},
        // Default bandwidth follows the modulation unless given.
        Accepted{"id=a,frequency=7074000,modulation=am",
                 channel_with([](AudioChannel& c) { c.modulation = AudioModulation::AM, c.bandwidth = 6000; })},
        Accepted{"id=a,frequency=7074000,modulation=Fm",
                 channel_with([](AudioChannel& c) { c.modulation = AudioModulation::FM, c.bandwidth = 10000; })},
        Accepted{"id=a,frequency=7074000,modulation=AM,bandwidth=3000",
                 channel_with([](AudioChannel& c) { c.modulation = AudioModulation::AM; })},
        Accepted{"id=a,frequency=7074000,modulation=lSb",
                 channel_with([](AudioChannel& c) { c.modulation = AudioModulation::LSB; })},
        // Numbers and suffixes.
        Accepted{"id=a,frequency=7.074M", channel_with([](AudioChannel&) {})},
        Accepted{"id=a,frequency=7074k", channel_with([](AudioChannel&) {})},
        Accepted{"id=a,frequency= +7.074e6", channel_with([](AudioChannel&) {})},
        Accepted{"id=a,frequency=1m", channel_with([](AudioChannel& c) { c.frequency = 1000000; })},
        Accepted{"id=a,frequency=7074000,audio-rate=44.1k",
                 channel_with([](AudioChannel& c) { c.audio_rate = 44100; })},
        Accepted{"id=a,frequency=7074000,audio-rate=8000,bandwidth=200",
                 channel_with([](AudioChannel& c) { c.audio_rate = 8000, c.bandwidth = 200; })},
        Accepted{"id=a,frequency=7074000,audio-rate=192000,bandwidth=20000",
                 channel_with([](AudioChannel& c) { c.audio_rate = 192000, c.bandwidth = 20000; })},
        Accepted{"id=a,frequency=7074000,audio-gain=0,agc=off,enabled=0",
                 channel_with([](AudioChannel& c) { c.audio_gain = 0, c.agc = false, c.enabled = false; })},
        Accepted{"id=a,frequency=7074000,audio-gain=10k,agc=1,enabled=on",
                 channel_with([](AudioChannel& c) { c.audio_gain = 10000; })},
        // Limits that pass.
        Accepted{"id=a,frequency=7074000,low-cut=2800", channel_with([](AudioChannel& c) { c.low_cut = 2800; })},
        Accepted{"id=a,frequency=7074000,audio-rate=8000",
                 channel_with([](AudioChannel& c) { c.audio_rate = 8000; })},
        Accepted{"id=a,frequency=100M,modulation=FM,bandwidth=200k",
                 channel_with([](AudioChannel& c) {
                     // 200000 Hz passes only because FM allows up to 250000; any other modulation
                     // stops at 20000.
                     c.frequency = 100000000, c.modulation = AudioModulation::FM, c.bandwidth = 200000;
                 })},
        Accepted{"id=a,frequency=4000,modulation=AM,bandwidth=6000",
                 channel_with([](AudioChannel& c) {
                     // The AM passband is 4000 ± 3000, so its low edge sits exactly at the 1k
                     // limit and is accepted.
                     c.frequency = 4000, c.modulation = AudioModulation::AM, c.bandwidth = 6000;
                 })},
        // Outputs; a value may hold "=".
        Accepted{"id=a,frequency=7074000,sink=@DEFAULT_SINK@",
                 channel_with([](AudioChannel& c) { c.sink = "@DEFAULT_SINK@"; })},
        Accepted{"id=a,frequency=7074000,sink=alsa_output.pci-0000_00_1f.3",
                 channel_with([](AudioChannel& c) { c.sink = "alsa_output.pci-0000_00_1f.3"; })},
        Accepted{"id=a,frequency=7074000,wav=/tmp/a=b c.wav",
                 channel_with([](AudioChannel& c) { c.wav = "/tmp/a=b c.wav"; })},
        Accepted{"id=a,frequency=7074000,wav=/tmp/K\xc3\xa4the.wav",
                 channel_with([](AudioChannel& c) { c.wav = "/tmp/K\xc3\xa4the.wav"; })},
        // Other UTF-8 stays a name, also where it holds the bytes of a line break's encoding:
        // A with ring (C3 85), U+2027 (E2 80 A7), U+2030 (E2 80 B0), an ellipsis (E2 80 A6).
        Accepted{"id=a,frequency=7074000,wav=/tmp/\xc3\x85se \xe2\x80\xa7\xe2\x80\xb0\xe2\x80\xa6.wav",
                 channel_with([](AudioChannel& c) {
                     c.wav = "/tmp/\xc3\x85se \xe2\x80\xa7\xe2\x80\xb0\xe2\x80\xa6.wav";
                 })},
        Accepted{"id=a,frequency=7074000,wav=/tmp/end\xe2\x80",
                 channel_with([](AudioChannel& c) { c.wav = "/tmp/end\xe2\x80"; })},
        Accepted{"id=a,frequency=7074000,wav=x.wav,sink=speakers",
                 channel_with([](AudioChannel& c) { c.wav = "x.wav", c.sink = "speakers"; })},
        Accepted{"id=a,frequency=7074000,socket=/run/user/1000/norvane/a.sock",
                 channel_with([](AudioChannel& c) { c.socket = "/run/user/1000/norvane/a.sock"; })},
        Accepted{"id=" + std::string(32, 'Z') + ",frequency=7074000",
                 channel_with([](AudioChannel& c) { c.id = std::string(32, 'Z'); })},
        Accepted{"id=A_b-9,frequency=7074000", channel_with([](AudioChannel& c) { c.id = "A_b-9"; })}));

// head is 23 bytes, so 4073 'w' bytes make 4096; the wav value is "/" plus those 4073, which is
// 4074 = 4096 - 23 + 1. One more byte gets refused.
TEST(AudioChannel, SpecOf4096BytesIsTheLongestAccepted) {
    const std::string head = "id=a,frequency=7M,wav=/";
    const std::string spec = head + std::string(4096 - head.size(), 'w');
    ASSERT_EQ(spec.size(), 4096u);
    EXPECT_EQ(parse_audio_channel(spec).wav.size(), 4096u - head.size() + 1);
    EXPECT_THROW(parse_audio_channel(spec + "w"), std::runtime_error);
}

// AM is centred on the dial: 7100000 ± 6000/2 gives 7097000..7103000.
TEST(AudioChannel, AmSpecFromTheManual) {
    const AudioChannel c = parse_audio_channel("id=a,frequency=7.1M,modulation=am");
    EXPECT_EQ(c.modulation, AudioModulation::AM);
    EXPECT_EQ(c.frequency, 7100000.0);
    EXPECT_EQ(c.bandwidth, 6000.0);
    EXPECT_EQ(audio_passband(c), std::make_pair(7097000.0, 7103000.0));
}

// USB runs from dial+low_cut to dial+bandwidth, giving 7000300..7003000. LSB mirrors this below
// the dial, giving 6997000..6999700. FM is dial ± bandwidth/2, giving 6998500..7001500.
TEST(AudioChannel, PassbandFollowsModulationAndLowCut) {
    AudioChannel c = channel_with([](AudioChannel& ch) { ch.frequency = 7000000, ch.low_cut = 300; });
    EXPECT_EQ(audio_passband(c), std::make_pair(7000300.0, 7003000.0));
    c.modulation = AudioModulation::LSB;
    EXPECT_EQ(audio_passband(c), std::make_pair(6997000.0, 6999700.0));
    c.modulation = AudioModulation::FM;  // the low cut plays no part around a centre
    EXPECT_EQ(audio_passband(c), std::make_pair(6998500.0, 7001500.0));
}

// Records built in code rather than parsed: values no spec text can carry.
TEST(AudioChannel, ValidationRefusesWhatNoSpecTextCanCarry) {
    // NaN fails every range comparison, so a NaN frequency or bandwidth falls under the limits
    // message. HUGE_VAL is infinity and 192001 is just past the rate limit. A comma or newline in
    // a path is refused because the record could not be written as one spec line.
    const std::pair<AudioChannel, std::string> cases[] = {
        {channel_with([](AudioChannel& c) { c.frequency = std::nan(""); }), limits_msg},
        {channel_with([](AudioChannel& c) { c.bandwidth = std::nan(""); }), limits_msg},
        {channel_with([](AudioChannel& c) { c.audio_gain = HUGE_VAL; }), limits_msg},
        {channel_with([](AudioChannel& c) { c.audio_rate = 192001; }), limits_msg},
        {channel_with([](AudioChannel& c) { c.low_cut = std::nan(""); }),
         "Audio low-cut must leave at least 200 Hz of passband"},
        {channel_with([](AudioChannel& c) { c.wav = "/tmp/a,b.wav"; }), "Unsafe audio WAV path"},
        {channel_with([](AudioChannel& c) { c.wav = "/tmp/a\nb.wav"; }), "Unsafe audio WAV path"},
    };
    // ADD_FAILURE lets the loop go on to the remaining cases; each case must throw runtime_error
    // with exactly its message.
    for (const auto& [channel, message] : cases) {
        try {
            validate_audio_channel(channel);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// Fields always present are written in a fixed order; fields left at their default (low cut, AGC,
// outputs) are not written.
TEST(AudioChannel, FormatsTheDefaultsInTheFixedOrder) {
    const AudioChannel c = channel_with([](AudioChannel& ch) { ch.id = "x"; });
    EXPECT_EQ(format_audio_channel(c),
              "id=x,frequency=7074000,modulation=USB,bandwidth=3000,audio-rate=48000,audio-gain=10,enabled=true");
}

// Optional fields follow enabled. low-cut is written with 17 significant digits, so 0.1 reads back
// as the same double, and AGC off is written as "off".
TEST(AudioChannel, FormatsOptionalFieldsOnlyWhenTheyApply) {
    const AudioChannel c = channel_with([](AudioChannel& ch) {
        ch.low_cut = 0.1, ch.agc = false, ch.wav = "/tmp/x.wav", ch.sink = "spk", ch.enabled = false;
        ch.modulation = AudioModulation::LSB;
    });
    EXPECT_EQ(format_audio_channel(c),
              "id=a,frequency=7074000,modulation=LSB,bandwidth=3000,audio-rate=48000,audio-gain=10,enabled=false,"
              "low-cut=0.10000000000000001,agc=off,wav=/tmp/x.wav,sink=spk");
}

// An empty id fails validation, so format throws instead of writing text that the parser would
// refuse.
TEST(AudioChannel, FormatRefusesAnInvalidRecord) {
    AudioChannel c = channel_with([](AudioChannel& ch) { ch.id = ""; });
    EXPECT_THROW(format_audio_channel(c), std::runtime_error);
}

// Covered here: a fractional frequency, a tiny gain, a path containing "=", and an AM bandwidth
// that differs from its default. That bandwidth must be written out, because on reading the parser
// would otherwise fill in 6000.
TEST(AudioChannel, FormattedSpecParsesBackToTheSameRecord) {
    const AudioChannel channels[] = {
        channel_with([](AudioChannel&) {}),
        channel_with([](AudioChannel& c) {
            c.frequency = 14074000.123456789, c.bandwidth = 2999.9, c.low_cut = 123.456, c.audio_gain = 0.1;
            c.audio_rate = 44100, c.agc = false, c.enabled = false, c.wav = "/tmp/w=1.wav", c.sink = "s.1";
            c.modulation = AudioModulation::LSB;
        }),
        channel_with([](AudioChannel& c) {
            c.modulation = AudioModulation::AM, c.bandwidth = 3000;  // not the AM default: must survive
            c.socket = "/run/user/1000/a.sock";
        }),
        channel_with([](AudioChannel& c) {
            c.frequency = 98.7e6, c.modulation = AudioModulation::FM, c.bandwidth = 250000, c.audio_gain = 1e-7;
        }),
    };
    for (const AudioChannel& c : channels) {
        const std::string text = format_audio_channel(c);
        EXPECT_EQ(parse_audio_channel(text), c) << text;
    }
}

TEST(AudioChannel, CaptureFitKeepsEdgesInsideAndSkipsDisabledChannels) {
    // Centre 14.1 MHz, width 2 MHz: usable 13.2..15.0 MHz.
    const double centre = 14100000, width = 2000000;
    // 14997000 + 3000 = 15000000, the top of the usable span, and this is accepted.
    AudioChannel c = channel_with([](AudioChannel& ch) { ch.frequency = 14997000; });
    EXPECT_NO_THROW(require_passband_in_capture(c, centre, width));  // high edge exactly at the limit
    // Half a hertz past the edge already fails, as a CaptureFitError with its own message.
    c.frequency = 14997000.5;
    EXPECT_THROW(require_passband_in_capture(c, centre, width), CaptureFitError);
    try {
        require_passband_in_capture(c, centre, width);
    } catch (const CaptureFitError& e) {
        EXPECT_STREQ(e.what(), "Audio passband is outside the running capture; receiver restart required");
    }
    // USB from 13200000 spans 13200000..13203000, which starts exactly at the low limit.
    c.frequency = 13200000;  // low edge exactly at the limit
    EXPECT_NO_THROW(require_passband_in_capture(c, centre, width));
    // As LSB the same dial spans 13197000..13200000, below 13.2 MHz, so it no longer fits.
    c.modulation = AudioModulation::LSB;
    EXPECT_THROW(require_passband_in_capture(c, centre, width), CaptureFitError);

    // A disabled channel is not checked against the capture: 100 MHz lies far outside and still
    // passes.
    c = channel_with([](AudioChannel& ch) { ch.frequency = 100000000, ch.enabled = false; });
    EXPECT_NO_THROW(require_passband_in_capture(c, centre, width));
}

// Bandwidth 100 is under the 200 minimum, so validation throws the limits message as a plain
// runtime_error before the enabled flag is looked at.
TEST(AudioChannel, CaptureFitValidatesFirstEvenForDisabledChannels) {
    AudioChannel c = channel_with([](AudioChannel& ch) { ch.enabled = false, ch.bandwidth = 100; });
    try {
        require_passband_in_capture(c, 7000000, 2000000);
        FAIL();
    } catch (const CaptureFitError&) {
        FAIL() << "validation errors are plain errors";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), limits_msg);
    }
}

// A NaN centre fits no passband, because every comparison with it is false; the check throws
// instead of passing.
TEST(AudioChannel, CaptureOfNanHoldsNothing) {
    const AudioChannel c = channel_with([](AudioChannel&) {});
    EXPECT_THROW(require_passband_in_capture(c, std::nan(""), 2000000), CaptureFitError);
}

// An id is 1..32 ASCII letters, digits, '_' or '-'. A non-ASCII letter fails, and so does a NUL in
// the middle, which is built with an explicit length of 3 bytes.
TEST(AudioChannel, ChannelIdRule) {
    EXPECT_TRUE(is_valid_channel_id("a"));
    EXPECT_TRUE(is_valid_channel_id("Az09_-"));
    EXPECT_TRUE(is_valid_channel_id(std::string(32, 'x')));
    EXPECT_FALSE(is_valid_channel_id(""));
    EXPECT_FALSE(is_valid_channel_id(std::string(33, 'x')));
    EXPECT_FALSE(is_valid_channel_id("a.b"));
    EXPECT_FALSE(is_valid_channel_id("\xc3\xa9"));
    EXPECT_FALSE(is_valid_channel_id(std::string("a\0b", 3)));
}

// A value in a channel spec means what it means as an option value. These texts were read
// otherwise by the spec fields (hexadecimal spellings were refused, values below the smallest
// normal double taken as tiny numbers or 0); now each reader gets the same number, or each
// refuses it with its own message.
struct SharedNumber {
    // The text handed to all three readers.
    std::string text;
    // Also the expected output of the audio and analysis readers, which must match the option
    // reader byte for byte.
    const char* value;  // as format_spec_number writes it; nullptr: no number
};

std::ostream& operator<<(std::ostream& out, const SharedNumber& n) { return out << n.text; }

class SpecNumberAsOption : public testing::TestWithParam<SharedNumber> {};

// outcome turns either a value or an exception into a string, so one comparison covers both
// results: the same formatted number from every reader, or each reader's own refusal.
TEST_P(SpecNumberAsOption, ReadsTheSameValueOrIsRefusedByEveryReader) {
    const SharedNumber& n = GetParam();
    const auto outcome = [](auto read) -> std::string {
        try {
            return format_spec_number(read());
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    };
    // The general option reader; its refusal message starts with "Invalid number: " and the rest
    // varies.
    const std::string option = outcome([&] { return parse_number(n.text, true); });
    const std::string audio = outcome([&] { return parse_channel_number(n.text); });
    const std::string analysis = outcome([&] { return parse_analysis_number(n.text); });
    if (n.value) {
        EXPECT_EQ(option, n.value);
        EXPECT_EQ(audio, n.value);
        EXPECT_EQ(analysis, n.value);
    } else {
        // rfind at position 0 is a prefix test: the option's message must begin with this text.
        EXPECT_EQ(option.rfind("Invalid number: ", 0), 0u) << option;
        EXPECT_EQ(audio, number_msg);
        EXPECT_EQ(analysis, "Invalid analysis channel number");
    }
}

// Hex is read as the C library reads it and the suffix is applied after: 0X1P-2 is 0.25, times
// 1000 gives 250, and 0x.8 is 0.5, times 1e6 gives 500000. A value below the smallest normal
// double, of either sign, is refused and not taken as a tiny number or 0.
INSTANTIATE_TEST_SUITE_P(
    FormerlyReadApart, SpecNumberAsOption,
    testing::Values(SharedNumber{"0x10", "16"}, SharedNumber{"0x1p3", "8"}, SharedNumber{"0X1P-2k", "250"},
                    SharedNumber{"0x.8M", "500000"}, SharedNumber{"1e-400", nullptr},
                    SharedNumber{"4e-320", nullptr}, SharedNumber{"-1e-310", nullptr},
                    SharedNumber{"1e-320k", nullptr},
                    // The smallest normal double is still a number everywhere.
                    SharedNumber{"2.2250738585072014e-308", "2.2250738585072014e-308"}));

// Empty text gets its own "Missing" message, apart from an invalid number; "1e3k" is 1000 × 1000.
// The flag reader is case-sensitive: "on" is accepted and "On" refused.
TEST(AudioChannel, NumberAndFlagReaders) {
    EXPECT_EQ(parse_channel_number("14.074M"), 14074000.0);
    EXPECT_EQ(parse_channel_number("1e3k"), 1000000.0);
    EXPECT_EQ(parse_channel_number("-2.5"), -2.5);
    try {
        parse_channel_number("");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Missing audio channel number");
    }
    EXPECT_TRUE(parse_enabled_flag("on"));
    EXPECT_FALSE(parse_enabled_flag("0"));
    EXPECT_THROW(parse_enabled_flag("On"), std::runtime_error);
}

}  // namespace
