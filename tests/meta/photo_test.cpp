// The photo fields: which place a reader believes when a file keeps a value
// in EXIF, IPTC and XMP (judged against exiftool's MWG composites), whether
// the places disagree, and edits that reach every place through a real save.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/metadata/metadata_write_internal.h"
#include "meta/meta.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "meta/photo.h"
#include "platform/platform.h"
#include "tests/meta/meta_test_helpers.h"
#include "tests/support/test_support.h"

using namespace meta;

namespace {

using testing_support::Fixture;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

const PhotoField* FieldOf(const std::vector<PhotoField>& fields, PhotoKind kind) {
  for (const PhotoField& f : fields) {
    if (f.kind == kind) return &f;
  }
  return nullptr;
}

std::string U8(const std::wstring& s) { return platform::WideToUtf8(s); }

// A JPEG document made from a file without metadata.
MetaDoc PlainJpeg() {
  MetaDoc doc;
  doc.bytes = ReadBytes(Fixture("red_photo.jpg"));
  meta::detail::ParseBytes(&doc);
  return doc;
}

}  // namespace

// Dates, lists and locations are compared by what they mean; the kinds a
// JPEG can hold are all listed even when the file has none.
TEST(PhotoFields, EmptyJpegListsEveryKindWithoutValues) {
  const MetaDoc doc = PlainJpeg();
  ASSERT_EQ(doc.format, L"JPEG");
  const std::vector<PhotoField> fields = PhotoFields(doc);
  ASSERT_EQ(fields.size(), 8u);
  for (const PhotoField& f : fields) {
    EXPECT_TRUE(f.value.empty()) << U8(f.label);
    EXPECT_TRUE(f.places.empty()) << U8(f.label);
    EXPECT_FALSE(f.disagree) << U8(f.label);
  }
  MetaDoc bmp;
  bmp.format = L"BMP";
  EXPECT_TRUE(PhotoFields(bmp).empty());
}

// Fields typed straight into a document: places found by key, values
// normalised before they are compared.
TEST(PhotoFields, PlacesAreComparedByMeaning) {
  struct Row {
    const char* name;
    PhotoKind kind;
    std::vector<std::pair<std::wstring, std::wstring>> fields;  // key, value
    std::wstring value;
    bool disagree;
    std::size_t places;
  };
  const std::vector<Row> rows = {
      {"description trimmed",
       PhotoKind::Description,
       {{L"/app1/ifd/{ushort=270}", L"Harbour "}, {L"/xmp/dc:description/x-default", L" Harbour"}},
       L"Harbour",
       false,
       2},
      {"keywords as sets",
       PhotoKind::Keywords,
       {{L"/xmp/dc:subject/{ulong=0}", L"sea"},
        {L"/xmp/dc:subject/{ulong=1}", L"boat"},
        {L"/app13/irb/8bimiptc/iptc/Keywords", L"boat; sea"}},
       L"sea; boat",
       false,
       2},
      {"keywords differ",
       PhotoKind::Keywords,
       {{L"/xmp/dc:subject/{ulong=0}", L"sea"}, {L"/app13/irb/8bimiptc/iptc/Keywords", L"boat"}},
       L"sea",
       true,
       2},
      {"date in two zones, same instant",
       PhotoKind::DateTaken,
       {{L"/app1/ifd/exif/{ushort=36867}", L"2024:03:09 14:05:00"},
        {L"/app1/ifd/exif/{ushort=36881}", L"+01:00"},
        {L"/xmp/photoshop:DateCreated", L"2024-03-09T13:05:00Z"}},
       L"2024:03:09 14:05:00+01:00",
       false,
       2},
      {"XMP's EXIF date an hour apart",
       PhotoKind::DateTaken,
       {{L"/app1/ifd/exif/{ushort=36867}", L"2024:03:09 14:05:00"},
        {L"/app1/ifd/exif/{ushort=36881}", L"+01:00"},
        {L"/xmp/photoshop:DateCreated", L"2024-03-09T13:05:00Z"},
        {L"/xmp/exif:DateTimeOriginal", L"2024-03-09T14:05:00Z"}},
       L"2024:03:09 14:05:00+01:00",
       true,
       3},
      {"location in both forms",
       PhotoKind::Location,
       {{L"/app1/ifd/gps/{ushort=1}", L"S"},
        {L"/app1/ifd/gps/{ushort=2}", L"33/1 51/1 3540/100"},
        {L"/app1/ifd/gps/{ushort=3}", L"E"},
        {L"/app1/ifd/gps/{ushort=4}", L"151/1 12/1 3060/100"},
        {L"/xmp/exif:GPSLatitude", L"33,51.59S"},
        {L"/xmp/exif:GPSLongitude", L"151,12.51E"}},
       L"-33.859833, 151.208500",
       false,
       2},
      {"EXIF that is not text is passed over",
       PhotoKind::Creator,
       {{L"/app1/ifd/{ushort=315}", L"A\uFFFDB"}, {L"/xmp/dc:creator/{ulong=0}", L"Ana"}},
       L"Ana",
       true,
       2},
      {"rating", PhotoKind::Rating, {{L"/xmp/xmp:Rating", L"4"}}, L"4", false, 1},
  };
  for (const Row& r : rows) {
    MetaDoc doc = PlainJpeg();
    for (const auto& [key, value] : r.fields) {
      MetaField f;
      f.key = key;
      f.value = f.loadedValue = value;
      f.varType = key.find(L"gps/{ushort=2}") != std::wstring::npos ||
                          key.find(L"gps/{ushort=4}") != std::wstring::npos
                      ? static_cast<std::uint16_t>(img::kVtVector | img::kVtUI8)
                      : img::kVtLpstr;
      doc.fields.push_back(f);
    }
    const std::vector<PhotoField> fields = PhotoFields(doc);
    const PhotoField* f = FieldOf(fields, r.kind);
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_EQ(U8(f->value), U8(r.value)) << r.name;
    EXPECT_EQ(f->disagree, r.disagree) << r.name;
    EXPECT_EQ(f->places.size(), r.places) << r.name;
  }
}

namespace {

std::string Resource(int id, const std::string& data, std::uint32_t size) {
  std::string s = "8BIM";
  s += static_cast<char>(id >> 8);
  s += static_cast<char>(id & 0xFF);
  s += std::string(2, '\0');  // empty name, padded
  for (int k = 3; k >= 0; --k) s += static_cast<char>((size >> (8 * k)) & 0xFF);
  s += data;
  if (data.size() % 2) s += '\0';
  return s;
}

std::string Resource(int id, const std::string& data) {
  return Resource(id, data, static_cast<std::uint32_t>(data.size()));
}

}  // namespace

