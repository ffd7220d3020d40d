// The synthetic JPEG that carries loose EXIF and XMP blobs to the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "tests/support/test_support.h"

using namespace meta;
using namespace meta::detail;

namespace {

// A big-endian TIFF structure with one ASCII tag (270) whose text makes the
// whole structure exactly `total` bytes long (at least 27).
std::string ExifOfSize(std::size_t total) {
  // The fixed part is 26 bytes: an 8-byte header, a 2-byte entry count, one 12-byte entry and a
  // 4-byte next-directory offset. For example, total 40 leaves 14 text bytes. Keep total at 27 or
  // more so that the text has at least one byte for text.back() to reach.
  const std::size_t textLen = total - 26;  // header 8, count 2, entry 12, next 4
  // Big-endian byte order mark "MM", the 0x2A magic, and the first directory at offset 8, which is
  // right after this header.
  std::string b = std::string("MM\0\x2A\0\0\0\x08", 8);
  b += std::string("\0\x01", 2);
  // Tag 0x010E is 270, and type 2 is ASCII, both written most significant byte first.
  b += std::string("\x01\x0E\0\x02", 4);  // tag 270, ASCII
  // The count is written big-endian over four bytes, the same way the header's numbers are.
  b += static_cast<char>((textLen >> 24) & 0xFF);
  b += static_cast<char>((textLen >> 16) & 0xFF);
  b += static_cast<char>((textLen >> 8) & 0xFF);
  b += static_cast<char>(textLen & 0xFF);
  // Offset 0x1A is 26, so the text starts right after the fixed part and the structure has no
  // gaps.
  b += std::string("\0\0\0\x1A", 4);  // value at offset 26
  b += std::string(4, '\0');          // no next directory
  std::string text(textLen, 'd');
  // The last byte is the ASCII terminator, so a reader sees textLen - 1 letters. For
  // ExifOfSize(60) that is 33 'd' characters.
  text.back() = '\0';
  return b + text;
}

TEST(PutSegTest, LayoutAndLength) {
  // The output starts with one byte so the test can show that PutSeg appends after existing
  // content.
  std::vector<std::uint8_t> out = {1};
  std::string body(100, 'b');
  PutSeg(&out, meta::detail::kExifHead, 6, body.data(), body.size());
  // 1 old byte, 2 marker bytes, 2 length bytes, the 6-byte head and the 100-byte body.
  ASSERT_EQ(out.size(), 1u + 4 + 6 + 100);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0xE1);
  // The length field is big-endian and counts itself, the head and the body (2 + 6 + 100 = 108),
  // but not the marker.
  EXPECT_EQ(out[3] * 256 + out[4], 108);
  EXPECT_EQ(std::string(out.begin() + 5, out.begin() + 11), std::string("Exif\0\0", 6));
  EXPECT_EQ(out.back(), 'b');
}

TEST(NormalizeExifTest, FindsTheTiffHeader) {
  const std::string tiff = std::string("II\x2A\0\x08\0\0\0", 8);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {tiff, tiff},                               // already clean
      {std::string("Exif\0\0", 6) + tiff, tiff},  // the usual prefix
      {std::string(16, 'x') + tiff, tiff},        // header at 16: still found
      {std::string(17, 'x') + tiff, ""},          // at 17: too far
      {std::string("MM\0\x2A", 4), std::string("MM\0\x2A", 4)},
      {"abc", ""},  // 3 bytes or fewer
      {"no tiff header here at all", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    NormalizeExif(&s);
    // The input size is printed on a failure to tell the cases apart, since several inputs are not
    // printable.
    EXPECT_EQ(s, c.out) << c.in.size();
  }
}

TEST(TinyJpegTest, IsOneWhitePixel) {
  const std::vector<std::uint8_t>& tiny = TinyJpeg();
  ASSERT_GT(tiny.size(), 3u);
  std::vector<meta::detail::Seg> segs;
  std::uint64_t scan = 0;
  // The tiny picture must itself be a JPEG that the segment parser accepts.
  EXPECT_TRUE(meta::detail::ParseJpeg(tiny, &segs, &scan));
  auto d = testing_support::DecodeBytes(testing_support::ShareBytes(tiny));
  ASSERT_EQ(d.hr, img::kOk);
  EXPECT_EQ(d.width, 1u);
  EXPECT_EQ(d.height, 1u);
  // One opaque white pixel, with all four channels at 0xFF.
  EXPECT_EQ(d.At(0, 0), 0xFFFFFFFFu);
  // Same address on a second call, so the bytes are built once and kept.
  EXPECT_EQ(&TinyJpeg(), &tiny);  // made once
}

