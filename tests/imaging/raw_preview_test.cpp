// Camera raw files: recognising them, walking their structure to the JPEG
// previews they embed, and surviving damaged structure.
#include "imaging/pixels/raw_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::Fixture;
using testing_support::Put16;
using testing_support::Put32;
using testing_support::ReadBytes;

using Bytes = std::vector<std::uint8_t>;

// SOI, a frame header of w × h with three 8-bit components, EOI. Enough for
// the walk, which reads frame headers and decodes nothing.
Bytes JpegStub(std::uint16_t w, std::uint16_t h, std::uint8_t sof = 0xC0) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'x', 'y',  // SOI, a short APP0
             0xFF, sof,  0x00, 0x11, 0x08};                 // SOFn, length 17, 8 bits
  b.push_back(static_cast<std::uint8_t>(h >> 8));
  b.push_back(static_cast<std::uint8_t>(h));
  b.push_back(static_cast<std::uint8_t>(w >> 8));
  b.push_back(static_cast<std::uint8_t>(w));
  b.push_back(3);
  for (std::uint8_t c = 1; c <= 3; ++c) {
    b.push_back(c);
    b.push_back(0x11);
    b.push_back(0);
  }
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

struct E {
  std::uint16_t tag, type;
  std::uint32_t count, value;
};

