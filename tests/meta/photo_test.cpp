// The photo fields: which place a reader believes when a file keeps a value
// in EXIF, IPTC and XMP (judged against exiftool's MWG composites), whether
// the places disagree, and edits that reach every place through a real save.
#include <gtest/gtest.h>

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
  MetaDoc png;
  png.format = L"PNG";
  png.editable = true;
  std::wstring err;
  EXPECT_FALSE(PhotoEdit(&png, PhotoKind::Title, L"x", &err));
  EXPECT_FALSE(err.empty());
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
