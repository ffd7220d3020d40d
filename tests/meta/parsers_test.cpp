// Container parsers on the repository's fixtures and on hand-built files whose
// bytes are annotated row by row: well-formed files, truncation at every
// length, lying length fields near 2^32, fill bytes, standalone markers, odd
// RIFF chunks with and without their pad byte and GIF sub-block chains.
#include "meta/parsers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/test_support.h"

using meta::detail::IsTextChunk;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::Fixture;
using testing_support::ReadBytes;

// ASCII text as bytes, without a terminating zero.
Bytes T(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Joins the parts in order into one buffer, so the offsets noted beside each row in the tables
// below are running sums of the row sizes. For example, Cat({{0xFF, 0xD8}, {0xFF, 0xE1, 0x00,
// 0x0A}}) is six bytes and the next row starts at offset 6.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Supplies runs of fill bytes, colour tables and filler behind a lying length field, so a case can
// be sized without writing every byte.
Bytes Repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// The first n bytes in a buffer of exactly n bytes, so that any read past the
// end is a heap overflow the address sanitizer reports.
Bytes Prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

using SegT = std::tuple<int, std::uint64_t, std::uint64_t>;  // marker, offset, size
// Flattens the parser's segments into (marker, offset, size) tuples in the order the parser found
// them. This lets EXPECT_EQ compare a whole list and print both lists when they differ.
std::vector<SegT> Segs(const std::vector<meta::detail::Seg>& v) {
  std::vector<SegT> out;
  for (const meta::detail::Seg& s : v) out.emplace_back(s.marker, s.offset, s.size);
  return out;
}

// ---------------------------------------------------------------- JPEG

// A small, complete JPEG head: SOI, APP1 EXIF, COM, DQT stub, SOS.
Bytes SmallJpeg() {
  // Rows are 2, 12, 7, 5, 10 and 4 bytes long, which puts COM at 14, DQT at 21 and SOS at 26, and
  // makes the whole head 40 bytes. Each segment's size counts its two marker bytes plus its length
  // field: APP1 with length 10 takes 12 bytes.
  return Cat({
      {0xFF, 0xD8},                                                  // 0 SOI
      {0xFF, 0xE1, 0x00, 0x0A, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I'},  // 2 APP1, length 10
      {0xFF, 0xFE, 0x00, 0x05, 'h', 'i', '!'},                       // 14 COM, length 5
      {0xFF, 0xDB, 0x00, 0x03, 0x00},                                // 21 DQT stub, length 3
      {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0},                   // 26 SOS
      {0x12, 0x34, 0xFF, 0xD9},                                      // scan data, EOI
  });
}

// One hand-built JPEG and what ParseJpeg should say about it. The scan offset and segment list are
// only compared when ok is true, so failing cases leave them zero and empty.
struct JpegCase {
  const char* name;
  Bytes bytes;
  bool ok;
  std::uint64_t scan;
  std::vector<SegT> segs;
};

TEST(ParsersJpeg, Table) {
  // In every expected list a segment's offset is the 0xFF that starts its marker and its size is 2
  // plus the length field. SOI and SOS themselves are not listed, and the scan value is the offset
  // of the SOS marker. In "fill bytes", fill sits at 2, 3 and 4, and APP0 starts at 5 with size 2
  // + 4 = 6. Standalone markers such as RST and TEM get size 2 because they carry no length.
  const JpegCase cases[] = {
      {"well formed", SmallJpeg(), true, 26, {{0xE1, 2, 12}, {0xFE, 14, 7}, {0xDB, 21, 5}}},
      {"fill bytes before a segment and before SOS",
       Cat({{0xFF, 0xD8},                        // SOI
            {0xFF, 0xFF, 0xFF},                  // 2 three fill bytes
            {0xFF, 0xE0, 0x00, 0x04, 'a', 'b'},  // 5 APP0: offset is the last 0xFF
            {0xFF},                              // 11 one fill byte
            {0xFF, 0xDA, 0x00, 0x02}}),          // 12 SOS
       true,
       12,
       {{0xE0, 5, 6}}},
      {"standalone markers carry no length",
       Cat({{0xFF, 0xD8},                // SOI
            {0xFF, 0xD0},                // 2 RST0
            {0xFF, 0x01},                // 4 TEM
            {0xFF, 0xD7},                // 6 RST7
            {0xFF, 0xD8},                // 8 a second SOI
            {0xFF, 0xDA, 0x00, 0x02}}),  // 10 SOS
       true,
       10,
       {{0xD0, 2, 2}, {0x01, 4, 2}, {0xD7, 6, 2}, {0xD8, 8, 2}}},
      {"length 2 is an empty segment",
       Cat({{0xFF, 0xD8}, {0xFF, 0xE2, 0x00, 0x02}, {0xFF, 0xDA, 0x00, 0x02}}),
       true,
       6,
       {{0xE2, 2, 4}}},
      {"segment ending exactly at SOS",
       Cat({{0xFF, 0xD8}, {0xFF, 0xFE, 0x00, 0x03, 'x'}, {0xFF, 0xDA, 0x00, 0x02}}),
       true,
       7,
       {{0xFE, 2, 5}}},
      {"APP length 1",
       Cat({{0xFF, 0xD8}, {0xFF, 0xE1, 0x00, 0x01}, {0xFF, 0xDA, 0x00, 0x02}}),
       false,
       0,
       {}},
      {"APP length 0",
       Cat({{0xFF, 0xD8}, {0xFF, 0xE1, 0x00, 0x00}, {0xFF, 0xDA, 0x00, 0x02}}),
       false,
       0,
       {}},
      {"APP ends one byte past the end of the file",
       Cat({{0xFF, 0xD8}, {0xFF, 0xE1, 0x00, 0x09}, T("Exif"), {0, 0, 0}}),
       false,
       0,
       {}},
      {"APP length 0xFFFF on a small file",
       Cat({{0xFF, 0xD8}, {0xFF, 0xE1, 0xFF, 0xFF}, Repeat(0, 20), {0xFF, 0xDA, 0x00, 0x02}}),
       false,
       0,
       {}},
      {"EOI without any SOS",
       Cat({{0xFF, 0xD8}, {0xFF, 0xFE, 0x00, 0x02}, {0xFF, 0xD9}, {0, 0}}),
       false,
       0,
       {}},
      // Junk between segments is skipped up to the next 0xFF, as decoders do.
      {"byte other than 0xFF where a marker should be",
       Cat({{0xFF, 0xD8}, {0xFF, 0xFE, 0x00, 0x02}, {0x00, 0xFF, 0xDA, 0x00, 0x02}}),
       true,
       7,
       {{0xFE, 2, 4}}},
      {"junk between two segments",
       Cat({{0xFF, 0xD8},                   // SOI
            {0xFF, 0xFE, 0x00, 0x03, 'x'},  // 2 COM
            {'j', 'u', 'n', 'k'},           // 7
            {0xFF, 0xE1, 0x00, 0x03, 'y'},  // 11 APP1
            {0x00},                         // 16
            {0xFF, 0xDA, 0x00, 0x02}}),     // 17 SOS
       true,
       17,
       {{0xFE, 2, 5}, {0xE1, 11, 5}}},
      // 0xFF 0x00 is junk as well: what looks like its length does not
      // swallow the segment behind it.
      {"stuffed zero before a segment",
       Cat({{0xFF, 0xD8},                   // SOI
            {0xFF, 0x00, 0x00, 0x06},       // 2 junk
            {0xFF, 0xFE, 0x00, 0x03, 'x'},  // 6 COM
            {0xFF, 0xDA, 0x00, 0x02}}),     // 11 SOS
       true,
       11,
       {{0xFE, 6, 5}}},
      {"junk to the end",
       Cat({{0xFF, 0xD8}, {0xFF, 0xFE, 0x00, 0x02}, Repeat(0x11, 30)}),
       false,
       0,
       {}},
      {"no SOI", Cat({{0xFF, 0xD9}, {0xFF, 0xDA, 0x00, 0x02}}), false, 0, {}},
      {"five bytes", Cat({{0xFF, 0xD8}, {0xFF, 0xDA, 0x00}}), false, 0, {}},
      // SOS needs four bytes from its position (marker and length) to count.
      {"SOS in the last three bytes",
       Cat({{0xFF, 0xD8}, {0xFF, 0xFE, 0x00, 0x02}, {0xFF, 0xDA, 0}}),
       false,
       0,
       {}},
      {"only fill bytes after SOI", Cat({{0xFF, 0xD8}, Repeat(0xFF, 30)}), false, 0, {}},
      {"empty", {}, false, 0, {}},
  };
  // SCOPED_TRACE puts the case name into any failure message. ASSERT_EQ on the result returns from
  // the whole test, so the first wrong verdict hides the cases after it.
  for (const JpegCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<meta::detail::Seg> segs;
    std::uint64_t scan = 0;
    // Uses the pointer-and-size form, so a Prefix buffer reports its exact length. The vector form
    // is exercised in ClearsTheListFirst.
    ASSERT_EQ(meta::detail::ParseJpeg(c.bytes.data(), c.bytes.size(), &segs, &scan), c.ok);
    if (c.ok) {
      EXPECT_EQ(scan, c.scan);
      EXPECT_EQ(Segs(segs), c.segs);
    }
  }
}

// Cuts SmallJpeg at every length from 0 to 40, each in an exact-size buffer, so a read beyond the
// cut is caught by the sanitizer rather than landing in spare capacity.
TEST(ParsersJpeg, TruncatedAtEveryLength) {
  const Bytes full = SmallJpeg();
  for (std::size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes b = Prefix(full, n);
    std::vector<meta::detail::Seg> segs;
    std::uint64_t scan = 0;
    // SOS at 26 counts once its marker and length are in the buffer.
    const bool ok = meta::detail::ParseJpeg(b.data(), b.size(), &segs, &scan);
    // SOS starts at 26 and needs its two marker bytes and two length bytes, so 26 + 4 = 30 is the
    // first length that succeeds. Lengths 30 to 40 pass even though scan data and EOI are cut off.
    // Each of them lists the same three segments.
    EXPECT_EQ(ok, n >= 30);
    if (ok) {
      EXPECT_EQ(segs.size(), 3u);
    }
  }
}

// Starts the output list with five default entries. Getting three back shows ParseJpeg replaces
// the list's contents rather than appending to them.
TEST(ParsersJpeg, ClearsTheListFirst) {
  const Bytes b = SmallJpeg();
  std::vector<meta::detail::Seg> segs(5);
  std::uint64_t scan = 0;
  // Vector overload of ParseJpeg, taking the whole buffer.
  ASSERT_TRUE(meta::detail::ParseJpeg(b, &segs, &scan));
  EXPECT_EQ(segs.size(), 3u);
}

// A repository JPEG with its expected SOS offset and segment list.
struct JpegFixture {
  const char* file;
  std::uint64_t scan;
  std::vector<SegT> segs;
};

TEST(ParsersJpeg, Fixtures) {
  // Each fixture's segments tile the head with no gaps. For jpeg_gray.jpg, 2 + 18 = 20, 20 + 69 =
  // 89, 89 + 13 = 102, 102 + 23 = 125 and 125 + 34 = 159, which is the scan offset. The same holds
  // for the other two: 200 + 26 = 226 and 263 + 34 = 297.
  const JpegFixture cases[] = {
      {"jpeg_gray.jpg",
       159,
       {{0xE0, 2, 18}, {0xDB, 20, 69}, {0xC0, 89, 13}, {0xC4, 102, 23}, {0xC4, 125, 34}}},
      {"jpeg_progressive.jpg",
       226,
       {{0xE0, 2, 18},
        {0xDB, 20, 69},
        {0xDB, 89, 69},
        {0xC2, 158, 19},
        {0xC4, 177, 23},
        {0xC4, 200, 26}}},
      {"jpeg_cmyk.jpg",
       297,
       {{0xEE, 2, 16},
        {0xDB, 18, 69},
        {0xDB, 87, 69},
        {0xC0, 156, 22},
        {0xC4, 178, 25},
        {0xC4, 203, 34},
        {0xC4, 237, 26},
        {0xC4, 263, 34}}},
  };
  for (const JpegFixture& c : cases) {
    SCOPED_TRACE(c.file);
    // An empty buffer means the fixture could not be read. It is asserted separately so a missing
    // file is not reported as a parser failure.
    const Bytes b = ReadBytes(Fixture(c.file));
    ASSERT_FALSE(b.empty());
    std::vector<meta::detail::Seg> segs;
    std::uint64_t scan = 0;
    ASSERT_TRUE(meta::detail::ParseJpeg(b, &segs, &scan));
    EXPECT_EQ(scan, c.scan);
    EXPECT_EQ(Segs(segs), c.segs);
  }
}

// ---------------------------------------------------------------- PNG

Bytes Be32(std::uint32_t v) {
  // Most significant byte first, the order of PNG lengths: Be32(13) is {0, 0, 0, 13}.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// Least significant byte first, the order of RIFF chunk sizes: Le32(4) is {4, 0, 0, 0}.
Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
// Built from the parser's own signature constant; ParsersConstants pins that constant to its
// expected bytes.
Bytes Sig() { return Bytes(meta::detail::kPngSig, meta::detail::kPngSig + 8); }
// A chunk with a zero CRC: the parser never looks at it.
Bytes PngChunk(const char* type, const Bytes& data) {
  // A chunk is 4 length bytes, 4 type bytes, the data and 4 CRC bytes, so it takes 12 +
  // data.size() bytes. The length field counts only the data.
  return Cat({Be32(static_cast<std::uint32_t>(data.size())), T(type), data, {0, 0, 0, 0}});
}
// IHDR's 13 data bytes make a 25-byte chunk, so a chunk after signature and IHDR starts at 8 + 25
// = 33. IEND has no data and takes 12 bytes.
Bytes Ihdr() { return PngChunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}); }
Bytes Iend() { return PngChunk("IEND", {}); }

using ChunkT = std::tuple<std::string, std::uint64_t, std::uint64_t>;  // type, offset, length
// Besides flattening, checks each chunk's data offset sits 8 bytes past its start, just after the
// length and type fields.
std::vector<ChunkT> Chunks(const std::vector<meta::detail::Chunk>& v) {
  std::vector<ChunkT> out;
  for (const meta::detail::Chunk& c : v) {
    EXPECT_EQ(c.dataOffset, c.offset + 8);
    out.emplace_back(c.type, c.offset, c.length);
  }
  return out;
}

// One hand-built PNG and its expected chunk list, compared only when ok is true.
struct PngCase {
  const char* name;
  Bytes bytes;
  bool ok;
  std::vector<ChunkT> chunks;
};

TEST(ParsersPng, Table) {
  // For the first case the tEXt data is 5 + 1 + 1 = 7 bytes, so its chunk takes 19 bytes and IEND
  // starts at 33 + 19 = 52. "Twenty bytes" is the 8-byte signature and a 12-byte IEND. The three
  // huge lengths each promise far more than the few bytes that follow. The wrong-signature case
  // differs from the real signature only in its last byte.
  const PngCase cases[] = {
      // Chunks at 8, 33 and 52; the tEXt data is "Title", a zero and "x".
      {"signature, IHDR, tEXt, IEND",
       Cat({Sig(), Ihdr(), PngChunk("tEXt", Cat({T("Title"), {0}, T("x")})), Iend()}),
       true,
       {{"IHDR", 8, 13}, {"tEXt", 33, 7}, {"IEND", 52, 0}}},
      {"twenty bytes: signature and IEND", Cat({Sig(), Iend()}), true, {{"IEND", 8, 0}}},
      {"garbage after IEND",
       Cat({Sig(), Ihdr(), Iend(), T("trailing junk"), {0xFF, 0xFF}}),
       true,
       {{"IHDR", 8, 13}, {"IEND", 33, 0}}},
      {"wrong CRC",
       Cat({Sig(), Be32(13), T("IHDR"), Repeat(1, 13), {0xDE, 0xAD, 0xBE, 0xEF}, Iend()}),
       true,
       {{"IHDR", 8, 13}, {"IEND", 33, 0}}},
      {"chunks in any order, no IHDR",
       Cat({Sig(), PngChunk("zTXt", {1}), Iend()}),
       true,
       {{"zTXt", 8, 1}, {"IEND", 21, 0}}},
      {"no IEND", Cat({Sig(), Ihdr(), PngChunk("IDAT", {1, 2})}), false, {}},
      {"nineteen bytes", Cat({Sig(), Be32(0), T("IEN"), {0, 0, 0, 0}}), false, {}},
      {"last chunk length points one past the end",
       Cat({Sig(), Ihdr(), Be32(1), T("IEND"), {0, 0, 0, 0}}),
       false,
       {}},
      {"length 0xFFFFFFFF",
       Cat({Sig(), Be32(0xFFFFFFFF), T("tEXt"), Repeat(0, 8), Iend()}),
       false,
       {}},
      // 0xFFFFFFF4 + 12 wraps to 0 in 32 bits.
      {"length 0xFFFFFFF4",
       Cat({Sig(), Be32(0xFFFFFFF4), T("tEXt"), Repeat(0, 8), Iend()}),
       false,
       {}},
      {"length 0x80000000",
       Cat({Sig(), Be32(0x80000000), T("tEXt"), Repeat(0, 8), Iend()}),
       false,
       {}},
      {"wrong signature",
       Cat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x00}, Ihdr(), Iend()}),
       false,
       {}},
      {"IEND cut short by one byte", Prefix(Cat({Sig(), Ihdr(), Iend()}), 44), false, {}},
  };
  // Same pattern as the JPEG table: the trace names the case, and chunks are compared only for
  // files that parse.
  for (const PngCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<meta::detail::Chunk> chunks;
    ASSERT_EQ(meta::detail::ParsePng(c.bytes.data(), c.bytes.size(), &chunks), c.ok);
    if (c.ok) {
      EXPECT_EQ(Chunks(chunks), c.chunks);
    }
  }
}

