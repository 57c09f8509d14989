/*
 * Tests sig::write_png and its chunk helpers without looking inside them. The checks cover exact
 * bytes against files built independently, a pixel-for-pixel read-back through a separate decoder,
 * refusal of bad arguments with set error texts, and what is left on disk. The error texts show
 * that the writer creates "<path>.part" and then renames it onto the target. The tests check that
 * a refused, short or failed write leaves neither a .part file nor a partial target. They also
 * check that whatever already stands under the .part name is never written through. Each test runs
 * in its own TempDir, so a directory listing shows exactly what the writer left.
 */
#include "sig/modems/png_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/file_size_limit.hpp"
#include "tests/support/png_read.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes. If the file cannot be opened the stream yields nothing, so
// the result is empty and a comparison fails instead of throwing.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The order of directory_iterator is unspecified. A comparison against one name needs no sort, but
// the listing with two names is sorted before it is compared.
std::vector<std::string> directory_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

// The expected files were made independently of this code, with Python's struct and zlib:
//   chunk(t, d) = pack('>I', len(d)) + t + d + pack('>I', crc32(t + d))
//   png = signature + chunk(b'IHDR', pack('>IIBBBBB', w, h, 8, colour_type, 0, 0, 0))
//         + chunk(b'IDAT', zlib.compress(b''.join(b'\0' + row for row in rows), 6)) + chunk(b'IEND', b'')
struct ExactCase {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    int channels;
    Bytes pixels;
    Bytes file;
};

// Prints the case name on failure instead of dumping both byte vectors.
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class PngExactBytes : public ::testing::TestWithParam<ExactCase> {};

// The written bytes must match exactly, the error must stay empty, and picture.png must be the
// only entry, so no .part file is left behind.
TEST_P(PngExactBytes, SignatureHeaderDataEndAndCrcs) {
    const ExactCase& c = GetParam();
    TempDir dir;
    const fs::path path = dir / "picture.png";
    std::string error;
    ASSERT_TRUE(sig::write_png(path.string(), c.width, c.height, c.channels, c.pixels.data(), &error)) << error;
    EXPECT_EQ(error, "");
    // The expected IDAT came from zlib level 6, so equality also requires the writer's deflate
    // stream to be byte-identical to it.
    EXPECT_EQ(read_file(path), c.file);
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"picture.png"});
}

// For grey 2x2, IHDR has colour type 0 and IDAT compresses two rows of 1 filter byte plus 2
// pixels, 6 bytes raw into 0x0E = 14. For colour 2x1, the type is 2 and one row of 1 + 6 bytes
// compresses into 0x0F = 15.
INSTANTIATE_TEST_SUITE_P(
    GreyAndColour, PngExactBytes,
    ::testing::Values(
        ExactCase{"grey 2x2", 2, 2, 1, {0x00, 0xFF, 0x80, 0x7F},
                  {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
                   0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00, 0x57, 0xDD, 0x52,
                   0xF8, 0x00, 0x00, 0x00, 0x0E, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0xF8, 0xCF, 0xD0,
                   0x50, 0x0F, 0x00, 0x05, 0x81, 0x01, 0xFF, 0x84, 0x9A, 0xCE, 0x87, 0x00, 0x00, 0x00, 0x00, 0x49,
                   0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}},
        ExactCase{"colour 2x1", 2, 1, 3, {255, 0, 0, 0, 128, 255},
                  {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
                   0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7B, 0x40, 0xE8,
                   0xDD, 0x00, 0x00, 0x00, 0x0F, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xC0,
                   0xD0, 0xF0, 0x1F, 0x00, 0x08, 0x00, 0x02, 0x7F, 0x9C, 0x45, 0x40, 0x4E, 0x00, 0x00, 0x00, 0x00,
                   0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}}));

