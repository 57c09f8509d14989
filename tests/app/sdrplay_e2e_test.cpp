// The default backend as a user runs it: the real program loading the SDRplay stand-in through
// --api-library, exactly as it loads the vendor's library, for the device list, the audio mode,
// the decoder mode and the control socket of a receivers run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <complex>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/lib/iq_synth.hpp"
#include "testbed/lib/wav_reader.hpp"
#include "testbed/lib/wsjt_recordings.hpp"
#include "tests/support/all_txt_spot.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/control_request.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tone_measure.hpp"

namespace fs = std::filesystem;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

std::string const standin = std::string(NORVANE_TESTBED_DIR) + "/libsdrplay_standin.so";

// The program with the stand-in as its SDRplay library, configured through its environment;
// the stand-in's call trace goes to trace.txt in the directory.
ProcessResult norvane(fs::path const& directory, std::vector<std::string> arguments,
                      std::vector<std::string> standin_settings, int timeout_ms = 60000)
{
    standin_settings.push_back("NORVANE_SDRPLAY_TRACE=" + (directory / "trace.txt").string());
    ProcessRun run;
    run.argv = {NORVANE_EXE, "--api-library", standin};
    run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
    run.env = environment_with(standin_settings);
    run.working_directory = directory.string();
    run.timeout_ms = timeout_ms;
    return run_process(run);
}

// The values Init received, from the trace ("Init fs=2000000 rf=...").
std::map<std::string, std::string> init_values(fs::path const& directory)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(file_text(directory / "trace.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Init ", 0) != 0)
            continue;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (std::size_t const equals = word.find('='); equals != std::string::npos)
                values[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return values;
}

TEST(SdrplayProgram, ListsTheLibrarysDevicesAsAvailable)
{
    TempDir tmp;
    ProcessResult const result =
        norvane(tmp.path(), {"--list-devices"}, {"NORVANE_SDRPLAY_DEVICES=255:1A0000001:1,3:2D0000002:1,2:2B0000003:0"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out,
              "0: RSP1A serial=1A0000001 available=1\n"
              "1: RSPduo serial=2D0000002 available=1\n"
              "2: RSP2 serial=2B0000003 available=0\n");
    EXPECT_EQ(result.err, "");
}

TEST(SdrplayProgram, AudioModePlaysTheReceiversToneIntoTheWavFile)
{
    TempDir tmp;
    // The tuner sits 8 kHz above a USB dial: a carrier 1000 Hz above the dial lies 7000 Hz below
    // the centre of the stream.
    ProcessResult const result =
        norvane(tmp.path(),
                {"-f", "14.074M", "--sample-rate", "2M", "--gain-reduction", "35", "--lna-state", "3", "--agc", "off",
                 "--usb-mode", "bulk", "--rf-notch", "on", "--duration", "2", "--wav", (tmp / "out.wav").string()},
                {"NORVANE_SDRPLAY_TONE_HZ=-7000"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Receiver: RSP1A serial=1A0000001, hardware=2000000 samples/s, callback "
                                      "IQ=125000 samples/s, USB=bulk, antenna=fixed (single input)\n"));
    EXPECT_THAT(result.err, HasSubstr("\nsdrplay: 1.4074e+07 Hz USB, bandwidth=3000 Hz, audio=48000 Hz mono\n"));

    std::map<std::string, std::string> const init = init_values(tmp.path());
    EXPECT_EQ(init.at("rf"), "14082000");
    EXPECT_EQ(init.at("fs"), "2000000");
    EXPECT_EQ(init.at("dec"), "1");
    EXPECT_EQ(init.at("dec_factor"), "16");
    EXPECT_EQ(init.at("gr"), "35");
    EXPECT_EQ(init.at("lna"), "3");
    EXPECT_EQ(init.at("agc"), "0");
    EXPECT_EQ(init.at("transfer"), "1");
    EXPECT_EQ(init.at("rsp1a_notch"), "1");

    testbed::WavAudio const wav = testbed::read_wav_mono16(tmp / "out.wav");
    ASSERT_GT(wav.samples.size(), 48000u);
    ToneMeasure const tone = measure_tone(after(wav.samples, 24000), 48000);
    EXPECT_NEAR(tone.frequency_hz, 1000.0, 2.0);
    EXPECT_GT(tone.rms, 0.01);
}

TEST(SdrplayProgram, DecoderModeTakesAnFt8SignalToAllTxt)
{
    TempDir tmp;
    auto const audio = testbed::ft8sim_audio(tmp.path(), "CQ K1ABC FN42", 1200);

    // One FT8 transmission in noise at the level of a station on a quiet band (the channel's
    // audio neither clips nor drowns), recorded at 50000 IQ pairs per second around the capture
    // centre; the stand-in interpolates it up to the 2 MHz it streams and sends it from the next
    // 15 s boundary of UTC on, as a station on the air would.
    constexpr int kRecordingRateHz = 50000;
    testbed::IqSynthConfig const config = testbed::on_the_air_ft8_capture(kRecordingRateHz);
    fs::path const recording = tmp / "ft8.iq";
    ASSERT_EQ(testbed::write_iq_file(recording, testbed::synthesize_iq(config, {{audio, 14074000, 0}})), 0u);

    // Up to 15.5 s to the boundary, the 15 s interval, and a little for the last block.
    ProcessResult const result =
        norvane(tmp.path(),
                {"--mode", "decoder", "--sample-rate", "2M", "--frequencies", "14.074M", "--center-frequency", "14.08M",
                 "--decoder-timeout", "60", "--all-txt", (tmp / "ALL.TXT").string(), "--duration", "32"},
                {"NORVANE_SDRPLAY_IQ_FILE=" + recording.string(),
                 "NORVANE_SDRPLAY_IQ_RATE=" + std::to_string(kRecordingRateHz), "NORVANE_SDRPLAY_IQ_ALIGN=15"},
                120000);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Receiver: RSP1A serial=1A0000001, hardware=2000000 samples/s, callback "
                                      "IQ=2e+06 samples/s, USB=bulk, antenna=fixed (single input)\n"));
    EXPECT_THAT(result.err, testing::Not(HasSubstr("Clipped")));
    std::map<std::string, std::string> const init = init_values(tmp.path());
    EXPECT_EQ(init.at("rf"), "14080000");
    EXPECT_EQ(init.at("dec"), "0");
    EXPECT_EQ(init.at("wideband"), "1");
    EXPECT_EQ(init.at("transfer"), "1");  // bulk, the decoder mode's default

    expect_only_ft8_spot(file_text(tmp / "ALL.TXT"),
                         {.dial = "14.074", .message = "CQ K1ABC FN42", .audio_hz = 1200, .snr_db = 0, .dt_s = 0,
                          .dt_tolerance_s = 0.5},
                         result.err);
}