TEST(ParsersPng, TruncatedAtEveryLength) {
  // 8 + 25 + 19 + 12 = 64 bytes; the iTXt data is 1 + 5 + 1 = 7 bytes.
  const Bytes full =
      Cat({Sig(), Ihdr(), PngChunk("iTXt", Cat({T("k"), {0, 0, 0, 0, 0}, T("v")})), Iend()});
  for (std::size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes b = Prefix(full, n);
    std::vector<meta::detail::Chunk> chunks;
    // Only the full file passes. Every shorter prefix lacks a complete IEND, including one that
    // stops cleanly after the iTXt chunk.
    EXPECT_EQ(meta::detail::ParsePng(b.data(), b.size(), &chunks), n == full.size());
  }
}

TEST(ParsersPng, Fixtures) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"png_gray2.png", {"IHDR", "gAMA", "bKGD", "tIME", "IDAT", "tEXt", "tEXt", "IEND"}},
      {"png_palette_trns.png",
       {"IHDR", "gAMA", "cHRM", "PLTE", "tRNS", "tIME", "IDAT", "tEXt", "tEXt", "IEND"}},
      {"png_interlaced.png",
       {"IHDR", "gAMA", "cHRM", "bKGD", "tIME", "caNv", "IDAT", "tEXt", "tEXt", "IEND"}},
  };
  // Each fixture's chunk types must come back in file order, repeats included.
  for (const auto& [file, types] : cases) {
    SCOPED_TRACE(file);
    const Bytes b = ReadBytes(Fixture(file));
    std::vector<meta::detail::Chunk> chunks;
    ASSERT_TRUE(meta::detail::ParsePng(b, &chunks));
    std::vector<std::string> got;
    for (const meta::detail::Chunk& c : chunks) got.push_back(c.type);
    EXPECT_EQ(got, types);
    // The chunks tile the file from the signature to its end.
    std::uint64_t next = 8;
    // Each chunk must start where the previous one ended: 8 for the first, then offset + length +
    // 12.
    for (const meta::detail::Chunk& c : chunks) {
      EXPECT_EQ(c.offset, next);
      next = c.offset + c.length + 12;
    }
    // The last chunk must end exactly at the end of the file, so these fixtures carry no bytes
    // after IEND.
    EXPECT_EQ(next, b.size());
  }
}