// "II*\0", IFD0 at 8 holding `entries` and `next`, then `tail`, which starts
// at TailAt(entries.size()).
constexpr std::uint32_t TailAt(std::size_t n) {
  return static_cast<std::uint32_t>(8 + 2 + 12 * n + 4);
}
Bytes Tiff(const std::vector<E>& entries, std::uint32_t next, const Bytes& tail,
           const char* magic = "II*\0") {
  Bytes b(magic, magic + 4);
  Put32(&b, 8);
  Put16(&b, static_cast<std::uint32_t>(entries.size()));
  for (const E& e : entries) {
    Put16(&b, e.tag);
    Put16(&b, e.type);
    Put32(&b, e.count);
    Put32(&b, e.value);
  }
  Put32(&b, next);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

std::string Sizes(const img::RawPreviews& p) {
  std::string s;
  for (const img::RawJpeg& j : p.jpegs) {
    if (!s.empty()) s += ' ';
    s += std::to_string(j.width) + "x" + std::to_string(j.height);
  }
  return s;
}

std::string Walk(const Bytes& b, img::RawPreviews* p = nullptr) {
  img::RawPreviews local;
  if (!p) p = &local;
  if (!img::FindRawPreviews(b.data(), b.size(), p)) return "not raw";
  return Sizes(*p);
}

TEST(RawPreview, FixturesGiveTheirPreviewsLargestFirst) {
  const struct {
    const char* file;
    const char* jpegs;  // every usable JPEG, best first
    std::uint32_t orientation, sensorW, sensorH;
  } cases[] = {
      // SubIFD preview beside a CFA SubIFD; the 8 x 6 RGB thumbnail is no JPEG.
      {"raw_dng.dng", "96x64", 6, 64, 48},
      // JpgFromRaw in a SubIFD beats IFD0's 513/514; sensor from the CFA SubIFD.
      {"raw_nef.nef", "80x60 32x24", 8, 120, 90},
      // IFD0's strip and IFD1's 513/514; IFD3's lossless strip is refused.
      {"raw_cr2.cr2", "72x48 16x12", 1, 72, 48},
      // ORF header; no orientation tag, so the preview's own applies.
      {"raw_orf.orf", "56x40", 0, 56, 40},
      // RW2 header: JpgFromRaw in tag 46 and the sensor size in tags 2, 3.
      {"raw_rw2.rw2", "40x30", 3, 3648, 2736},
      // RAF header's JPEG; the header gives no orientation or size.
      {"raw_raf.raf", "48x36", 0, 0, 0},
      // Track 1's JPEG, then PRVW, then THMB; CMT1 gives orientation and size.
      {"raw_cr3.cr3", "64x48 40x30 16x12", 8, 600, 400},
      {"raw_nopreview.nef", "", 0, 120, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes b = ReadBytes(Fixture(c.file));
    img::RawPreviews p;
    EXPECT_EQ(Walk(b, &p), c.jpegs);
    EXPECT_EQ(p.orientation, c.orientation);
    EXPECT_EQ(p.sensorWidth, c.sensorW);
    EXPECT_EQ(p.sensorHeight, c.sensorH);
    for (const img::RawJpeg& j : p.jpegs) {
      ASSERT_LE(j.offset + j.length, b.size());
      EXPECT_EQ(b[j.offset], 0xFF);
      EXPECT_EQ(b[j.offset + 1], 0xD8);
    }
  }
}

TEST(RawPreview, RecognisesRawFilesByTheirBytes) {
  const struct {
    const char* file;
    img::RawContainer container;
    bool raw;
  } cases[] = {
      {"raw_dng.dng", img::RawContainer::Tiff, true},  // DNGVersion in IFD0
      {"raw_cr2.cr2", img::RawContainer::Tiff, true},  // "CR" after the header
      {"raw_orf.orf", img::RawContainer::Tiff, true},  // "IIRO"
      {"raw_rw2.rw2", img::RawContainer::Tiff, true},  // "IIU"
      {"raw_raf.raf", img::RawContainer::Raf, true},
      {"raw_cr3.cr3", img::RawContainer::Cr3, true},
      {"raw_nef.nef", img::RawContainer::Tiff, false},  // a TIFF to the eye: known by name
      {"tiff_lzw_plain.tif", img::RawContainer::Tiff, false},
      {"jpeg_quad.jpg", img::RawContainer::None, false},
      {"avif_8_420_full_601.avif", img::RawContainer::None, false},  // ftyp, brand avif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes b = ReadBytes(Fixture(c.file));
    EXPECT_EQ(img::SniffRawContainer(b.data(), b.size()), c.container);
    EXPECT_EQ(img::IsRawBySignature(b.data(), b.size()), c.raw);
  }
  // Headers cut short recognise nothing.
  const Bytes orf = ReadBytes(Fixture("raw_orf.orf"));
  for (std::size_t n = 0; n < 8; ++n) {
    EXPECT_EQ(img::SniffRawContainer(orf.data(), n), img::RawContainer::None) << n;
    EXPECT_FALSE(img::IsRawBySignature(orf.data(), n)) << n;
  }
}

TEST(RawPreview, DamagedDirectoriesAreSkippedAndLoopsEnd) {
  const Bytes jpeg = JpegStub(40, 30);
  const std::uint32_t len = static_cast<std::uint32_t>(jpeg.size());
  const struct {
    const char* what;
    std::vector<E> entries;
    std::uint32_t next;
    const char* jpegs;
  } cases[] = {
      {"513/514 point at the JPEG", {{513, 4, 1, TailAt(2)}, {514, 4, 1, len}}, 0, "40x30"},
      {"offset past the end", {{513, 4, 1, 0xFFFFFFF0u}, {514, 4, 1, len}}, 0, ""},
      {"length one byte past the end", {{513, 4, 1, TailAt(2)}, {514, 4, 1, len + 1}}, 0, ""},
      {"length so large that offset + length wraps",
       {{513, 4, 1, TailAt(2)}, {514, 4, 1, 0xFFFFFFFFu}},
       0,
       ""},
      {"next directory is itself", {{513, 4, 1, TailAt(2)}, {514, 4, 1, len}}, 8, "40x30"},
      {"SubIFD is IFD0 again",
       {{330, 4, 1, 8}, {513, 4, 1, TailAt(3)}, {514, 4, 1, len}},
       0,
       "40x30"},
      {"SubIFD count of a billion",
       {{330, 4, 0x40000000u, 8}, {513, 4, 1, TailAt(3)}, {514, 4, 1, len}},
       0,
       "40x30"},
      {"unknown value type", {{513, 99, 1, TailAt(2)}, {514, 4, 1, len}}, 0, ""},
      {"two values for the offset", {{513, 4, 2, TailAt(2)}, {514, 4, 1, len}}, 0, ""},
      {"next directory past the end",
       {{513, 4, 1, TailAt(2)}, {514, 4, 1, len}},
       0x7FFFFFFFu,
       "40x30"},
      {"JPEG strip of a picture",
       {{259, 3, 1, 7}, {273, 4, 1, TailAt(4)}, {279, 4, 1, len}, {262, 3, 1, 6}},
       0,
       "40x30"},
      {"JPEG strip of sensor data (CFA)",
       {{259, 3, 1, 7}, {262, 3, 1, 32803}, {273, 4, 1, TailAt(4)}, {279, 4, 1, len}},
       0,
       ""},
      {"JPEG strip, but two strips",
       {{259, 3, 1, 6}, {273, 4, 2, TailAt(3)}, {279, 4, 1, len}},
       0,
       ""},
      {"orientation 9 is no orientation",
       {{274, 3, 1, 9}, {513, 4, 1, TailAt(3)}, {514, 4, 1, len}},
       0,
       "40x30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    img::RawPreviews p;
    EXPECT_EQ(Walk(Tiff(c.entries, c.next, jpeg), &p), c.jpegs);
    EXPECT_EQ(p.orientation, 0u);
  }
}

TEST(RawPreview, ChainsOfDirectoriesAreCapped) {
  // IFD0 at 8, then 40 directories chained one after another, each of one
  // entry; the JPEG hangs off the last. The walk stops before it.
  const Bytes jpeg = JpegStub(40, 30);
  Bytes b = {'I', 'I', 42, 0};
  Put32(&b, 8);
  const int kDirs = 40;
  const std::uint32_t each = 2 + 12 + 4;
  const std::uint32_t tail = 8 + kDirs * each;
  for (int i = 0; i < kDirs; ++i) {
    const bool last = i == kDirs - 1;
    Put16(&b, 1);
    Put16(&b, last ? 513 : 254);
    Put16(&b, 4);
    Put32(&b, 1);
    Put32(&b, last ? tail : 0);
    Put32(&b, last ? 0 : 8 + (i + 1) * each);
  }
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  EXPECT_EQ(Walk(b), "");
}

TEST(RawPreview, HugeEntryCountsAndCutFilesGiveNothing) {
  // IFD0 claiming 65,535 entries in a file of 20 bytes.
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF};
  b.resize(20);
  EXPECT_EQ(Walk(b), "");
  // IFD0 past the end.
  EXPECT_EQ(Walk(Tiff({}, 0, {}, "MM\0*")), "");
  // Every cut of every fixture: no crash, and what is found lies inside.
  for (const char* file : {"raw_dng.dng", "raw_nef.nef", "raw_cr2.cr2", "raw_orf.orf",
                           "raw_rw2.rw2", "raw_raf.raf", "raw_cr3.cr3"}) {
    const Bytes whole = ReadBytes(Fixture(file));
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      img::RawPreviews p;
      img::FindRawPreviews(cut.data(), cut.size(), &p);
      for (const img::RawJpeg& j : p.jpegs) ASSERT_LE(j.offset + j.length, n) << file;
    }
  }
}

TEST(RawPreview, RafHeaderIsChecked) {
  Bytes b(92, 0);
  const char sig[] = "FUJIFILMCCD-RAW ";
  std::copy(sig, sig + 16, b.begin());
  const Bytes jpeg = JpegStub(48, 36);
  auto be32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  const std::uint32_t len = static_cast<std::uint32_t>(jpeg.size());
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  const struct {
    const char* what;
    std::uint32_t offset, length;
    const char* jpegs;
  } cases[] = {
      {"the JPEG after the header", 92, len, "48x36"},
      {"offset past the end", 0x80000000u, len, ""},
      {"length past the end", 92, len + 1, ""},
      {"no length", 92, 0, ""},
      {"pointing at the header", 0, len, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    be32(84, c.offset);
    be32(88, c.length);
    EXPECT_EQ(Walk(b), c.jpegs);
  }
  EXPECT_EQ(Walk(Bytes(b.begin(), b.begin() + 91)), "");  // header cut short
}

// An ISOBMFF box.
Bytes Box(const char* type, const Bytes& payload) {
  Bytes b;
  const std::uint32_t size = static_cast<std::uint32_t>(payload.size() + 8);
  // Byte by byte: mingw -O3 warns falsely about inserts into a fresh vector.
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(size >> (24 - 8 * k)));
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(type[k]));
  for (std::uint8_t c : payload) b.push_back(c);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    for (std::uint8_t c : p) out.push_back(c);
  }
  return out;
}