// The stored IPTC digest decides between IPTC and XMP; Photoshop resources
// with sizes that lie are read no further than their block.
TEST(PhotoFields, IptcDigestFromThePhotoshopBlock) {
  const std::string record = std::string("\x1C\x02\x78\x00\x04", 5) + "Iptc";
  const std::array<std::uint8_t, 16> md5 =
      img::Md5(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
  const std::string good(md5.begin(), md5.end());
  const std::string bad(16, '\x01');
  struct Row {
    const char* name;
    std::string irb;
    const wchar_t* value;
  };
  const std::vector<Row> rows = {
      {"digest matches", Resource(0x0404, record) + Resource(0x0425, good), L"Xmp"},
      {"digest stale", Resource(0x0404, record) + Resource(0x0425, bad), L"Iptc"},
      {"no digest", Resource(0x0404, record), L"Xmp"},
      {"digest with a size past the block",
       Resource(0x0404, record) + Resource(0x0425, bad, 0xFFFFFFFFu), L"Xmp"},
      {"record with a size past the block", Resource(0x0404, record, 0x7FFFFFF0u), L"Xmp"},
      {"digest too short", Resource(0x0404, record) + Resource(0x0425, bad.substr(0, 15)), L"Xmp"},
      {"digest before the record", Resource(0x0425, bad) + Resource(0x0404, record), L"Iptc"},
  };
  const std::vector<std::uint8_t> photo = ReadBytes(Fixture("red_photo.jpg"));
  for (const Row& r : rows) {
    const std::string body = std::string("Photoshop 3.0", 14) + r.irb;
    std::vector<std::uint8_t> jpeg = meta_test::Seg(0xED, body);
    jpeg.insert(jpeg.begin(), photo.begin(), photo.begin() + 2);
    jpeg.insert(jpeg.end(), photo.begin() + 2, photo.end());
    MetaDoc doc;
    doc.bytes = jpeg;
    meta::detail::ParseBytes(&doc);
    // The values as the document lists them, whatever the reader made of
    // the block.
    for (const auto& [key, value] : {std::pair<std::wstring, std::wstring>{
                                         L"/app13/irb/8bimiptc/iptc/Caption-Abstract", L"Iptc"},
                                     {L"/xmp/dc:description/x-default", L"Xmp"}}) {
      MetaField f;
      f.key = key;
      f.value = f.loadedValue = value;
      f.varType = img::kVtLpstr;
      doc.fields.push_back(f);
    }
    const std::vector<PhotoField> fields = PhotoFields(doc);
    const PhotoField* f = FieldOf(fields, PhotoKind::Description);
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_EQ(U8(f->value), U8(r.value)) << r.name;
    EXPECT_TRUE(f->disagree) << r.name;
  }
}

// Refused text leaves the document as it was and says what is accepted.
TEST(PhotoEdit, RefusalsLeaveTheDocumentAlone) {
  struct Row {
    PhotoKind kind;
    std::wstring text;
    const char* says;
  };
  const std::vector<Row> rows = {
      {PhotoKind::Rating, L"6", "0 to 5"},
      {PhotoKind::Rating, L"three", "0 to 5"},
      {PhotoKind::DateTaken, L"2024-02-30 10:00:00", "YYYY-MM-DD"},
      {PhotoKind::Location, L"95, 10", "latitude, longitude"},
      {PhotoKind::Creator, std::wstring(40, L'x'), "32"},  // By-line holds 32 bytes
  };
  MetaDoc doc = PlainJpeg();
  doc.editable = true;
  // An IPTC record makes its limits apply.
  MetaField iptc;
  iptc.key = L"/app13/irb/8bimiptc/iptc/City";
  iptc.value = iptc.loadedValue = L"Oslo";
  iptc.varType = img::kVtLpstr;
  iptc.editable = iptc.removable = true;
  doc.fields.push_back(iptc);
  const std::size_t before = doc.fields.size();
  for (const Row& r : rows) {
    std::wstring err;
    EXPECT_FALSE(PhotoEdit(&doc, r.kind, r.text, &err)) << U8(r.text);
    EXPECT_NE(U8(err).find(r.says), std::string::npos) << U8(r.text) << ": " << U8(err);
    EXPECT_EQ(doc.fields.size(), before) << U8(r.text);
    EXPECT_FALSE(meta_dirty(doc)) << U8(r.text);
  }
  // A GIF keeps comments only.
  MetaDoc gif;
  gif.format = L"GIF";
  gif.editable = true;
  std::wstring err;
  EXPECT_FALSE(PhotoEdit(&gif, PhotoKind::Title, L"x", &err));
  EXPECT_EQ(U8(err), "Photo fields can't be written to GIF files here.");
}

// --- PNG and TIFF files with XMP and IPTC -----------------------------------------

namespace {

using Bytes = std::vector<std::uint8_t>;

// An XMP packet with a value of every shape for every photo field, and a
// property no edit touches.
const std::string kPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
    "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
    "    xmp:Rating=\"1\" xmp:CreatorTool=\"Kept tool\"\n"
    "    photoshop:DateCreated=\"2001-02-03T04:05:06\"\n"
    "    exif:GPSLatitude=\"1,30.0N\" exif:GPSLongitude=\"2,15.0E\">\n"
    "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Old title</rdf:li></rdf:Alt></dc:title>\n"
    "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Old description</rdf:li>"
    "</rdf:Alt></dc:description>\n"
    "   <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">Old rights</rdf:li></rdf:Alt>"
    "</dc:rights>\n"
    "   <dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li><rdf:li>c</rdf:li></rdf:Bag>"
    "</dc:subject>\n"
    "   <dc:creator><rdf:Seq><rdf:li>Old</rdf:li></rdf:Seq></dc:creator>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

// How a PNG keeps its XMP packet.
enum class XmpForm { None, Text, Compressed, International, InternationalCompressed };

Bytes Deflated(const std::string& text) {
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  Bytes out(n);
  EXPECT_EQ(compress(out.data(), &n, reinterpret_cast<const Bytes::value_type*>(text.data()),
                     static_cast<uLong>(text.size())),
            Z_OK);
  out.resize(n);
  return out;
}

// A text chunk with keyword "XML:com.adobe.xmp" holding `packet` in a form.
Bytes XmpChunk(XmpForm form, const std::string& packet) {
  const std::string keyword = "XML:com.adobe.xmp";
  Bytes data(keyword.begin(), keyword.end());
  data.push_back(0);
  const char* type = "tEXt";
  Bytes body(packet.begin(), packet.end());
  switch (form) {
    case XmpForm::Compressed:
      type = "zTXt";
      data.push_back(0);  // deflate
      body = Deflated(packet);
      break;
    case XmpForm::International:
    case XmpForm::InternationalCompressed: {
      type = "iTXt";
      const bool z = form == XmpForm::InternationalCompressed;
      // Compression flag and method, empty language tag and translation.
      data.push_back(z ? 1 : 0);
      for (int k = 0; k < 3; ++k) data.push_back(0);
      if (z) body = Deflated(packet);
      break;
    }
    default:
      break;
  }
  data.insert(data.end(), body.begin(), body.end());
  Bytes chunk;
  meta::detail::PutChunk(&chunk, type, data.data(), data.size());
  return chunk;
}

// The fixture with many text chunks, tIME, iCCP and pHYs, with its XMP in
// a form (and an eXIf chunk when asked).
Bytes PngWith(XmpForm form, bool exif) {
  Bytes png = ReadBytes(Fixture("meta_full.png"));
  if (form != XmpForm::None) png = meta_test::InsertChunk(png, XmpChunk(form, kPacket), "IDAT");
  if (exif) {
    // A small EXIF block: II, IFD0 with Make only.
    const std::string tiff =
        std::string("II*\0\x08\0\0\0\x01\0\x0F\x01\x02\0\x04\0\0\0Cam\0\0\0\0\0", 26);
    Bytes chunk;
    meta::detail::PutChunk(&chunk, "eXIf", tiff.data(), tiff.size());
    png = meta_test::InsertChunk(png, chunk, "IDAT");
  }
  return png;
}

// Whole chunks (length, type, data, CRC) of a PNG, with whether each holds
// XMP.
struct WholeChunk {
  std::string type;
  Bytes bytes;
  bool xmp = false;
};

std::vector<WholeChunk> ChunksOf(const Bytes& png) {
  std::vector<meta::detail::Chunk> list;
  EXPECT_TRUE(meta::detail::ParsePng(png, &list));
  std::vector<WholeChunk> out;
  for (const meta::detail::Chunk& c : list) {
    const auto at = png.begin() + static_cast<std::ptrdiff_t>(c.offset);
    WholeChunk w;
    w.type = c.type;
    w.bytes.assign(at, at + static_cast<std::ptrdiff_t>(c.length + 12));
    w.xmp = meta::detail::IsTextChunk(c.type) && c.length >= 18 &&
            std::memcmp(png.data() + c.dataOffset, "XML:com.adobe.xmp", 18) == 0;
    out.push_back(std::move(w));
  }
  return out;
}

// The chunks but the XMP ones (and eXIf, when asked), byte for byte.
std::vector<Bytes> OtherChunks(const Bytes& png, bool withoutExif) {
  std::vector<Bytes> out;
  for (const WholeChunk& c : ChunksOf(png)) {
    if (!c.xmp && !(withoutExif && c.type == "eXIf")) out.push_back(c.bytes);
  }
  return out;
}

// A little-endian or big-endian classic TIFF's first directory entry for a
// tag: its offset in the file, type and count; false when there is none.
struct IfdEntry {
  std::size_t at = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
};

bool FindEntry(const Bytes& tiff, std::uint16_t tag, IfdEntry* out) {
  if (tiff.size() < 8) return false;
  const bool be = tiff[0] == 'M';
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(be ? tiff[at] << 8 | tiff[at + 1]
                                         : tiff[at] | tiff[at + 1] << 8);
  };
  auto u32 = [&](std::size_t at) {
    return be ? img::ByteReader::Be32(tiff.data() + at) : img::ByteReader::Le32(tiff.data() + at);
  };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > tiff.size()) return false;
  const std::size_t n = u16(ifd);
  for (std::size_t k = 0; k < n && ifd + 2 + 12 * (k + 1) <= tiff.size(); ++k) {
    const std::size_t at = ifd + 2 + 12 * k;
    if (u16(at) != tag) continue;
    out->at = at;
    out->type = u16(at + 2);
    out->count = u32(at + 4);
    return true;
  }
  return false;
}

