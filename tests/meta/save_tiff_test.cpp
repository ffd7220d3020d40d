// The TIFF metadata rewrite: edits laid over the file's own bytes, so that
// image data in any compression, later pages, SubIFD and private directories
// and every entry nobody edited stay exactly where they were; removed values
// really gone; and the check that compares every page's decoding entries and
// image bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "imaging/metadata/exif_internal.h"
#include "imaging/pixels/tiff_internal.h"
#include "meta/edit.h"
#include "meta/meta_internal.h"
#include "platform/platform.h"
#include "tests/meta/meta_test_helpers.h"
#include "tests/support/test_support.h"

using namespace meta;
using namespace meta::detail;

namespace {

using Bytes = std::vector<std::uint8_t>;
using meta_test::ValueOf;
using testing_support::Fixture;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

const wchar_t kArtist[] = L"/ifd/{ushort=315}";

MetaDoc Parse(const Bytes& tiff) { return meta_test::ParseAs(tiff, L"TIFF", true); }

const MetaPreset& Preset(const wchar_t* label) { return meta_test::PresetIn(kTiffPresets, label); }

MetaField* FieldOf(MetaDoc* doc, const std::wstring& key) {
  for (MetaField& f : doc->fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// The document with Artist set (added when the file has none).
MetaDoc WithArtist(const Bytes& tiff, const std::wstring& artist) {
  MetaDoc doc = Parse(tiff);
  MetaField* f = FieldOf(&doc, kArtist);
  if (!f) {
    const std::int32_t at = meta_add(&doc, Preset(L"Artist"));
    EXPECT_GE(at, 0);
    if (at < 0) return doc;
    f = &doc.fields[static_cast<std::size_t>(at)];
  }
  f->value = artist;
  return doc;
}

Bytes Saved(const MetaDoc& doc) {
  Bytes out;
  std::wstring err;
  EXPECT_TRUE(SaveTiff(doc, &out, &err)) << platform::WideToUtf8(err);
  return out;
}

// Every page's strips or tiles as libtiff reads them raw (still compressed),
// with the offsets they were read from: what the rewrite must never touch.
struct Chunk {
  std::uint64_t offset = 0;
  Bytes bytes;
  bool operator==(const Chunk&) const = default;
};

std::vector<std::vector<Chunk>> RawChunks(const Bytes& tiff) {
  std::vector<std::vector<Chunk>> pages;
  const img::Bytes shared = std::make_shared<const Bytes>(tiff);
  std::unique_ptr<img::TiffHandle> h = img::TiffHandle::Open(shared);
  if (!h) return pages;
  TIFF* tif = h->tif();
  if (!TIFFSetDirectory(tif, 0)) return pages;  // the handle reads the header only
  do {
    std::vector<Chunk> page;
    const bool tiled = TIFFIsTiled(tif) != 0;
    const std::uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::uint64_t* offsets = nullptr;
    std::uint64_t* counts = nullptr;
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts)) {
      offsets = counts = nullptr;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
      const tmsize_t size = counts ? static_cast<tmsize_t>(counts[k]) : 0;
      Chunk c;
      c.offset = offsets ? offsets[k] : 0;
      if (size > 0) {
        c.bytes.resize(static_cast<std::size_t>(size));
        const tmsize_t got = tiled ? TIFFReadRawTile(tif, k, c.bytes.data(), size)
                                   : TIFFReadRawStrip(tif, k, c.bytes.data(), size);
        c.bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      }
      page.push_back(std::move(c));
    }
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tif));
  return pages;
}

// Every field of a document but the ones named, as key = value lines.
std::vector<std::wstring> FieldsBut(const MetaDoc& doc, const std::vector<std::wstring>& skip) {
  std::vector<std::wstring> out;
  for (const MetaField& f : doc.fields) {
    if (f.key.empty() || std::find(skip.begin(), skip.end(), f.key) != skip.end()) continue;
    out.push_back(f.key + L" = " + f.value);
  }
  return out;
}

// --- hand-made files ---------------------------------------------------------

// Little-endian classic TIFF put together entry by entry, for structures no
// tool writes on request: private directories, SubIFDs, zero-count entries,
// thousands of pages over one strip.
class TiffBuilder {
 public:
  struct E {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;  // the value's bytes; offsets are placed by Dir
  };