// Only the exact, case-sensitive types tEXt, zTXt and iTXt count. A longer or shorter string, an
// empty string and a null pointer all give false.
TEST(ParsersPng, IsTextChunk) {
  const std::pair<const char*, bool> cases[] = {
      {"tEXt", true},   {"zTXt", true}, {"iTXt", true},  {"TEXT", false}, {"text", false},
      {"tEXt ", false}, {"tEX", false}, {"IHDR", false}, {"", false},     {nullptr, false},
  };
  for (const auto& [type, want] : cases) {
    // SCOPED_TRACE cannot take a null pointer, so the null case is named by hand.
    SCOPED_TRACE(type ? type : "(null)");
    EXPECT_EQ(meta::detail::IsTextChunk(type), want);
  }
}

// ---------------------------------------------------------------- WebP

// RIFF header with a size field the parser ignores.
Bytes Riff(std::uint32_t riffSize = 0) { return Cat({T("RIFF"), Le32(riffSize), T("WEBP")}); }
// Writes the fourcc, a little-endian size that counts only the data, then the data. An odd-sized
// chunk gets one zero pad byte unless pad is false, so {1, 2, 3} takes 4 + 4 + 3 + 1 = 12 bytes.
Bytes RiffChunkBytes(const char* id, const Bytes& data, bool pad = true) {
  Bytes out = Cat({T(id), Le32(static_cast<std::uint32_t>(data.size())), data});
  if (pad && (data.size() & 1)) out.push_back(0);
  return out;
}

