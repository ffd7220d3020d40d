// Saves that keep what they promise around the edit itself: a JPEG with more
// segments than the reader reads, a damaged EXIF block that must not be
// hidden, later JFIF segments, the location in XMP packets of every format,
// WebP chunks in their order, a change another program makes while the save
// runs, and picture checks that hold the same picture bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "meta/edit.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "platform/atomic_internal.h"
#include "platform/platform.h"
#include "tests/meta/meta_test_helpers.h"
#include "tests/support/test_support.h"

using namespace meta;
using namespace meta::detail;

namespace {

using Bytes = std::vector<std::uint8_t>;
using meta_test::Seg;
using testing_support::Fixture;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

const wchar_t kUnusual[] =
    L"This JPEG file has an unusual structure and can't be rewritten safely.";
const wchar_t kChanged[] =
    L"The file has changed on disk since it was opened here. Close this window and open it "
    L"again.";
const wchar_t kDamagedExif[] =
    L"The EXIF data in this file is damaged, so no field can be added to it. Remove the "
    L"\u201CUnrecognised block\u201D that holds it first.";

// `segments` inserted right after a JPEG's SOI.
Bytes AfterSoi(const Bytes& jpeg, const Bytes& segments) {
  // Built in one go: gcc 12 warns falsely about inserting into a vector
  // this small at -O3.
  Bytes out(jpeg.size() + segments.size());
  std::copy(jpeg.begin(), jpeg.begin() + 2, out.begin());
  std::copy(segments.begin(), segments.end(), out.begin() + 2);
  std::copy(jpeg.begin() + 2, jpeg.end(),
            out.begin() + 2 + static_cast<std::ptrdiff_t>(segments.size()));
  return out;
}

bool Contains(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

MetaField* Find(MetaDoc* doc, const std::wstring& key) {
  for (MetaField& f : doc->fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::wstring ValueAt(const MetaDoc& doc, const std::wstring& key) {
  for (const MetaField& f : doc.fields) {
    if (f.key == key) return f.value;
  }
  return L"(missing)";
}

// A file written to a scratch folder and loaded from there.
struct Loaded {
  std::wstring path;
  MetaDoc doc;
};

Loaded Load(const std::string& test, const std::wstring& name, const Bytes& bytes) {
  Loaded l;
  l.path = ScratchDir("meta_guard_" + test) + L"/" + name;
  WriteBytes(l.path, bytes);
  EXPECT_TRUE(meta_load(l.path, &l.doc));
  return l;
}

std::wstring Save(const MetaDoc& doc, bool* ok) {
  wchar_t buf[512] = {};
  *ok = meta_save(doc, buf, 512);
  return buf;
}

void SetArtist(MetaDoc* doc, const MetaPreset* presets, std::size_t count,
               const std::wstring& artist) {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::wcscmp(presets[i].label, L"Artist") != 0) continue;
    MetaField* f = Find(doc, presets[i].key);
    if (!f) {
      const std::int32_t at = meta_add(doc, presets[i]);
      ASSERT_GE(at, 0);
      f = &doc->fields[static_cast<std::size_t>(at)];
    }
    f->value = artist;
    return;
  }
  FAIL() << "no Artist preset";
}

// --- JPEG structures -------------------------------------------------------------

// The reader lists at most kMaxJpegSegments segments; a file whose EXIF
// block lies beyond them is refused instead of losing the block it never
// listed. Just under the cap, the block is listed and kept.
TEST(SaveGuard, JpegSegmentCapIsSharedByReaderAndRewrite) {
  const Bytes photo = ReadBytes(Fixture("meta_full.jpg"));
  struct Case {
    std::size_t filler;
    bool saves;
  };
  for (const Case& c :
       {Case{img::kMaxJpegSegments - 64, true}, Case{img::kMaxJpegSegments + 1, false}}) {
    SCOPED_TRACE(c.filler);
    Bytes filler;
    const Bytes empty = Seg(0xEF, "");  // an application segment nobody reads
    for (std::size_t k = 0; k < c.filler; ++k)
      filler.insert(filler.end(), empty.begin(), empty.end());
    Loaded l = Load("segments_" + std::to_string(c.filler), L"many.jpg", AfterSoi(photo, filler));
    SetArtist(&l.doc, kJpegPresets, kJpegPresetCount, L"Capped");
    bool ok = false;
    const std::wstring message = Save(l.doc, &ok);
    EXPECT_EQ(ok, c.saves) << platform::WideToUtf8(message);
    const Bytes now = ReadBytes(l.path);
    if (!c.saves) {
      EXPECT_EQ(message, kUnusual);
      EXPECT_EQ(now, AfterSoi(photo, filler));
      continue;
    }
    MetaDoc after;
    ASSERT_TRUE(meta_load(l.path, &after));
    EXPECT_EQ(ValueAt(after, L"/app1/ifd/{ushort=315}"), L"Capped");
    EXPECT_EQ(ValueAt(after, L"/app1/ifd/{ushort=271}"), ValueAt(l.doc, L"/app1/ifd/{ushort=271}"));
    EXPECT_NE(ValueAt(after, L"/app1/ifd/{ushort=271}"), L"(missing)");
  }
}

// An EXIF segment the reader cannot parse is listed as an unrecognised
// block. A new EXIF block is refused while it is there (it would hide it
// from every reader); once it is removed, the new block takes its place.
TEST(SaveGuard, DamagedExifIsNeverHidden) {
  const Bytes photo = ReadBytes(Fixture("red_photo.jpg"));
  const Bytes damaged = Seg(0xE1, std::string("Exif\0\0MM\0*\0\0\xFF\xFF", 14));
  Loaded l = Load("damaged_exif", L"damaged.jpg", AfterSoi(photo, damaged));
  MetaField* block = nullptr;
  for (MetaField& f : l.doc.fields) {
    if (f.key.find(L"unknown/{}") != std::wstring::npos) block = &f;
  }
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(block->removable);
  SetArtist(&l.doc, kJpegPresets, kJpegPresetCount, L"Hidden?");
  bool ok = true;
  EXPECT_EQ(Save(l.doc, &ok), kDamagedExif);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadBytes(l.path), AfterSoi(photo, damaged));

  block->removed = true;
  const std::wstring message = Save(l.doc, &ok);
  ASSERT_TRUE(ok) << platform::WideToUtf8(message);
  const Bytes now = ReadBytes(l.path);
  EXPECT_FALSE(Contains(now, std::string("MM\0*\0\0\xFF\xFF", 8)));
  std::vector<meta::detail::Seg> segs;
  std::uint64_t scan = 0;
  ASSERT_TRUE(meta::detail::ParseJpeg(now, &segs, &scan));
  EXPECT_EQ(std::count_if(segs.begin(), segs.end(),
                          [&](const meta::detail::Seg& s) {
                            return s.marker == 0xE1 && s.size > 10 &&
                                   std::memcmp(now.data() + s.offset + 4, "Exif\0\0", 6) == 0;
                          }),
            1);
  MetaDoc after;
  ASSERT_TRUE(meta_load(l.path, &after));
  EXPECT_EQ(ValueAt(after, L"/app1/ifd/{ushort=315}"), L"Hidden?");
}

// A second JFIF segment is technical: neither editable nor removable, so
// "Remove all" does not ask the writer for what it cannot do.
TEST(SaveGuard, LaterJfifSegmentsAreTechnical) {
  const Bytes photo = ReadBytes(Fixture("meta_full.jpg"));
  const Bytes jfif = Seg(0xE0, std::string("JFIF\0\x01\x02\x01\0\x48\0\x48\0\0", 14));
  Loaded l = Load("second_app0", L"two_jfif.jpg", AfterSoi(photo, Bytes(jfif)));
  bool later = false;
  for (const MetaField& f : l.doc.fields) {
    if (f.key.rfind(L"/[1]app0", 0) != 0) continue;
    later = true;
    EXPECT_EQ(f.group, L"Technical") << platform::WideToUtf8(f.key);
    EXPECT_FALSE(f.editable) << platform::WideToUtf8(f.key);
    EXPECT_FALSE(f.removable) << platform::WideToUtf8(f.key);
  }
  EXPECT_TRUE(later);
  meta_remove_all(&l.doc);
  bool ok = false;
  const std::wstring message = Save(l.doc, &ok);
  EXPECT_TRUE(ok) << platform::WideToUtf8(message);
}

// --- the location in XMP --------------------------------------------------------

const char kXmpWithLocation[] =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"37,10.7298N\" "
    "exif:GPSLongitude=\"122,24.0000W\" exif:GPSAltitude=\"2270/10\">"
    "<dc:format>image/kept</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>"
    "<?xpacket end=\"w\"?>";

Bytes JpegWithXmp() {
  std::string body("http://ns.adobe.com/xap/1.0/", 29);
  body += kXmpWithLocation;
  return AfterSoi(ReadBytes(Fixture("red_photo.jpg")), Seg(0xE1, body));
}

Bytes PngWithXmp() {
  const Bytes png = ReadBytes(Fixture("dec_alpha.png"));
  std::vector<meta::detail::Chunk> chunks;
  EXPECT_TRUE(meta::detail::ParsePng(png, &chunks));
  const std::size_t afterHeader =
      static_cast<std::size_t>(chunks[0].offset + chunks[0].length + 12);
  std::string data("XML:com.adobe.xmp\0\0\0\0\0", 22);
  data += kXmpWithLocation;
  Bytes chunk;
  PutChunk(&chunk, "iTXt", data.data(), data.size());
  Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(afterHeader));
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(afterHeader), png.end());
  return out;
}