void PutU16(Bytes* b, std::size_t at, std::uint16_t v) {
  const bool be = (*b)[0] == 'M';
  (*b)[at + (be ? 0 : 1)] = static_cast<std::uint8_t>(v >> 8);
  (*b)[at + (be ? 1 : 0)] = static_cast<std::uint8_t>(v);
}

void PutU32(Bytes* b, std::size_t at, std::uint32_t v) {
  img::PutU32(b->data() + at, v, (*b)[0] == 'M');
}

// How a TIFF keeps its IPTC record.
enum class IptcForm { Long, Undefined, LongWithoutDigest };

// The fixture whose IPTC record (LONG, 68 bytes with its padding) sits
// beside Photoshop resources with a digest, changed to the form asked.
Bytes TiffWith(IptcForm form) {
  Bytes tiff = ReadBytes(Fixture("meta_full.tif"));
  IfdEntry iptc, irb;
  EXPECT_TRUE(FindEntry(tiff, 33723, &iptc));
  EXPECT_TRUE(FindEntry(tiff, 34377, &irb));
  EXPECT_EQ(iptc.type, 4);
  if (form == IptcForm::Undefined) {
    PutU16(&tiff, iptc.at + 2, 7);
    PutU32(&tiff, iptc.at + 4, iptc.count * 4);
  }
  // A private tag of its own stands in for the Photoshop resources.
  if (form == IptcForm::LongWithoutDigest) PutU16(&tiff, irb.at, 34378);
  return tiff;
}

}  // namespace

// A damaged XMP packet in a PNG, or an IPTC record that runs past the end
// of a TIFF, stops the edit with a message that says so; nothing changes,
// a save through the document's fields is refused as well, and the file
// stays as it was.
TEST(PhotoEdit, DamagedPlacesAreRefused) {
  struct Row {
    const char* name;
    Bytes bytes;
    PhotoKind kind;
    const char* says;
  };
  // A zTXt packet whose deflate stream breaks off, with a proper CRC.
  const std::string keyword = "XML:com.adobe.xmp";
  Bytes data(keyword.begin(), keyword.end());
  data.push_back(0);
  data.push_back(0);
  const Bytes deflated = Deflated(kPacket);
  data.insert(data.end(), deflated.begin(), deflated.begin() + 40);
  Bytes zipped;
  meta::detail::PutChunk(&zipped, "zTXt", data.data(), data.size());
  Bytes pastEnd = ReadBytes(Fixture("meta_full.tif"));
  IfdEntry iptc;
  EXPECT_TRUE(FindEntry(pastEnd, 33723, &iptc));
  PutU32(&pastEnd, iptc.at + 4, 0x01000000);
  const Bytes png = ReadBytes(Fixture("meta_full.png"));
  const std::vector<Row> rows = {
      {"XMP that is not XML",
       meta_test::InsertChunk(png, XmpChunk(XmpForm::Text, "<x:xmpmeta><rdf:RDF><broken"), "IDAT"),
       PhotoKind::Title, "XMP data in this PNG is damaged"},
      {"XMP whose deflate stream is broken", meta_test::InsertChunk(png, zipped, "IDAT"),
       PhotoKind::Rating, "XMP data in this PNG is damaged"},
      {"IPTC running past the file", pastEnd, PhotoKind::Keywords,
       "IPTC data in this TIFF file is damaged"},
  };
  const std::wstring dir = ScratchDir("photo_damaged");
  int n = 0;
  for (const Row& r : rows) {
    const std::wstring path = dir + L"/case" + std::to_wstring(++n);
    WriteBytes(path, r.bytes);
    MetaDoc doc;
    ASSERT_TRUE(meta_load(path, &doc)) << r.name;
    ASSERT_TRUE(doc.editable) << r.name;
    const std::size_t before = doc.fields.size();
    std::wstring err;
    EXPECT_FALSE(PhotoEdit(&doc, r.kind, L"3", &err)) << r.name;
    EXPECT_NE(U8(err).find(r.says), std::string::npos) << r.name << ": " << U8(err);
    EXPECT_EQ(doc.fields.size(), before) << r.name;
    EXPECT_FALSE(meta_dirty(doc)) << r.name;
    if (doc.format == L"PNG") {
      // A property added through the document meets the same refusal.
      const MetaPreset title{L"", L"xmp:/xmp/dc:title/x-default", L"", img::kVtLpwstr};
      const std::int32_t i = meta_add(&doc, title);
      ASSERT_GE(i, 0) << r.name;
      doc.fields[static_cast<std::size_t>(i)].value = L"New";
      wchar_t saveErr[512] = L"";
      EXPECT_FALSE(meta_save(doc, saveErr, 512)) << r.name;
      EXPECT_NE(U8(saveErr).find("damaged"), std::string::npos) << r.name << ": " << U8(saveErr);
    } else {
      // A field without an IPTC place is taken, but the file refers to
      // bytes past its end, which whatever is appended would become: the
      // save says so and leaves the file alone.
      ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Rating, L"3", &err)) << U8(err);
      wchar_t saveErr[512] = L"";
      EXPECT_FALSE(meta_save(doc, saveErr, 512)) << r.name;
      EXPECT_EQ(U8(saveErr),
                "This TIFF file has an unusual structure and can't be rewritten safely.");
    }
    EXPECT_EQ(ReadBytes(path), r.bytes) << r.name;
  }
}

// The PNG packet is written as an uncompressed iTXt chunk where the old one
// was, or in front of the first IDAT when there was none; every other chunk
// stays byte for byte, and an edit with nothing to write makes no packet.
TEST(PhotoEdit, PngPacketPlaceAndForm) {
  struct Row {
    const char* name;
    XmpForm form;
    std::wstring text;
    bool packetAfter;
  };
  const std::vector<Row> rows = {
      {"new packet", XmpForm::None, L"Quay", true},
      {"nothing to clear", XmpForm::None, L"", false},
      {"tEXt packet", XmpForm::Text, L"Quay", true},
      {"zTXt packet", XmpForm::Compressed, L"Quay", true},
      {"iTXt packet", XmpForm::International, L"Quay", true},
      {"compressed iTXt packet", XmpForm::InternationalCompressed, L"Quay", true},
  };
  for (const Row& r : rows) {
    const Bytes in = PngWith(r.form, false);
    MetaDoc doc = meta_test::ParseAs(in, L"PNG", true);
    std::wstring err;
    ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Title, r.text, &err)) << r.name << ": " << U8(err);
    Bytes out;
    ASSERT_TRUE(meta::detail::SavePng(doc, &out, &err)) << r.name << ": " << U8(err);
    ASSERT_TRUE(meta::detail::CheckRemoved(doc, &out, &err)) << r.name << ": " << U8(err);
    EXPECT_EQ(OtherChunks(out, false), OtherChunks(in, false)) << r.name;
    const std::vector<WholeChunk> after = ChunksOf(out);
    std::size_t packets = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (!after[i].xmp) continue;
      ++packets;
      const WholeChunk& c = after[i];
      EXPECT_EQ(c.type, "iTXt") << r.name;
      ASSERT_GT(c.bytes.size(), 8u + 23);
      EXPECT_EQ(c.bytes[8 + 18], 0) << r.name << ": compressed";
      // Where the old packet was: in front of the first IDAT here.
      ASSERT_LT(i + 1, after.size());
      EXPECT_EQ(after[i + 1].type, "IDAT") << r.name;
    }
    EXPECT_EQ(packets, r.packetAfter ? 1u : 0u) << r.name;
    if (!r.packetAfter) {
      EXPECT_EQ(out, in) << r.name;
    }
    const MetaDoc again = meta_test::ParseAs(out, L"PNG", true);
    if (r.packetAfter) {
      EXPECT_EQ(U8(FieldOf(PhotoFields(again), PhotoKind::Title)->value), "Quay") << r.name;
    }
    if (r.form != XmpForm::None) {
      // What the edit did not touch stays.
      EXPECT_EQ(meta_test::ValueOf(again, L"xmp:/xmp/xmp:CreatorTool"), L"Kept tool") << r.name;
    }
  }
}