using RiffT =
    std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>;  // id, offset, size, span
// Span is the number of bytes a chunk takes in the file: its 8-byte header, its data and the pad
// byte if present. Each chunk's data must start 8 bytes past its offset.
std::vector<RiffT> Riffs(const std::vector<meta::detail::RiffChunk>& v) {
  std::vector<RiffT> out;
  for (const meta::detail::RiffChunk& c : v) {
    EXPECT_EQ(c.dataOffset, c.offset + 8);
    out.emplace_back(c.fourcc, c.offset, c.size, c.span);
  }
  return out;
}

// One hand-built WebP and its expected chunk list, compared only when ok is true.
struct WebpCase {
  const char* name;
  Bytes bytes;
  bool ok;
  std::vector<RiffT> chunks;
};

TEST(ParsersWebp, Table) {
  // The first chunk always starts at 12, after "RIFF", the size field and "WEBP". VP8X with 3 data
  // bytes spans 8 + 3 + 1 = 12, so EXIF starts at 24 and spans 8 + 2 = 10. A final odd chunk
  // without its pad spans 11 instead of 12. The RIFF size field is ignored, which is why
  // 0xFFFFFFFF passes in the twenty-byte case.
  const WebpCase cases[] = {
      {"one even chunk",
       Cat({Riff(), RiffChunkBytes("VP8L", {1, 2, 3, 4})}),
       true,
       {{"VP8L", 12, 4, 12}}},
      {"odd chunk with its pad byte, then another",
       Cat({Riff(), RiffChunkBytes("VP8X", {1, 2, 3}),  // 12: 8 + 3 + pad
            RiffChunkBytes("EXIF", {5, 6})}),           // 24
       true,
       {{"VP8X", 12, 3, 12}, {"EXIF", 24, 2, 10}}},
      {"final odd chunk with its pad byte",
       Cat({Riff(), RiffChunkBytes("VP8L", {1, 2}), RiffChunkBytes("XMP ", {'<', 'x', '>'})}),
       true,
       {{"VP8L", 12, 2, 10}, {"XMP ", 22, 3, 12}}},
      {"final odd chunk without its pad byte",
       Cat({Riff(), RiffChunkBytes("VP8L", {1, 2}),
            RiffChunkBytes("XMP ", {'<', 'x', '>'}, /*pad=*/false)}),
       true,
       {{"VP8L", 12, 2, 10}, {"XMP ", 22, 3, 11}}},
      {"seven trailing bytes are ignored",
       Cat({Riff(), RiffChunkBytes("VP8L", {1, 2, 3, 4}), Repeat(0xEE, 7)}),
       true,
       {{"VP8L", 12, 4, 12}}},
      {"twenty bytes: one empty chunk",
       Cat({Riff(0xFFFFFFFF), T("VP8 "), Le32(0)}),
       true,
       {{"VP8 ", 12, 0, 8}}},
      {"eight trailing bytes form a chunk header",
       Cat({Riff(), RiffChunkBytes("VP8L", {1, 2, 3, 4}), T("JUNK"), Le32(0)}),
       true,
       {{"VP8L", 12, 4, 12}, {"JUNK", 24, 0, 8}}},
      {"size one past the end", Cat({Riff(), T("VP8L"), Le32(5), {1, 2, 3, 4}}), false, {}},
      {"size 0xFFFFFFFF", Cat({Riff(), T("VP8L"), Le32(0xFFFFFFFF), Repeat(0, 12)}), false, {}},
      // 0xFFFFFFF8 + 8 wraps to 0 in 32 bits.
      {"size 0xFFFFFFF8", Cat({Riff(), T("VP8L"), Le32(0xFFFFFFF8), Repeat(0, 12)}), false, {}},
      {"second chunk lies",
       Cat({Riff(), RiffChunkBytes("VP8L", {1, 2}), T("EXIF"), Le32(0x7FFFFFFF)}),
       false,
       {}},
      {"nineteen bytes", Cat({Riff(), T("VP8 "), {0, 0, 0}}), false, {}},
      {"RIFX", Cat({T("RIFX"), Le32(0), T("WEBP"), RiffChunkBytes("VP8L", {1, 2})}), false, {}},
      {"not WEBP", Cat({T("RIFF"), Le32(0), T("WAVE"), RiffChunkBytes("fmt ", {1, 2})}), false, {}},
  };
  // Same pattern as the other tables: the trace names the case, and chunks are compared only when
  // parsing succeeds.
  for (const WebpCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<meta::detail::RiffChunk> chunks;
    ASSERT_EQ(meta::detail::ParseWebp(c.bytes.data(), c.bytes.size(), &chunks), c.ok);
    if (c.ok) {
      EXPECT_EQ(Riffs(chunks), c.chunks);
    }
  }
}