// The lines of text as a client that splits at Unicode's line breaks reads them (Python's
// str.splitlines() on the UTF-8 text): besides the line feed, CR, VT, FF, FS, GS, RS, U+0085,
// U+2028 and U+2029 end a line, and a CR LF pair ends one.
std::vector<std::string> unicode_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t breaks = 0;
        unsigned char const c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && text.compare(i, 2, "\r\n") == 0)
            breaks = 2;
        else if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e))
            breaks = 1;
        else if (text.compare(i, 2, "\xc2\x85") == 0)
            breaks = 2;
        else if (text.compare(i, 3, "\xe2\x80\xa8") == 0 || text.compare(i, 3, "\xe2\x80\xa9") == 0)
            breaks = 3;
        if (breaks == 0) {
            line += text[i++];
            continue;
        }
        lines.push_back(line);
        line.clear();
        i += breaks;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The control socket of a receivers run on the stand-in: a request cannot forge a line of the
// reply, and a band change's numbers are read as whole words with the band change's own refusals.
TEST(SdrplayProgram, ControlRepliesAreOneLineOfTheReceiversOwn)
{
    TempDir tmp;
    fs::path const control = tmp.private_directory("ctl") / "control";
    fs::path const trace = tmp / "trace.txt";
    BackgroundProcess norvane({NORVANE_EXE, "--api-library", standin, "--mode", "receivers", "--sample-rate", "2M",
                               "--center-frequency", "14.08M", "--audio-control", control.string()},
                              environment_with({"NORVANE_SDRPLAY_TRACE=" + trace.string()}),
                              (tmp / "norvane.out").string());
    // The socket answers before the band-change handler is in place (the banner follows it) and
    // before the receiver streams.
    ASSERT_TRUE(norvane.wait_for_error_text("\nWaiting for complete UTC intervals", 30s)) << norvane.errors();
    std::string const status = "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off";
    std::string streaming;
    for (auto const end = std::chrono::steady_clock::now() + 30s;
         streaming != status && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        streaming = ask_control(control, "RADIO STATUS");
    ASSERT_EQ(streaming, status) << norvane.errors();

    std::string const control_byte = "ERROR Control character in live SDR settings";
    std::string const non_ascii = "ERROR Non-ASCII character in live SDR settings";
    std::string const u0085 = "\xc2\x85";
    std::string const u2028 = "\xe2\x80\xa8";
    std::string const u2029 = "\xe2\x80\xa9";
    // A name in any language is still a file name: an accented letter, and a character whose
    // encoding shares bytes with U+2028 (U+2026, the ellipsis).
    fs::path const kept_wav = tmp / "K\xc3\xbc" "che \xe2\x80\xa6.wav";
    std::string const no_centre = "ERROR Expected RADIO RETUNE CHECK/APPLY center [MODE:frequency ...]";
    std::string const no_frequency = "ERROR Invalid retune frequency";
    struct Exchange {
        std::string request;
        std::string reply;
    };
    std::vector<Exchange> const exchanges = {
        {"RADIO SET ppm=\r\n1.5", control_byte},
        {"RADIO SET ppm=1.5\nOK FORGED=1", control_byte},
        {"RADIO SET agc=off,lna-state\nOK=1", control_byte},
        {"RADIO STATUS", status},
        {"RADIO RETUNE CHECK 14100000 FT8:abc", no_frequency},
        {"RADIO RETUNE CHECK 14100000 FT8:1e999", no_frequency},
        {"RADIO RETUNE CHECK 14100000 FT8:", no_frequency},
        {"RADIO RETUNE CHECK 7100WSPR:", no_centre},
        {"RADIO RETUNE CHECK 7100WSPR:7038600", no_centre},
        {"RADIO RETUNE CHECK 14100000", "OK RETUNE validated"},
        {"ADD id=b,frequency=14.07M,x\vOK FORGED=1", "ERROR Invalid audio channel specification"},
        {"ADD id=b,frequency=14.07M,wav=" + (tmp / "b\vOK FORGED.wav").string(), "ERROR Unsafe audio WAV path"},
        {"ANALYZE ADD id=p,frequency=14.07M,x\fOK FORGED=1", "ERROR Invalid analysis channel specification"},
        // Unicode's line breaks, which are no control bytes.
        {"RADIO SET ppm=1.5" + u2029 + "OK FORGED=1", non_ascii},
        {"RADIO SET pp" + u0085 + "m=1", non_ascii},
        {"RADIO SET agc=off,x" + u2028 + "OK=1", non_ascii},
        {"RADIO SET ppm= 1.50", "ERROR Invalid live SDR value:  1.50"},
        {"RADIO STATUS", status},
        {"ADD id=b,frequency=14.07M,x" + u2028 + "OK FORGED=1", "ERROR Invalid audio channel specification"},
        {"ADD id=b,frequency=14.07M,wav=" + (tmp / ("u" + u2028 + "OK FORGED=1.wav")).string(),
         "ERROR Unsafe audio WAV path"},
        {"ADD id=b,frequency=14.07M,socket=/tmp/u" + u2029 + "OK",
         "ERROR Audio socket must be an absolute path of letters, digits, _ - . / (no sink or WAV with it)"},
        {"ANALYZE ADD id=p,frequency=14.07M,x" + u0085 + "OK FORGED=1", "ERROR Invalid analysis channel specification"},
        {"ANALYZE STATUS", "OK capture=14080000.000000,span=1382400.000000"},
        {"STATUS", "OK capture=14080000.000000,span=1382400.000000"},
        {"ADD id=k,frequency=14.07M,wav=" + kept_wav.string(), "OK"}};
    for (Exchange const& exchange : exchanges) {
        std::string const reply = ask_control(control, exchange.request);
        EXPECT_EQ(reply, exchange.reply) << exchange.request;
        EXPECT_EQ(unicode_lines(reply).size(), 1u) << reply;
    }
    // The channel that was taken is listed, its name whole, and no line of any refused request.
    EXPECT_THAT(unicode_lines(ask_control(control, "STATUS")),
                testing::ElementsAre("OK capture=14080000.000000,span=1382400.000000",
                                     "id=k,frequency=14070000,modulation=USB,bandwidth=3000,audio-rate=48000,"
                                     "audio-gain=10,enabled=true,wav=" + kept_wav.string()));

    int const stopped = norvane.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << norvane.errors();
    EXPECT_THAT(file_text(trace), testing::Not(HasSubstr("\nUpdate "))) << "a refused request changes nothing";
}

}  // namespace