// webp_meta.webp with its XMP chunk's payload replaced, and an unknown chunk
// after the EXIF and XMP chunks.
Bytes WebpWithXmp() {
  const Bytes webp = ReadBytes(Fixture("webp_meta.webp"));
  std::vector<meta::detail::RiffChunk> chunks;
  EXPECT_TRUE(meta::detail::ParseWebp(webp, &chunks));
  Bytes out(webp.begin(), webp.begin() + 12);
  for (const meta::detail::RiffChunk& c : chunks) {
    if (std::strcmp(c.fourcc, "XMP ") == 0) {
      PutRiff(&out, "XMP ", kXmpWithLocation, std::strlen(kXmpWithLocation));
    } else {
      PutRiff(&out, c.fourcc, webp.data() + c.dataOffset, static_cast<std::size_t>(c.size));
    }
  }
  PutRiff(&out, "ZZZZ", "after", 5);
  const std::size_t riff = out.size() - 8;
  for (int k = 0; k < 4; ++k) out[4 + k] = static_cast<std::uint8_t>(riff >> (8 * k));
  return out;
}

struct LocationCase {
  const char* name;
  const wchar_t* file;
  Bytes (*make)();
};

// "Remove GPS" takes the location out of the XMP packet as well, in every
// format, and keeps the packet's other properties.
TEST(SaveGuard, RemoveGpsTakesXmpCoordinatesToo) {
  const LocationCase cases[] = {{"jpeg", L"xmp.jpg", JpegWithXmp},
                                {"png", L"xmp.png", PngWithXmp},
                                {"webp", L"xmp.webp", WebpWithXmp}};
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = c.make();
    ASSERT_TRUE(Contains(before, "GPSLatitude"));
    Loaded l = Load(std::string("xmp_location_") + c.name, c.file, before);
    meta_remove_gps(&l.doc);
    bool ok = false;
    const std::wstring message = Save(l.doc, &ok);
    ASSERT_TRUE(ok) << platform::WideToUtf8(message);
    const Bytes now = ReadBytes(l.path);
    for (const char* gone : {"GPSLatitude", "GPSLongitude", "GPSAltitude", "10.7298N"}) {
      EXPECT_FALSE(Contains(now, gone)) << gone;
    }
    EXPECT_TRUE(Contains(now, "image/kept"));
  }
}