TEST(ParsersWebp, TruncatedAtEveryLength) {
  // 12 header, 12 VP8L (4), 16 EXIF (7 + pad) = 40 bytes.
  const Bytes full =
      Cat({Riff(), RiffChunkBytes("VP8L", {1, 2, 3, 4}), RiffChunkBytes("EXIF", Repeat(9, 7))});
  // Guards the offsets the comments rely on: 12 + 12 + 16 = 40.
  ASSERT_EQ(full.size(), 40u);
  for (std::size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes b = Prefix(full, n);
    std::vector<meta::detail::RiffChunk> chunks;
    const bool ok = meta::detail::ParseWebp(b.data(), b.size(), &chunks);
    // 24..31: the first chunk and up to 7 ignored bytes; 32..38: the EXIF
    // header promises more than is there; 39: EXIF without its pad byte.
    const bool want = (n >= 24 && n <= 31) || n >= 39;
    EXPECT_EQ(ok, want);
    if (ok) {
      // Up to 38 bytes only VP8L is listed. The EXIF chunk appears from 39 on, when its 7 data
      // bytes are whole.
      EXPECT_EQ(chunks.size(), n >= 39 ? 2u : 1u);
      if (n == 39) {
        // Without the pad byte, EXIF spans 8 + 7 = 15.
        EXPECT_EQ(chunks.back().span, 15u);
      }
      if (n == 40) {
        // With the pad byte present, EXIF spans 16.
        EXPECT_EQ(chunks.back().span, 16u);
      }
    }
  }
}

