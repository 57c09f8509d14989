// RADIO RETUNE: the request grammar, and what CHECK and APPLY do to a run.
#include "decode/run/band_change.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "decode/decoder_capture.hpp"
#include "decode/decoder_pool.hpp"
#include "decode/run/decode_pipeline.hpp"
#include "decode/run/retune_mailbox.hpp"
#include "radio/sample_queue.hpp"
#include "testbed/lib/scripted_radio.hpp"
#include "tests/support/set_decoder_mode.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Centre of the running capture. The grammar edges are measured from the requested centre: with
// centre 14080000 and 90000 Hz either side, 13990000 is the lowest FT8 dial accepted and 13989999
// is refused.
constexpr double kCentre = 14080000;
// IQ rate given to the scripted radio and the pipeline context. In channel_beyond_nyquist, FT4 at
// 7160000 is 80000 Hz off a 7080000 centre. That is inside the 90000 Hz usable width but beyond
// what this rate carries.
constexpr double kRate = 128000;

// Starting options for every parse and band-change test: a wideband run at kCentre with one FT8
// channel. parse_retune_request reads its if_bandwidth to bound the requested channels.
Options running_options()
{
    Options options;
    options.wideband = true;
    options.frequency = kCentre;
    options.if_bandwidth = 200000;  // channels within centre +- 90000
    options.bandwidth = 3000;
    // The only original channel. expect_untouched compares against this list to show that a
    // refused request left the run's channels alone.
    options.decoder_channels = {{14074000, DigitalMode::FT8}};
    options.decoders = 1;
    return options;
}

// ---- grammar ----------------------------------------------------------------------------

struct GoodCase {
    // Becomes the test name through the generator lambda, so it must be letters, digits or
    // underscores and unique within the suite.
    char const* name;
    std::string text;
    double centre;
    std::vector<DecoderChannel> channels;
    // True for CHECK, false for APPLY; the parse records which action was asked.
    bool check;
};

// Printing only the name keeps gtest's failure output readable instead of dumping the struct's
// bytes.
std::ostream& operator<<(std::ostream& out, GoodCase const& c) { return out << c.name; }

class RetuneGrammar : public testing::TestWithParam<GoodCase> {};

TEST_P(RetuneGrammar, Parses)
{
    // The running options supply only the capture width. The edges move with the requested centre,
    // as in ft8_at_the_centre: centre 14074000 accepts FT8 at 14074000 although kCentre is
    // 14080000.
    RetuneRequest const request = parse_retune_request(GetParam().text, running_options());
    EXPECT_EQ(request.centre, GetParam().centre);
    // Compared as an ordered list, so the parse must keep request order; apply_in_request_order
    // puts FT4 before FT8.
    EXPECT_EQ(request.channels, GetParam().channels);
    EXPECT_EQ(request.check, GetParam().check);
}

