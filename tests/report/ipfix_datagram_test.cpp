/*
 * Checks the byte layout of the PSK Reporter IPFIX datagram that build_ipfix_packet assembles. The
 * layout is a 16-byte message header, an options template set, a template set, the receiver record
 * and a spot data set whose records follow the batch order and are padded to a multiple of four.
 * Smaller tests pin the pieces it is built from: put_ipfix_string, put_ipfix_set, put_u16_be,
 * ipfix_record_size, the SNR clamp, the 254-byte string limit and the 1200-byte budget. A round
 * trip through the test reader and, when tshark is installed, a pcap fed to Wireshark check the
 * same layout independently of these byte tables.
 */
#include "report/ipfix_datagram.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/version.hpp"
#include "tests/support/count_of.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/ipfix_reader.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Copies count bytes starting at begin; the caller keeps begin + count within bytes, since the
// iterators go unchecked.
Bytes slice(Bytes const& bytes, std::size_t begin, std::size_t count)
{
    return Bytes(bytes.begin() + static_cast<long>(begin), bytes.begin() + static_cast<long>(begin + count));
}

// The raw characters of text with no length prefix or terminator, to compare string fields byte by
// byte.
Bytes text_bytes(std::string const& text) { return Bytes(text.begin(), text.end()); }

// Fields go in the aggregate order of PskSpot: call, locator, frequency, time, SNR, mode.
PskSpot spot(std::string call, std::string grid, std::uint32_t frequency_hz, std::uint32_t time, std::int32_t snr,
             std::string mode)
{
    return PskSpot{std::move(call), std::move(grid), frequency_hz, time, snr, std::move(mode)};
}

// "K1ABC", "FN42" and the 14-byte software name make a 26-byte receiver record, padded to 28.
constexpr std::size_t fixed_size = 16 + 36 + 60 + 4 + 28 + 4;
// program_identifier is a char array holding its terminating null, so sizeof minus one is its
// length; any other length would shift every offset and size worked out below.
static_assert(sizeof program_identifier - 1 == 14,
              "the datagram layouts below are worked out for a software name of 14 bytes");

TEST(IpfixDatagram, EmptyBatchIsHeaderTemplatesReceiverAndEmptySpotSet)
{
    // Distinct byte patterns for export time, sequence and observation domain show that each value
    // lands at its own place in the header.
    Bytes const packet = build_ipfix_packet("K1ABC", "FN42", {}, 0x11223344, 0x55667788, 0x99AABBCC);
    // fixed_size is 148 bytes.
    ASSERT_EQ(packet.size(), fixed_size);

    // Version 10, total length 0x0094 = 148, then the three header values big-endian in the order
    // they were passed.
    EXPECT_THAT(slice(packet, 0, 16), ElementsAreArray(Bytes{0x00, 0x0A, 0x00, 0x94, 0x11, 0x22, 0x33, 0x44, 0x55,
                                                              0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}));
    // Options template set (set id 3), 0x0024 = 36 bytes, declaring template 0xB201, the id the
    // receiver record uses.
    EXPECT_THAT(slice(packet, 16, 36),
                ElementsAreArray(Bytes{0x00, 0x03, 0x00, 0x24, 0xB2, 0x01, 0x00, 0x03, 0x00, 0x01, 0x80, 0x02,
                                       0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x04, 0xFF, 0xFF, 0x00, 0x00,
                                       0x76, 0x8F, 0x80, 0x08, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x00, 0x00}));
    // Template set (set id 2) declaring template 0xB202 with seven fields: 4 set header + 4
    // template header + 6 × 8 enterprise fields + 4 for the last field, which has no enterprise
    // number, gives 0x3C = 60.
    EXPECT_THAT(slice(packet, 52, 60),
                ElementsAreArray(Bytes{0x00, 0x02, 0x00, 0x3C, 0xB2, 0x02, 0x00, 0x07,  //
                                       0x80, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F,  // sender call
                                       0x80, 0x05, 0x00, 0x04, 0x00, 0x00, 0x76, 0x8F,  // frequency
                                       0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x76, 0x8F,  // SNR
                                       0x80, 0x0A, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F,  // mode
                                       0x80, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x76, 0x8F,  // information source
                                       0x80, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F,  // sender locator
                                       0x00, 0x96, 0x00, 0x04}));
    // Data set 0xB201 of length 32. Each string is a length byte and its characters: 1 + 5 + 1 + 4
    // + 1 + 14 = 26, and two zero bytes pad that to 28.
    Bytes receiver{0xB2, 0x01, 0x00, 0x20, 5};
    for (Bytes const& part : {text_bytes("K1ABC"), Bytes{4}, text_bytes("FN42"), Bytes{14}, text_bytes(program_identifier),
                              Bytes{0, 0}})
        receiver.insert(receiver.end(), part.begin(), part.end());
    EXPECT_THAT(slice(packet, 112, 32), ElementsAreArray(receiver));
    // With no spots, the spot set is still written, as a bare 4-byte header.
    EXPECT_THAT(slice(packet, 144, 4), ElementsAreArray(Bytes{0xB2, 0x02, 0x00, 0x04}));
}

