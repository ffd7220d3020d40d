// Entry of values whose form the standards fix: GPS coordinates, EXIF and XMP
// dates, fixed-count lists; the coordinate's reference and the GPS version
// set with it; and a GPS position added to a file that had none, read back by
// exiftool and exiv2.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meta/edit.h"
#include "meta/entry.h"
#include "meta/meta.h"
#include "platform/platform.h"
#include "tests/meta/meta_test_helpers.h"
#include "tests/support/test_support.h"

namespace {

using namespace meta;
using meta_test::ValueOf;

constexpr std::uint16_t kRationals = img::kVtVector | img::kVtUI8;

std::string Narrow(const std::wstring& w) { return platform::WideToUtf8(w); }

// Each case gives the typed text, whether it is read as a latitude or a longitude, the rationals
// ParseCoordinate stores and the hemisphere letter it reports. Decimal degrees are split and the
// seconds kept to four places: 37.178833 gives 37°, then 0.178833 × 60 = 10.72998 gives 10', then
// 0.72998 × 60 = 43.7988 gives 437988/10000. In the carry case, 10.99999999 gives seconds of
// 59.999964, which round to 60.0000; that carries into the minutes and then into the degrees,
// giving 11°.
TEST(Entry, CoordinatesAreAlwaysThreeRationals) {
  const struct {
    const wchar_t* text;
    bool latitude;
    const wchar_t* stored;  // null: refused
    // The letter expected in out.ref. It is 0 when the text has neither a letter nor a sign, as
    // with "37.178833", "0" and "90". A minus sign gives W or S, and a plus sign on a longitude
    // gives E.
    wchar_t ref;
  } kCases[] = {
      // Decimal degrees, signed or with a hemisphere.
      {L"37.178833", true, L"37/1 10/1 437988/10000", 0},
      {L"-122.4", false, L"122/1 24/1 0/10000", L'W'},
      {L"+8.5", false, L"8/1 30/1 0/10000", L'E'},
      {L"0", true, L"0/1 0/1 0/10000", 0},
      {L"90", true, L"90/1 0/1 0/10000", 0},
      {L"12.5 s", true, L"12/1 30/1 0/10000", L'S'},
      {L"S 12.5", true, L"12/1 30/1 0/10000", L'S'},
      // Rounding up to the next minute and degree carries.
      {L"10.99999999", true, L"11/1 0/1 0/10000", 0},
      // Degrees, minutes and seconds as typed: nothing rounded.
      {L"37 10 43.8", true, L"37/1 10/1 219/5", 0},
      {L"37\u00B010'43.8\" N", true, L"37/1 10/1 219/5", L'N'},
      {L"122\u00B0 25\u2032 9.6\u2033 W", false, L"122/1 25/1 48/5", L'W'},
      {L"37, 10, 43", true, L"37/1 10/1 43/1", 0},
      // Degrees and decimal minutes.
      {L"37 10.73", true, L"37/1 10/1 438000/10000", 0},
      // The stored rationals, kept as typed.
      {L"37/1 10/1 438000000/10000000", true, L"37/1 10/1 438000000/10000000", 0},
      {L"37/1 10/1 438/10 N", true, L"37/1 10/1 438/10", L'N'},
      // Refused: out of range, wrong letters, malformed.
      {L"90.5", true, nullptr, 0},
      {L"180.000001", false, nullptr, 0},
      {L"37 60 0", true, nullptr, 0},
      {L"37 10 60", true, nullptr, 0},
      {L"37.5 10 0", true, nullptr, 0},
      {L"37.178833 E", true, nullptr, 0},
      {L"-37 S", true, nullptr, 0},
      {L"N 37 S", true, nullptr, 0},
      {L"37 10 43 12", true, nullptr, 0},
      {L"37/1 10/1", true, nullptr, 0},
      {L"37/0 10/1 0/1", true, nullptr, 0},
      {L"37/1 -10/1 0/1", true, nullptr, 0},
      {L"1e2", true, nullptr, 0},
      {L"", true, nullptr, 0},
      {L"N", true, nullptr, 0},
      {L"abc", true, nullptr, 0},
      {L"37..5", true, nullptr, 0},
  };
  // Degree-minute-second text keeps its seconds exactly, so 43.8 becomes 219/5. Decimal minutes
  // are converted like decimal degrees: 10.73' gives 0.73 × 60 = 43.8, stored as 438000/10000.
  // Typed rationals are stored unreduced, as 438/10 shows.
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.text));
    Coordinate out;
    // Among the refused cases, a latitude past 90 or a longitude past 180 is refused, and so are
    // minutes or seconds of 60. Fractional degrees followed by minutes are refused, as are a
    // letter that does not fit the axis, a sign together with a letter, two letters, four numbers,
    // two rationals, a zero denominator, a negative part and exponent notation.
    const bool ok = ParseCoordinate(c.text, c.latitude, &out);
    // A disagreement about acceptance stops the test, because out holds nothing to compare after a
    // refusal.
    ASSERT_EQ(ok, c.stored != nullptr);
    if (!ok) continue;
    // Both sides are narrowed so that a failure prints readable UTF-8 rather than wide characters.
    EXPECT_EQ(Narrow(out.stored), Narrow(c.stored));
    EXPECT_EQ(out.ref, c.ref);
  }
}