TEST(RawPreview, Cr3BoxesAreBoundedAndNestingIsCapped) {
  const Bytes ftyp = Box("ftyp", {'c', 'r', 'x', ' ', 0, 0, 0, 1});
  const Bytes canon = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                       0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  const Bytes lead(16, 0);  // THMB's own header before its JPEG
  const Bytes thmb = Box("THMB", Cat({lead, JpegStub(16, 12)}));
  EXPECT_EQ(Walk(Cat({ftyp, Box("moov", Box("uuid", Cat({canon, thmb})))})), "16x12");
  // A JPEG further than 32 bytes into its box is not taken.
  EXPECT_EQ(
      Walk(Cat({ftyp, Box("moov",
                          Box("uuid",
                              Cat({canon, Box("THMB", Cat({Bytes(40, 0), JpegStub(16, 12)}))})))})),
      "");
  // Nested deeper than the cap: moov in moov ... never reaches the box.
  Bytes deep = Box("uuid", Cat({canon, thmb}));
  for (int i = 0; i < 8; ++i) deep = Box("moov", deep);
  EXPECT_EQ(Walk(Cat({ftyp, deep})), "");
  // A box claiming more than its parent holds ends the walk of that parent.
  Bytes lying = Box("moov", Box("uuid", Cat({canon, thmb})));
  lying[3] = 0xFF;
  EXPECT_EQ(Walk(Cat({ftyp, lying})), "");
  // A 64-bit size of 2^63 and a size of zero (to the end) at the top.
  Bytes huge = {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Walk(Cat({ftyp, huge})), "");
  Bytes toEnd = Box("moov", Box("uuid", Cat({canon, thmb})));
  toEnd[0] = toEnd[1] = toEnd[2] = toEnd[3] = 0;
  EXPECT_EQ(Walk(Cat({ftyp, toEnd})), "16x12");
  // A track whose sample lies past the end.
  Bytes stsz = Box("stsz", {0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 1});
  Bytes co64 = Box("co64", {0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(
      Walk(Cat({ftyp, Box("moov",
                          Box("trak", Box("mdia", Box("minf", Box("stbl", Cat({stsz, co64}))))))})),
      "");
}

TEST(RawPreview, FrameHeaderIsFoundBeforeTheScanOnly) {
  const struct {
    const char* what;
    Bytes bytes;
    bool found;
  } cases[] = {
      {"SOI only", {0xFF, 0xD8}, false},
      {"no SOI", {0xFF, 0xC0, 0x00, 0x0B, 8, 0, 1, 0, 1, 1, 1, 0x11, 0}, false},
      {"SOF0 right after SOI",
       {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 2, 0, 3, 1, 1, 0x11, 0},
       true},
      {"fill bytes before the marker",
       {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xC2, 0x00, 0x0B, 8, 0, 2, 0, 3, 1, 1, 0x11, 0},
       true},
      {"scan before any frame header", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xC0}, false},
      {"segment longer than the data", {0xFF, 0xD8, 0xFF, 0xE1, 0x10, 0x00, 0, 0}, false},
      {"segment length below 2", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0, 0}, false},
      {"frame header cut short", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x06, 8, 0, 2, 0}, false},
      {"DHT is no frame header", {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xD9}, false},
      {"garbage between segments", {0xFF, 0xD8, 0x00, 0xFF, 0xC0, 0x00, 0x0B}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    img::JpegFrameInfo info;
    const bool found = img::ReadJpegFrameInfo(c.bytes.data(), c.bytes.size(), &info);
    EXPECT_EQ(found, c.found);
    if (found) {
      EXPECT_EQ(info.width, 3u);
      EXPECT_EQ(info.height, 2u);
    }
  }
}