TEST(IpfixDatagram, SpotRecordsFollowInBatchOrder)
{
    std::vector<PskSpot> const spots{spot("W1AW", "FN31", 14075000, 1700000000, -10, "FT8"),
                                     spot("DL1XYZ", "", 7074000, 1700000015, 3, "FT4")};
    Bytes const packet = build_ipfix_packet("K1ABC", "FN42", spots, 1700000100, 7, 42);

    // 24 + 22 bytes of records, 2 of padding.
    ASSERT_EQ(packet.size(), fixed_size + 48);
    // Set length 0x34 = 52, the 4-byte header plus 48 bytes of records and padding; that header is
    // the last 4 bytes counted in fixed_size.
    EXPECT_THAT(slice(packet, fixed_size - 4, 4), ElementsAreArray(Bytes{0xB2, 0x02, 0x00, 0x34}));
    // Each record holds call, frequency, SNR (-10 as 0xF6), mode, a source byte of 1, locator and
    // spot time. W1AW's record is 1+4+4+1+1+3+1+1+4+4 = 24 bytes.
    Bytes expected{4, 'W', '1', 'A', 'W', 0x00, 0xD6, 0xC4, 0x78, 0xF6, 3, 'F', 'T', '8', 0x01,
                   4, 'F', 'N', '3', '1', 0x65, 0x53, 0xF1, 0x00,
                   6, 'D', 'L', '1', 'X', 'Y', 'Z', 0x00, 0x6B, 0xF0, 0xD0, 0x03, 3, 'F', 'T', '4', 0x01,
                   0,  // empty locator: only its length byte
                   0x65, 0x53, 0xF1, 0x0F, 0x00, 0x00};
    EXPECT_THAT(slice(packet, fixed_size, 48), ElementsAreArray(expected));

    // Parses the datagram back with the test-support reader; the header values and the second
    // record's fields must come out as they were built.
    IpfixMessage const message = read_ipfix_message(packet);
    EXPECT_EQ(message.version, 10);
    EXPECT_EQ(message.export_time, 1700000100u);
    EXPECT_EQ(message.sequence, 7u);
    EXPECT_EQ(message.observation_domain, 42u);
    EXPECT_EQ(message.receiver_call, "K1ABC");
    EXPECT_EQ(message.software, program_identifier);
    ASSERT_EQ(message.spots.size(), 2u);
    EXPECT_EQ(message.spots[1].sender_call, "DL1XYZ");
    EXPECT_EQ(message.spots[1].frequency_hz, 7074000u);
    // The two zero bytes after the 46 bytes of records.
    EXPECT_EQ(message.spot_padding, 2u);
}

TEST(IpfixDatagram, RecordsOfSixtyOneBytesGetThreeBytesOfPadding)
{
    // 1 + 45 + 4 + 1 + 1 + 3 + 1 + 1 + 0 + 4 = 61 bytes, so padding to a multiple of four adds 3.
    std::vector<PskSpot> const spots{spot(std::string(45, 'A'), "", 14074000, 1, 0, "FT8")};
    EXPECT_EQ(ipfix_record_size(spots[0]), 61u);
    Bytes const packet = build_ipfix_packet("K1ABC", "FN42", spots, 0, 0, 0);
    ASSERT_EQ(packet.size(), fixed_size + 64);
    // 0x44 = 68, which is the 4-byte set header plus 64.
    EXPECT_THAT(slice(packet, fixed_size - 4, 4), ElementsAreArray(Bytes{0xB2, 0x02, 0x00, 0x44}));
    EXPECT_THAT(slice(packet, packet.size() - 3, 3), ElementsAreArray(Bytes{0, 0, 0}));
}

struct SnrCase {
    std::int32_t snr;
    unsigned char byte;
};

class IpfixSnr : public ::testing::TestWithParam<SnrCase> {};