// put_be32 appends after what is already there, so the 0xAA stays first. IEND has no data: its
// length is 0 and its CRC covers only the four type bytes.
TEST(PngChunk, BigEndianLengthTypeDataAndCrc) {
    Bytes out{0xAA};
    sig::put_be32(out, 0x01020304u);
    EXPECT_EQ(out, (Bytes{0xAA, 0x01, 0x02, 0x03, 0x04}));

    Bytes end;
    sig::write_png_chunk(end, "IEND", nullptr, 0);
    EXPECT_EQ(end, (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));

    // CRC-32 of "tEXta" is 0x75F38B29 (Python: zlib.crc32(b"tEXta")).
    const std::uint8_t data[] = {'a'};
    Bytes text;
    sig::write_png_chunk(text, "tEXt", data, 1);
    EXPECT_EQ(text, (Bytes{0, 0, 0, 1, 't', 'E', 'X', 't', 'a', 0x75, 0xF3, 0x8B, 0x29}));
}

// Both lengths must throw std::length_error before anything is appended, so out keeps its three
// bytes. 2^32 would read as 0 if cut to the 32-bit length field.
TEST(PngChunk, ALengthBeyondWhatAChunkCanDeclareIsRefusedNotWrapped) {
    Bytes out{1, 2, 3};
    const std::uint8_t byte = 0;
    // The data is never read: the length is refused first.
    EXPECT_THROW(sig::write_png_chunk(out, "IDAT", &byte, sig::kPngChunkLimit + 1), std::length_error);
    EXPECT_THROW(sig::write_png_chunk(out, "IDAT", &byte, std::size_t{1} << 32), std::length_error);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

struct ReadBackCase {
    std::int32_t width;
    std::int32_t height;
    int channels;
    const char* mode;
};

void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.width << "x" << c.height << "x" << c.channels; }

class PngReadBack : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(PngReadBack, AnIndependentReaderSeesEveryPixel) {
    const ReadBackCase& c = GetParam();
    // The count is taken in size_t, so 905 x 40 x 1 is 36200 bytes and 13 x 300 x 3 is 11700
    // bytes.
    Bytes pixels(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * static_cast<std::size_t>(c.channels));
    // The seed comes from the dimensions, so each case gets a repeatable, different pattern: 37x23
    // seeds 37*31+23 = 1170.
    std::mt19937 random(static_cast<unsigned>(c.width * 31 + c.height));
    for (std::uint8_t& p : pixels) p = static_cast<std::uint8_t>(random());
    TempDir dir;
    const fs::path path = dir / "read-back.png";
    std::string error;
    ASSERT_TRUE(sig::write_png(path.string(), c.width, c.height, c.channels, pixels.data(), &error)) << error;
    // read_png is the test-support decoder. It reports mode "L" for one channel and "RGB" for
    // three.
    const PngImage decoded = read_png(path.string());
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.mode, c.mode);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    // == inside EXPECT_TRUE keeps gtest from printing tens of kilobytes on a mismatch.
    EXPECT_TRUE(decoded.pixels == pixels) << "pixels differ";
}

INSTANTIATE_TEST_SUITE_P(GreyAndColour, PngReadBack,
                         ::testing::Values(ReadBackCase{1, 1, 1, "L"}, ReadBackCase{37, 23, 1, "L"},
                                           ReadBackCase{905, 40, 1, "L"}, ReadBackCase{1, 1, 3, "RGB"},
                                           ReadBackCase{320, 17, 3, "RGB"}, ReadBackCase{13, 300, 3, "RGB"}));

struct RefusedCase {
    std::int32_t width;
    std::int32_t height;
    int channels;
    bool null_pixels;
    const char* error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << "x" << c.channels << (c.null_pixels ? " null" : "");
}

class PngRefused : public ::testing::TestWithParam<RefusedCase> {};