// A TIFF's IPTC record is written back with the type it had, LONG records
// padded to whole values, and saving twice does not grow the padding.
TEST(PhotoEdit, TiffIptcKeepsItsType) {
  struct Row {
    const char* name;
    IptcForm form;
    std::wstring text;
  };
  const std::vector<Row> rows = {
      {"LONG, odd length", IptcForm::Long, L"Ferry"},
      {"LONG, another length", IptcForm::Long, L"Ferry at dusk"},
      {"UNDEFINED", IptcForm::Undefined, L"Ferry"},
  };
  for (const Row& r : rows) {
    Bytes bytes = TiffWith(r.form);
    IfdEntry old;
    ASSERT_TRUE(FindEntry(bytes, 33723, &old));
    for (int pass = 0; pass < 2; ++pass) {
      MetaDoc doc = meta_test::ParseAs(bytes, L"TIFF", true);
      std::wstring err;
      ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Description, r.text + std::to_wstring(pass), &err))
          << r.name << ": " << U8(err);
      Bytes out;
      ASSERT_TRUE(meta::detail::SaveTiff(doc, &out, &err)) << r.name << ": " << U8(err);
      ASSERT_TRUE(meta::detail::CheckRemoved(doc, &out, &err)) << r.name << ": " << U8(err);
      IfdEntry now;
      ASSERT_TRUE(FindEntry(out, 33723, &now)) << r.name;
      EXPECT_EQ(now.type, old.type) << r.name;
      const std::size_t unit = now.type == 4 ? 4 : 1;
      // 66 bytes of datasets, 14 of them the caption "A caption", and no
      // padding left over from before.
      const std::size_t record = 66 - 14 + 5 + r.text.size() + 1;
      EXPECT_EQ(now.count, (record + unit - 1) / unit) << r.name << " pass " << pass;
      const MetaDoc again = meta_test::ParseAs(out, L"TIFF", true);
      EXPECT_EQ(meta_test::ValueOf(again, L"/ifd/iptc/Caption-Abstract"),
                r.text + std::to_wstring(pass))
          << r.name;
      EXPECT_EQ(meta_test::ValueOf(again, L"/ifd/iptc/City"), L"Paris") << r.name;
      bytes = out;
    }
  }
}

// --- exiftool as the oracle -------------------------------------------------------

#ifndef _WIN32
namespace {

using meta_test::JsonValue;
using meta_test::Quoted;

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* pipe = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

bool HaveExiftool() { return std::system("command -v exiftool >/dev/null 2>&1") == 0; }

// red_photo.jpg with what exiftool writes from `args`, then loaded.
MetaDoc MadeWith(const std::wstring& path, const std::string& args) {
  WriteBytes(path, ReadBytes(Fixture("red_photo.jpg")));
  if (!args.empty()) {
    EXPECT_EQ(
        std::system(("exiftool -q -q -overwrite_original " + args + " " + Quoted(path)).c_str()), 0)
        << args;
  }
  MetaDoc doc;
  EXPECT_TRUE(meta_load(path, &doc));
  return doc;
}

// The MWG composite exiftool reads for a kind, or empty for a kind it has
// none for.
std::string MwgTag(PhotoKind kind) {
  switch (kind) {
    case PhotoKind::Description:
      return "Description";
    case PhotoKind::Keywords:
      return "Keywords";
    case PhotoKind::Creator:
      return "Creator";
    case PhotoKind::Copyright:
      return "Copyright";
    case PhotoKind::Rating:
      return "Rating";
    case PhotoKind::DateTaken:
      return "DateTimeOriginal";
    default:
      return "";
  }
}

}  // namespace

// Files with a value in one, two and three places, agreeing and not, with
// the IPTC digest in step, missing and stale: the value chosen is the one
// exiftool's MWG composite reads.
TEST(PhotoFieldsOracle, ChoiceMatchesExiftoolMwg) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  struct Row {
    const char* name;
    std::string args;
    PhotoKind kind;
    std::wstring value;
    bool disagree;
    std::size_t places;
  };
  const std::string desc3 =
      "-EXIF:ImageDescription=Exif -IPTC:Caption-Abstract=Iptc -XMP-dc:Description=Xmp";
  const std::vector<Row> rows = {
      {"description in EXIF only", "-EXIF:ImageDescription=Harbour", PhotoKind::Description,
       L"Harbour", false, 1},
      {"description in three places", desc3, PhotoKind::Description, L"Exif", true, 3},
      {"description agreeing", "-EXIF:ImageDescription=Same -XMP-dc:Description=Same",
       PhotoKind::Description, L"Same", false, 2},
      {"IPTC and XMP in step", "-IPTC:Caption-Abstract=Iptc -XMP-dc:Description=Xmp",
       PhotoKind::Description, L"Xmp", true, 2},
      {"IPTC digest stale",
       "-IPTC:Caption-Abstract=Iptc -XMP-dc:Description=Xmp "
       "-Photoshop:IPTCDigest=00000000000000000000000000000001",
       PhotoKind::Description, L"Iptc", true, 2},
      {"IPTC without a digest", "-IPTC:Caption-Abstract=Iptc", PhotoKind::Description, L"Iptc",
       false, 1},
      {"keywords in IPTC only", "-IPTC:Keywords=sea -IPTC:Keywords=boat", PhotoKind::Keywords,
       L"sea; boat", false, 1},
      {"keywords in step, other order",
       "-IPTC:Keywords=sea -IPTC:Keywords=boat -XMP-dc:Subject=boat -XMP-dc:Subject=sea",
       PhotoKind::Keywords, L"boat; sea", false, 2},
      {"keywords with a stale digest",
       "-IPTC:Keywords=old -XMP-dc:Subject=new "
       "-Photoshop:IPTCDigest=00000000000000000000000000000001",
       PhotoKind::Keywords, L"old", true, 2},
      {"creator EXIF and XMP", "-EXIF:Artist=Ana -XMP-dc:Creator=Bo -IPTC:By-line=Cy",
       PhotoKind::Creator, L"Ana", true, 3},
      {"copyright XMP only", "'-XMP-dc:Rights=(c) Ana'", PhotoKind::Copyright, L"(c) Ana", false,
       1},
      {"rating", "-XMP-xmp:Rating=3", PhotoKind::Rating, L"3", false, 1},
      {"date with fraction and zone",
       "-EXIF:DateTimeOriginal='2024:03:09 14:05:00' -EXIF:SubSecTimeOriginal=12 "
       "-EXIF:OffsetTimeOriginal=+01:00 -XMP-photoshop:DateCreated=2024-03-09T13:05:00Z",
       PhotoKind::DateTaken, L"2024:03:09 14:05:00.12+01:00", false, 2},
      {"date from IPTC", "-IPTC:DateCreated=2023:12:31 -IPTC:TimeCreated=23:59:58+02:00",
       PhotoKind::DateTaken, L"2023:12:31 23:59:58+02:00", false, 1},
      {"title XMP over IPTC in step", "-IPTC:ObjectName=Old -XMP-dc:Title=New", PhotoKind::Title,
       L"New", true, 2},
  };
  const std::wstring dir = ScratchDir("photo_oracle");
  int n = 0;
  for (const Row& r : rows) {
    const std::wstring path = dir + L"/case" + std::to_wstring(++n) + L".jpg";
    const MetaDoc doc = MadeWith(path, r.args);
    const std::vector<PhotoField> fields = PhotoFields(doc);
    const PhotoField* f = FieldOf(fields, r.kind);
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_EQ(U8(f->value), U8(r.value)) << r.name;
    EXPECT_EQ(f->disagree, r.disagree) << r.name;
    EXPECT_EQ(f->places.size(), r.places) << r.name;
    const std::string tag = MwgTag(r.kind);
    if (!tag.empty()) {
      const std::string json = Output("exiftool -j -use MWG -MWG:" + tag + " " + Quoted(path));
      EXPECT_EQ(JsonValue(json, tag), U8(f->value)) << r.name;
    }
  }
}