TEST(ParsersWebp, Fixtures) {
  {
    // The chunks tile from 12 on: 12 + 18 = 30, 30 + 14 = 44, 44 + 48 = 92. The even sizes 10, 6
    // and 40 carry no pad.
    const Bytes b = ReadBytes(Fixture("dec_anim.webp"));
    std::vector<meta::detail::RiffChunk> chunks;
    ASSERT_TRUE(meta::detail::ParseWebp(b, &chunks));
    EXPECT_EQ(Riffs(chunks), (std::vector<RiffT>{{"VP8X", 12, 10, 18},
                                                 {"ANIM", 30, 6, 14},
                                                 {"ANMF", 44, 40, 48},
                                                 {"ANMF", 92, 40, 48}}));
  }
  {
    // 61 is odd, so VP8L spans 8 + 61 + 1 = 70, and 12 + 70 = 82.
    const Bytes b = ReadBytes(Fixture("dec_alpha.webp"));
    std::vector<meta::detail::RiffChunk> chunks;
    ASSERT_TRUE(meta::detail::ParseWebp(b, &chunks));
    // 61 bytes of VP8L data and its pad byte end the 82-byte file.
    EXPECT_EQ(Riffs(chunks), (std::vector<RiffT>{{"VP8L", 12, 61, 70}}));
  }
}

// Two EXIF chunks and one XMP chunk. The later EXIF wins, and "exif" in lower case does not count
// as EXIF because fourccs are compared exactly. "second!" is 7 bytes, so it carries a pad byte
// that must not leak into the blob.
TEST(ParsersWebp, BlobsTakeTheLastChunkOfEachKind) {
  const Bytes b =
      Cat({Riff(), RiffChunkBytes("VP8X", Repeat(0, 10)), RiffChunkBytes("EXIF", T("first")),
           RiffChunkBytes("XMP ", T("<x/>")), RiffChunkBytes("EXIF", T("second!")),
           RiffChunkBytes("exif", T("wrong case"))});
  std::vector<meta::detail::RiffChunk> chunks;
  ASSERT_TRUE(meta::detail::ParseWebp(b, &chunks));
  // Each output starts with a marker byte, so the checks prove the blobs are replaced rather than
  // appended to.
  Bytes exif = {1}, xmp = {2};
  meta::detail::WebpBlobs(b, chunks, &exif, &xmp);
  EXPECT_EQ(exif, T("second!"));
  EXPECT_EQ(xmp, T("<x/>"));
}

TEST(ParsersWebp, AbsentBlobsLeaveEmptyVectors) {
  // Only a VP8L chunk, so neither blob exists.
  const Bytes b = Cat({Riff(), RiffChunkBytes("VP8L", {1, 2, 3}, /*pad=*/false)});
  std::vector<meta::detail::RiffChunk> chunks;
  ASSERT_TRUE(meta::detail::ParseWebp(b, &chunks));
  // Pre-filled outputs must come back empty, not keep their old bytes.
  Bytes exif = {1, 2, 3}, xmp = {4};
  meta::detail::WebpBlobs(b, chunks, &exif, &xmp);
  EXPECT_TRUE(exif.empty());
  EXPECT_TRUE(xmp.empty());
}