  static Bytes Short(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  }
  static Bytes Long(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  }
  static E Ascii(std::uint16_t tag, const std::string& text) {
    Bytes v(text.begin(), text.end());
    v.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(v.size()), v};
  }

  std::uint32_t Data(const Bytes& d) {
    if (b_.size() % 2) b_.push_back(0);
    const auto at = static_cast<std::uint32_t>(b_.size());
    b_.insert(b_.end(), d.begin(), d.end());
    return at;
  }

  // A directory; its out-of-line values go in front of it.
  std::uint32_t Dir(std::vector<E> entries) {
    std::sort(entries.begin(), entries.end(), [](const E& a, const E& b) { return a.tag < b.tag; });
    std::vector<Bytes> fields;
    for (const E& e : entries) {
      Bytes field = e.value;
      if (field.size() > 4) {
        field = Long(Data(e.value));
      }
      field.resize(4, 0);
      fields.push_back(field);
    }
    if (b_.size() % 2) b_.push_back(0);
    const auto at = static_cast<std::uint32_t>(b_.size());
    Put(Short(static_cast<std::uint16_t>(entries.size())));
    for (std::size_t k = 0; k < entries.size(); ++k) {
      Put(Short(entries[k].tag));
      Put(Short(entries[k].type));
      Put(Long(entries[k].count));
      Put(fields[k]);
    }
    nextAt_ = b_.size();
    Put(Long(0));
    return at;
  }

  // Makes the directory just written the next page of the chain.
  void LinkPage(std::uint32_t dir) {
    const Bytes v = Long(dir);
    std::copy(v.begin(), v.end(), b_.begin() + static_cast<std::ptrdiff_t>(lastNext_));
    lastNext_ = nextAt_;
  }

  // The entries of a small 8-bit grey page whose one strip is at `strip`.
  static std::vector<E> GreyPage(std::uint32_t strip, std::uint32_t w, std::uint32_t h) {
    return {{256, 4, 1, Long(w)},  {257, 4, 1, Long(h)},  {258, 3, 1, Short(8)},
            {259, 3, 1, Short(1)}, {262, 3, 1, Short(1)}, {273, 4, 1, Long(strip)},
            {277, 3, 1, Short(1)}, {278, 4, 1, Long(h)},  {279, 4, 1, Long(w * h)},
            {317, 3, 1, Short(1)}, {339, 3, 1, Short(1)}};
  }

  const Bytes& bytes() const { return b_; }

 private:
  void Put(const Bytes& v) { b_.insert(b_.end(), v.begin(), v.end()); }

  Bytes b_ = {'I', 'I', 42, 0, 0, 0, 0, 0};
  std::size_t lastNext_ = 4, nextAt_ = 0;
};

Bytes Gradient(std::uint32_t n) {
  Bytes px(n);
  for (std::uint32_t i = 0; i < n; ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  return px;
}

// One grey page with a private directory behind tag 0x8290 (stored as a
// LONG, so only its maker knows it is a pointer) and another behind an entry
// of the IFD type.
Bytes WithPrivateDirectories() {
  TiffBuilder t;
  const std::uint32_t strip = t.Data(Gradient(16 * 16));
  const std::uint32_t priv =
      t.Dir({TiffBuilder::Ascii(1, "private directory text"), {2, 4, 3, TiffBuilder::Long(7)}});
  const std::uint32_t typed = t.Dir({TiffBuilder::Ascii(5, "another private one")});
  auto entries = TiffBuilder::GreyPage(strip, 16, 16);
  entries.push_back({0x8290, 4, 1, TiffBuilder::Long(priv)});
  entries.push_back({0xC7A0, 13, 1, TiffBuilder::Long(typed)});
  entries.push_back(TiffBuilder::Ascii(315, "Old artist with a long name"));
  t.LinkPage(t.Dir(entries));
  return t.bytes();
}

// One grey page with a reduced copy of itself as a SubIFD.
Bytes WithSubIfd() {
  TiffBuilder t;
  const std::uint32_t strip = t.Data(Gradient(16 * 16));
  const std::uint32_t small = t.Data(Gradient(8 * 8));
  auto sub = TiffBuilder::GreyPage(small, 8, 8);
  sub.push_back({254, 4, 1, TiffBuilder::Long(1)});
  const std::uint32_t subAt = t.Dir(sub);
  auto entries = TiffBuilder::GreyPage(strip, 16, 16);
  entries.push_back({330, 4, 1, TiffBuilder::Long(subAt)});
  t.LinkPage(t.Dir(entries));
  return t.bytes();
}

// A page with entries of no values: an empty text and an empty LONG list.
Bytes WithZeroCounts() {
  TiffBuilder t;
  const std::uint32_t strip = t.Data(Gradient(16 * 16));
  auto entries = TiffBuilder::GreyPage(strip, 16, 16);
  entries.push_back({270, 2, 0, {}});
  entries.push_back({0xC7B0, 4, 0, {}});
  t.LinkPage(t.Dir(entries));
  return t.bytes();
}

// `pages` pages over one shared strip.
Bytes SharedStrip(std::uint32_t pages) {
  TiffBuilder t;
  const std::uint32_t strip = t.Data(Gradient(64 * 64));
  for (std::uint32_t k = 0; k < pages; ++k) t.LinkPage(t.Dir(TiffBuilder::GreyPage(strip, 64, 64)));
  return t.bytes();
}

// A LogLuv page (SGI LogLuv 32-bit, float RGB samples), written by libtiff.
Bytes LogLuv() {
  std::unique_ptr<img::TiffSink> sink = img::TiffSink::Open(false, false);
  if (!sink) return {};
  TIFF* tif = sink->tif();
  const std::uint32_t w = 8, h = 4;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_LOGLUV);
  TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<float> row(w * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w * 3; ++x) row[x] = 0.1f * static_cast<float>(x + y);
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return {};
  }
  Bytes out;
  if (!TIFFWriteDirectory(tif) || !sink->Finish(&out)) return {};
  return out;
}