// Each field edited, saved for real, and read back by exiftool in every
// place and through its MWG composite; the file had EXIF, IPTC and XMP, so
// every place is written.
TEST(PhotoEditOracle, EditsReachEveryPlace) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  struct Row {
    PhotoKind kind;
    std::wstring text;
    std::wstring value;                                     // PhotoFields after the save
    std::vector<std::pair<std::string, std::string>> tags;  // exiftool tag, value
  };
  const std::vector<Row> rows = {
      {PhotoKind::Title,
       L"Evening ferry",
       L"Evening ferry",
       {{"XMP-dc:Title", "Evening ferry"}, {"IPTC:ObjectName", "Evening ferry"}}},
      {PhotoKind::Description,
       L"Ferry at dusk ",
       L"Ferry at dusk",
       {{"IFD0:ImageDescription", "Ferry at dusk"},
        {"IPTC:Caption-Abstract", "Ferry at dusk"},
        {"XMP-dc:Description", "Ferry at dusk"},
        {"MWG:Description", "Ferry at dusk"}}},
      {PhotoKind::Keywords,
       L"ferry; dusk ;; harbour",
       L"ferry; dusk; harbour",
       {{"IPTC:Keywords", "ferry; dusk; harbour"},
        {"XMP-dc:Subject", "ferry; dusk; harbour"},
        {"MWG:Keywords", "ferry; dusk; harbour"}}},
      {PhotoKind::Keywords, L"one", L"one", {{"IPTC:Keywords", "one"}, {"XMP-dc:Subject", "one"}}},
      {PhotoKind::Creator,
       L"Ana Lima; Bo Berg",
       L"Ana Lima; Bo Berg",
       {{"IFD0:Artist", "Ana Lima; Bo Berg"},
        {"IPTC:By-line", "Ana Lima; Bo Berg"},
        {"XMP-dc:Creator", "Ana Lima; Bo Berg"}}},
      {PhotoKind::Copyright,
       L"\u00A9 2024 Ana Lima",
       L"\u00A9 2024 Ana Lima",
       {{"IFD0:Copyright", "\xC2\xA9 2024 Ana Lima"},
        {"IPTC:CopyrightNotice", "\xC2\xA9 2024 Ana Lima"},
        {"XMP-dc:Rights", "\xC2\xA9 2024 Ana Lima"},
        {"MWG:Copyright", "\xC2\xA9 2024 Ana Lima"}}},
      {PhotoKind::Rating, L"4", L"4", {{"XMP-xmp:Rating", "4"}, {"MWG:Rating", "4"}}},
      {PhotoKind::DateTaken,
       L"2024-07-15 18:30:00+02:00",
       L"2024:07:15 18:30:00+02:00",
       {{"ExifIFD:DateTimeOriginal", "2024:07:15 18:30:00"},
        {"ExifIFD:OffsetTimeOriginal", "+02:00"},
        {"XMP-photoshop:DateCreated", "2024:07:15 18:30:00+02:00"},
        {"IPTC:DateCreated", "2024:07:15"},
        {"IPTC:TimeCreated", "18:30:00+02:00"},
        {"MWG:DateTimeOriginal", "2024:07:15 18:30:00+02:00"}}},
      {PhotoKind::Location,
       L"-33.8598, 151.2085",
       L"-33.859800, 151.208500",
       {{"GPS:GPSLatitudeRef", "S"},
        {"GPS:GPSLongitudeRef", "E"},
        {"Composite:GPSLatitude", "-33.8598"},
        {"Composite:GPSLongitude", "151.2085"},
        {"XMP-exif:GPSLatitude", "-33.8598"},
        {"XMP-exif:GPSLongitude", "151.2085"}}},
  };
  const std::wstring dir = ScratchDir("photo_edit_oracle");
  int n = 0;
  for (const Row& r : rows) {
    const std::wstring path = dir + L"/edit" + std::to_wstring(++n) + L".jpg";
    // Every standard present, with other values in the fields edited.
    MetaDoc doc = MadeWith(path,
                           "-EXIF:Artist=Old -IPTC:By-line=Old -IPTC:Keywords=a -IPTC:Keywords=b "
                           "-IPTC:Keywords=c -XMP-dc:Subject=a -XMP-dc:Subject=b "
                           "-XMP-dc:Subject=c -IPTC:ObjectName=Old -XMP-dc:Title=Old");
    ASSERT_TRUE(doc.editable);
    std::wstring err;
    ASSERT_TRUE(PhotoEdit(&doc, r.kind, r.text, &err)) << U8(r.text) << ": " << U8(err);
    wchar_t saveErr[512] = L"";
    ASSERT_TRUE(meta_save(doc, saveErr, 512)) << U8(r.text) << ": " << U8(saveErr);

    MetaDoc after;
    ASSERT_TRUE(meta_load(path, &after));
    const std::vector<PhotoField> fields = PhotoFields(after);
    const PhotoField* f = FieldOf(fields, r.kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(U8(f->value), U8(r.value)) << U8(r.text);
    EXPECT_FALSE(f->disagree) << U8(r.text);

    const std::string json = Output(
        "exiftool -j -n -G1 -use MWG -MWG:all -EXIF:all -IPTC:all "
        "-XMP:all -Composite:all " +
        Quoted(path));
    for (const auto& [tag, value] : r.tags) {
      std::string got = JsonValue(json, tag);
      EXPECT_EQ(got, value) << U8(r.text) << " " << tag;
    }
    // An edited IPTC record gets a digest that matches it, so that readers
    // take IPTC and XMP as in step.
    const bool iptcEdited = std::any_of(
        r.tags.begin(), r.tags.end(), [](const auto& t) { return t.first.rfind("IPTC:", 0) == 0; });
    if (iptcEdited) {
      const std::string digest =
          Output("exiftool -s3 -CurrentIPTCDigest -IPTCDigest " + Quoted(path));
      const std::size_t nl = digest.find('\n');
      ASSERT_NE(nl, std::string::npos) << digest;
      EXPECT_EQ(digest.substr(0, nl), digest.substr(nl + 1, nl)) << U8(r.text);
    }
  }
}

// Without an IPTC record the edit writes EXIF and XMP only, and clearing a
// field takes it out of every place.
TEST(PhotoEditOracle, NoIptcIsMadeAndClearingRemoves) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  const std::wstring path = ScratchDir("photo_edit_clear") + L"/photo.jpg";
  MetaDoc doc = MadeWith(path, "");
  std::wstring err;
  ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Description, L"Quay", &err)) << U8(err);
  ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Keywords, L"quay; rain", &err)) << U8(err);
  wchar_t saveErr[512] = L"";
  ASSERT_TRUE(meta_save(doc, saveErr, 512)) << U8(saveErr);
  std::string json = Output("exiftool -j -G1 " + Quoted(path));
  EXPECT_EQ(JsonValue(json, "IFD0:ImageDescription"), "Quay");
  EXPECT_EQ(JsonValue(json, "XMP-dc:Description"), "Quay");
  EXPECT_EQ(JsonValue(json, "XMP-dc:Subject"), "quay; rain");
  EXPECT_EQ(json.find("\"IPTC:"), std::string::npos) << json;

  ASSERT_TRUE(meta_load(path, &doc));
  ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Description, L"", &err)) << U8(err);
  ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Keywords, L"rain", &err)) << U8(err);
  ASSERT_TRUE(meta_save(doc, saveErr, 512)) << U8(saveErr);
  json = Output("exiftool -j -G1 " + Quoted(path));
  EXPECT_EQ(JsonValue(json, "IFD0:ImageDescription"), "(missing)");
  EXPECT_EQ(JsonValue(json, "XMP-dc:Description"), "(missing)");
  EXPECT_EQ(JsonValue(json, "XMP-dc:Subject"), "rain");
}