// Blanks may be tabs or runs of spaces, and a trailing newline is ignored. Numbers may use
// exponents, and CHECK may name no channels. FT4 at 14167000 is 87000 Hz above centre, so its
// width stays below the 14170000 edge. FT8's 4000 Hz would reach 14171000.
INSTANTIATE_TEST_SUITE_P(
    Requests, RetuneGrammar,
    testing::Values(
        GoodCase{"check_without_channels", "RADIO RETUNE CHECK 7074000", 7074000, {}, true},
        GoodCase{"apply_in_request_order", "RADIO RETUNE APPLY 14080000 FT4:14080000 FT8:14074000", 14080000,
                 {{14080000, DigitalMode::FT4}, {14074000, DigitalMode::FT8}}, false},
        // FT8 is at least 4000 Hz wide: 14074000..14078000 lies inside 14074000 + 90000.
        GoodCase{"ft8_at_the_centre", "RADIO RETUNE CHECK 14074000 FT8:14074000", 14074000,
                 {{14074000, DigitalMode::FT8}}, true},
        GoodCase{"exactly_at_the_lower_edge", "RADIO RETUNE CHECK 14080000 FT8:13990000", 14080000,
                 {{13990000, DigitalMode::FT8}}, true},
        GoodCase{"ft4_fits_where_ft8_does_not", "RADIO RETUNE CHECK 14080000 FT4:14167000", 14080000,
                 {{14167000, DigitalMode::FT4}}, true},
        GoodCase{"exponent_notation", "RADIO RETUNE APPLY 14.08e6 FT8:14.074e6", 14080000,
                 {{14074000, DigitalMode::FT8}}, false},
        GoodCase{"ft8_and_ft4_on_one_dial", "RADIO RETUNE APPLY 14080000 FT8:14074000 FT4:14074000", 14080000,
                 {{14074000, DigitalMode::FT8}, {14074000, DigitalMode::FT4}}, false},
        GoodCase{"every_mode_name", "RADIO RETUNE APPLY 7080000 JS8:7078000 JS8-FAST:7078000 JS8-TURBO:7078000 "
                 "JS8-SLOW:7078000 WSPR:7038600", 7080000,
                 {{7078000, DigitalMode::JS8}, {7078000, DigitalMode::JS8_FAST}, {7078000, DigitalMode::JS8_TURBO},
                  {7078000, DigitalMode::JS8_SLOW}, {7038600, DigitalMode::WSPR}}, false},
        GoodCase{"tab_separated_check", "RADIO\tRETUNE\tCHECK\t7074000", 7074000, {}, true},
        GoodCase{"two_blanks_check", "RADIO RETUNE  CHECK 7074000", 7074000, {}, true},
        GoodCase{"trailing_newline", "RADIO RETUNE APPLY 7074000\n", 7074000, {}, false}),
    [](testing::TestParamInfo<GoodCase> const& info) { return std::string(info.param.name); });

struct BadCase {
    char const* name;
    std::string text;
    // Compared exactly with what(), so the parser's wording is part of what a client sees.
    std::string message;
};

std::ostream& operator<<(std::ostream& out, BadCase const& c) { return out << c.name; }

class RetuneGrammarError : public testing::TestWithParam<BadCase> {};

