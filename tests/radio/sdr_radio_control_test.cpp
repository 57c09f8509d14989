#include "radio/sdr_radio.hpp"

#include "radio/sample_queue.hpp"
#include "tests/radio/sdrplay_standin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;
using Tweak = void (*)(Options&);

// Default Tweak: leaves standin_options() as returned, so the radio starts from the values the
// STATUS tables show as defaults (AGC on, gain reduction 50, LNA state 0).
void no_tweak(Options&) {}

// One SdrRadio on the stand-in, streaming unless asked not to. With `gated`, no delivery
// reaches the radio until the test releases it.
class Rig {
public:
    explicit Rig(Env const& env, Tweak tweak = no_tweak, bool start = true, bool gated = false) : setup(env)
    {
        // The gate is placed before the radio is built and started, so no delivery can reach the
        // radio before the test decides how many to release.
        if (gated)
            gate.emplace(setup);
        Options options = standin_options();
        tweak(options);
        // Construction writes a receiver line to stderr; capturing it keeps the test output quiet,
        // and its text is not checked here.
        testing::internal::CaptureStderr();
        try {
            radio = std::make_unique<SdrRadio>(options);
        } catch (...) {
            // The capture has to be ended before rethrowing, or it would stay active into whatever
            // runs next.
            testing::internal::GetCapturedStderr();
            throw;
        }
        testing::internal::GetCapturedStderr();
        // The queue is prepared before start; rigs built with start=false call start later on this
        // same queue.
        configure_unmerged(queue);
        if (start)
            radio->start(queue);
    }

    // The reply as the control socket would send it.
    std::string ask(std::string const& request)
    {
        try {
            // A runtime_error becomes the same one-line text a control client reads, so success
            // and refusal cases both compare plain strings. Other exception types are not caught
            // and end the test.
            return radio->control(request);
        } catch (std::runtime_error const& error) {
            return std::string("ERROR ") + error.what();
        }
    }

    // Only the library's Update calls are kept; an empty trace shows that a request changed
    // nothing on the device.
    Trace updates() const { return setup.trace_of("Update"); }

    // Destroyed last, after the radio has stopped and released the library.
    StandinSetup setup;
    // Holds a value only for gated rigs; rig.gate-> is used only by tests that pass gated=true.
    std::optional<StandinGate> gate;
    // Declared before radio, so it outlives the radio that pushes into it.
    SampleQueue queue;
    std::unique_ptr<SdrRadio> radio;
};