// ParseExifDateTime always writes YYYY:MM:DD HH:MM:SS. It trims surrounding spaces and takes
// dashes with either a space or a T, filling in :00 when the seconds are missing. The colon form
// must already carry its seconds. Leap days are checked by the century rule: 2000 and 2024 pass,
// 1900 does not. Hour 24 and minute or second 60 are refused.
TEST(Entry, ExifDatesAreStoredInTheExifForm) {
  const struct {
    const wchar_t* text;
    const wchar_t* stored;  // null: refused
  } kCases[] = {
      {L"2003:12:24 17:37:05", L"2003:12:24 17:37:05"},
      {L" 2003:12:24 17:37:05 ", L"2003:12:24 17:37:05"},
      {L"2003-12-24 17:37", L"2003:12:24 17:37:00"},
      {L"2003-12-24 17:37:59", L"2003:12:24 17:37:59"},
      {L"2003-12-24T17:37", L"2003:12:24 17:37:00"},
      {L"2024-02-29 00:00", L"2024:02:29 00:00:00"},
      {L"2000-02-29 00:00", L"2000:02:29 00:00:00"},
      {L"24/12/2003 17:37", nullptr},
      {L"2003:12:24 17:37", nullptr},  // the EXIF form has its seconds
      {L"2003-13-01 10:00", nullptr},
      {L"2003-04-31 10:00", nullptr},
      {L"1900-02-29 10:00", nullptr},
      {L"2003-12-24 24:00", nullptr},
      {L"2003-12-24 17:60", nullptr},
      {L"2003-12-24 17:37:60", nullptr},
      {L"2003-12-24", nullptr},
      {L"2003-12-24 17:37 extra", nullptr},
      {L"", nullptr},
  };
  // On refusal the test compares nothing, so what ParseExifDateTime leaves in out then is not
  // fixed.
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.text));
    std::wstring out;
    const bool ok = ParseExifDateTime(c.text, &out);
    ASSERT_EQ(ok, c.stored != nullptr);
    if (ok) {
      EXPECT_EQ(Narrow(out), Narrow(c.stored));
    }
  }
}