// Patches the first page's entry for `tag` (a SHORT) to `value`.
Bytes WithShort(Bytes tiff, std::uint16_t tag, std::uint16_t value) {
  const bool le = tiff[0] == 'I';
  auto u16 = [&](std::size_t at) {
    return le ? static_cast<std::uint16_t>(tiff[at] | tiff[at + 1] << 8)
              : static_cast<std::uint16_t>(tiff[at] << 8 | tiff[at + 1]);
  };
  auto u32 = [&](std::size_t at) {
    return le ? static_cast<std::uint32_t>(tiff[at] | tiff[at + 1] << 8 | tiff[at + 2] << 16 |
                                           static_cast<std::uint32_t>(tiff[at + 3]) << 24)
              : static_cast<std::uint32_t>(static_cast<std::uint32_t>(tiff[at]) << 24 |
                                           tiff[at + 1] << 16 | tiff[at + 2] << 8 | tiff[at + 3]);
  };
  const std::size_t ifd = u32(4);
  for (std::size_t k = 0; k < u16(ifd); ++k) {
    const std::size_t e = ifd + 2 + 12 * k;
    if (u16(e) != tag) continue;
    tiff[e + 8] = static_cast<std::uint8_t>(le ? value : value >> 8);
    tiff[e + 9] = static_cast<std::uint8_t>(le ? value >> 8 : value);
  }
  return tiff;
}

