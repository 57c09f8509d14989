/*
 * Reads a WAV file whole and checks its 44-byte header. read_wav_sizes takes the RIFF and data
 * chunk sizes and counts the bytes behind the header. expect_whole_wav rebuilds the header the
 * program writes for the file's rate and length, and compares it byte for byte.
 */
#include "tests/support/wav_sizes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/wav_header.hpp"
#include "tests/support/file_text.hpp"

namespace {

std::uint32_t little_endian_u32(std::string const& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    // Lowest byte first: 10 27 00 00 gives 0x2710 = 10000. The cast through unsigned char keeps
    // bytes above 0x7F from being sign-extended.
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

}  // namespace

std::optional<WavSizes> read_wav_sizes(std::filesystem::path const& path)
{
    std::string const bytes = file_text(path);
    // The size check comes first, so the comparisons and reads below stay inside the string.
    // "data" at 36 is where a 44-byte header puts the data chunk.
    if (bytes.size() < wav_header_bytes || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(36, 4, "data") != 0)
        return std::nullopt;
    // The RIFF size is at offset 4 and the data size at 40.
    return WavSizes {little_endian_u32(bytes, 4), little_endian_u32(bytes, 40), bytes.size() - wav_header_bytes};
}

void expect_whole_wav(std::filesystem::path const& path)
{
    std::string const bytes = file_text(path);
    // A header with no audio behind it fails too.
    ASSERT_GT(bytes.size(), wav_header_bytes) << path;
    // The rate comes from the file itself, so a file at any rate can be checked; the rest of the
    // header must match the program's own.
    std::uint32_t const rate_hz = little_endian_u32(bytes, 24);
    auto const header = pcm16_mono_wav_header(rate_hz, static_cast<std::uint32_t>(bytes.size() - wav_header_bytes));
    EXPECT_EQ(bytes.substr(0, wav_header_bytes), std::string(header.begin(), header.end()))
        << path << " holds " << bytes.size() - wav_header_bytes << " bytes after its header";
}