// ValidXmpDate accepts a year, a year-month or a full date, optionally followed by T, hours and
// minutes, seconds with a fraction, and Z or a ±hh:mm offset. A space instead of T, hours without
// minutes, a one-digit offset, a dot with no digits, the EXIF colon form, a month of 13 and
// February 30 are all refused.
TEST(Entry, XmpDatesFollowIso8601) {
  const struct {
    const wchar_t* text;
    bool ok;
  } kCases[] = {
      {L"2024", true},
      {L"2024-07", true},
      {L"2024-07-15", true},
      {L"2024-07-15T14:30", true},
      {L"2024-07-15T14:30:00", true},
      {L"2024-07-15T14:30:00.25", true},
      {L"2024-07-15T14:30:00Z", true},
      {L"2024-07-15T14:30:00+02:00", true},
      {L"2024-07-15T14:30-05:30", true},
      {L"2024-13", false},
      {L"2024-02-30", false},
      {L"2024-07-15 14:30", false},
      {L"2024-07-15T14", false},
      {L"2024-07-15T14:30:00+2", false},
      {L"2024-07-15T14:30:00.", false},
      {L"2024:07:15", false},
      {L"", false},
  };
  // The function only answers yes or no, so the text itself serves as the failure message.
  for (const auto& c : kCases) {
    EXPECT_EQ(ValidXmpDate(c.text), c.ok) << Narrow(c.text);
  }
}

// EntryRuleFor decides from the whole key path. The same tag number is a GPS rule only under gps,
// and a date under exif or directly under /ifd/ but not under thumb. The GPS and TIFF-style paths
// without app1 both match. minCount and count are 0 unless the kind is FixedCount, where equal
// bounds mean an exact count (tag 7 has 3, tag 0 has 4) and unequal bounds a range (37396 has 2 to
// 4).
TEST(Entry, RulesComeFromTheKey) {
  const struct {
    const wchar_t* key;
    EntryKind kind;
    int minCount, count;
  } kCases[] = {
      {L"/app1/ifd/gps/{ushort=2}", EntryKind::Latitude, 0, 0},
      {L"/ifd/gps/{ushort=4}", EntryKind::Longitude, 0, 0},
      {L"/app1/ifd/gps/{ushort=20}", EntryKind::Latitude, 0, 0},
      {L"/app1/ifd/gps/{ushort=7}", EntryKind::FixedCount, 3, 3},
      {L"/app1/ifd/gps/{ushort=0}", EntryKind::FixedCount, 4, 4},
      {L"/app1/ifd/gps/{ushort=29}", EntryKind::GpsDate, 0, 0},
      {L"/app1/ifd/exif/{ushort=36867}", EntryKind::ExifDateTime, 0, 0},
      {L"/ifd/{ushort=306}", EntryKind::ExifDateTime, 0, 0},
      {L"/app1/ifd/exif/{ushort=42034}", EntryKind::FixedCount, 4, 4},
      {L"/app1/ifd/exif/{ushort=37396}", EntryKind::FixedCount, 2, 4},
      {L"/xmp/xmp:CreateDate", EntryKind::XmpDate, 0, 0},
      {L"/xmp/photoshop:DateCreated", EntryKind::XmpDate, 0, 0},
      // Elsewhere the same numbers mean other tags.
      {L"/app1/thumb/{ushort=306}", EntryKind::Plain, 0, 0},
      {L"/app1/ifd/{ushort=2}", EntryKind::Plain, 0, 0},
      {L"/app1/ifd/exif/{ushort=2}", EntryKind::Plain, 0, 0},
      {L"/app1/ifd/gps/{ushort=99999}", EntryKind::Plain, 0, 0},
      {L"/xmp/dc:title/x-default", EntryKind::Plain, 0, 0},
      {L"Creation Time", EntryKind::Plain, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.key));
    const meta::EntryRule r = EntryRuleFor(c.key);
    // The kind is compared as int so that gtest can print a mismatch, since EntryKind has no
    // printer here.
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind));
    EXPECT_EQ(r.minCount, c.minCount);
    EXPECT_EQ(r.count, c.count);
  }
}

// A field of this key and type with the label the list shows.
MetaField FieldOf(const wchar_t* key, std::uint16_t varType, const wchar_t* label) {
  // The field is marked editable, and value, loadedValue and group are left at their defaults for
  // callers such as GpsDoc to fill.
  MetaField f;
  f.key = key;
  f.varType = varType;
  f.label = label;
  f.editable = true;
  return f;
}

