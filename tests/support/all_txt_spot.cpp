/*
 * Reads ALL.TXT lines field by field with stream extraction. One function checks that a text holds
 * exactly one FT8 spot, equal to the expected one within its tolerances. The other turns each line
 * of a file into a stamp in UTC seconds, a time offset and a message.
 */
#include "tests/support/all_txt_spot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/file_text.hpp"
#include "tests/support/utc_stamp.hpp"

void expect_only_ft8_spot(std::string const& all_txt, ExpectedFt8Spot const& expected, std::string const& run_err)
{
    std::istringstream lines(all_txt);
    std::string line;
    // An empty text stops the check here, so the run's standard error is shown and no fields are
    // compared.
    ASSERT_TRUE(std::getline(lines, line)) << run_err;
    // The spot carries the interval the wall clock gave it, the dial, and the signal where it was sent.
    std::istringstream fields(line);
    std::string utc, dial, rx, mode, message;
    double snr = 0, dt = 0, audio_hz = 0;
    // std::ws drops the spaces before the message, so getline keeps the message whole, inner
    // spaces included, as in "CQ Q1ABC AA00".
    fields >> utc >> dial >> rx >> mode >> snr >> dt >> audio_hz >> std::ws;
    std::getline(fields, message);
    // Six digits, an underscore, four digits, then a second of 00, 15, 30 or 45: the start of a 15
    // s interval.
    EXPECT_THAT(utc, testing::MatchesRegex("[0-9]{6}_[0-9]{4}(00|15|30|45)")) << line;
    EXPECT_EQ(dial, expected.dial) << line;
    EXPECT_EQ(mode, "FT8") << line;
    EXPECT_NEAR(audio_hz, expected.audio_hz, 3) << line;
    EXPECT_NEAR(dt, expected.dt_s, expected.dt_tolerance_s) << line;
    EXPECT_NEAR(snr, expected.snr_db, 4.0) << line;
    EXPECT_EQ(message, expected.message) << line;
    EXPECT_FALSE(std::getline(lines, line)) << all_txt;
}

std::vector<AllTxtSpot> all_txt_spots(std::filesystem::path const& all_txt)
{
    std::vector<AllTxtSpot> spots;
    for (std::string const& line : file_lines(all_txt)) {
        std::istringstream fields(line);
        std::string stamp, dial, rx, mode, snr, audio;
        AllTxtSpot spot;
        // snr and audio are read as words and never parsed. A dt that is not a number, or a line
        // with nothing left for the message, makes getline set fail.
        fields >> stamp >> dial >> rx >> mode >> snr >> spot.dt >> audio >> std::ws;
        std::getline(fields, spot.message);
        EXPECT_FALSE(fields.fail()) << line;
        spot.utc = utc_stamp_seconds(stamp);
        spots.push_back(spot);
    }
    return spots;
}