// error starts as "untouched" so the test proves the refusal text replaces it. The second call
// passes nullptr for error to show that a refusal needs no error sink. Neither call may leave any
// entry in the directory.
TEST_P(PngRefused, FailsWithItsTextAndTouchesNoFile) {
    const RefusedCase& c = GetParam();
    const std::uint8_t pixel[3] = {1, 2, 3};  // never read: every case fails before the pixels
    TempDir dir;
    const fs::path path = dir / "x.png";
    std::string error = "untouched";
    EXPECT_FALSE(sig::write_png(path.string(), c.width, c.height, c.channels, c.null_pixels ? nullptr : pixel, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(sig::write_png(path.string(), c.width, c.height, c.channels, c.null_pixels ? nullptr : pixel, nullptr));
    EXPECT_TRUE(directory_entries(dir.path()).empty());
}

// Null pixels are refused with the dimensions text. 65536 x 65536 is 2^32 pixels, and 2147483647
// squared still fits in 64 bits, so all three large cases are refused by size, not by wrap-around.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngRefused,
    ::testing::Values(RefusedCase{0, 1, 1, false, "invalid image dimensions"},
                      RefusedCase{1, 0, 1, false, "invalid image dimensions"},
                      RefusedCase{-5, 3, 1, false, "invalid image dimensions"},
                      RefusedCase{3, -5, 3, false, "invalid image dimensions"},
                      RefusedCase{1, 1, 1, true, "invalid image dimensions"},
                      // 3 x 715827883 is 2^31 + 1 pixels; the count is taken in 64 bits.
                      RefusedCase{3, 715827883, 1, false, "image too large"},
                      RefusedCase{65536, 65536, 3, false, "image too large"},
                      RefusedCase{2147483647, 2147483647, 1, false, "image too large"},
                      RefusedCase{1, 1, 2, false, "unsupported channel count 2"},
                      RefusedCase{1, 1, 4, false, "unsupported channel count 4"},
                      RefusedCase{1, 1, 0, false, "unsupported channel count 0"}));

// The text "cannot create <path>.part: <errno text>" shows that the first file-system step is
// creating the .part file beside the target.
TEST(PngFiles, AMissingDirectoryFailsAtTheCreateStep) {
    TempDir dir;
    const fs::path path = dir / "no-such-dir" / "x.png";
    const std::uint8_t pixel = 7;
    std::string error;
    EXPECT_FALSE(sig::write_png(path.string(), 1, 1, 1, &pixel, &error));
    EXPECT_EQ(error, "cannot create " + path.string() + ".part: No such file or directory");
}

// A file of other content is replaced. Byte 1 being 'P' shows the PNG signature is now at the
// start, and x.png is the only entry.
TEST(PngFiles, ReplacesAnExistingPictureWholeAndLeavesNoPartFile) {
    TempDir dir;
    const fs::path path = dir.write_file("x.png", "an older picture");
    const std::uint8_t pixel = 7;
    ASSERT_TRUE(sig::write_png(path.string(), 1, 1, 1, &pixel));
    const Bytes file = read_file(path);
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(file[1], 'P');
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"x.png"});
}

// What a run that ended between create and rename, or anyone else, may have left under the
// ".part" name. The picture goes into a file of its own: never through a link into another file
// (a hard link's other name may be any file of the user's), never into a FIFO.
struct StalePartCase {
    const char* name;
    // make builds the leftover at part. The two link cases point it at victim.
    void (*make)(const fs::path& part, const fs::path& victim);
    // Either the errno text expected from the create step, or empty when the picture must still be
    // written.
    std::string error;  // after "cannot create <part>: "; empty: the picture is written
};

void PrintTo(const StalePartCase& c, std::ostream* os) { *os << c.name; }

class PngStalePart : public ::testing::TestWithParam<StalePartCase> {};