// On refusal, meta_validate writes a message into err; when the field's type fits the key's rule,
// that message names either the expected form or the count. A wrong count gives "exactly N" when
// minCount equals count and "N to M" otherwise. A right count with a malformed value falls back to
// the type's own message. A latitude key stored as a plain string keeps only the string rule, so
// any text passes.
TEST(Entry, ValidationNamesTheFormOrTheCount) {
  const struct {
    MetaField field;
    const wchar_t* text;
    const wchar_t* messageStart;  // null: accepted
  } kCases[] = {
      {FieldOf(L"/app1/ifd/exif/{ushort=36867}", img::kVtLpstr, L"Date taken"), L"24/12/2003 17:37",
       L"Enter the date and time as YYYY:MM:DD HH:MM:SS"},
      {FieldOf(L"/app1/ifd/exif/{ushort=36867}", img::kVtLpstr, L"Date taken"), L"2003-12-24 17:37",
       nullptr},
      {FieldOf(L"/app1/ifd/gps/{ushort=2}", kRationals, L"Latitude"), L"91",
       L"Enter a latitude of at most 90\u00B0"},
      {FieldOf(L"/app1/ifd/gps/{ushort=4}", kRationals, L"Longitude"), L"-122.4", nullptr},
      {FieldOf(L"/app1/ifd/gps/{ushort=7}", kRationals, L"Time (UTC)"), L"7/1 40/1",
       L"\u201CTime (UTC)\u201D holds exactly 3 values."},
      {FieldOf(L"/app1/ifd/gps/{ushort=7}", kRationals, L"Time (UTC)"), L"7/1 40/1 0/1", nullptr},
      {FieldOf(L"/app1/ifd/exif/{ushort=42034}", kRationals, L"Lens"), L"18/1 55/1 35/10",
       L"\u201CLens\u201D holds exactly 4 values."},
      {FieldOf(L"/app1/ifd/exif/{ushort=37396}", img::kVtVector | img::kVtUI2, L"Subject area"),
       L"1 2 3 4 5", L"\u201CSubject area\u201D holds 2 to 4 values."},
      // A count that is right but a value that is not keeps the type's message.
      {FieldOf(L"/app1/ifd/gps/{ushort=7}", kRationals, L"Time (UTC)"), L"7/1 x 0/1",
       L"Enter numbers or fractions separated by spaces"},
      // A type the rule is not written for keeps the type's rule.
      {FieldOf(L"/app1/ifd/gps/{ushort=2}", img::kVtLpstr, L"Latitude"), L"anything", nullptr},
      {FieldOf(L"/xmp/xmp:CreateDate", img::kVtLpwstr, L"xmp:CreateDate"), L"yesterday",
       L"Enter the date in ISO 8601 form"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.field.key) + " " + Narrow(c.text));
    // The sentinel proves that an accepted text leaves the error buffer unwritten.
    wchar_t err[512] = L"untouched";
    const bool ok = meta_validate(c.field, c.text, err, 512);
    ASSERT_EQ(ok, c.messageStart == nullptr) << Narrow(err);
    if (ok) {
      EXPECT_EQ(std::wstring(err), L"untouched");
    } else {
      // rfind with position 0 can only match at the start, so this checks a prefix and lets the
      // message go on with further detail.
      EXPECT_EQ(std::wstring(err).rfind(c.messageStart, 0), 0u) << Narrow(err);
    }
  }
}

// A JPEG document with a GPS block holding a latitude and its reference.
MetaDoc GpsDoc(const wchar_t* refValue) {
  // Field 0 is always the latitude, holding 1/1 2/1 3/1 as its loaded value, and there is no
  // version field. A null refValue leaves out the reference field, while an empty string adds one
  // with an empty value; the commit tests need to tell these two apart.
  MetaDoc doc;
  doc.format = L"JPEG";
  doc.editable = true;
  MetaField lat = FieldOf(L"/app1/ifd/gps/{ushort=2}", kRationals, L"Latitude");
  lat.value = lat.loadedValue = L"1/1 2/1 3/1";
  lat.group = L"GPS";
  doc.fields.push_back(lat);
  if (refValue) {
    MetaField ref = FieldOf(L"/app1/ifd/gps/{ushort=1}", img::kVtLpstr, L"Latitude (N or S)");
    ref.value = ref.loadedValue = refValue;
    ref.group = L"GPS";
    doc.fields.push_back(ref);
  }
  return doc;
}