// --- WebP chunk order -------------------------------------------------------------

TEST(SaveGuard, WebpChunksKeepTheirOrder) {
  Loaded l = Load("webp_order", L"order.webp", WebpWithXmp());
  SetArtist(&l.doc, kWebpPresets, kWebpPresetCount, L"Ordered");
  bool ok = false;
  const std::wstring message = Save(l.doc, &ok);
  ASSERT_TRUE(ok) << platform::WideToUtf8(message);
  const Bytes now = ReadBytes(l.path);
  std::vector<meta::detail::RiffChunk> chunks;
  ASSERT_TRUE(meta::detail::ParseWebp(now, &chunks));
  std::vector<std::string> order;
  for (const meta::detail::RiffChunk& c : chunks) order.emplace_back(c.fourcc);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order.back(), "ZZZZ");
  const auto exif = std::find(order.begin(), order.end(), "EXIF");
  const auto xmp = std::find(order.begin(), order.end(), "XMP ");
  EXPECT_NE(exif, order.end());
  EXPECT_NE(xmp, order.end());
}

// --- a change made while the save runs ---------------------------------------------

std::wstring g_other;
void AnotherProgramWrites(const std::wstring& path) {
  (void)path;
  WriteBytes(g_other, Bytes(3000, 0x42));
}