// "OK LEVELS state=ready,peak=0.25,..." -> {state: ready, peak: 0.25, ...}
std::map<std::string, std::string> reply_fields(std::string const& reply, std::string const& prefix)
{
    std::map<std::string, std::string> fields;
    // Starts-with test. A reply that does not begin with prefix, such as an ERROR line, yields an
    // empty map, so later lookups read empty strings and the expectations fail visibly.
    if (reply.rfind(prefix, 0) != 0)
        return fields;
    std::istringstream in(reply.substr(prefix.size()));
    // Each comma-separated piece is one field; a repeated key keeps its last value.
    for (std::string pair; std::getline(in, pair, ',');) {
        std::size_t const equals = pair.find('=');
        // A piece without '=' keeps the whole piece as the key with an empty value, since
        // substr(0, npos) takes the rest of the string.
        fields[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
    }
    return fields;
}

// Device records in the DEVICES form: a model code, a serial, and a final 1 that marks the record
// valid. The expected replies show which model each code selects. UNKNOWN_RSP carries a code the
// radio reports like an RSP1 in STATUS but names "Unknown RSP" in errors.
constexpr char const* RSP1 = "1:S1:1";
constexpr char const* RSP1A = "255:S1A:1";
constexpr char const* RSP1B = "6:S1B:1";
constexpr char const* RSP2 = "2:S2:1";
constexpr char const* RSPDUO = "3:SDUO:1";
constexpr char const* RSPDX = "4:SDX:1";
constexpr char const* RSPDXR2 = "7:SDXR2:1";
constexpr char const* UNKNOWN_RSP = "9:SX:1";

// --- STATUS -------------------------------------------------------------------------------

struct StatusCase {
    // Used as the test name, through PrintTo and the instantiation's name generator.
    char const* name;
    char const* devices;
    // Applied to standin_options() before the radio is built.
    Tweak tweak;
    // The exact STATUS reply, key order included.
    char const* reply;
};

// Prints only the name, so a failing case is not reported as a raw dump of the struct and its
// function pointer.
void PrintTo(StatusCase const& c, std::ostream* out) { *out << c.name; }

class SdrRadioStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(SdrRadioStatus, ReadsBackTheLiveParameters)
{
    StatusCase const& c = GetParam();
    Rig rig(Env{{"DEVICES", c.devices}}, c.tweak);
    // STATUS reads back the values the radio was built with.
    EXPECT_EQ(rig.ask("RADIO STATUS"), c.reply);
    // Reading STATUS must not call the library's Update.
    EXPECT_TRUE(rig.updates().empty());
}

// Keys come back in alphabetical order, and ppm has six decimals, so -2.25 becomes -2.250000.
// antenna appears only for models with a selector, rf-notch is missing for RSP1 and the unknown
// model, and mw-notch appears only for the RSPduo. The RSP1A lists no antenna, as it has a single
// fixed input.
INSTANTIATE_TEST_SUITE_P(
    Models, SdrRadioStatus,
    testing::Values(
        StatusCase{"Rsp2Defaults", RSP2, no_tweak,
                   "OK RADIO agc=on,antenna=A,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        StatusCase{"Rsp1HasNoAntennaOrNotch", RSP1, no_tweak, "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000"},
        StatusCase{"UnknownModelLikeRsp1", UNKNOWN_RSP, no_tweak,
                   "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000"},
        StatusCase{"Rsp1aFixedAntennaNotListed", RSP1A, no_tweak,
                   "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        StatusCase{"Rsp1bConfigured", RSP1B,
                   [](Options& o) {
                       o.ppm = -2.25;
                       o.gain_reduction = 35;
                       o.lna_state = 4;
                       o.rf_notch = true;
                   },
                   "OK RADIO agc=on,gain-reduction=35,lna-state=4,ppm=-2.250000,rf-notch=on"},
        StatusCase{"Rsp2OnB", RSP2, [](Options& o) { o.antenna = "B"; },
                   "OK RADIO agc=on,antenna=B,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        StatusCase{"RspduoHiZWithMwNotch", RSPDUO,
                   [](Options& o) {
                       o.antenna = "HiZ";
                       o.mw_notch = true;
                       o.agc = false;
                   },
                   "OK RADIO agc=off,antenna=HiZ,gain-reduction=50,lna-state=0,mw-notch=on,ppm=0.000000,"
                   "rf-notch=off"},
        // The receiver line says "A (API default)"; only the antenna word belongs in the reply.
        StatusCase{"RspdxDefaultAntenna", RSPDX, no_tweak,
                   "OK RADIO agc=on,antenna=A,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        StatusCase{"Rspdxr2OnC", RSPDXR2, [](Options& o) { o.antenna = "C"; },
                   "OK RADIO agc=on,antenna=C,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"}),
    [](auto const& info) { return std::string(info.param.name); });

// --- SET ----------------------------------------------------------------------------------

struct SetCase {
    // Used as the test name.
    char const* name;
    char const* devices;
    // The part after "RADIO SET ": comma-separated key=value pairs.
    char const* settings;
    // The SET reply, which echoes values as the request wrote them.
    char const* reply;
    // The Update calls the request should cause, in order; empty when nothing changes.
    Trace updates;
    // STATUS afterwards, with values formatted by the radio rather than echoed.
    char const* status_after;
};

void PrintTo(SetCase const& c, std::ostream* out) { *out << c.name; }

class SdrRadioSet : public testing::TestWithParam<SetCase> {};

TEST_P(SdrRadioSet, AppliesChangesInOneUpdateAndStatusReadsThemBack)
{
    SetCase const& c = GetParam();
    Rig rig(Env{{"DEVICES", c.devices}});
    EXPECT_EQ(rig.ask(std::string("RADIO SET ") + c.settings), c.reply);
    // The whole change must reach the library in the Update the table lists, however many keys the
    // request carries.
    EXPECT_EQ(rig.updates(), c.updates);
    EXPECT_EQ(rig.ask("RADIO STATUS"), c.status_after);
    // An empty failure text shows that the live change left the stream running.
    EXPECT_EQ(rig.queue.failure(), "");
}

// Expected STATUS of an RSP1A built from standin_options().
constexpr char const* RSP1A_DEFAULTS = "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off";

// Combined cases carry the bitwise OR of the single-key reason values: AgcWithLnaState's 0x1008000
// is AgcAlone's 0x1000000 with GainReductionAlone's 0x8000. A gain change sends gr and lna
// together. The RSPdx models leave reason 0x0 and use ext. The SET reply echoes ppm=1.5 and ppm=0
// as written, while STATUS prints 1.500000. RspduoBothNotches leaves antenna out of its SET reply,
// though STATUS then lists antenna=A. Repeating the current values makes no Update at all.
INSTANTIATE_TEST_SUITE_P(
    Changes, SdrRadioSet,
    testing::Values(
        SetCase{"AgcAlone", RSP1A, "agc=off", "OK RADIO agc=off,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off",
                {"Update tuner=1 reason=0x1000000 ext=0 agc=0 setpoint=-30"},
                "OK RADIO agc=off,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        SetCase{"GainReductionAlone", RSP1A, "gain-reduction=40",
                "OK RADIO agc=on,gain-reduction=40,lna-state=0,ppm=0.000000,rf-notch=off",
                {"Update tuner=1 reason=0x8000 ext=0 gr=40 lna=0"},
                "OK RADIO agc=on,gain-reduction=40,lna-state=0,ppm=0.000000,rf-notch=off"},
        SetCase{"AgcWithLnaState", RSP1A, "lna-state=3,agc=off",
                "OK RADIO agc=off,gain-reduction=50,lna-state=3,ppm=0.000000,rf-notch=off",
                {"Update tuner=1 reason=0x1008000 ext=0 gr=50 lna=3 agc=0 setpoint=-30"},
                "OK RADIO agc=off,gain-reduction=50,lna-state=3,ppm=0.000000,rf-notch=off"},
        SetCase{"PpmEchoedAsWritten", RSP1A, "ppm=1.5", "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=1.5,rf-notch=off",
                {"Update tuner=1 reason=0x2 ext=0 ppm=1.5"},
                "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=1.500000,rf-notch=off"},
        SetCase{"Rsp1aNotch", RSP1A, "rf-notch=on", "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=on",
                {"Update tuner=1 reason=0x20 ext=0 rsp1a_notch=1"},
                "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=on"},
        SetCase{"Rsp1bNotch", RSP1B, "rf-notch=on", "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=on",
                {"Update tuner=1 reason=0x20 ext=0 rsp1a_notch=1"},
                "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=on"},
        SetCase{"Rsp2HiZ", RSP2, "antenna=HiZ",
                "OK RADIO agc=on,antenna=HiZ,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off",
                {"Update tuner=1 reason=0x300 ext=0 rsp2_port=1 rsp2_antenna=5"},
                "OK RADIO agc=on,antenna=HiZ,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        SetCase{"Rsp2BWithNotch", RSP2, "antenna=B,rf-notch=on",
                "OK RADIO agc=on,antenna=B,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=on",
                {"Update tuner=1 reason=0x700 ext=0 rsp2_port=0 rsp2_antenna=6 rsp2_notch=1"},
                "OK RADIO agc=on,antenna=B,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=on"},
        SetCase{"RspduoHiZ", RSPDUO, "antenna=HiZ",
                "OK RADIO agc=on,antenna=HiZ,gain-reduction=50,lna-state=0,mw-notch=off,ppm=0.000000,rf-notch=off",
                {"Update tuner=1 reason=0x10000000 ext=0 duo_port=1"},
                "OK RADIO agc=on,antenna=HiZ,gain-reduction=50,lna-state=0,mw-notch=off,ppm=0.000000,rf-notch=off"},
        SetCase{"RspduoBothNotches", RSPDUO, "mw-notch=on,rf-notch=on",
                "OK RADIO agc=on,gain-reduction=50,lna-state=0,mw-notch=on,ppm=0.000000,rf-notch=on",
                {"Update tuner=1 reason=0x60000000 ext=0 duo_am_notch=1 duo_notch=1"},
                "OK RADIO agc=on,antenna=A,gain-reduction=50,lna-state=0,mw-notch=on,ppm=0.000000,rf-notch=on"},
        SetCase{"RspdxAntennaIsAnExtension", RSPDX, "antenna=C",
                "OK RADIO agc=on,antenna=C,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off",
                {"Update tuner=1 reason=0x0 ext=4 dx_antenna=2"},
                "OK RADIO agc=on,antenna=C,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        SetCase{"Rspdxr2AntennaAndNotch", RSPDXR2, "antenna=B,rf-notch=on",
                "OK RADIO agc=on,antenna=B,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=on",
                {"Update tuner=1 reason=0x0 ext=12 dx_antenna=1 dx_notch=1"},
                "OK RADIO agc=on,antenna=B,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=on"},
        SetCase{"CurrentValuesMakeNoCall", RSP1A, "agc=on,gain-reduction=50,lna-state=0,ppm=0,rf-notch=off",
                "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0,rf-notch=off", {}, RSP1A_DEFAULTS},
        SetCase{"CurrentAntennaMakesNoCall", RSPDX, "antenna=A",
                "OK RADIO agc=on,antenna=A,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off", {},
                "OK RADIO agc=on,antenna=A,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"}),
    [](auto const& info) { return std::string(info.param.name); });

// --- Refusals -----------------------------------------------------------------------------

struct RefusalCase {
    // Used as the test name.
    char const* name;
    char const* devices;
    // Option change made before construction, such as a starting LNA state.
    Tweak tweak;
    // The full request line, including the RADIO word.
    char const* request;
    // The text expected after "ERROR " in the reply.
    char const* error;
};

void PrintTo(RefusalCase const& c, std::ostream* out) { *out << c.name; }

class SdrRadioControlRefusal : public testing::TestWithParam<RefusalCase> {};

// A refusal must leave the device and the reported settings exactly as they were.
TEST_P(SdrRadioControlRefusal, LeavesEveryParameterUntouched)
{
    RefusalCase const& c = GetParam();
    Rig rig(Env{{"DEVICES", c.devices}}, c.tweak);
    // Snapshot taken before the refused request, so the comparison below covers every key STATUS
    // lists.
    std::string const before = rig.ask("RADIO STATUS");
    EXPECT_EQ(rig.ask(c.request), std::string("ERROR ") + c.error);
    // No Update may reach the library, not even for valid pairs ahead of the refused one.
    EXPECT_TRUE(rig.updates().empty());
    EXPECT_EQ(rig.ask("RADIO STATUS"), before);
}

// Pairs are not trimmed: in BlankAfterComma the key is " ppm", hence two spaces in the message. A
// control character is reported ahead of the unknown-key error that "pp\nm" would give. Command
// words match exactly and case-sensitively, so a trailing blank or lower case is refused, and so
// is an unknown command. A notch request on a model without that notch is refused even when it
// asks for off. Seven LNA states below 60 MHz are numbered 0 to 6, so lna-state=7 is refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, SdrRadioControlRefusal,
    testing::Values(
        RefusalCase{"NothingToSet", RSP1A, no_tweak, "RADIO SET ", "No live SDR settings supplied"},
        RefusalCase{"TrailingComma", RSP1A, no_tweak, "RADIO SET agc=off,", "Trailing comma in live SDR settings"},
        RefusalCase{"PairWithoutEquals", RSP1A, no_tweak, "RADIO SET agc", "Live SDR settings need nonempty key=value pairs"},
        RefusalCase{"EmptyValue", RSP1A, no_tweak, "RADIO SET agc=", "Live SDR settings need nonempty key=value pairs"},
        RefusalCase{"DuplicateKey", RSP1A, no_tweak, "RADIO SET agc=on,agc=off", "Duplicate live SDR setting: agc"},
        RefusalCase{"BlankAfterComma", RSP1A, no_tweak, "RADIO SET agc=off, ppm=1",
                    "Setting requires restart or is unsupported live:  ppm"},
        RefusalCase{"Rx888Key", RSP1A, no_tweak, "RADIO SET rx888-gain=3",
                    "Setting requires restart or is unsupported live: rx888-gain"},
        RefusalCase{"GainReductionTooLow", RSP1A, no_tweak, "RADIO SET gain-reduction=19", "Invalid live SDR value: 19"},
        RefusalCase{"FractionalLnaState", RSP1A, no_tweak, "RADIO SET lna-state=2.5", "Invalid live SDR value: 2.5"},
        RefusalCase{"AgcWord", RSP1A, no_tweak, "RADIO SET agc=yes", "agc must be on or off"},
        // A request that would forge a second reply line is refused whole, and not echoed.
        RefusalCase{"ForgedReplyLine", RSP1A, no_tweak, "RADIO SET ppm=1.5\nOK FORGED=1",
                    "Control character in live SDR settings"},
        RefusalCase{"LineBreakBeforeValue", RSP1A, no_tweak, "RADIO SET agc=off,ppm=\r\n1.5",
                    "Control character in live SDR settings"},
        RefusalCase{"LineBreakInKey", RSP1A, no_tweak, "RADIO SET agc=off,pp\nm=1", "Control character in live SDR settings"},
        // A valid change ahead of the refused one must not be applied either.
        RefusalCase{"LaterKeyRefused", RSP1A, no_tweak, "RADIO SET agc=off,rf-notch=maybe", "rf-notch must be on or off"},
        RefusalCase{"Rsp1Notch", RSP1, no_tweak, "RADIO SET rf-notch=off", "Hardware notch is unavailable on RSP1"},
        RefusalCase{"Rsp1aMwNotch", RSP1A, no_tweak, "RADIO SET mw-notch=on", "Hardware notch is unavailable on RSP1A"},
        RefusalCase{"UnknownModelNotch", UNKNOWN_RSP, no_tweak, "RADIO SET rf-notch=on",
                    "Hardware notch is unavailable on Unknown RSP"},
        RefusalCase{"Rsp1aAntenna", RSP1A, no_tweak, "RADIO SET antenna=A", "Antenna is not available on this receiver"},
        RefusalCase{"Rsp2AntennaC", RSP2, no_tweak, "RADIO SET antenna=C", "Antenna is not available on this receiver"},
        RefusalCase{"RspduoAntennaB", RSPDUO, no_tweak, "RADIO SET antenna=B",
                    "Antenna is not available on this receiver"},
        RefusalCase{"RspdxHiZ", RSPDX, no_tweak, "RADIO SET antenna=HiZ", "Antenna is not available on this receiver"},
        RefusalCase{"AntennaCaseMatters", RSP2, no_tweak, "RADIO SET antenna=hiz",
                    "Antenna is not available on this receiver"},
        // Below 60 MHz the RSP1A has seven LNA states.
        RefusalCase{"LnaStateBeyondTheBand", RSP1A, no_tweak, "RADIO SET lna-state=7",
                    "RF gain state is unavailable for this frequency and antenna"},
        // HiZ offers five states below 60 MHz: the current state 5 does not survive the switch.
        RefusalCase{"AntennaLeavesLnaStateOutOfRange", RSP2, [](Options& o) { o.lna_state = 5; },
                    "RADIO SET antenna=HiZ", "RF gain state is unavailable for this frequency and antenna"},
        RefusalCase{"LowerCase", RSP1A, no_tweak, "radio status", "Expected RADIO STATUS or RADIO SET key=value,..."},
        RefusalCase{"TrailingBlank", RSP1A, no_tweak, "RADIO STATUS ", "Expected RADIO STATUS or RADIO SET key=value,..."},
        RefusalCase{"LevelsResetTrailingBlank", RSP1A, no_tweak, "RADIO LEVELS RESET ",
                    "Expected RADIO STATUS or RADIO SET key=value,..."},
        RefusalCase{"SetWithoutBlank", RSP1A, no_tweak, "RADIO SET", "Expected RADIO STATUS or RADIO SET key=value,..."},
        RefusalCase{"Retune", RSP1A, no_tweak, "RADIO RETUNE CHECK 7074000",
                    "Expected RADIO STATUS or RADIO SET key=value,..."}),
    [](auto const& info) { return std::string(info.param.name); });

// --- Rollback -----------------------------------------------------------------------------

struct RollbackCase {
    // Used as the test name.
    char const* name;
    Env env;
    // Expected queue failure text; empty when the restore is accepted.
    char const* queue_failure;
};

void PrintTo(RollbackCase const& c, std::ostream* out) { *out << c.name; }

class SdrRadioRollback : public testing::TestWithParam<RollbackCase> {};

TEST_P(SdrRadioRollback, RefusedUpdateIsUndoneOnTheDeviceToo)
{
    RollbackCase const& c = GetParam();
    // Copied so the RSP2 record can be added without touching the table's parameter.
    Env env = c.env;
    env["DEVICES"] = RSP2;
    Rig rig(env);
    std::string const before = rig.ask("RADIO STATUS");

    // Four keys, so the restore has to carry the old value of each one.
    EXPECT_EQ(rig.ask("RADIO SET agc=off,gain-reduction=30,antenna=HiZ,rf-notch=on"),
              "ERROR Apply live SDRplay settings: Fail");
    // The restore goes to the library with the same flags, carrying the old values.
    std::string const flags = "Update tuner=1 reason=0x1008700 ext=0";
    EXPECT_EQ(rig.updates(),
              (Trace{flags + " gr=30 lna=0 agc=0 setpoint=-30 rsp2_port=1 rsp2_antenna=5 rsp2_notch=1 failed",
                     flags + " gr=50 lna=0 agc=2 setpoint=-30 rsp2_port=0 rsp2_antenna=5 rsp2_notch=0" +
                         (c.queue_failure[0] ? " failed" : "")}));
    // Either way, STATUS reports the old settings.
    EXPECT_EQ(rig.ask("RADIO STATUS"), before);
    // When the restore is refused too, the run is ended through the queue with this text.
    EXPECT_EQ(rig.queue.failure(), c.queue_failure);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SdrRadioRollback,
    testing::Values(RollbackCase{"RestoreAccepted", {{"UPDATE_FAILS", "1"}}, ""},
                    RollbackCase{"RestoreRefusedFailsTheRun", {{"FAIL", "Update"}}, "SDRplay live settings rollback failed"}),
    [](auto const& info) { return std::string(info.param.name); });

// A refused Update must not leave the control path stuck: the same request succeeds when repeated.
TEST(SdrRadioControl, SettingsWorkAgainAfterARefusedUpdate)
{
    Rig rig(Env{{"DEVICES", RSP1A}, {"UPDATE_FAILS", "2"}});
    EXPECT_EQ(rig.ask("RADIO SET gain-reduction=40"),
              "ERROR Apply live SDRplay settings: Fail");
    EXPECT_EQ(rig.ask("RADIO SET gain-reduction=40"),
              "OK RADIO agc=on,gain-reduction=40,lna-state=0,ppm=0.000000,rf-notch=off");
    EXPECT_EQ(rig.ask("RADIO STATUS"), "OK RADIO agc=on,gain-reduction=40,lna-state=0,ppm=0.000000,rf-notch=off");
    // Three Update calls: the refused attempt, its restore and the accepted retry.
    EXPECT_EQ(rig.updates().size(), 3u);
}

// --- Not streaming ------------------------------------------------------------------------

class SdrRadioNotStreaming : public testing::TestWithParam<char const*> {};

TEST_P(SdrRadioNotStreaming, RefusesBeforeStartAndAfterStop)
{
    // start=false builds the radio without streaming.
    Rig rig(Env{{"DEVICES", RSP2}}, no_tweak, false);
    EXPECT_EQ(rig.ask(GetParam()), "ERROR SDRplay receiver is not streaming");
    // Starting and then stopping returns the radio to not streaming, and the same refusal must
    // follow.
    rig.radio->start(rig.queue);
    rig.radio->stop();
    EXPECT_EQ(rig.ask(GetParam()), "ERROR SDRplay receiver is not streaming");
    // Neither refusal may reach Update.
    EXPECT_TRUE(rig.updates().empty());
}

// The list includes malformed requests ("agc=maybe" and lower-case "radio status"). They also get
// the not-streaming error, so that check comes before the request is parsed.
INSTANTIATE_TEST_SUITE_P(Requests, SdrRadioNotStreaming,
                         testing::Values("RADIO STATUS", "RADIO SET agc=off", "RADIO SET agc=maybe", "RADIO METER",
                                         "RADIO IFGAIN", "RADIO OVERLOAD", "RADIO LEVELS", "RADIO LEVELS RESET",
                                         "radio status"));

// --- Readings -----------------------------------------------------------------------------

TEST(SdrRadioControl, ReadingsBeforeTheFirstDelivery)
{
    // Gated and started, with nothing released: the radio streams but has had no delivery yet.
    Rig rig(Env{{"DEVICES", RSP1A}}, no_tweak, true, true);
    // Before any sample, the levels are waiting with zero readings and max=na.
    std::string const levels = "OK LEVELS state=waiting,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0";
    std::string const overload = "OK OVERLOAD state=unknown,events=0";
    std::string const ifgain = "OK IFGAIN state=waiting,reduction=na";
    EXPECT_EQ(rig.ask("RADIO LEVELS"), levels);
    // RESET with nothing to clear gives the same line.
    EXPECT_EQ(rig.ask("RADIO LEVELS RESET"), levels);
    EXPECT_EQ(rig.ask("RADIO OVERLOAD"), overload);
    EXPECT_EQ(rig.ask("RADIO IFGAIN"), ifgain);
    // METER joins the LEVELS, OVERLOAD and IFGAIN replies with newlines, in that order.
    EXPECT_EQ(rig.ask("RADIO METER"), levels + "\n" + overload + "\n" + ifgain);
}

struct EventCase {
    // Used as the test name.
    char const* name;
    char const* script;
    // Deliveries to release: one more than the highest script index in each row.
    std::size_t deliveries;
    char const* overload;
    char const* ifgain;
};

void PrintTo(EventCase const& c, std::ostream* out) { *out << c.name; }

class SdrRadioEvents : public testing::TestWithParam<EventCase> {};

TEST_P(SdrRadioEvents, LibraryEventsShowInTheReplies)
{
    EventCase const& c = GetParam();
    Rig rig(Env{{"DEVICES", RSP1A}, {"BLOCK", "256"}, {"SCRIPT", c.script}}, no_tweak, true, true);
    // Releasing and then popping the blocks makes sure the radio has handled them, with their
    // events, before the questions are asked.
    rig.gate->release(c.deliveries);
    ASSERT_EQ(pop_n(rig.queue, c.deliveries).size(), c.deliveries);

    EXPECT_EQ(rig.ask("RADIO OVERLOAD"), c.overload);
    EXPECT_EQ(rig.ask("RADIO IFGAIN"), c.ifgain);
    std::string const meter = rig.ask("RADIO METER");
    std::size_t const first = meter.find('\n');
    ASSERT_NE(first, std::string::npos) << meter;
    // The levels line depends on the tone, so only its start is checked here.
    EXPECT_EQ(meter.rfind("OK LEVELS state=", 0), 0u) << meter;
    EXPECT_EQ(meter.substr(first + 1), std::string(c.overload) + "\n" + c.ifgain);
}

// reduction=0 counts as ready, so zero is a reading and not the waiting state. A later IF gain
// event replaces an earlier one. events counts detections: overload then corrected gives
// state=clear with events=1, and another overload after that makes events=2.
INSTANTIATE_TEST_SUITE_P(
    Scripts, SdrRadioEvents,
    testing::Values(
        EventCase{"IfGain", "0:ifgain:42", 1, "OK OVERLOAD state=unknown,events=0", "OK IFGAIN state=ready,reduction=42"},
        EventCase{"IfGainZero", "0:ifgain:0", 1, "OK OVERLOAD state=unknown,events=0", "OK IFGAIN state=ready,reduction=0"},
        EventCase{"LatestIfGainWins", "0:ifgain:42,1:ifgain:25", 2, "OK OVERLOAD state=unknown,events=0",
                  "OK IFGAIN state=ready,reduction=25"},
        EventCase{"Overload", "0:overload", 1, "OK OVERLOAD state=detected,events=1",
                  "OK IFGAIN state=waiting,reduction=na"},
        EventCase{"OverloadCorrected", "0:overload,1:corrected", 2, "OK OVERLOAD state=clear,events=1",
                  "OK IFGAIN state=waiting,reduction=na"},
        EventCase{"OverloadAgain", "0:overload,1:corrected,2:overload,3:ifgain:33", 4,
                  "OK OVERLOAD state=detected,events=2", "OK IFGAIN state=ready,reduction=33"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(SdrRadioControl, LevelsFollowTheStreamAndResetClearsOnlyTheMaximum)
{
    // The stand-in's tone has an amplitude of a quarter of full scale on each component.
    Rig rig(Env{{"DEVICES", RSP1A}, {"BLOCK", "1024"}}, no_tweak, true, true);
    // Two blocks of 1024 samples, so samples reads 2048.
    rig.gate->release(2);
    ASSERT_EQ(pop_n(rig.queue, 2).size(), 2u);

    auto levels = reply_fields(rig.ask("RADIO LEVELS"), "OK LEVELS ");
    EXPECT_EQ(levels["state"], "ready");
    EXPECT_EQ(levels["peak"], "0.25");
    EXPECT_EQ(levels["hold"], "0.25");
    EXPECT_EQ(levels["max"], "0.25");
    EXPECT_EQ(levels["samples"], "2048");
    EXPECT_EQ(levels["invalid"], "0");
    // 0.25/√2 ≈ 0.177, within 0.002.
    EXPECT_NEAR(std::stod(levels["rms"]), 0.25 / std::sqrt(2.0), 2e-3);

    // The RESET reply already shows max cleared, while hold keeps 0.25.
    auto reset = reply_fields(rig.ask("RADIO LEVELS RESET"), "OK LEVELS ");
    EXPECT_EQ(reset["max"], "na");
    EXPECT_EQ(reset["hold"], "0.25");
    auto after = reply_fields(rig.ask("RADIO LEVELS"), "OK LEVELS ");
    EXPECT_EQ(after["max"], "na");
    // RESET leaves the sample count alone.
    EXPECT_EQ(after["samples"], "2048");

    // One more delivery of 1024 brings samples to 3072 and a new max of 0.25.
    rig.gate->release(1);
    ASSERT_EQ(pop_n(rig.queue, 1).size(), 1u);
    auto next = reply_fields(rig.ask("RADIO LEVELS"), "OK LEVELS ");
    EXPECT_EQ(next["max"], "0.25");
    EXPECT_EQ(next["samples"], "3072");
}

// --- Concurrency --------------------------------------------------------------------------

// The control thread changes settings while the library's threads stream and raise events and
// a band change runs beside it (run under TSan as well).
TEST(SdrRadioControl, ControlRunsBesideTheStreamAndARetune)
{
    // Overload, IF gain and corrected events spread over deliveries 1 to 21, with small blocks.
    Rig rig(Env{{"DEVICES", RSP1A},
             {"BLOCK", "64"},
             {"SCRIPT", "1:overload,3:ifgain:30,5:corrected,8:overload,13:ifgain:44,21:corrected"}});
    // Written from the band-change thread and read by the main thread afterwards.
    std::atomic<bool> retunes_ok{true};
    {
        // Twenty retunes alternating between 14.1 and 14.0 MHz, on a thread of their own.
        std::jthread band_changes([&] {
            for (int k = 0; k < 20; ++k) {
                try {
                    rig.radio->retune(k % 2 ? 14100000.0 : 14000000.0);
                } catch (std::runtime_error const&) {
                    retunes_ok = false;
                }
            }
        });
        // Keeps taking blocks off the queue until stop is requested, which the jthread destructor
        // does at the closing brace before joining.
        std::jthread consumer([&](std::stop_token stop) {
            IqBlock block;
            while (!stop.stop_requested())
                rig.queue.pop(block);
        });
        for (int k = 0; k < 100; ++k) {
            // Gain reductions cycle through 20 to 59; 20 is accepted, while the refusal table
            // rejects 19.
            std::string const gain = std::to_string(20 + k % 40);
            EXPECT_EQ(rig.ask("RADIO SET gain-reduction=" + gain).rfind("OK RADIO ", 0), 0u);
            // The value just set must read back, even with retunes and events running beside it.
            EXPECT_EQ(reply_fields(rig.ask("RADIO STATUS"), "OK RADIO ")["gain-reduction"], gain);
            EXPECT_EQ(rig.ask("RADIO METER").rfind("OK LEVELS ", 0), 0u);
            EXPECT_EQ(rig.ask("RADIO LEVELS").rfind("OK LEVELS ", 0), 0u);
            EXPECT_EQ(rig.ask("RADIO OVERLOAD").rfind("OK OVERLOAD ", 0), 0u);
        }
        // All retunes finish before the stream is stopped.
        band_changes.join();
        // Stopped inside the block, so the consumer is joined only after the stream has ended.
        rig.radio->stop();
    }
    // No retune threw.
    EXPECT_TRUE(retunes_ok);
    EXPECT_EQ(rig.queue.failure(), "");
    // After stop, the control path refuses again.
    EXPECT_EQ(rig.ask("RADIO STATUS"), "ERROR SDRplay receiver is not streaming");
}

}  // namespace