// Committing -12.5 or 12.5 always stores 12/1 30/1 0/10000, since 0.5° is 30'. For the reference,
// a minus sign gives S, an explicit letter wins, a bare number keeps an existing S, and an empty
// or missing reference becomes N. A version of 2 3 0 0 is added when the document has none.
TEST(Entry, CommitSetsTheReferenceAndTheVersion) {
  const struct {
    const wchar_t* refBefore;  // null: the file has no reference
    const wchar_t* typed;
    const wchar_t* refAfter;
  } kCases[] = {
      {L"N", L"-12.5", L"S"},    {L"S", L"12.5", L"S"},  // no sign: the reference stays
      {L"S", L"12.5 N", L"N"},   {L"", L"12.5", L"N"},   // empty: the positive hemisphere
      {nullptr, L"-12.5", L"S"}, {nullptr, L"12.5", L"N"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.typed));
    MetaDoc doc = GpsDoc(c.refBefore);
    wchar_t err[256] = L"";
    // Index 0 is the latitude field that GpsDoc puts first.
    ASSERT_TRUE(meta::meta_commit(&doc, 0, c.typed, err, 256)) << Narrow(err);
    EXPECT_EQ(Narrow(ValueOf(doc, L"/app1/ifd/gps/{ushort=2}")), "12/1 30/1 0/10000");
    // ValueOf finds the reference by key, whether the commit updated the existing field or added a
    // new one.
    EXPECT_EQ(Narrow(ValueOf(doc, L"/app1/ifd/gps/{ushort=1}")), Narrow(c.refAfter));
    EXPECT_EQ(Narrow(ValueOf(doc, L"/app1/ifd/gps/{ushort=0}")), "2 3 0 0");
  }
  // A refused text changes nothing.
  MetaDoc doc = GpsDoc(L"N");
  const std::size_t before = doc.fields.size();
  wchar_t err[256] = L"";
  EXPECT_FALSE(meta::meta_commit(&doc, 0, L"-95", err, 256));
  // The unchanged count shows that neither the reference nor the version was added for a refused
  // text.
  EXPECT_EQ(doc.fields.size(), before);
  EXPECT_EQ(Narrow(ValueOf(doc, L"/app1/ifd/gps/{ushort=1}")), "N");
  EXPECT_NE(std::wstring(err), L"");
}

// A document that already has a version keeps its 2 2 0 0 after a commit; the 2 3 0 0 default
// appears only when the field is absent.
TEST(Entry, AnExistingVersionIsKept) {
  MetaDoc doc = GpsDoc(L"N");
  MetaField version = FieldOf(L"/app1/ifd/gps/{ushort=0}", img::kVtVector | img::kVtUI1, L"v");
  version.value = version.loadedValue = L"2 2 0 0";
  doc.fields.push_back(version);
  wchar_t err[256] = L"";
  ASSERT_TRUE(meta::meta_commit(&doc, 0, L"1", err, 256));
  EXPECT_EQ(Narrow(ValueOf(doc, L"/app1/ifd/gps/{ushort=0}")), "2 2 0 0");
}