// The SNR is limited to -128..127 and written as its two's-complement byte: 200 becomes 0x7F, -300
// becomes 0x80 and -1 is 0xFF.
TEST_P(IpfixSnr, IsClampedToOneSignedByte)
{
    Bytes const packet = build_ipfix_packet("K1ABC", "FN42", {spot("W1AW", "", 14075000, 0, GetParam().snr, "FT8")}, 0,
                                            0, 0);
    // call (5 bytes) and frequency (4) come first in the record.
    EXPECT_EQ(packet[fixed_size + 9], GetParam().byte);
}

INSTANTIATE_TEST_SUITE_P(Table, IpfixSnr,
                         ::testing::Values(SnrCase{200, 0x7F}, SnrCase{127, 0x7F}, SnrCase{-300, 0x80},
                                           SnrCase{-128, 0x80}, SnrCase{-1, 0xFF}, SnrCase{0, 0x00}));

TEST(IpfixDatagram, StringsLongerThan254BytesAreRefused)
{
    Bytes out;
    // 254 is the longest string accepted: length byte 0xFE, then 254 characters.
    put_ipfix_string(out, std::string(254, 'X'));
    EXPECT_EQ(out.size(), 255u);
    EXPECT_EQ(out[0], 0xFE);
    EXPECT_EQ(error_of([] {
                  Bytes more;
                  put_ipfix_string(more, std::string(255, 'X'));
              }),
              "PSK Reporter string exceeds 254 bytes");
    // The same limit applies to a spot's strings when the whole packet is built.
    EXPECT_EQ(error_of([] { build_ipfix_packet("K1ABC", "FN42", {spot(std::string(255, 'W'), "", 1, 0, 0, "FT8")}, 0, 0, 0); }),
              "PSK Reporter string exceeds 254 bytes");
}

TEST(IpfixDatagram, ExactlyTheBudgetIsAcceptedOneRecordByteMoreIsNot)
{
    // Four records of 263 bytes fill the 1052 bytes left after the fixed part.
    std::vector<PskSpot> spots(4, spot(std::string(247, 'K'), "", 14074000, 0, 0, "FT8"));
    // 148 + 4 × 263 = 1200, where 263 = 1 + 247 + 4 + 1 + 1 + 3 + 1 + 1 + 0 + 4. Since 1052 is a
    // multiple of four, no padding is added.
    EXPECT_EQ(build_ipfix_packet("K1ABC", "FN42", spots, 0, 0, 0).size(), 1200u);
    // One more call byte makes 1201 before any padding, which is over the budget.
    spots[3].sender_call += 'K';
    EXPECT_EQ(error_of([&] { build_ipfix_packet("K1ABC", "FN42", spots, 0, 0, 0); }),
              "PSK Reporter packet exceeds 1200-byte datagram budget");
}