TEST(FakeJpegTest, BlobsThenTheTinyPicture) {
  const std::string exif = ExifOfSize(40);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(FakeJpeg(exif, xmp, &out));
  std::vector<meta::detail::Seg> segs;
  std::uint64_t scan = 0;
  ASSERT_TRUE(meta::detail::ParseJpeg(out, &segs, &scan));
  // SOI, the EXIF APP1, the XMP APP1, then only the tiny picture's own kinds.
  std::vector<std::uint8_t> markers;
  for (const meta::detail::Seg& s : segs) markers.push_back(s.marker);
  ASSERT_GE(markers.size(), 4u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(out[3], 0xE1);
  // out[4] and out[5] are the first segment's length. The 6-byte head follows at 6, then the 40
  // EXIF bytes at 12, so the XMP segment begins at x = 52.
  EXPECT_EQ(std::string(out.begin() + 6, out.begin() + 12), std::string("Exif\0\0", 6));
  EXPECT_EQ(std::string(out.begin() + 12, out.begin() + 12 + 40), exif);
  const std::size_t x = 12 + 40;
  EXPECT_EQ(out[x + 1], 0xE1);
  // The length field counts its own 2 bytes, 29 bytes before the packet, and the packet itself.
  EXPECT_EQ(out[x + 2] * 256 + out[x + 3], 29 + static_cast<int>(xmp.size()) + 2);
  // The count ends at exactly two APP1 segments, and no APP13 (0xED) or COM (0xFE) marker may
  // appear.
  int app1 = 0;
  for (std::uint8_t m : markers) {
    app1 += m == 0xE1;
    EXPECT_NE(m, 0xED);
    EXPECT_NE(m, 0xFE);
  }
  EXPECT_EQ(app1, 2);
  // Still a decodable picture.
  auto d = testing_support::DecodeBytes(testing_support::ShareBytes(out));
  EXPECT_EQ(d.hr, img::kOk);

  std::vector<std::uint8_t> none;
  // With no blobs, the output is still a JPEG that decodes.
  ASSERT_TRUE(FakeJpeg("", "", &none));
  EXPECT_EQ(testing_support::DecodeBytes(testing_support::ShareBytes(none)).hr, img::kOk);
}

TEST(FakeJpegTest, RefusesBlobsAboveTheLimit) {
  std::vector<std::uint8_t> out;
  // 65000 bytes is the largest blob accepted. One byte more is refused for either the EXIF or the
  // XMP blob.
  EXPECT_TRUE(FakeJpeg(std::string(65000, 'a'), "", &out));
  EXPECT_FALSE(FakeJpeg(std::string(65001, 'a'), "", &out));
  EXPECT_FALSE(FakeJpeg("", std::string(65001, 'a'), &out));
}

TEST(FieldsFromBlobsTest, ListsExifWithoutTheTinyPicturesBlocks) {
  MetaDoc doc;
  // The blob carries the usual "Exif\0\0" prefix ahead of a 60-byte structure. Its one ASCII tag
  // becomes the single field listed.
  EXPECT_TRUE(
      FieldsFromBlobs(&doc, std::string("Exif\0\0", 6) + ExifOfSize(60), "", L"exif:", true));
  ASSERT_EQ(doc.fields.size(), 1u);
  EXPECT_EQ(doc.fields[0].key, L"exif:/app1/ifd/{ushort=270}");
  EXPECT_EQ(doc.fields[0].label, L"Description");
  EXPECT_EQ(doc.fields[0].value, std::wstring(33, L'd'));
  EXPECT_TRUE(doc.fields[0].editable);
  // None of the tiny picture's own blocks may show up as Technical fields.
  for (const MetaField& f : doc.fields) EXPECT_NE(f.group, L"Technical");
}

TEST(FieldsFromBlobsTest, SizeLimit) {
  MetaDoc ok;
  EXPECT_TRUE(FieldsFromBlobs(&ok, ExifOfSize(65000), "", L"", true));
  ASSERT_EQ(ok.fields.size(), 1u);
  // 65000 - 26 text bytes, minus the terminator.
  EXPECT_EQ(ok.fields[0].value.size(), 65000u - 27);

  MetaDoc big;
  // Over the limit the call returns false, yet it still adds one placeholder field for each
  // oversized blob, in EXIF-then-XMP order.
  EXPECT_FALSE(FieldsFromBlobs(&big, ExifOfSize(65001), std::string(70000, 'x'), L"", true));
  ASSERT_EQ(big.fields.size(), 2u);
  EXPECT_EQ(big.fields[0].key, L"(exif)");
  EXPECT_EQ(big.fields[0].group, L"Other");
  EXPECT_EQ(big.fields[0].label, L"EXIF data");
  EXPECT_EQ(big.fields[0].value, L"(65001 bytes, too large to list)");
  EXPECT_EQ(big.fields[1].key, L"(xmp)");
  EXPECT_EQ(big.fields[1].group, L"XMP");
  EXPECT_EQ(big.fields[1].label, L"XMP packet");
  EXPECT_EQ(big.fields[1].value, L"(70000 bytes, too large to list)");
  for (const MetaField& f : big.fields) {
    // Placeholders cannot be edited, removed or renamed. They carry no value type, and their
    // loaded value equals the shown text.
    EXPECT_FALSE(f.editable || f.removable || f.renamable);
    EXPECT_EQ(f.varType, 0);
    EXPECT_EQ(f.loadedValue, f.value);
  }

  MetaDoc empty;
  // Input without a TIFF header is not an error; it simply lists nothing.
  EXPECT_TRUE(FieldsFromBlobs(&empty, "junk without a header", "", L"", true));
  EXPECT_TRUE(empty.fields.empty());
}

TEST(WalkImageTest, UndecodableBytesAddNothing) {
  MetaDoc doc;
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Neither nine junk bytes nor an empty buffer is recognised as any container.
  EXPECT_EQ(WalkImage(junk, &doc, L"", true, true), img::Container::Unknown);
  EXPECT_EQ(WalkImage({}, &doc, L"", true, true), img::Container::Unknown);
  EXPECT_TRUE(doc.fields.empty());
}

}  // namespace