// JPEG and WebP use the app1 path and TIFF uses /ifd/gps/. In each, the preset adds tags 0 to 4 in
// order and returns 2, the index of the latitude, because the document starts empty.
TEST(Entry, GpsPositionPresetAddsTheWholeGroupEmpty) {
  const struct {
    const wchar_t* format;
    const MetaPreset* presets;
    std::size_t count;
    const wchar_t* base;
  } kCases[] = {
      {L"JPEG", kJpegPresets, kJpegPresetCount, L"/app1/ifd/gps/"},
      {L"WebP", kWebpPresets, kWebpPresetCount, L"/app1/ifd/gps/"},
      {L"TIFF", kTiffPresets, kTiffPresetCount, L"/ifd/gps/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.format));
    MetaDoc doc;
    doc.format = c.format;
    doc.editable = true;
    const MetaPreset* found = nullptr;
    // Presets are found by their label, so a renamed label fails the ASSERT below rather than
    // skipping the format.
    for (std::size_t i = 0; i < c.count; ++i) {
      if (std::wstring(c.presets[i].label) == L"GPS position") found = &c.presets[i];
    }
    ASSERT_NE(found, nullptr);
    const MetaPreset& position = *found;
    const std::int32_t lat = meta_add(&doc, position);
    ASSERT_EQ(lat, 2);
    ASSERT_EQ(doc.fields.size(), 5u);
    // Field i holds tag i, since the empty document puts the preset's fields at indices 0 to 4.
    const int tags[] = {0, 1, 2, 3, 4};
    for (int i : tags) {
      const MetaField& f = doc.fields[static_cast<std::size_t>(i)];
      EXPECT_EQ(f.key, std::wstring(c.base) + L"{ushort=" + std::to_wstring(i) + L"}");
      EXPECT_TRUE(f.added);
      EXPECT_EQ(f.value, L"");
      EXPECT_FALSE(meta_field_changed(f)) << "nothing is written until a coordinate is typed";
    }
    // A second add is refused with -1 and leaves the five fields as they are.
    EXPECT_EQ(meta_add(&doc, position), -1);
    EXPECT_EQ(doc.fields.size(), 5u);
  }
}

#ifndef _WIN32
// The output of a shell command.
std::string Output(const std::string& command) {
  // Runs the command through the shell and collects its standard output in 511-byte pieces. It
  // returns an empty string if popen fails, which the callers cannot tell apart from a tool that
  // printed nothing.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
  }
  return out;
}

// Single quotes keep a scratch path with spaces as one shell word.
std::string Quoted(const std::wstring& path) { return "'" + platform::WideToUtf8(path) + "'"; }