// WebpBlobs is handed a chunk list and a byte buffer that disagree. It must check each chunk
// against the buffer instead of trusting the list.
TEST(ParsersWebp, BlobsNeverReadPastTheBytesTheyAreGiven) {
  const Bytes b = Cat({Riff(), RiffChunkBytes("EXIF", T("abcdef"))});
  std::vector<meta::detail::RiffChunk> chunks;
  ASSERT_TRUE(meta::detail::ParseWebp(b, &chunks));
  // The EXIF chunk's 6 data bytes end at the last byte of b, so one byte short leaves its data
  // incomplete.
  const Bytes shorter = Prefix(b, b.size() - 1);  // a list that does not fit these bytes
  Bytes exif, xmp;
  meta::detail::WebpBlobs(shorter, chunks, &exif, &xmp);
  EXPECT_TRUE(exif.empty());
  // dataOffset plus the chunk size overflows 64 bits, so a plain end check would wrap to a small
  // number; the blob must still stay empty.
  chunks[0].dataOffset = ~0ull - 2;  // a list whose offset would wrap
  meta::detail::WebpBlobs(b, chunks, &exif, &xmp);
  EXPECT_TRUE(exif.empty());
}

// ---------------------------------------------------------------- GIF

// "GIF89a" and a logical screen descriptor of 1x1 with the given packed byte.
Bytes GifHead(std::uint8_t packed = 0) { return Cat({T("GIF89a"), {1, 0, 1, 0, packed, 0, 0}}); }

using BlockT =
    std::tuple<std::uint64_t, std::uint64_t, bool, std::string>;  // offset, end, comment, text
// Flattens GIF blocks to (offset, end, comment?, text). Here end is the offset just past the
// block's last byte.
std::vector<BlockT> Blocks(const std::vector<meta::detail::GifBlock>& v) {
  std::vector<BlockT> out;
  for (const meta::detail::GifBlock& b : v) out.emplace_back(b.offset, b.end, b.isComment, b.text);
  return out;
}

// Here first is the offset of the first block after the header and global colour table, and
// trailer is the offset of the 0x3B byte.
struct GifCase {
  const char* name;
  Bytes bytes;
  bool ok;
  std::uint64_t first, trailer;
  std::vector<BlockT> blocks;
};

TEST(ParsersGif, Table) {
  // The packed byte's top bit enables a global table of 3 * 2^(low bits + 1) bytes: 0x80 gives 6
  // bytes, 0x81 gives 12, 0x87 gives 768. So "largest global table" puts first and trailer at 13 +
  // 768 = 781. A comment's text joins its sub-blocks' data, so 3 + 2 + 1 bytes give "abcde" plus a
  // zero. The block ends past the zero terminator: 13 + 12 = 25. The image block at 33 covers the
  // descriptor, local table and data: 33 + 10 + 12 + 5 = 60. Control extensions and images are
  // listed with empty text.
  const GifCase cases[] = {
      {"comment split over sub-blocks",
       Cat({GifHead(),
            {0x21, 0xFE, 3, 'a', 'b', 'c', 2, 'd', 'e', 1, 0, 0},  // 13: "abcde\0" in 3 pieces
            {0x3B}}),                                              // 25
       true,
       13,
       25,
       {{13, 25, true, std::string("abcde\0", 6)}}},
      {"two comments, a control extension and an image",
       Cat({GifHead(0x80),                         // 2-colour global table
            Repeat(0x55, 6),                       // 13 table
            {0x21, 0xFE, 2, 'h', 'i', 0},          // 19 comment
            {0x21, 0xF9, 4, 1, 0, 0, 0, 0},        // 25 graphic control
            {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x81},  // 33 descriptor, 4-colour table
            Repeat(0x77, 12),                      // 43 local table
            {2, 2, 0x44, 0x01, 0},                 // 55 LZW size, data, terminator
            {0x21, 0xFE, 0},                       // 60 empty comment
            {0x3B},                                // 63 trailer
            T("after the trailer")}),
       true,
       19,
       63,
       {{19, 25, true, "hi"}, {25, 33, false, ""}, {33, 60, false, ""}, {60, 63, true, ""}}},
      {"image without colour tables",
       Cat({GifHead(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00}, {2, 1, 0, 0}, {0x3B}}),
       true,
       13,
       27,
       {{13, 27, false, ""}}},
      {"largest global table", Cat({GifHead(0x87), Repeat(0, 768), {0x3B}}), true, 781, 781, {}},
      {"no trailer", Cat({GifHead(), {0x21, 0xFE, 1, 'x', 0}}), false, 0, 0, {}},
      {"stray byte where a block should start",
       Cat({GifHead(), {0x21, 0xFE, 0}, {0x00, 0x3B}}),
       false,
       0,
       0,
       {}},
      {"global table past the end", Cat({GifHead(0x87), Repeat(0, 767), {0x3B}}), false, 0, 0, {}},
      {"global table ends at the end", Cat({GifHead(0x81), Repeat(0, 12)}), false, 0, 0, {}},
      {"sub-block runs past the end",
       Cat({GifHead(), {0x21, 0xFE, 0xFF, 'x', 0, 0x3B}}),
       false,
       0,
       0,
       {}},
      {"sub-block ends at the end without a terminator",
       Cat({GifHead(), {0x21, 0xFE, 2, 'x', 'y'}}),
       false,
       0,
       0,
       {}},
      {"extension cut after its label", Cat({GifHead(), {0x21, 0xFE}}), false, 0, 0, {}},
      {"image data reaches the end without a terminator",
       Cat({GifHead(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00}, {2, 1, 0}}),
       false,
       0,
       0,
       {}},
      {"image descriptor cut short",
       Cat({GifHead(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0}}),
       false,
       0,
       0,
       {}},
      {"local table past the end",
       Cat({GifHead(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x87}, Repeat(0, 40), {0x3B}}),
       false,
       0,
       0,
       {}},
      {"LZW size byte is the last byte",
       Cat({GifHead(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00}, {2}}),
       false,
       0,
       0,
       {}},
      {"block ends at the end of the file",
       Cat({GifHead(), {0x21, 0xFE, 1, 'x', 0}}),
       false,
       0,
       0,
       {}},
      {"thirteen bytes", GifHead(), false, 0, 0, {}},
      {"not GIF8", Cat({T("GIF7"), {'a', 1, 0, 1, 0, 0, 0, 0}, {0x3B}}), false, 0, 0, {}},
  };
  // Same pattern as the other tables: the trace names the case, and results are compared only when
  // parsing succeeds.
  for (const GifCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with two stale entries; the expected lists show the parser clears them.
    std::vector<meta::detail::GifBlock> blocks(2);  // cleared by the parser
    std::uint64_t first = 0, trailer = 0;
    ASSERT_EQ(meta::detail::ParseGif(c.bytes.data(), c.bytes.size(), &blocks, &first, &trailer),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(trailer, c.trailer);
      EXPECT_EQ(Blocks(blocks), c.blocks);
    }
  }
}