// TIFF and WebP keep EXIF and XMP: an edit of several fields reaches both,
// a new XMP packet included, and the saved file reads back in step.
TEST(PhotoEditOracle, TiffAndWebpGetExifAndXmp) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  struct Row {
    const char* fixture;
    std::wstring name;
    std::string exifGroup;  // exiftool's group of the first directory
  };
  const std::vector<Row> rows = {
      {"tiff_packbits.tif", L"/photo.tif", "IFD0"},
      {"webp_simple.webp", L"/photo.webp", "IFD0"},
  };
  const std::wstring dir = ScratchDir("photo_edit_formats");
  for (const Row& r : rows) {
    const std::wstring path = dir + r.name;
    WriteBytes(path, ReadBytes(Fixture(r.fixture)));
    MetaDoc doc;
    ASSERT_TRUE(meta_load(path, &doc)) << r.fixture;
    ASSERT_TRUE(doc.editable) << r.fixture;
    std::wstring err;
    ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Description, L"Dunes", &err)) << U8(err);
    ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Keywords, L"sand; wind", &err)) << U8(err);
    ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Creator, L"Ana", &err)) << U8(err);
    ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::DateTaken, L"2021:05:04 03:02:01", &err)) << U8(err);
    wchar_t saveErr[512] = L"";
    ASSERT_TRUE(meta_save(doc, saveErr, 512)) << r.fixture << ": " << U8(saveErr);

    const std::string json =
        Output("exiftool -j -G1 -use MWG -MWG:all -EXIF:all -XMP:all " + Quoted(path));
    EXPECT_EQ(JsonValue(json, r.exifGroup + ":ImageDescription"), "Dunes") << r.fixture;
    EXPECT_EQ(JsonValue(json, "XMP-dc:Description"), "Dunes") << r.fixture;
    EXPECT_EQ(JsonValue(json, "XMP-dc:Subject"), "sand; wind") << r.fixture;
    EXPECT_EQ(JsonValue(json, r.exifGroup + ":Artist"), "Ana") << r.fixture;
    EXPECT_EQ(JsonValue(json, "XMP-dc:Creator"), "Ana") << r.fixture;
    EXPECT_EQ(JsonValue(json, "ExifIFD:DateTimeOriginal"), "2021:05:04 03:02:01") << r.fixture;
    EXPECT_EQ(JsonValue(json, "XMP-photoshop:DateCreated"), "2021:05:04 03:02:01") << r.fixture;
    EXPECT_EQ(JsonValue(json, "MWG:Keywords"), "sand; wind") << r.fixture;

    MetaDoc after;
    ASSERT_TRUE(meta_load(path, &after));
    for (const PhotoField& f : PhotoFields(after)) {
      EXPECT_FALSE(f.disagree) << r.fixture << " " << U8(f.label);
    }
    const std::vector<PhotoField> fields = PhotoFields(after);
    EXPECT_EQ(U8(FieldOf(fields, PhotoKind::Keywords)->value), "sand; wind") << r.fixture;
    EXPECT_EQ(FieldOf(fields, PhotoKind::Description)->places.size(), 2u) << r.fixture;
  }
}
// Keywords and a title written into real camera files, through a real save:
// they reach IPTC (where the file has an IPTC record, with its digest
// renewed) and XMP, and every other tag exiftool reads, the maker notes
// included, is exactly as it was. Needs the camera samples
// (scripts/fetch-camera-samples.sh; NORVANE_CAMERA_SAMPLES names the folder).
TEST(PhotoEditOracle, CameraFilesKeepEverythingElse) {
  namespace fs = std::filesystem;
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  const char* env = std::getenv("NORVANE_CAMERA_SAMPLES");
  if (!env || !*env) GTEST_SKIP() << "NORVANE_CAMERA_SAMPLES is not set";
  const fs::path dir = fs::path(ScratchDir("photo_camera"));
  fs::remove_all(dir / "before");
  fs::remove_all(dir / "after");
  fs::create_directories(dir / "before");
  fs::create_directories(dir / "after");
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(env)) {
    if (e.path().extension() == ".jpg") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty()) << "no camera samples in " << env;

  std::vector<std::string> saved;
  std::set<std::string> withIptc;
  for (const std::string& name : names) {
    fs::copy_file(fs::path(env) / name, dir / "before" / name);
    fs::copy_file(fs::path(env) / name, dir / "after" / name);
    MetaDoc doc;
    if (!meta_load((dir / "after" / name).wstring(), &doc) || !doc.editable) continue;
    for (const MetaField& f : doc.fields) {
      if (f.key.rfind(L"/app13/irb/8bimiptc/iptc/", 0) == 0) withIptc.insert(name);
    }
    std::wstring err;
    ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Keywords, L"norvane; oracle", &err))
        << name << ": " << U8(err);
    ASSERT_TRUE(PhotoEdit(&doc, PhotoKind::Title, L"Oracle title", &err))
        << name << ": " << U8(err);
    wchar_t saveErr[512] = L"";
    EXPECT_TRUE(meta_save(doc, saveErr, 512)) << name << ": " << U8(saveErr);
    saved.push_back(name);
  }
  EXPECT_GE(saved.size(), names.size() - 2) << "most samples can be edited";
  EXPECT_FALSE(withIptc.empty()) << "some samples carry IPTC";

  // One exiftool run reads every file before and after.
  std::string cmd = "exiftool -q -q -a -G1 -s -n -all -CurrentIPTCDigest -w! %d%f.all";
  for (const std::string& name : saved) {
    cmd += " " + Quoted((dir / "before" / name).wstring()) + " " +
           Quoted((dir / "after" / name).wstring());
  }
  Output(cmd);
  // "[Group] Name : value" lines by "Group:Name".
  auto read = [](const fs::path& file) {
    std::multimap<std::string, std::string> tags;
    const std::vector<std::uint8_t> bytes = ReadBytes(file.wstring());
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) {
      const std::size_t close = line.find(']'), colon = line.find(" : ");
      if (line.empty() || line[0] != '[' || close == std::string::npos ||
          colon == std::string::npos || colon < close) {
        continue;
      }
      std::string name = line.substr(close + 1, colon - close - 1);
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      tags.emplace(line.substr(1, close - 1) + ":" + name, line.substr(colon + 3));
    }
    return tags;
  };
  // Tags the edit may change: the file's own facts, IPTC, its digest and
  // XMP (a packet made new carries exiftool's toolkit tag, among others).
  auto editable = [](const std::string& tag) {
    return tag.rfind("System:", 0) == 0 || tag.rfind("IPTC:", 0) == 0 ||
           tag.rfind("XMP-", 0) == 0 || tag == "Photoshop:IPTCDigest" ||
           tag == "File:CurrentIPTCDigest";
  };
  for (const std::string& name : saved) {
    const fs::path stem = fs::path(name).stem();
    const auto before = read(dir / "before" / (stem.string() + ".all"));
    const auto after = read(dir / "after" / (stem.string() + ".all"));
    ASSERT_FALSE(before.empty()) << name;
    // exiftool gives the places of embedded pictures (ThumbnailOffset,
    // PreviewImageStart, MPImageStart) from the start of the file, so they
    // change when a segment before them grows; such a place is right when
    // the same bytes, as many as its ...Length says, are at the new place.
    const std::vector<std::uint8_t> a = ReadBytes((dir / "before" / name).wstring());
    const std::vector<std::uint8_t> b = ReadBytes((dir / "after" / name).wstring());
    auto moved = [&](const std::string& tag) {
      std::string length;
      for (const std::string suffix : {"Offset", "Start"}) {
        if (tag.size() > suffix.size() &&
            tag.compare(tag.size() - suffix.size(), suffix.size(), suffix) == 0) {
          length = tag.substr(0, tag.size() - suffix.size()) + "Length";
        }
      }
      if (length.empty() || before.count(tag) != 1 || after.count(tag) != 1 ||
          before.count(length) != 1 || after.count(length) != 1 ||
          before.find(length)->second != after.find(length)->second) {
        return false;
      }
      const std::uint64_t from = std::stoull(before.find(tag)->second);
      const std::uint64_t to = std::stoull(after.find(tag)->second);
      const std::uint64_t n = std::stoull(before.find(length)->second);
      // A place past the end of the file before and after addresses nothing
      // either way (a sample cut short after its first picture).
      const bool inA = from <= a.size() && n <= a.size() - from;
      const bool inB = to <= b.size() && n <= b.size() - to;
      if (!inA && !inB) return true;
      return inA && inB &&
             std::equal(a.begin() + static_cast<std::ptrdiff_t>(from),
                        a.begin() + static_cast<std::ptrdiff_t>(from + n),
                        b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // Warnings that may come and go: a digest that no longer matched is
    // renewed, and a trailer of concatenated files (AFCP) records absolute
    // offsets that exiftool adjusts itself.
    auto explained = [](const std::string& tag, const std::string& value, bool gone) {
      return tag == "ExifTool:Warning" &&
             (gone ? value.rfind("IPTCDigest is not current", 0) == 0
                   : value.rfind("[minor] Adjusted AFCP offsets", 0) == 0);
    };
    std::string changed;
    for (const auto* side : {&before, &after}) {
      const auto& other = side == &before ? after : before;
      for (const auto& [tag, value] : *side) {
        if (editable(tag) || moved(tag) || explained(tag, value, side == &before)) continue;
        bool same = false;
        for (auto [a, b] = other.equal_range(tag); a != b && !same; ++a) same = a->second == value;
        if (!same) changed += "\n  " + std::string(side == &before ? "-" : "+") + tag + " " + value;
      }
    }
    EXPECT_EQ(changed, "") << name << ": tags the edit did not touch changed";
    auto one = [&after](const std::string& tag) {
      const auto it = after.find(tag);
      return it == after.end() ? std::string("(missing)") : it->second;
    };
    EXPECT_EQ(one("XMP-dc:Subject"), "norvane, oracle") << name;
    EXPECT_EQ(one("XMP-dc:Title"), "Oracle title") << name;
    if (withIptc.count(name)) {
      std::string keywords;
      for (auto [a, b] = after.equal_range("IPTC:Keywords"); a != b; ++a) {
        keywords += (keywords.empty() ? "" : "|") + a->second;
      }
      EXPECT_TRUE(keywords == "norvane, oracle" || keywords == "norvane|oracle")
          << name << ": IPTC keywords " << keywords;
      EXPECT_EQ(one("IPTC:ObjectName"), "Oracle title") << name;
      if (after.count("Photoshop:IPTCDigest")) {
        EXPECT_EQ(one("Photoshop:IPTCDigest"), one("File:CurrentIPTCDigest")) << name;
      }
    } else {
      EXPECT_EQ(after.count("IPTC:Keywords"), 0u) << name << ": no IPTC record is made";
    }
  }
}
#endif

#ifndef _WIN32
// Each field of a PNG edited through PhotoEdit, with its XMP kept in every
// form a packet comes in (and none), saved by the verified save: exiftool
// reads the new values through its MWG composites, our reader reads them
// back in step, and every chunk but the packet (and the eXIf chunk, when
// EXIF is written) is byte for byte the same.
TEST(PhotoEditOracle, PngFieldsInEveryPacketForm) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  struct Form {
    const char* name;
    XmpForm form;
    bool exif;
  };
  const std::vector<Form> forms = {
      {"no packet", XmpForm::None, false},
      {"tEXt", XmpForm::Text, false},
      {"zTXt", XmpForm::Compressed, false},
      {"iTXt", XmpForm::International, false},
      {"compressed iTXt", XmpForm::InternationalCompressed, false},
      {"iTXt and eXIf", XmpForm::International, true},
  };
  struct Row {
    PhotoKind kind;
    std::wstring text;
    std::wstring value;  // PhotoFields after the save
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<std::pair<std::string, std::string>> exifTags;  // with an eXIf chunk
  };
  const std::vector<Row> rows = {
      {PhotoKind::Title,
       L"Evening ferry",
       L"Evening ferry",
       {{"XMP-dc:Title", "Evening ferry"}},
       {}},
      {PhotoKind::Description,
       L"Ferry at dusk",
       L"Ferry at dusk",
       {{"XMP-dc:Description", "Ferry at dusk"}, {"MWG:Description", "Ferry at dusk"}},
       {{"IFD0:ImageDescription", "Ferry at dusk"}}},
      {PhotoKind::Keywords,
       L"ferry; dusk; harbour",
       L"ferry; dusk; harbour",
       {{"XMP-dc:Subject", "ferry; dusk; harbour"}, {"MWG:Keywords", "ferry; dusk; harbour"}},
       {}},
      {PhotoKind::Creator,
       L"Ana Lima; Bo Berg",
       L"Ana Lima; Bo Berg",
       {{"XMP-dc:Creator", "Ana Lima; Bo Berg"}, {"MWG:Creator", "Ana Lima; Bo Berg"}},
       {{"IFD0:Artist", "Ana Lima; Bo Berg"}}},
      {PhotoKind::Copyright,
       L"\u00A9 2024 Ana Lima",
       L"\u00A9 2024 Ana Lima",
       {{"XMP-dc:Rights", "\xC2\xA9 2024 Ana Lima"}, {"MWG:Copyright", "\xC2\xA9 2024 Ana Lima"}},
       {{"IFD0:Copyright", "\xC2\xA9 2024 Ana Lima"}}},
      {PhotoKind::Rating, L"4", L"4", {{"XMP-xmp:Rating", "4"}, {"MWG:Rating", "4"}}, {}},
      {PhotoKind::DateTaken,
       L"2024-07-15 18:30:00+02:00",
       L"2024:07:15 18:30:00+02:00",
       {{"XMP-photoshop:DateCreated", "2024:07:15 18:30:00+02:00"},
        {"MWG:DateTimeOriginal", "2024:07:15 18:30:00+02:00"}},
       {{"ExifIFD:DateTimeOriginal", "2024:07:15 18:30:00"},
        {"ExifIFD:OffsetTimeOriginal", "+02:00"}}},
      {PhotoKind::Location,
       L"-33.8598, 151.2085",
       L"-33.859800, 151.208500",
       {{"XMP-exif:GPSLatitude", "-33.8598"}, {"XMP-exif:GPSLongitude", "151.2085"}},
       {{"GPS:GPSLatitudeRef", "S"}, {"GPS:GPSLongitudeRef", "E"}}},
      {PhotoKind::Title, L"", L"", {{"XMP-dc:Title", "(missing)"}}, {}},
      {PhotoKind::Keywords, L"", L"", {{"XMP-dc:Subject", "(missing)"}}, {}},
  };
  const std::wstring dir = ScratchDir("photo_png_oracle");
  int n = 0;
  for (const Form& form : forms) {
    const Bytes in = PngWith(form.form, form.exif);
    for (const Row& r : rows) {
      const std::string name =
          std::string(form.name) + " " + U8(PhotoLabel(r.kind)) + " \"" + U8(r.text) + "\"";
      const std::wstring path = dir + L"/edit" + std::to_wstring(++n) + L".png";
      WriteBytes(path, in);
      MetaDoc doc;
      ASSERT_TRUE(meta_load(path, &doc)) << name;
      std::wstring err;
      ASSERT_TRUE(PhotoEdit(&doc, r.kind, r.text, &err)) << name << ": " << U8(err);
      wchar_t saveErr[512] = L"";
      ASSERT_TRUE(meta_save(doc, saveErr, 512)) << name << ": " << U8(saveErr);
      const Bytes out = ReadBytes(path);
      EXPECT_EQ(OtherChunks(out, form.exif), OtherChunks(in, form.exif)) << name;
      // No eXIf chunk is made.
      const std::vector<WholeChunk> chunks = ChunksOf(out);
      EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(),
                              [](const WholeChunk& c) { return c.type == "eXIf"; }),
                form.exif ? 1 : 0)
          << name;

      MetaDoc after;
      ASSERT_TRUE(meta_load(path, &after));
      const std::vector<PhotoField> fields = PhotoFields(after);
      const PhotoField* f = FieldOf(fields, r.kind);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(U8(f->value), U8(r.value)) << name;
      EXPECT_FALSE(f->disagree) << name;

      const std::string json =
          Output("exiftool -j -n -G1 -use MWG -MWG:all -EXIF:all -XMP:all " + Quoted(path));
      for (const auto& [tag, value] : r.tags) {
        EXPECT_EQ(JsonValue(json, tag), value) << name << " " << tag;
      }
      for (const auto& [tag, value] : r.exifTags) {
        EXPECT_EQ(JsonValue(json, tag), form.exif ? value : "(missing)") << name << " " << tag;
      }
      if (form.form != XmpForm::None) {
        EXPECT_EQ(JsonValue(json, "XMP-xmp:CreatorTool"), "Kept tool") << name;
      }
      if (form.exif) {
        EXPECT_EQ(JsonValue(json, "IFD0:Make"), "Cam") << name;
      }
    }
  }
}