// victim must keep its seven bytes and its 0600 mode whatever stood at part. On success the
// picture reads back and only victim and x.png remain, so the leftover was removed or replaced. On
// failure path must not exist.
TEST_P(PngStalePart, NeverWritesIntoWhatStandsThere) {
    TempDir dir;
    const fs::path victim = dir.write_file("victim", "keep me");
    fs::permissions(victim, fs::perms(0600));
    const fs::path path = dir / "x.png";
    const fs::path part = path.string() + ".part";
    GetParam().make(part, victim);
    const std::uint8_t pixels[] = {0x00, 0xFF, 0x80, 0x7F};
    std::string error;
    const bool written = sig::write_png(path.string(), 2, 2, 1, pixels, &error);

    EXPECT_EQ(read_file(victim), (Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
    if (!GetParam().error.empty()) {
        EXPECT_FALSE(written);
        EXPECT_EQ(error, "cannot create " + part.string() + ": " + GetParam().error);
        EXPECT_FALSE(fs::exists(path));
        return;
    }
    ASSERT_TRUE(written) << error;
    const PngImage image = read_png(path.string());
    EXPECT_EQ(image.pixels, (Bytes{0x00, 0xFF, 0x80, 0x7F}));
    std::vector<std::string> entries = directory_entries(dir.path());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"victim", "x.png"}));
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, PngStalePart,
    ::testing::Values(
        StalePartCase{"hard_link", [](const fs::path& part, const fs::path& victim) { fs::create_hard_link(victim, part); },
                      ""},
        StalePartCase{"symbolic_link",
                      [](const fs::path& part, const fs::path& victim) { fs::create_symlink(victim, part); }, ""},
        // Nobody reads this FIFO: a blocking open would hang here.
        StalePartCase{"fifo", [](const fs::path& part, const fs::path&) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); },
                      ""},
        StalePartCase{"half_written_picture",
                      [](const fs::path& part, const fs::path&) { std::ofstream(part) << "\x89PNG half"; }, ""},
        // A directory is nothing to remove: the picture is not written.
        StalePartCase{"directory",
                      [](const fs::path& part, const fs::path&) {
                          // The directory holds a file, so it cannot be removed like an empty one,
                          // and the create step ends with "File exists".
                          fs::create_directory(part);
                          std::ofstream(part / "inside") << "x";
                      },
                      "File exists"}),
    [](const ::testing::TestParamInfo<StalePartCase>& info) { return std::string(info.param.name); });

// 120000 random bytes hardly compress, so the file must run past the 4096-byte limit. The error
// names the .part file and "File too large", and the directory ends empty.
TEST(PngFiles, AShortWriteIsAFailureAndRemovesThePartFile) {
    TempDir dir;
    const fs::path path = dir / "big.png";
    Bytes noise(200 * 200 * 3);
    std::mt19937 random(5);
    for (std::uint8_t& p : noise) p = static_cast<std::uint8_t>(random());
    // A file size limit makes the kernel refuse the write part-way, as a full disk would.
    std::string error;
    bool written = false;
    {
        // The limit lives only in this block, so the test's own later writes are not limited.
        const FileSizeLimit limit(4096);
        written = sig::write_png(path.string(), 200, 200, 3, noise.data(), &error);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "cannot write " + path.string() + ".part: File too large");
    EXPECT_TRUE(directory_entries(dir.path()).empty());
}

// taken.png is a non-empty directory, so renaming the .part file onto it fails. Only the prefix is
// compared because the errno text after it is left open. The .part file must be gone and the
// directory must stay.
TEST(PngFiles, AFailedRenameRemovesThePartFileAndKeepsWhatStoodThere) {
    TempDir dir;
    const fs::path path = dir / "taken.png";
    fs::create_directory(path);
    dir.write_file("taken.png/inside", "x");
    const std::uint8_t pixel = 7;
    std::string error;
    EXPECT_FALSE(sig::write_png(path.string(), 1, 1, 1, &pixel, &error));
    EXPECT_EQ(error.rfind("cannot rename " + path.string() + ".part to " + path.string() + ": ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
    EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