// Another program writes the file after the save read it again and before
// the new content takes its place: the save is refused with the
// changed-on-disk message and the other program's content stays.
TEST(SaveGuard, AChangeWhileSavingIsNotOverwritten) {
  Loaded l = Load("changed_while_saving", L"photo.jpg", ReadBytes(Fixture("meta_full.jpg")));
  SetArtist(&l.doc, kJpegPresets, kJpegPresetCount, L"Too late");
  g_other = l.path;
  platform::atomic::SetBeforeSwapForTest(AnotherProgramWrites);
  bool ok = true;
  const std::wstring message = Save(l.doc, &ok);
  platform::atomic::SetBeforeSwapForTest(nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, kChanged);
  EXPECT_EQ(ReadBytes(l.path), Bytes(3000, 0x42));
}

// --- picture checks by the picture's bytes --------------------------------------------

TEST(SamePng, ThePictureChunksDecide) {
  const Bytes png = ReadBytes(Fixture("meta_full.png"));
  std::vector<meta::detail::Chunk> chunks;
  ASSERT_TRUE(meta::detail::ParsePng(png, &chunks));
  EXPECT_TRUE(SamePng(png, png));
  EXPECT_FALSE(SamePng(png, PngWithXmp()));  // another picture altogether
  // A text chunk more: the same picture.
  Bytes text = png;
  Bytes chunk;
  PutText(&chunk, L"Comment", 7, L"one more");
  const std::size_t afterHeader =
      static_cast<std::size_t>(chunks[0].offset + chunks[0].length + 12);
  text.insert(text.begin() + static_cast<std::ptrdiff_t>(afterHeader), chunk.begin(), chunk.end());
  EXPECT_TRUE(SamePng(png, text));
  for (const meta::detail::Chunk& c : chunks) {
    const std::string type = c.type;
    if (type != "IDAT" && type != "PLTE" && type != "IHDR" && type != "gAMA" && type != "iCCP")
      continue;
    SCOPED_TRACE(type);
    Bytes changed = png;
    changed[static_cast<std::size_t>(c.dataOffset)] ^= 0x01;
    EXPECT_FALSE(SamePng(png, changed));
  }
  Bytes trailing = png;
  trailing.push_back(0);
  EXPECT_FALSE(SamePng(png, trailing));
  EXPECT_FALSE(SamePng(png, Bytes()));
}

}  // namespace