// A TIFF keeps its IPTC record in a tag of its own and the digest among its
// Photoshop resources: the choice between IPTC and XMP follows the digest
// as exiftool's MWG composites do (the fixture's digest leaves out the
// padding of its LONG record, so it is stale), and without a digest XMP is
// read.
TEST(PhotoFieldsOracle, TiffDigestDecidesAsExiftoolDoes) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  struct Row {
    const char* name;
    IptcForm form;
    std::wstring keywords;
  };
  const std::vector<Row> rows = {
      {"stale digest", IptcForm::Long, L"red; green; blue"},
      {"stale digest, UNDEFINED", IptcForm::Undefined, L"red; green; blue"},
      {"no digest", IptcForm::LongWithoutDigest, L"one; two"},
  };
  const std::wstring dir = ScratchDir("photo_tiff_digest");
  int n = 0;
  for (const Row& r : rows) {
    const std::wstring path = dir + L"/case" + std::to_wstring(++n) + L".tif";
    WriteBytes(path, TiffWith(r.form));
    MetaDoc doc;
    ASSERT_TRUE(meta_load(path, &doc)) << r.name;
    const std::vector<PhotoField> fields = PhotoFields(doc);
    const PhotoField* f = FieldOf(fields, PhotoKind::Keywords);
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_EQ(U8(f->value), U8(r.keywords)) << r.name;
    EXPECT_TRUE(f->disagree) << r.name;
    const std::string json = Output("exiftool -j -use MWG -MWG:Keywords " + Quoted(path));
    EXPECT_EQ(JsonValue(json, "Keywords"), U8(r.keywords)) << r.name;
  }
}