bool Contains(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// --- every fixture -------------------------------------------------------------

struct Named {
  std::string name;
  Bytes bytes;
};

void PrintTo(const Named& n, std::ostream* os) { *os << n.name; }

std::vector<Named> Files() {
  static const char* const kFixtures[] = {
      "meta_full.tif",         "tiff_be.tif",           "tiff_bigtiff.tif",
      "tiff_cmyk.tif",         "tiff_cmyk16_tiles.tif", "tiff_cmyk_planar.tif",
      "tiff_g3.tif",           "tiff_g4.tif",           "tiff_gray16.tif",
      "tiff_gray8.tif",        "tiff_graya.tif",        "tiff_icc.tif",
      "tiff_jpeg_rgb.tif",     "tiff_jpeg_ycbcr.tif",   "tiff_float.tif",
      "tiff_multipage.tif",    "tiff_orient6.tif",      "tiff_packbits.tif",
      "tiff_palette2.tif",     "tiff_palette8.tif",     "tiff_planar.tif",
      "tiff_rgb16.tif",        "tiff_rgb16_be.tif",     "tiff_rgba_assoc.tif",
      "tiff_rgba_unassoc.tif", "tiff_strips_lzw.tif",   "tiff_tiles_zip.tif",
      "tiff_lzw_plain.tif",    "tiff_codec_lzma.tif",   "tiff_codec_zstd.tif",
      "tiff_codec_webp.tif",   "dec17_lab16_tiles.tif", "tiff_bands_ycbcr.tif",
  };
  std::vector<Named> out;
  for (const char* f : kFixtures) out.push_back({f, ReadBytes(Fixture(f))});
  const Bytes packbits = ReadBytes(Fixture("tiff_packbits.tif"));
  // Files refused before: compressions nothing here decodes, sub-images,
  // private directories, zero-count entries, LogLuv.
  out.push_back({"old_style_jpeg", WithShort(packbits, 259, 6)});
  out.push_back({"unknown_compression", WithShort(packbits, 259, 34712)});
  out.push_back({"logluv", LogLuv()});
  out.push_back({"private_directories", WithPrivateDirectories()});
  out.push_back({"sub_ifd", WithSubIfd()});
  out.push_back({"zero_counts", WithZeroCounts()});
  out.push_back({"shared_strip", SharedStrip(3000)});
  return out;
}

class SaveTiffFile : public testing::TestWithParam<Named> {};

// Every file keeps every page's image bytes at their offsets and every field
// but the edited one, gains the edit, and passes the picture check.
TEST_P(SaveTiffFile, KeepsImageDataAndEveryOtherEntry) {
  const Bytes& in = GetParam().bytes;
  ASSERT_GT(in.size(), 8u);
  const MetaDoc before = Parse(in);
  const Bytes out = Saved(WithArtist(in, L"Ann \u00C5ngstr\u00F6m"));
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(SameTiff(in, out));
  const std::vector<std::vector<Chunk>> chunks = RawChunks(in);
  ASSERT_FALSE(chunks.empty());
  EXPECT_TRUE(RawChunks(out) == chunks);
  const MetaDoc after = Parse(out);
  EXPECT_EQ(ValueOf(after, kArtist), L"Ann \u00C5ngstr\u00F6m");
  EXPECT_EQ(FieldsBut(after, {kArtist}), FieldsBut(before, {kArtist}));
  // Nothing but the first page's directory and the new value grew the file.
  EXPECT_LE(out.size(), in.size() + 4096);
}

TEST_P(SaveTiffFile, WithoutEditsTheBytesStayTheSame) {
  const Bytes& in = GetParam().bytes;
  EXPECT_TRUE(Saved(Parse(in)) == in);
}

INSTANTIATE_TEST_SUITE_P(Files, SaveTiffFile, testing::ValuesIn(Files()),
                         [](const testing::TestParamInfo<Named>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// --- particular structures -----------------------------------------------------

TEST(SaveTiff, EditsOnlyTheFirstPage) {
  const Bytes in = ReadBytes(Fixture("tiff_multipage.tif"));
  const MetaDoc doc = WithArtist(in, L"First page");
  const Bytes out = Saved(doc);
  std::unique_ptr<img::Decoder> a, b;
  ASSERT_TRUE(img::Succeeded(img::CreateDecoderFromMemory(Borrow(in), &a)));
  ASSERT_TRUE(img::Succeeded(img::CreateDecoderFromMemory(Borrow(out), &b)));
  ASSERT_EQ(a->GetFrameCount(), b->GetFrameCount());
  ASSERT_GT(a->GetFrameCount(), 1u);
  EXPECT_EQ(ValueOf(Parse(out), kArtist), L"First page");
  // The later pages' directories are the same bytes at the same offsets.
  const std::vector<std::uint64_t> pa = img::TiffIfdChain(in.data(), in.size(), 100);
  const std::vector<std::uint64_t> pb = img::TiffIfdChain(out.data(), out.size(), 100);
  ASSERT_EQ(pa.size(), pb.size());
  for (std::size_t k = 1; k < pa.size(); ++k) EXPECT_EQ(pa[k], pb[k]);
}

// A private directory's entries (behind a LONG tag or one of the IFD type)
// still read the same after the save.
TEST(SaveTiff, PrivateDirectoriesStayValid) {
  const Bytes in = WithPrivateDirectories();
  const Bytes out = Saved(WithArtist(in, L"A much longer artist than the one before it"));
  ASSERT_FALSE(out.empty());
  for (const char* text : {"private directory text", "another private one"}) {
    const auto at = std::search(in.begin(), in.end(), text, text + std::strlen(text)) - in.begin();
    ASSERT_LT(static_cast<std::size_t>(at), in.size());
    EXPECT_TRUE(std::equal(in.begin() + at,
                           in.begin() + at + static_cast<std::ptrdiff_t>(std::strlen(text)),
                           out.begin() + at))
        << text;
  }
  // Everything in front of the replaced artist (the strip and both private
  // directories) is untouched.
  const std::string old = "Old artist with a long name";
  const auto artist = std::search(in.begin(), in.end(), old.begin(), old.end()) - in.begin();
  EXPECT_TRUE(std::equal(in.begin() + 8, in.begin() + artist, out.begin() + 8))
      << "bytes in front of the directory moved";
}

// A removed or replaced value is not left behind anywhere in the file, and a
// value appended by one save and replaced by the next is cut off, not piled
// up.
TEST(SaveTiff, RemovedAndReplacedValuesAreGone) {
  const Bytes in = WithPrivateDirectories();
  ASSERT_TRUE(Contains(in, "Old artist with a long name"));
  const Bytes once = Saved(WithArtist(in, L"Second artist, longer than the first one was"));
  EXPECT_FALSE(Contains(once, "Old artist with a long name"));
  const Bytes twice = Saved(WithArtist(once, L"Third artist, longer than the first one was!"));
  EXPECT_FALSE(Contains(twice, "Second artist"));
  EXPECT_EQ(twice.size(), once.size());

  MetaDoc doc = Parse(in);
  MetaField* artist = FieldOf(&doc, kArtist);
  ASSERT_NE(artist, nullptr);
  artist->removed = true;
  const Bytes removed = Saved(doc);
  EXPECT_FALSE(Contains(removed, "Old artist"));
  EXPECT_EQ(ValueOf(Parse(removed), kArtist), L"(missing)");
  EXPECT_TRUE(SameTiff(in, removed));
}

TEST(SaveTiff, RemovedLocationIsGoneFromTheBytes) {
  const Bytes in = ReadBytes(Fixture("meta_full.tif"));
  MetaDoc doc = Parse(in);
  // The latitude's three rationals as stored, in the file's byte order.
  const std::wstring latitude = ValueOf(doc, L"/ifd/gps/{ushort=2}");
  unsigned v[6] = {};
  ASSERT_EQ(std::swscanf(latitude.c_str(), L"%u/%u %u/%u %u/%u", &v[0], &v[1], &v[2], &v[3], &v[4],
                         &v[5]),
            6)
      << platform::WideToUtf8(latitude);
  Bytes stored;
  for (unsigned x : v) {
    for (int k = 0; k < 4; ++k) {
      stored.push_back(static_cast<std::uint8_t>(in[0] == 'I' ? x >> (8 * k) : x >> (24 - 8 * k)));
    }
  }
  ASSERT_NE(std::search(in.begin(), in.end(), stored.begin(), stored.end()), in.end());
  meta_remove_gps(&doc);
  Bytes out = Saved(doc);
  std::wstring why;
  EXPECT_TRUE(CheckRemoved(doc, &out, &why)) << platform::WideToUtf8(why);
  EXPECT_EQ(std::search(out.begin(), out.end(), stored.begin(), stored.end()), out.end());
  for (const MetaField& f : Parse(out).fields) {
    EXPECT_NE(f.key.rfind(L"/ifd/gps", 0), 0u) << platform::WideToUtf8(f.key);
  }
  EXPECT_TRUE(SameTiff(in, out));
}

// "Remove GPS" also takes the coordinates out of the first page's XMP
// packet, keeping its other properties.
TEST(SaveTiff, RemoveGpsTakesXmpCoordinatesToo) {
  const std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"37,10.7298N\" "
      "exif:GPSLongitude=\"122,24.0000W\"><dc:format>image/kept</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  TiffBuilder t;
  const std::uint32_t strip = t.Data(Gradient(16 * 16));
  auto entries = TiffBuilder::GreyPage(strip, 16, 16);
  entries.push_back(
      {700, 1, static_cast<std::uint32_t>(packet.size()), Bytes(packet.begin(), packet.end())});
  t.LinkPage(t.Dir(entries));
  const Bytes in = t.bytes();
  MetaDoc doc = Parse(in);
  meta_remove_gps(&doc);
  Bytes out = Saved(doc);
  std::wstring why;
  EXPECT_TRUE(CheckRemoved(doc, &out, &why)) << platform::WideToUtf8(why);
  EXPECT_FALSE(Contains(out, "GPSLatitude"));
  EXPECT_FALSE(Contains(out, "10.7298N"));
  EXPECT_TRUE(Contains(out, "image/kept"));
  EXPECT_TRUE(SameTiff(in, out));
}

// Edits, removals and additions in every directory and block of a TIFF that
// carries them all.
TEST(SaveTiff, EditsRemovalsAndAdditions) {
  const Bytes in = ReadBytes(Fixture("meta_full.tif"));
  MetaDoc doc = Parse(in);
  ASSERT_NE(FieldOf(&doc, L"/ifd/{ushort=271}"), nullptr);
  FieldOf(&doc, L"/ifd/{ushort=271}")->value = L"Another make";
  meta_remove_gps(&doc);
  MetaField* title = FieldOf(&doc, L"/ifd/xmp/dc:title/x-default");
  ASSERT_NE(title, nullptr);
  title->value = L"Edited title";
  bool iptc = false;
  for (MetaField& f : doc.fields) {
    if (f.key.rfind(L"/ifd/iptc/", 0) == 0 && f.removable) {
      f.removed = true;
      iptc = true;
    }
  }
  EXPECT_TRUE(iptc);
  ASSERT_GE(meta_add(&doc, Preset(L"Copyright")), 0);
  for (MetaField& f : doc.fields) {
    if (f.added) f.value = L"(c) Ann";
  }
  Bytes out = Saved(doc);
  std::wstring why;
  ASSERT_TRUE(CheckRemoved(doc, &out, &why)) << platform::WideToUtf8(why);
  const MetaDoc after = Parse(out);
  EXPECT_EQ(ValueOf(after, L"/ifd/{ushort=271}"), L"Another make");
  EXPECT_EQ(ValueOf(after, L"/ifd/{ushort=272}"), L"Test Rig");
  EXPECT_EQ(ValueOf(after, L"/ifd/xmp/dc:title/x-default"), L"Edited title");
  EXPECT_EQ(ValueOf(after, L"/ifd/{ushort=33432}"), L"(c) Ann");
  EXPECT_EQ(ValueOf(after, L"/ifd/exif/{ushort=36867}"), ValueOf(doc, L"/ifd/exif/{ushort=36867}"));
  for (const MetaField& f : after.fields) {
    EXPECT_NE(f.key.rfind(L"/ifd/gps", 0), 0u) << platform::WideToUtf8(f.key);
    EXPECT_NE(f.key.rfind(L"/ifd/iptc", 0), 0u) << platform::WideToUtf8(f.key);
    // No empty record is left behind (only its padding), and no digest of
    // a record that is gone.
    EXPECT_NE(f.key, L"/ifd/{ushort=33723}");
  }
  EXPECT_EQ(ValueOf(doc, L"/ifd/irb/{ushort=1061}"), L"(binary, 16 bytes)");
  EXPECT_EQ(ValueOf(after, L"/ifd/irb/{ushort=1061}"), L"(missing)");
  EXPECT_NE(ValueOf(after, L"/ifd/irb/{ushort=1034}"), L"(missing)");
  EXPECT_TRUE(SameTiff(in, out));
  EXPECT_TRUE(RawChunks(out) == RawChunks(in));
}

TEST(SaveTiff, Refusals) {
  const Bytes packbits = ReadBytes(Fixture("tiff_packbits.tif"));
  Bytes truncated(packbits.begin(), packbits.begin() + 8);
  MetaDoc doc;
  doc.bytes = truncated;
  doc.format = L"TIFF";
  doc.editable = true;
  Bytes out = {1, 2, 3};
  std::wstring err;
  EXPECT_FALSE(SaveTiff(doc, &out, &err));
  EXPECT_EQ(err, L"The structure of this TIFF file could not be read, so it can't be rewritten.");
  EXPECT_TRUE(out.empty());
  // The pixels' own description is not metadata.
  doc = Parse(packbits);
  MetaField* width = FieldOf(&doc, L"/ifd/{ushort=256}");
  ASSERT_NE(width, nullptr);
  width->value = L"7";
  err.clear();
  EXPECT_FALSE(SaveTiff(doc, &out, &err));
  EXPECT_NE(err.find(L"refused"), std::wstring::npos) << platform::WideToUtf8(err);
}

// Files cut short: before the second page's directory (the first page's
// next-page offset points past the end) and inside the last strip. The
// save appends after the end, so those offsets would lead into the new
// bytes: such a save is refused rather than turning them into a page or
// into picture data.
TEST(SaveTiff, OffsetsPastTheEndNeverLeadIntoAppendedBytes) {
  const Bytes multi = ReadBytes(Fixture("tiff_multipage.tif"));
  const std::vector<std::uint64_t> pages = img::TiffIfdChain(multi.data(), multi.size(), 100);
  ASSERT_GE(pages.size(), 2u);
  ASSERT_GT(pages[1], pages[0]);
  const Bytes full = ReadBytes(Fixture("meta_full.tif"));
  struct Cut {
    const char* name;
    Bytes bytes;
  };
  const Cut cuts[] = {
      {"before the second page",
       Bytes(multi.begin(), multi.begin() + static_cast<std::ptrdiff_t>(pages[1]))},
      {"inside the last strip", Bytes(full.begin(), full.end() - 2)},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    Bytes out;
    std::wstring err;
    if (SaveTiff(WithArtist(c.bytes, L"A longer artist than any before"), &out, &err)) {
      EXPECT_TRUE(SameTiff(c.bytes, out));
      EXPECT_EQ(img::TiffIfdChain(out.data(), out.size(), 100).size(),
                img::TiffIfdChain(c.bytes.data(), c.bytes.size(), 100).size());
    } else {
      EXPECT_EQ(err, L"This TIFF file has an unusual structure and can't be rewritten safely.");
      EXPECT_TRUE(out.empty());
    }
  }
}

// --- the picture check ----------------------------------------------------------

TEST(SameTiff, FindsEveryDifference) {
  const Bytes plain = ReadBytes(Fixture("tiff_icc.tif"));
  const Bytes saved = Saved(WithArtist(plain, L"Someone"));
  ASSERT_TRUE(SameTiff(plain, saved));
  EXPECT_FALSE(SameTiff(plain, ReadBytes(Fixture("tiff_multipage.tif"))));  // page count
  EXPECT_FALSE(
      SameTiff(ReadBytes(Fixture("tiff_strips_lzw.tif")), ReadBytes(Fixture("tiff_planar.tif"))));
  EXPECT_FALSE(SameTiff(plain, Bytes()));
  // One byte of image data changed.
  const std::vector<std::vector<Chunk>> chunks = RawChunks(saved);
  ASSERT_FALSE(chunks.empty());
  ASSERT_FALSE(chunks[0].empty());
  Bytes changed = saved;
  changed[static_cast<std::size_t>(chunks[0][0].offset) + 3] ^= 0x01;
  EXPECT_FALSE(SameTiff(plain, changed));
  // A decoding entry changed: the compression and the photometric meaning.
  EXPECT_FALSE(SameTiff(plain, WithShort(saved, 259, 32773)));
  EXPECT_FALSE(SameTiff(plain, WithShort(saved, 262, 0)));
  // A page whose image data is undecodable in both compares by its bytes.
  const Bytes oldJpeg = WithShort(ReadBytes(Fixture("tiff_packbits.tif")), 259, 6);
  EXPECT_TRUE(SameTiff(oldJpeg, Saved(WithArtist(oldJpeg, L"x"))));
}

TEST(SaveTiff, SavedThroughMetaSave) {
  const std::wstring dir = ScratchDir("save_tiff");
  const std::wstring path = dir + L"/page.tif";
  const Bytes in = ReadBytes(Fixture("tiff_multipage.tif"));
  WriteBytes(path, in);
  MetaDoc doc;
  ASSERT_TRUE(meta_load(path, &doc));
  ASSERT_TRUE(doc.editable);
  MetaField* f = FieldOf(&doc, kArtist);
  if (!f) {
    const std::int32_t at = meta_add(&doc, Preset(L"Artist"));
    ASSERT_GE(at, 0);
    f = &doc.fields[static_cast<std::size_t>(at)];
  }
  f->value = L"Saved";
  wchar_t buffer[512] = {};
  ASSERT_TRUE(meta_save(doc, buffer, 512)) << platform::WideToUtf8(buffer);
  const Bytes now = ReadBytes(path);
  EXPECT_TRUE(SameTiff(in, now));
  MetaDoc again;
  ASSERT_TRUE(meta_load(path, &again));
  EXPECT_EQ(ValueOf(again, kArtist), L"Saved");
}

}  // namespace