TEST(ParsersGif, TruncatedAtEveryLength) {
  const Bytes full = Cat({GifHead(0x80),
                          Repeat(1, 6),                  // 13 table
                          {0x21, 0xFE, 2, 'o', 'k', 0},  // 19
                          {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0},
                          {2, 1, 0, 0},  // 25
                          {0x3B}});      // 39
  // Offsets: table at 13, comment at 19, descriptor at 25, image data at 35, trailer at 39, 40
  // bytes in all.
  ASSERT_EQ(full.size(), 40u);
  for (std::size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes b = Prefix(full, n);
    std::vector<meta::detail::GifBlock> blocks;
    std::uint64_t first = 0, trailer = 0;
    // Only the full file passes, because the trailer is its last byte and every shorter prefix
    // lacks it.
    EXPECT_EQ(meta::detail::ParseGif(b.data(), b.size(), &blocks, &first, &trailer),
              n == full.size());
  }
}

TEST(ParsersGif, Fixtures) {
  {
    const Bytes b = ReadBytes(Fixture("gif_transparent.gif"));
    std::vector<meta::detail::GifBlock> blocks;
    std::uint64_t first = 0, trailer = 0;
    ASSERT_TRUE(meta::detail::ParseGif(b, &blocks, &first, &trailer));
    // Packed low bits 2 give 2^3 = 8 colours, 24 table bytes, so 13 + 24 = 37.
    EXPECT_EQ(first, 37u);  // 13 + a 8-colour global table
    EXPECT_EQ(trailer, 96u);
    // The two blocks tile 37 to 96, so the trailer follows the last block directly.
    EXPECT_EQ(Blocks(blocks), (std::vector<BlockT>{{37, 45, false, ""}, {45, 96, false, ""}}));
  }
  {
    const Bytes b = ReadBytes(Fixture("gif_anim.gif"));
    std::vector<meta::detail::GifBlock> blocks;
    std::uint64_t first = 0, trailer = 0;
    ASSERT_TRUE(meta::detail::ParseGif(b, &blocks, &first, &trailer));
    EXPECT_EQ(trailer, b.size() - 1);
    // Control, comment, NETSCAPE, then three control + image pairs.
    std::string kinds, comments;
    // An image block starts with 0x2C at its offset. Every other block is a comment or some other
    // extension.
    for (const meta::detail::GifBlock& g : blocks) {
      kinds += b[g.offset] == 0x2C ? 'I' : (g.isComment ? 'C' : 'E');
      if (g.isComment) comments += g.text;
    }
    EXPECT_EQ(kinds, "ECEIEIEI");
    EXPECT_EQ(comments, "made for norvane");
  }
}

// ---------------------------------------------------------------- constants

TEST(ParsersConstants, Identifiers) {
  // Pins the shared constants to their bytes, so tests built from them, such as Sig(), still test
  // the real signature.
  EXPECT_EQ(Bytes(meta::detail::kPngSig, meta::detail::kPngSig + sizeof meta::detail::kPngSig),
            (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  EXPECT_EQ(
      Bytes(meta::detail::kExifHead, meta::detail::kExifHead + sizeof meta::detail::kExifHead),
      (Bytes{'E', 'x', 'i', 'f', 0, 0}));
  // sizeof includes the terminating zero, so this is 29 bytes and kXmpHead must carry the zero
  // too.
  const char xmp[] = "http://ns.adobe.com/xap/1.0/";  // 28 characters and the zero
  // Asserted before the memcmp so a shorter constant is never compared past its end.
  ASSERT_EQ(sizeof meta::detail::kXmpHead, sizeof xmp);
  EXPECT_EQ(std::memcmp(meta::detail::kXmpHead, xmp, sizeof xmp), 0);
}

}  // namespace