// A TIFF's IPTC record edited through PhotoEdit, stored as LONG or
// UNDEFINED, with and without a Photoshop digest: exiftool reads the IPTC
// values back (repeated keywords, UTF-8 text declared in 1:90, dates), the
// datasets not edited stay, and the digest exiftool computes matches the one
// stored.
TEST(PhotoEditOracle, TiffIptcKeptInStep) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  struct Form {
    const char* name;
    IptcForm form;
    bool digest;
  };
  const std::vector<Form> forms = {
      {"LONG", IptcForm::Long, true},
      {"UNDEFINED", IptcForm::Undefined, true},
      {"LONG without a digest", IptcForm::LongWithoutDigest, false},
  };
  struct Row {
    PhotoKind kind;
    std::wstring text;
    std::vector<std::pair<std::string, std::string>> tags;
  };
  const std::vector<Row> rows = {
      {PhotoKind::Keywords,
       L"ferry; dusk; harbour",
       {{"IPTC:Keywords", "ferry; dusk; harbour"},
        {"XMP-dc:Subject", "ferry; dusk; harbour"},
        {"MWG:Keywords", "ferry; dusk; harbour"}}},
      {PhotoKind::Description,
       L"Caf\u00E9 at dusk",
       {{"IPTC:Caption-Abstract", "Caf\xC3\xA9 at dusk"},
        {"IPTC:CodedCharacterSet", "UTF8"},
        {"IPTC:By-line", "Ann"},
        {"MWG:Description", "Caf\xC3\xA9 at dusk"}}},
      {PhotoKind::Creator,
       L"Ana Lima; Bo Berg",
       {{"IPTC:By-line", "Ana Lima; Bo Berg"}, {"MWG:Creator", "Ana Lima; Bo Berg"}}},
      {PhotoKind::Title, L"Evening ferry", {{"IPTC:ObjectName", "Evening ferry"}}},
      {PhotoKind::Copyright, L"(c) Ana", {{"IPTC:CopyrightNotice", "(c) Ana"}}},
      {PhotoKind::DateTaken,
       L"2024-07-15 18:30:00+02:00",
       {{"IPTC:DateCreated", "2024:07:15"}, {"IPTC:TimeCreated", "18:30:00+02:00"}}},
      {PhotoKind::Keywords, L"", {{"IPTC:Keywords", "(missing)"}, {"IPTC:City", "Paris"}}},
      {PhotoKind::Creator, std::wstring(33, L'x'), {}},  // By-line holds 32 bytes: refused
  };
  const std::wstring dir = ScratchDir("photo_tiff_oracle");
  int n = 0;
  for (const Form& form : forms) {
    const Bytes in = TiffWith(form.form);
    for (const Row& r : rows) {
      const std::string name =
          std::string(form.name) + " " + U8(PhotoLabel(r.kind)) + " \"" + U8(r.text) + "\"";
      const std::wstring path = dir + L"/edit" + std::to_wstring(++n) + L".tif";
      WriteBytes(path, in);
      MetaDoc doc;
      ASSERT_TRUE(meta_load(path, &doc)) << name;
      std::wstring err;
      if (r.tags.empty()) {
        EXPECT_FALSE(PhotoEdit(&doc, r.kind, r.text, &err)) << name;
        EXPECT_NE(U8(err).find("32"), std::string::npos) << name << ": " << U8(err);
        continue;
      }
      ASSERT_TRUE(PhotoEdit(&doc, r.kind, r.text, &err)) << name << ": " << U8(err);
      wchar_t saveErr[512] = L"";
      ASSERT_TRUE(meta_save(doc, saveErr, 512)) << name << ": " << U8(saveErr);

      MetaDoc after;
      ASSERT_TRUE(meta_load(path, &after));
      const std::vector<PhotoField> fields = PhotoFields(after);
      const PhotoField* f = FieldOf(fields, r.kind);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_FALSE(f->disagree) << name;

      const std::string json =
          Output("exiftool -j -G1 -use MWG -MWG:all -IPTC:all -XMP:all " + Quoted(path));
      for (const auto& [tag, value] : r.tags) {
        EXPECT_EQ(JsonValue(json, tag), value) << name << " " << tag;
      }
      EXPECT_EQ(JsonValue(json, "IPTC:City"), "Paris") << name;
      const std::string digest =
          Output("exiftool -s3 -CurrentIPTCDigest -IPTCDigest " + Quoted(path));
      const std::size_t nl = digest.find('\n');
      ASSERT_NE(nl, std::string::npos) << name << ": " << digest;
      if (form.digest) {
        EXPECT_EQ(digest.substr(0, nl), digest.substr(nl + 1, nl)) << name;
      } else {
        EXPECT_EQ(digest.size(), nl + 1) << name << ": " << digest;
      }
    }
  }
}
#endif