TEST(RawPreview, OnlyDecodableJpegsAreOffered) {
  // Frame types and depths the decoder cannot show as a picture are refused;
  // equal sizes rank by byte count.
  const struct {
    std::uint8_t sof;
    bool offered;
  } cases[] = {{0xC0, true}, {0xC1, true},  {0xC2, true}, {0xC3, false},  // lossless
               {0xC9, true}, {0xCB, false}, {0xC7, false}};
  for (const auto& c : cases) {
    const Bytes jpeg = JpegStub(40, 30, c.sof);
    const std::uint32_t len = static_cast<std::uint32_t>(jpeg.size());
    EXPECT_EQ(Walk(Tiff({{513, 4, 1, TailAt(2)}, {514, 4, 1, len}}, 0, jpeg)),
              c.offered ? "40x30" : "")
        << std::hex << int{c.sof};
  }
  // Two JPEGs of equal area: the one with more bytes first.
  const Bytes small = JpegStub(20, 10);
  Bytes padded = JpegStub(10, 20);
  padded.insert(padded.end() - 2, 30, 0);  // bytes before EOI
  const std::uint32_t a = TailAt(5), b = a + static_cast<std::uint32_t>(small.size());
  EXPECT_EQ(Walk(Tiff({{513, 4, 1, a},
                       {514, 4, 1, static_cast<std::uint32_t>(small.size())},
                       {259, 3, 1, 6},
                       {273, 4, 1, b},
                       {279, 4, 1, static_cast<std::uint32_t>(padded.size())}},
                      0, Cat({small, padded}))),
            "10x20 20x10");
}

}  // namespace