TEST(IpfixDatagram, SetsArePaddedInPlace)
{
    Bytes out{0xAA};
    Bytes content{1, 2, 3, 4, 5};
    // put_ipfix_set pads its content argument in place to a multiple of four. It then appends set
    // id, length 4 + 8 = 12 and the padded content after whatever out already holds.
    put_ipfix_set(out, 0xB202, content);
    EXPECT_THAT(content, ElementsAreArray(Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_THAT(out, ElementsAreArray(Bytes{0xAA, 0xB2, 0x02, 0x00, 0x0C, 1, 2, 3, 4, 5, 0, 0, 0}));
    Bytes word;
    // Big-endian, high byte first.
    put_u16_be(word, 0x1234);
    EXPECT_THAT(word, ElementsAreArray(Bytes{0x12, 0x34}));
}

// A pcap file of IPv4/UDP packets to the collector port, for an independent dissector.
void write_pcap(std::filesystem::path const& path, std::vector<Bytes> const& datagrams)
{
    auto le32 = [](Bytes& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto le16 = [](Bytes& out, std::uint16_t v) {
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>(v >> 8));
    };
    Bytes file;
    // Global header: magic, version 2.4, zero time zone and accuracy, and a snap length of 65535.
    le32(file, 0xA1B2C3D4);
    le16(file, 2);
    le16(file, 4);
    le32(file, 0);
    le32(file, 0);
    le32(file, 65535);
    le32(file, 228);  // raw IPv4
    for (Bytes const& payload : datagrams) {
        // IPv4 header with version 4, a five-word header, don't-fragment set, TTL 64 and protocol
        // 17 (UDP); the checksum stays zero until it is computed below.
        Bytes packet{0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        std::uint16_t const total = static_cast<std::uint16_t>(20 + 8 + payload.size());
        packet[2] = static_cast<unsigned char>(total >> 8);
        packet[3] = static_cast<unsigned char>(total & 0xFF);
        // The header checksum is the one's-complement sum of the ten 16-bit words, taken with the
        // checksum field at zero, with carries folded back in and the result inverted.
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2)
            sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        packet[10] = static_cast<unsigned char>((~sum >> 8) & 0xFF);
        packet[11] = static_cast<unsigned char>(~sum & 0xFF);
        std::uint16_t const udp_length = static_cast<std::uint16_t>(8 + payload.size());
        // UDP source port, destination port, length and a zero checksum, which for UDP over IPv4
        // means no checksum.
        for (std::uint16_t v : {std::uint16_t{40000}, std::uint16_t{4739}, udp_length, std::uint16_t{0}}) {
            packet.push_back(static_cast<unsigned char>(v >> 8));
            packet.push_back(static_cast<unsigned char>(v & 0xFF));
        }
        packet.insert(packet.end(), payload.begin(), payload.end());
        // Per-packet header: seconds, microseconds, then captured and original length, which are
        // equal because nothing is truncated.
        le32(file, 1700000000);
        le32(file, 0);
        le32(file, static_cast<std::uint32_t>(packet.size()));
        le32(file, static_cast<std::uint32_t>(packet.size()));
        file.insert(file.end(), packet.begin(), packet.end());
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(file.data()), static_cast<long>(file.size()));
}

bool have_tshark()
{
    // command -v exits with 0 only when tshark is found on the path.
    return run_process({"sh", "-c", "command -v tshark"}).exit_status == 0;
}

TEST(IpfixDatagram, WiresharkDissectsTheMessagesAsIpfix)
{
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    std::vector<PskSpot> const spots{spot("W1AW", "FN31", 14075000, 1700000000, -10, "FT8"),
                                     spot("DL1XYZ", "", 7074000, 1700000015, 3, "FT4"),
                                     spot("JA1ABC", "PM95", 21074000, 1700000030, 12, "JS8")};
    write_pcap(dir / "psk.pcap", {build_ipfix_packet("K1ABC", "FN42", {}, 1700000100, 0, 77),
                                  build_ipfix_packet("K1ABC", "FN42", spots, 1700000400, 0, 77)});
    // -2 dissects in two passes, -d sends port 4739 to the cflow dissector, which reads IPFIX, and
    // -V prints every field.
    ProcessResult const result = run_process(
        {"tshark", "-n", "-r", (dir / "psk.pcap").string(), "-2", "-d", "udp.port==4739,cflow", "-V"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::string const& out = result.out;
    // 45569 and 45570 are 0xB201 and 0xB202, the template ids built above. The empty batch shows
    // as 0 flows and the three-spot batch as 3.
    for (char const* line : {"Version: 10", "ExportTime: 1700000100", "ExportTime: 1700000400", "FlowSequence: 0",
                             "Observation Domain Id: 77",
                             "Options Template (Id = 45569) (Scope Count = 1; Data Count = 2)",
                             "Template (Id = 45570, Count = 7)", "Set 4 [id=45570] (0 flows)",
                             "Set 4 [id=45570] (3 flows)"})
        EXPECT_THAT(out, HasSubstr(line));
    // The spot records, read through the template: calls, frequencies, SNR, mode, locators, times.
    std::string const flows = out.substr(out.find("(3 flows)"));
    // Holds only the text from the second message's data set onward, so the checks below see just
    // the three spots.
    EXPECT_THAT(flows, Not(HasSubstr("Malformed")));
    // Values are printed raw as hex: W1AW's call, 14075000 Hz and SNR -10 match the byte layout
    // checked above.
    for (char const* value : {"Type 1: Value (hex bytes): 57 31 41 57", "Type 5: Value (hex bytes): 00 d6 c4 78",
                              "Type 6: Value (hex bytes): f6", "Type 10: Value (hex bytes): 4a 53 38",
                              "Type 3: Value (hex bytes): 50 4d 39 35", "StartTime: Nov 14, 2023 22:13:35"})
        EXPECT_THAT(flows, HasSubstr(value));
    // The empty locator of the second spot is a zero-length field: two locators shown for three spots.
    EXPECT_EQ(count_of(flows, "Type 3: Value"), 2u);
}

}  // namespace