TEST_P(RetuneGrammarError, IsRefusedWithItsMessage)
{
    // Any std::exception counts as a refusal; a parse that returns at all fails the case, whatever
    // it produced.
    try {
        parse_retune_request(GetParam().text, running_options());
        ADD_FAILURE() << "accepted";
    } catch (std::exception const& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

// One message covers a bad prefix, action or centre; mode and frequency words get their own
// narrower messages.
std::string const kExpected = "Expected RADIO RETUNE CHECK/APPLY center [MODE:frequency ...]";

// Centres of 999 and 2000000001 are both refused. FT8:14074000:1 fails as a frequency, so the mode
// ends at the first colon. The NUL case gives an explicit length of 41 so the trailing zero byte
// stays in the string. Duplicates compare by value, so 14074000 and 14074000.0 collide.
INSTANTIATE_TEST_SUITE_P(
    Requests, RetuneGrammarError,
    testing::Values(
        BadCase{"centre_too_low", "RADIO RETUNE CHECK 999", kExpected},
        BadCase{"centre_too_high", "RADIO RETUNE CHECK 2000000001", kExpected},
        BadCase{"centre_not_a_number", "RADIO RETUNE CHECK FT8:14074000", kExpected},
        BadCase{"centre_nan", "RADIO RETUNE CHECK nan", kExpected},
        BadCase{"no_centre", "RADIO RETUNE APPLY", kExpected},
        BadCase{"unknown_action", "RADIO RETUNE TEST 14074000", kExpected},
        BadCase{"lower_case_action", "RADIO RETUNE apply 14074000", kExpected},
        BadCase{"wrong_second_word", "RADIO TUNE APPLY 14074000", kExpected},
        BadCase{"lower_case_mode", "RADIO RETUNE CHECK 14080000 ft8:14074000", "Invalid retune mode"},
        BadCase{"unknown_mode", "RADIO RETUNE CHECK 14080000 PSK31:14074000", "Invalid retune mode"},
        BadCase{"no_colon", "RADIO RETUNE CHECK 14080000 FT8", "Invalid retune mode"},
        BadCase{"k_suffix", "RADIO RETUNE CHECK 14080000 FT8:14074k", "Invalid retune frequency"},
        BadCase{"second_colon", "RADIO RETUNE CHECK 14080000 FT8:14074000:1", "Invalid retune frequency"},
        BadCase{"infinite", "RADIO RETUNE CHECK 14080000 FT8:inf", "Invalid retune frequency"},
        BadCase{"frequency_too_low", "RADIO RETUNE CHECK 14080000 FT8:999", "Invalid retune frequency"},
        // The conversion's own failures never reach the client as its words ("stod").
        BadCase{"empty_frequency", "RADIO RETUNE CHECK 14080000 FT8:", "Invalid retune frequency"},
        BadCase{"text_frequency", "RADIO RETUNE CHECK 14080000 FT8:abc", "Invalid retune frequency"},
        BadCase{"frequency_overflows", "RADIO RETUNE CHECK 14080000 FT8:1e999", "Invalid retune frequency"},
        BadCase{"frequency_underflows", "RADIO RETUNE CHECK 14080000 FT8:1e-999", "Invalid retune frequency"},
        BadCase{"frequency_with_nul", std::string("RADIO RETUNE CHECK 14080000 FT8:14074000\0", 41),
                "Invalid retune frequency"},
        // Words are whole: a centre glued to a channel word, or two channels glued together, are
        // no numbers.
        BadCase{"centre_glued_to_empty_channel", "RADIO RETUNE CHECK 7100WSPR:", kExpected},
        BadCase{"centre_glued_to_channel", "RADIO RETUNE CHECK 14080000FT8:14074000", kExpected},
        BadCase{"centre_overflows", "RADIO RETUNE CHECK 1e999", kExpected},
        BadCase{"centre_with_suffix", "RADIO RETUNE CHECK 14080k", kExpected},
        BadCase{"channels_glued", "RADIO RETUNE CHECK 14080000 FT8:14074000FT4:14080000", "Invalid retune frequency"},
        BadCase{"one_hertz_below_the_edge", "RADIO RETUNE CHECK 14080000 FT8:13989999",
                "Retune channel is outside the running SDR capture bandwidth"},
        BadCase{"ft8_width_over_the_upper_edge", "RADIO RETUNE CHECK 14080000 FT8:14167000",
                "Retune channel is outside the running SDR capture bandwidth"},
        BadCase{"duplicate_channel", "RADIO RETUNE CHECK 14080000 FT8:14074000 FT8:14074000.0",
                "Duplicate or too many retune channels"}),
    [](testing::TestParamInfo<BadCase> const& info) { return std::string(info.param.name); });

// Builds an APPLY with count FT4 channels spaced 1000 Hz apart from 14000000, so every channel is
// distinct and only the count can be refused.
std::string many_channels(int count)
{
    std::string text = "RADIO RETUNE APPLY 14080000";
    for (int i = 0; i < count; ++i)
        text += " FT4:" + std::to_string(14000000 + 1000 * i);
    return text;
}

TEST(RetuneGrammarLimit, NinetySixChannelsFitANinetySeventhDoesNot)
{
    Options options = running_options();
    options.if_bandwidth = 400000;
    // 96 channels are accepted. The 97th draws the same message a duplicate would, since both
    // share one error.
    EXPECT_EQ(parse_retune_request(many_channels(96), options).channels.size(), 96u);
    try {
        parse_retune_request(many_channels(97), options);
        ADD_FAILURE() << "97 channels accepted";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Duplicate or too many retune channels");
    }
}

// ---- CHECK and APPLY on a run -----------------------------------------------------------

// A receiver that can retune, or refuses with `refusal`.
class RetunableRadio : public testbed::ScriptedRadio {
public:
    RetunableRadio() : ScriptedRadio(kRate, 0.0) {}
    // Accepts any centre up to 30 MHz; 50000000 in the refused cases gets this text back as the
    // ERROR reply.
    void check_retune(double hz) override
    {
        if (hz > 30000000)
            throw std::runtime_error("Frequency is outside this receiver's tuning range");
    }
    // A non-empty retune_refusal throws before anything is recorded. Otherwise each retune is
    // logged, so tests can check that APPLY reached the radio once or not at all.
    void retune(double hz) override
    {
        if (!retune_refusal.empty())
            throw std::runtime_error(retune_refusal);
        retunes.push_back(hz);
    }
    std::string retune_refusal;
    std::vector<double> retunes;
};

class BandChange : public testing::Test {
protected:
    // Builds the starting pipeline from receivers-only options. original keeps its address so a
    // test can tell whether APPLY swapped the pipeline.
    BandChange()
    {
        options = running_options();
        options.receivers_only = true;
        context.rate_hz = kRate;
        // Identity mapping, so the radio is asked for exactly the requested centre: APPLY 7080000
        // records 7080000.
        context.capture_centre = [](double hz) { return hz; };
        // Holds the address of the unique_ptr itself, so a pool made later by with_pool is visible
        // to every build after that.
        context.pool = &pool;
        // Copied at construction. Re-pointing radio_ptr later changes the radio that run() hands
        // over, but not the one the context holds.
        context.radio = radio_ptr;
        capture = build_decode_pipeline(context, options);
        original = capture.get();
    }

    // Decoder mode: a pool whose decoders are stand-ins (nothing is decoded in these tests).
    void with_pool()
    {
        // Puts the scripted decoder in the temp dir under the name jt9, so set_decoder_mode can
        // point the options at it.
        fs::create_symlink(NORVANE_SOURCE_DIR "/testbed/decoders/scripted_decoder", dir / "jt9");
        set_decoder_mode(options, dir / "jt9", dir.path());
        // A path that does not exist, so a WSPR channel is refused with the missing-decoder
        // message.
        options.wspr_decoder = (dir / "missing-wsprd").string();
        // Made only after the options are set, so the pool is built in decoder mode.
        pool = std::make_unique<DecoderPool>(options, nullptr, nullptr);
    }

    // The build callback counts pipeline builds and uses the shared context. Tests read options,
    // capture and queue afterwards to see what APPLY changed.
    BandChangeRun run()
    {
        return BandChangeRun{options,
                             *radio_ptr,
                             pool.get(),
                             nullptr,
                             [this](Options const& wanted) {
                                 ++builds;
                                 return build_decode_pipeline(context, wanted);
                             },
                             [this](DecoderCapture&) { ++attaches; },
                             context.capture_centre,
                             mailbox,
                             capture,
                             queue,
                             {}};
    }

    // Serves the request on a control thread while this thread plays the run loop's mailbox step.
    std::string serve(std::string const& text)
    {
        std::string reply;
        std::atomic<bool> answered{false};
        BandChangeRun const band = run();
        // The request runs on its own thread because its mailbox work only happens when this
        // thread calls run_pending.
        std::thread control([&] {
            try {
                reply = handle_retune_request(band, text);
            } catch (std::exception const& error) {
                reply = std::string("ERROR ") + error.what();
            }
            answered = true;
        });
        // Polls until answered, so posted work is run whenever it arrives; a request that never
        // posts just spins until its reply.
        while (!answered) {
            if (mailbox.pending())
                mailbox.run_pending();
            std::this_thread::yield();
        }
        // reply is read only after join, which orders the control thread's write before this read.
        control.join();
        return reply;
    }

    // Checks that a refusal changed nothing: the same pipeline object, the original centre and
    // channels, and no retune sent to the radio.
    void expect_untouched()
    {
        EXPECT_EQ(capture.get(), original);
        EXPECT_EQ(options.frequency, kCentre);
        EXPECT_EQ(options.decoder_channels, running_options().decoder_channels);
        EXPECT_TRUE(radio.retunes.empty());
    }

    TempDir dir;
    RetunableRadio radio;
    // Lets a test swap in another radio before calling serve; run() dereferences it on each call.
    Radio* radio_ptr = &radio;
    Options options;
    // Empty until with_pool; receivers-mode tests run without a pool.
    std::unique_ptr<DecoderPool> pool;
    DecodePipelineContext context;
    std::unique_ptr<DecoderCapture> capture;
    DecoderCapture* original = nullptr;
    RetuneMailbox mailbox;
    SampleQueue queue;
    // Count only builds and attaches made through run()'s callbacks; the constructor's own build
    // is not counted.
    int builds = 0;
    int attaches = 0;
};

TEST_F(BandChange, CheckValidatesAndChangesNothing)
{
    // Tab-separated and doubled blanks all validate. builds stays 0, so CHECK never builds a
    // pipeline.
    for (std::string const text :
         {"RADIO RETUNE CHECK 7080000", "RADIO RETUNE\tCHECK 7080000", "RADIO  RETUNE CHECK  7080000"}) {
        EXPECT_EQ(serve(text), "OK RETUNE validated") << text;
        expect_untouched();
        EXPECT_EQ(builds, 0);
    }
}

TEST_F(BandChange, ApplyInReceiversModeMovesTheCaptureOnly)
{
    testing::internal::CaptureStderr();
    // The reply prints the centre with six decimals, while stderr below uses 7.08e+06. With no
    // channels, decoders drops to 0 and the new pipeline is attached once.
    EXPECT_EQ(serve("RADIO RETUNE APPLY 7080000"), "OK RETUNE center=7080000.000000 channels=0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Retuned receiver: center=7.08e+06 Hz, 0 decoder channels; discarded partial intervals\n");
    EXPECT_EQ(radio.retunes, std::vector<double>{7080000});
    EXPECT_NE(capture.get(), original);
    EXPECT_EQ(attaches, 1);
    EXPECT_EQ(options.frequency, 7080000);
    EXPECT_TRUE(options.decoder_channels.empty());
    EXPECT_EQ(options.decoders, 0u);
}

TEST_F(BandChange, ApplyOfTheCurrentBandStillReplacesThePipeline)
{
    testing::internal::CaptureStderr();
    with_pool();
    // APPLY to the same centre still retunes the radio and swaps the pipeline; it is not skipped
    // as a no-op.
    EXPECT_EQ(serve("RADIO RETUNE APPLY 14080000 FT8:14074000"), "OK RETUNE center=14080000.000000 channels=1");
    testing::internal::GetCapturedStderr();
    EXPECT_NE(capture.get(), original);
    EXPECT_EQ(radio.retunes, std::vector<double>{14080000});
}

TEST_F(BandChange, ApplyDropsTheQueuedSamplesOfTheOldTuning)
{
    // One 4096-sample block is queued under the old tuning. After APPLY, closing the queue and
    // finding nothing to pop shows the block was discarded, not handed to the new pipeline.
    queue.configure(kRate, 1.0);
    IqBlock block;
    block.samples.assign(4096, {0.5f, 0.0f});
    queue.push(std::move(block));
    testing::internal::CaptureStderr();
    with_pool();
    EXPECT_EQ(serve("RADIO RETUNE APPLY 7080000 FT8:7074000 JS8:7078000"),
              "OK RETUNE center=7080000.000000 channels=2");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(options.decoder_channels,
              (std::vector<DecoderChannel>{{7074000, DigitalMode::FT8}, {7078000, DigitalMode::JS8}}));
    // One decoder per requested channel: two channels give 2.
    EXPECT_EQ(options.decoders, 2u);
    queue.close();
    IqBlock left;
    EXPECT_FALSE(queue.pop(left));
}

TEST_F(BandChange, ARadioThatCannotRetuneLeavesTheRunOnItsBandWithAFreshPipeline)
{
    // A failed radio retune still replaces the pipeline. builds reaches 2, yet options keep the
    // old centre and channels.
    radio.retune_refusal = "SDRplay retune failed";
    EXPECT_EQ(serve("RADIO RETUNE APPLY 7080000"), "ERROR SDRplay retune failed");
    EXPECT_NE(capture.get(), original) << "the old band's partial intervals are dropped too";
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(options.frequency, kCentre);
    EXPECT_EQ(options.decoder_channels, running_options().decoder_channels);
}

struct RefusedCase {
    char const* name;
    std::string text;
    std::string reply;
    bool decoder_mode;
};

std::ostream& operator<<(std::ostream& out, RefusedCase const& c) { return out << c.name; }

// The fixture with parameters, so each refused case starts from a fresh run.
class BandChangeRefused : public BandChange, public testing::WithParamInterface<RefusedCase> {};

TEST_P(BandChangeRefused, LeavesTheRunUntouched)
{
    if (GetParam().decoder_mode)
        with_pool();
    std::string expected = GetParam().reply;
    // The temp dir is known only at run time, so {dir} is replaced in the expected reply.
    if (auto const at = expected.find("{dir}"); at != std::string::npos)
        expected.replace(at, 5, dir.path().string());
    EXPECT_EQ(serve(GetParam().text), expected);
    expect_untouched();
}

// Channels need decoder or hybrid mode even for CHECK. Grammar errors come back with the ERROR
// prefix. The last two cases need with_pool because they are checked against a decoder-mode run.
INSTANTIATE_TEST_SUITE_P(
    Requests, BandChangeRefused,
    testing::Values(
        RefusedCase{"radio_cannot_reach_the_centre", "RADIO RETUNE CHECK 50000000",
                    "ERROR Frequency is outside this receiver's tuning range", false},
        RefusedCase{"channels_in_receivers_mode", "RADIO RETUNE CHECK 7080000 FT8:7074000",
                    "ERROR Start in decoder or hybrid mode to enable live band changes", false},
        RefusedCase{"malformed", "RADIO RETUNE APPLY 999", "ERROR " + kExpected, false},
        // Inside the usable width, outside what the IQ rate carries.
        RefusedCase{"channel_beyond_nyquist", "RADIO RETUNE APPLY 7080000 FT4:7160000",
                    "ERROR Channel outside IQ Nyquist bandwidth", true},
        RefusedCase{"decoder_program_missing", "RADIO RETUNE APPLY 14080000 WSPR:14095600",
                    "ERROR Cannot find decoder executable: {dir}/missing-wsprd (install wsjtx or use --wspr-decoder PATH)", true}),
    [](testing::TestParamInfo<RefusedCase> const& info) { return std::string(info.param.name); });

TEST_F(BandChange, ARadioWithoutLiveRetuneRefusesCheckToo)
{
    // A plain ScriptedRadio refuses both actions with the same message, and the pipeline stays in
    // place.
    testbed::ScriptedRadio plain(kRate, 0.0);
    radio_ptr = &plain;
    EXPECT_EQ(serve("RADIO RETUNE CHECK 14080000"),
              "ERROR Live RF retuning is currently supported for local SDRplay receivers");
    EXPECT_EQ(serve("RADIO RETUNE APPLY 14080000"),
              "ERROR Live RF retuning is currently supported for local SDRplay receivers");
    EXPECT_EQ(capture.get(), original);
}

TEST_F(BandChange, ApplyWhileTheRunIsStoppingIsRefused)
{
    // Stopped before serve, so the request finds the mailbox stopping; APPLY is refused and
    // nothing changes.
    mailbox.stop();
    EXPECT_EQ(serve("RADIO RETUNE APPLY 7080000"), "ERROR Receiver is stopping");
    expect_untouched();
}

}  // namespace