// A GPS position and a date typed the ways people type them, saved into a
// file that had no GPS data, as the standard's readers see them.
TEST(EntryOracle, GpsPositionAddedToAFileWithout) {
  // Each fixture is copied into a scratch directory before the edits, so the saved file is the
  // copy.
  const struct {
    const char* fixture;
    const wchar_t* name;
    const MetaPreset* presets;
    std::size_t count;
  } kCases[] = {
      {"red_photo.jpg", L"photo.jpg", kJpegPresets, kJpegPresetCount},
      {"meta_full.tif", L"photo.tif", kTiffPresets, kTiffPresetCount},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const std::wstring dir = testing_support::ScratchDir("entry_gps");
    const std::wstring path = dir + L"/" + c.name;
    testing_support::WriteBytes(path,
                                testing_support::ReadBytes(testing_support::Fixture(c.fixture)));
    MetaDoc doc;
    ASSERT_TRUE(meta_load(path, &doc));
    // The TIFF fixture carries a position: it goes first, and is saved away.
    if (Output("exiftool -s3 -GPSLatitude " + Quoted(path)) != "") {
      meta_remove_gps(&doc);
      wchar_t err[512] = L"";
      ASSERT_TRUE(meta_save(doc, err, 512)) << Narrow(err);
      // Reloading makes doc match the saved file before the preset adds its fields.
      ASSERT_TRUE(meta_load(path, &doc));
      ASSERT_EQ(Output("exiftool -s3 -GPSLatitude " + Quoted(path)), "");
    }
    const MetaPreset* position = nullptr;
    const MetaPreset* taken = nullptr;
    for (std::size_t i = 0; i < c.count; ++i) {
      if (std::wstring(c.presets[i].label) == L"GPS position") position = &c.presets[i];
      if (std::wstring(c.presets[i].label) == L"Date taken") taken = &c.presets[i];
    }
    ASSERT_NE(position, nullptr);
    ASSERT_NE(taken, nullptr);
    const std::int32_t lat = meta_add(&doc, *position);
    // The file has other fields already, so the latitude index is not fixed at 2, only valid.
    ASSERT_GE(lat, 0);
    EXPECT_EQ(meta_add(&doc, *position), -1) << "one position a file";
    const std::wstring latKey = doc.fields[static_cast<std::size_t>(lat)].key;
    // The longitude key is built from the latitude's directory: /app1/ifd/gps/{ushort=2} becomes
    // /app1/ifd/gps/{ushort=4}.
    const std::wstring lonKey = latKey.substr(0, latKey.rfind(L'/')) + L"/{ushort=4}";
    // fields.size() stands for "not found" until the loop matches the key.
    std::size_t lon = doc.fields.size();
    for (std::size_t i = 0; i < doc.fields.size(); ++i) {
      if (doc.fields[i].key == lonKey) lon = i;
    }
    ASSERT_LT(lon, doc.fields.size());
    wchar_t err[512] = L"";
    ASSERT_TRUE(
        meta::meta_commit(&doc, static_cast<std::size_t>(lat), L"37\u00B010'43.8\" N", err, 512));
    ASSERT_TRUE(meta::meta_commit(&doc, lon, L"-122.419416", err, 512));
    std::int32_t date = -1;
    for (std::size_t i = 0; i < doc.fields.size(); ++i) {
      if (doc.fields[i].key == taken->key) date = static_cast<std::int32_t>(i);
    }
    // Only when the file lacks a date field is the Date taken preset added.
    if (date < 0) date = meta_add(&doc, *taken);
    ASSERT_GE(date, 0);
    ASSERT_TRUE(
        meta::meta_commit(&doc, static_cast<std::size_t>(date), L"2003-12-24 17:37", err, 512));
    ASSERT_TRUE(meta_save(doc, err, 512)) << Narrow(err);

    // exiftool prints one value per line, and sscanf's whitespace skips the line breaks. The
    // version arrives as four numbers and the date as two tokens, which makes ten fields in all.
    const std::string got = Output(
        "exiftool -n -s3 -GPSVersionID -GPSLatitude -GPSLatitudeRef -GPSLongitude "
        "-GPSLongitudeRef -DateTimeOriginal " +
        Quoted(path));
    double version0 = 0, latitude = 0, longitude = 0;
    char latRef[8] = {}, lonRef[8] = {}, day[16] = {}, time[16] = {};
    int v1 = 0, v2 = 0, v3 = 0;
    ASSERT_EQ(std::sscanf(got.c_str(), "%lf %d %d %d %lf %7s %lf %7s %15s %15s", &version0, &v1,
                          &v2, &v3, &latitude, latRef, &longitude, lonRef, day, time),
              10)
        << got;
    EXPECT_EQ(version0, 2);
    EXPECT_EQ(v1, 3);
    // 37 + 10/60 + 43.8/3600 = 37.178833, the same position typed in another form.
    EXPECT_NEAR(latitude, 37.178833, 0.00001);
    EXPECT_STREQ(latRef, "N");
    // With -n the longitude comes back signed, negated from its W reference.
    EXPECT_NEAR(longitude, -122.419416, 0.00001);
    EXPECT_STREQ(lonRef, "W");
    EXPECT_EQ(std::string(day) + " " + time, "2003:12:24 17:37:00");
    // exiv2 sees the three rationals the standard asks for.
    const std::string raw = Output("exiv2 -q -K Exif.GPSInfo.GPSLatitude -Pv " + Quoted(path));
    // The raw rationals show that the typed seconds were kept as 219/5 and not rounded to a
    // decimal.
    EXPECT_EQ(raw, "37/1 10/1 219/5\n");
    const std::string rawLon = Output("exiv2 -q -K Exif.GPSInfo.GPSLongitude -Pt " + Quoted(path));
    EXPECT_NE(rawLon.find("122"), std::string::npos) << rawLon;
  }
}
#endif

}  // namespace
