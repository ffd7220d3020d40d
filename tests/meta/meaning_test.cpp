// Meanings of stored values, the list's value text, and the standard names
// of EXIF, TIFF, GPS, interoperability, IPTC and XMP fields.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "meta/meaning.h"
#include "meta/meta_internal.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"
#include "ui/meta_rows.h"

namespace {

using namespace meta;
using namespace meta::detail;
using namespace ui;

// Each case builds a MetaDoc from plain key and value strings, optionally preceded by sibling
// fields such as a GPS reference or a resolution unit, and then checks the text returned by
// meta::Meaning, meta::DisplayValue and ui::ValueColumnText for the last field. The naming tests
// pass keys to Describe, IptcLabel and StandardTagLabel directly, and also go through every field
// of loaded fixtures. An empty expected meaning means the value must get no meaning at all, and
// stays empty for malformed, out-of-range or already-worded input. The key prefixes below are the
// JPEG forms; other container forms are covered by literal keys inside the cases.
const wchar_t kExif[] = L"/app1/ifd/exif/";
const wchar_t kGps[] = L"/app1/ifd/gps/";
const wchar_t kIfd[] = L"/app1/ifd/";

// The directory must end in a slash, since the tag is appended as is: Tag(kExif, 33434) gives
// "/app1/ifd/exif/{ushort=33434}".
std::wstring Tag(const wchar_t* dir, int tag) {
  return dir + std::wstring(L"{ushort=") + std::to_wstring(tag) + L"}";
}

// Value and loadedValue are set to the same text, so the field starts out unedited.
// FollowsTheDocumentAsEdited then changes only value, which separates the two.
MetaField Field(const std::wstring& key, const std::wstring& value) {
  MetaField f;
  f.key = key;
  f.value = value;
  f.loadedValue = value;
  return f;
}

// A field placed in the document ahead of the one explained, for meanings that depend on another
// tag, such as a hemisphere or a unit.
struct Sibling {
  std::wstring key;
  const wchar_t* value;
};

// The others member defaults to empty, so most cases need only three initialisers.
struct Case {
  std::wstring key;
  const wchar_t* value;
  const wchar_t* meaning;  // "" for none
  std::vector<Sibling> others = {};
};

// The document holds the other fields first, then the one explained.
std::wstring MeaningOf(const Case& c) {
  MetaDoc doc;
  for (const Sibling& s : c.others) doc.fields.push_back(Field(s.key, s.value));
  doc.fields.push_back(Field(c.key, c.value));
  // The explained field is pushed last, and no push_back follows the call to back(), so the
  // reference passed to Meaning cannot be invalidated by reallocation.
  return meta::Meaning(doc, doc.fields.back());
}

// Numeric cases trace as follows. 10/2134 is 0.004686 s, and 1/0.004686 is about 213.4, so "1/213
// s". For APEX shutter speed, 387114/65536 is about 5.907, and 2^5.907 is about 60, so "1/60 s".
// For aperture, 6/1 halved is 3 and 2^3 gives f/8, while 3/1 gives 2^1.5 ≈ 2.83, so f/2.8. A zero
// denominator, the wrong number of parts, text, an overflowing numerator, or a fraction where a
// code is expected all give no meaning.
TEST(MeaningTest, ExifValues) {
  const Case cases[] = {
      // Exposure time: short times as fractions, long ones in seconds.
      {Tag(kExif, 33434), L"10/2134", L"1/213 s"},
      {Tag(kExif, 33434), L"1/200", L"1/200 s"},
      {Tag(kExif, 33434), L"3/10", L"0.3 s"},
      {Tag(kExif, 33434), L"1/3", L"1/3 s"},
      {Tag(kExif, 33434), L"30/1", L"30 s"},
      {Tag(kExif, 33434), L"1/0", L""},  // zero denominator
      {Tag(kExif, 33434), L"0/1", L""},
      {Tag(kExif, 33434), L"", L""},
      {Tag(kExif, 33434), L"1/200 1/100", L""},  // wrong count
      {Tag(kExif, 33434), L"abc", L""},
      {Tag(kExif, 33434), L"99999999999999999999999/1", L""},
      {Tag(kExif, 33434), L"1e400", L""},
      {Tag(kExif, 33437), L"94/10", L"f/9.4"},
      {Tag(kExif, 33437), L"8/1", L"f/8"},
      {Tag(kExif, 33437), L"0/0", L""},
      {Tag(kExif, 34850), L"3", L"Aperture priority"},
      {Tag(kExif, 34850), L"42", L"Unknown (42)"},
      {Tag(kExif, 34850), L"3/1", L""},  // a code is a whole number
      {Tag(kExif, 34855), L"100", L"ISO 100"},
      {Tag(kExif, 34864), L"2", L"Recommended exposure index"},
      // APEX values: shutter speed 2^-Tv seconds, aperture f/2^(Av/2).
      {Tag(kExif, 37377), L"387114/65536", L"1/60 s"},
      {Tag(kExif, 37377), L"0/1", L"1 s"},
      {Tag(kExif, 37377), L"-1/1", L"2 s"},
      {Tag(kExif, 37377), L"-2147483648/1", L""},
      {Tag(kExif, 37377), L"2147483647/1", L""},
      {Tag(kExif, 37377), L"5/0", L""},
      {Tag(kExif, 37378), L"6/1", L"f/8"},
      {Tag(kExif, 37378), L"4294967295/1", L""},
      {Tag(kExif, 37381), L"3/1", L"f/2.8"},
      {Tag(kExif, 37379), L"13/4", L"+3.25 EV"},
      {Tag(kExif, 37379), L"-1/1", L"Unknown"},  // all ones: unknown
      {Tag(kExif, 37380), L"1/3", L"+0.33 EV"},
      {Tag(kExif, 37380), L"-2/3", L"-0.67 EV"},
      {Tag(kExif, 37380), L"0/1", L"0 EV"},
      {Tag(kExif, 37380), L"-2147483648/1", L""},
      {Tag(kExif, 37382), L"0/1", L"Unknown"},
      {Tag(kExif, 37382), L"4294967295/1", L"Infinity"},
      {Tag(kExif, 37382), L"150/100", L"1.5 m"},
      {Tag(kExif, 37383), L"5", L"Pattern"},
      {Tag(kExif, 37383), L"255", L"Other"},
      {Tag(kExif, 37384), L"21", L"D65"},
      {Tag(kExif, 37384), L"100", L"Unknown (100)"},
      // Flash: fired, return light, mode, function and red-eye bits.
      {Tag(kExif, 37385), L"0", L"Flash did not fire"},
      {Tag(kExif, 37385), L"24", L"Flash did not fire, auto mode"},
      {Tag(kExif, 37385), L"25", L"Flash fired, auto mode"},
      {Tag(kExif, 37385), L"9", L"Flash fired, forced on"},
      {Tag(kExif, 37385), L"16", L"Flash did not fire, forced off"},
      {Tag(kExif, 37385), L"7", L"Flash fired, return light detected"},
      {Tag(kExif, 37385), L"5", L"Flash fired, return light not detected"},
      {Tag(kExif, 37385), L"32", L"No flash function"},
      {Tag(kExif, 37385), L"95",
       L"Flash fired, auto mode, return light detected, red-eye reduction"},
      {Tag(kExif, 37385), L"200", L"Unknown (200)"},
      {Tag(kExif, 37386), L"86/10", L"8.6 mm"},
      {Tag(kExif, 41989), L"35", L"35 mm"},
      {Tag(kExif, 41989), L"0", L"Unknown"},
      {Tag(kExif, 41486), L"4000/1", L"4000 pixels per inch"},
      {Tag(kExif, 41486), L"4000/1", L"4000 pixels per cm", {{Tag(kExif, 41488), L"3"}}},
      {Tag(kExif, 41488), L"3", L"Centimetres"},
      {Tag(kExif, 41495), L"2", L"One-chip colour area sensor"},
      {Tag(kExif, 41728), L"3", L"Digital still camera"},
      {Tag(kExif, 41728), L"Digital still camera", L""},  // already the meaning
      {Tag(kExif, 41729), L"1", L"Directly photographed"},
      {Tag(kExif, 41985), L"1", L"Custom process"},
      {Tag(kExif, 41986), L"2", L"Auto bracket"},
      {Tag(kExif, 41987), L"1", L"Manual white balance"},
      {Tag(kExif, 41988), L"0/1", L"Not used"},
      {Tag(kExif, 41988), L"0/0", L"Not used"},
      {Tag(kExif, 41988), L"2/1", L"2×"},
      {Tag(kExif, 41990), L"3", L"Night scene"},
      {Tag(kExif, 41991), L"4", L"High gain down"},
      {Tag(kExif, 41992), L"1", L"Soft"},
      {Tag(kExif, 41993), L"2", L"High saturation"},
      {Tag(kExif, 41994), L"2", L"Hard"},
      {Tag(kExif, 41996), L"1", L"Macro"},
      {Tag(kExif, 40961), L"65535", L"Uncalibrated"},
      {Tag(kExif, 40961), L"1", L"sRGB"},
      {Tag(kExif, 42034), L"18/1 55/1 35/10 56/10", L"18-55 mm f/3.5-5.6"},
      {Tag(kExif, 42034), L"50/1 50/1 18/10 18/10", L"50 mm f/1.8"},
      {Tag(kExif, 42034), L"18/1 55/1 0/0 0/0", L"18-55 mm"},  // 0/0: not known
      {Tag(kExif, 42034), L"18/1 55/1", L""},
      {Tag(kExif, 36864), L"0232", L"2.32"},
      {Tag(kExif, 40960), L"0100", L"1.0"},
      {Tag(kExif, 36864), L"02x2", L""},
      {Tag(kExif, 37121), L"Y Cb Cr -", L"YCbCr"},
      {Tag(kExif, 37121), L"4 5 6 0", L"RGB"},
      {Tag(kExif, 37888), L"-1/1", L"Unknown"},
      {Tag(kExif, 37888), L"215/10", L"21.5 °C"},
      // Key forms: another container's prefix, a TIFF's own directory, a
      // later block; an entry nested deeper is no EXIF tag.
      {L"exif:/app1/ifd/exif/{ushort=33437}", L"28/10", L"f/2.8"},
      {L"/ifd/exif/{ushort=33437}", L"28/10", L"f/2.8"},
      {L"/[1]app1/ifd/exif/{ushort=33437}", L"28/10", L"f/2.8"},
      {L"/app1/ifd/exif/{ushort=37500}/{ushort=33437}", L"28/10", L""},
      {L"/app1/ifd/exif/{ushort=999999}", L"1", L""},
      // The same properties in XMP.
      {L"/xmp/exif:FNumber", L"28/10", L"f/2.8"},
      {L"/xmp/exif:ExposureTime", L"1/250", L"1/250 s"},
      {L"/xmp/tiff:Orientation", L"8", L"Rotate 270° clockwise"},
      {L"/xmp/exif:GPSLatitude", L"37,10.73N", L""},
      {L"/xmp/dc:title/x-default", L"5", L""},
  };
  // The failure message names the key and stored value, so the failing entry can be found among
  // the many cases.
  for (const Case& c : cases) {
    EXPECT_EQ(MeaningOf(c), c.meaning)
        << platform::WideToUtf8(c.key) << " = \"" << platform::WideToUtf8(c.value) << "\"";
  }
}

// These cases cover IFD0, the thumbnail directory (/app1/thumb), a TIFF's own /ifd and the
// interoperability directory. The sibling tag 296 sets the resolution unit: with no sibling the
// result is dpi, 3 gives dots per cm, and 1 gives the bare number.
TEST(MeaningTest, ImageDirectoryValues) {
  const Case cases[] = {
      {Tag(kIfd, 274), L"6", L"Rotate 90° clockwise"},
      {Tag(kIfd, 274), L"1", L"Normal"},
      {Tag(kIfd, 274), L"5", L"Mirror horizontal and rotate 270° clockwise"},
      {Tag(kIfd, 274), L"9", L"Unknown (9)"},
      {Tag(kIfd, 274), L"6 6", L""},
      {Tag(kIfd, 274), L"", L""},
      {Tag(kIfd, 296), L"2", L"Inches"},
      {Tag(kIfd, 282), L"72/1", L"72 dpi"},  // inches when no unit is given
      {Tag(kIfd, 282), L"72/1", L"72 dots per cm", {{Tag(kIfd, 296), L"3"}}},
      {Tag(kIfd, 283), L"300/1", L"300", {{Tag(kIfd, 296), L"1"}}},
      {Tag(kIfd, 259), L"5", L"LZW"},
      {Tag(kIfd, 259), L"7", L"JPEG"},
      {Tag(kIfd, 262), L"2", L"RGB"},
      {Tag(kIfd, 284), L"1", L"Chunky"},
      {Tag(kIfd, 531), L"2", L"Co-sited"},
      {L"/app1/thumb/{ushort=259}", L"6", L"JPEG (old style)"},
      {L"/app1/thumb/{ushort=282}",
       L"72/1",
       L"72 dots per cm",
       {{L"/app1/thumb/{ushort=296}", L"3"}}},
      {L"/ifd/{ushort=274}", L"3", L"Rotate 180°"},
      {L"/app1/ifd/exif/interop/{ushort=1}", L"R98", L"DCF basic file (sRGB)"},
      {L"/app1/ifd/exif/interop/{ushort=2}", L"0100", L"1.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MeaningOf(c), c.meaning)
        << platform::WideToUtf8(c.key) << " = \"" << platform::WideToUtf8(c.value) << "\"";
  }
}

// Worked example: 37° + 10/60 + 43.8/3600 = 37.178833. A minutes value of 1073/100, which is
// 10.73, carries its fraction into 43.80 seconds, and 10° 59′ 59.99999″ rounds to 60.00″ and
// carries up to 11° 0′ 0.00″. A negative degree count, degrees past 90 or 180, a 0/0 part, or two
// parts instead of three give no meaning. An S or W reference also negates the decimal form.
TEST(MeaningTest, GpsValues) {
  // Tags 1 and 3 are the latitude and longitude references, and are used as siblings of 2 and 4.
  const std::wstring lat = Tag(kGps, 2), latRef = Tag(kGps, 1);
  const std::wstring lon = Tag(kGps, 4), lonRef = Tag(kGps, 3);
  const Case cases[] = {
      {lat, L"37/1 10/1 438000000/10000000", L"37° 10′ 43.80″ N (37.178833)", {{latRef, L"N"}}},
      {lat, L"37/1 10/1 438000000/10000000", L"37° 10′ 43.80″ S (-37.178833)", {{latRef, L"S"}}},
      {lat, L"37/1 10/1 438000000/10000000", L"37° 10′ 43.80″ (37.178833)"},  // no reference
      {lat, L"37/1 1073/100 0/1", L"37° 10′ 43.80″ N (37.178833)", {{latRef, L"N"}}},
      // Seconds that round up carry into the minutes and degrees.
      {lat, L"10/1 59/1 5999999/100000", L"11° 0′ 0.00″ (11)"},
      {lon, L"122/1 25/1 0/1", L"122° 25′ 0.00″ W (-122.416667)", {{lonRef, L"W"}}},
      {lat, L"91/1 0/1 0/1", L""},  // beyond the pole
      {lon, L"181/1 0/1 0/1", L""},
      {lat, L"37/1 10/1", L""},
      {lat, L"37/1 0/0 0/1", L""},
      {lat, L"-37/1 0/1 0/1", L""},
      {Tag(kGps, 6), L"227/1", L"227 m above sea level", {{Tag(kGps, 5), L"0"}}},
      {Tag(kGps, 6), L"2271/10", L"227.1 m below sea level", {{Tag(kGps, 5), L"1"}}},
      {Tag(kGps, 6), L"227/1", L"227 m"},
      {Tag(kGps, 6), L"227/0", L""},
      {Tag(kGps, 7), L"7/1 40/1 0/1", L"07:40:00 UTC"},
      {Tag(kGps, 7), L"7/1 40/1 523/100", L"07:40:05.23 UTC"},
      {Tag(kGps, 7), L"25/1 0/1 0/1", L""},
      {Tag(kGps, 7), L"7/1 40/1", L""},
      {Tag(kGps, 13), L"50/1", L"50 knots", {{Tag(kGps, 12), L"N"}}},
      {Tag(kGps, 13), L"50/1", L"50 km/h"},
      {Tag(kGps, 17), L"12345/100", L"123.45° magnetic", {{Tag(kGps, 16), L"M"}}},
      {Tag(kGps, 17), L"12345/100", L"123.45° true", {{Tag(kGps, 16), L"T"}}},
      {Tag(kGps, 17), L"400/1", L""},
      {Tag(kGps, 0), L"2 2 0 0", L"2.2.0.0"},
      {Tag(kGps, 0), L"2 2 0", L""},
      {Tag(kGps, 0), L"2 2 0 300", L""},
      // The reference rows have meanings of their own.
      {latRef, L"N", L"North"},
      {lonRef, L"W", L"West"},
      {latRef, L"X", L"Unknown (X)"},
      {Tag(kGps, 5), L"0", L"Above sea level"},
      {Tag(kGps, 5), L"7", L"Unknown (7)"},
      {Tag(kGps, 12), L"K", L"km/h"},
      {Tag(kGps, 16), L"T", L"True north"},
      {Tag(kGps, 9), L"A", L"Measurement in progress"},
      {Tag(kGps, 10), L"3", L"Three-dimensional measurement"},
      {Tag(kGps, 30), L"1", L"Correction applied"},
  };
  // The message carries the key and stored value, as in the EXIF cases.
  for (const Case& c : cases) {
    EXPECT_EQ(MeaningOf(c), c.meaning)
        << platform::WideToUtf8(c.key) << " = \"" << platform::WideToUtf8(c.value) << "\"";
  }
}

// A reference marked for removal no longer sets the hemisphere, and an
// edited value is explained as it now reads.
TEST(MeaningTest, FollowsTheDocumentAsEdited) {
  // Field 0 is the latitude reference and field 1 the latitude, and both tests below pass a
  // reference into doc.fields. This works because nothing is pushed after the fields are added.
  MetaDoc doc;
  doc.fields.push_back(Field(Tag(kGps, 1), L"S"));
  doc.fields.push_back(Field(Tag(kGps, 2), L"1/1 0/1 0/1"));
  EXPECT_EQ(meta::Meaning(doc, doc.fields[1]), L"1° 0′ 0.00″ S (-1)");
  // Once removed, the S reference is ignored: the sign goes back to positive and the hemisphere
  // letter is dropped.
  doc.fields[0].removed = true;
  EXPECT_EQ(meta::Meaning(doc, doc.fields[1]), L"1° 0′ 0.00″ (1)");
  // Only value changes here; loadedValue still holds "1/1 0/1 0/1". The expected 2 + 30/60 = 2.5
  // therefore shows that the meaning reads the edited value.
  doc.fields[1].value = L"2/1 30/1 0/1";
  EXPECT_EQ(meta::Meaning(doc, doc.fields[1]), L"2° 30′ 0.00″ (2.5)");
}

// The expected text is the meaning, two spaces, and the stored text in parentheses. The cases
// leave the parenthesised text out when the meaning already contains it, as in "1/200 s" and "ISO
// 100". When there is no meaning, the stored text appears alone.
TEST(MeaningTest, DisplayValue) {
  const Case cases[] = {
      {Tag(kExif, 33434), L"10/2134", L"1/213 s  (10/2134)"},
      {Tag(kExif, 33434), L"1/200", L"1/200 s"},  // the meaning shows the stored text
      {Tag(kExif, 33437), L"94/10", L"f/9.4  (94/10)"},
      {Tag(kExif, 37385), L"24", L"Flash did not fire, auto mode  (24)"},
      {Tag(kExif, 37383), L"5", L"Pattern  (5)"},
      {Tag(kExif, 37380), L"1/3", L"+0.33 EV  (1/3)"},
      {Tag(kExif, 34855), L"100", L"ISO 100"},
      {Tag(kExif, 34850), L"42", L"Unknown (42)"},
      {Tag(kExif, 36864), L"0232", L"2.32  (0232)"},
      {Tag(kIfd, 274), L"6", L"Rotate 90° clockwise  (6)"},
      {Tag(kGps, 2),
       L"37/1 10/1 438000000/10000000",
       L"37° 10′ 43.80″ N (37.178833)  (37/1 10/1 438000000/10000000)",
       {{Tag(kGps, 1), L"N"}}},
      {Tag(kExif, 33434), L"1/0", L"1/0"},  // no meaning: the stored text alone
      {Tag(kIfd, 271), L"Canon", L"Canon"},
      {Tag(kExif, 41728), L"Digital still camera", L"Digital still camera"},
      {Tag(kIfd, 274), L"", L""},
      {L"file:Name", L"a.jpg", L"a.jpg"},
  };
  for (const Case& c : cases) {
    MetaDoc doc;
    for (const Sibling& s : c.others) doc.fields.push_back(Field(s.key, s.value));
    doc.fields.push_back(Field(c.key, c.value));
    EXPECT_EQ(meta::DisplayValue(doc, doc.fields.back()), c.meaning)
        << platform::WideToUtf8(c.key) << " = \"" << platform::WideToUtf8(c.value) << "\"";
    // The list column's text must match DisplayValue exactly for every case.
    EXPECT_EQ(ValueColumnText(doc, doc.fields.back()), c.meaning);
    // Producing the display text must leave the field's stored value untouched.
    EXPECT_EQ(doc.fields.back().value, c.value);  // what the editor opens on
  }
}

// --- names ---------------------------------------------------------------------

struct NameCase {
  // The expected group and label that Describe should give for a key path.
  const wchar_t* path;
  const wchar_t* group;
  const wchar_t* label;
};

// Fallbacks are tested too. Unknown EXIF or GPS tags become "Tag N", an unknown interop tag keeps
// its path without the leading slash, an unnamed IPTC dataset keeps its "2:N" name, and XMP
// outside the common namespaces keeps its property path. XMP array items are numbered from one, so
// {ulong=0} becomes "Keywords 1".
TEST(StandardNamesTest, LabelsByPath) {
  const NameCase cases[] = {
      {L"/app1/ifd/exif/interop/{ushort=1}", L"Technical", L"Interoperability index"},
      {L"/app1/ifd/exif/interop/{ushort=2}", L"Technical", L"Interoperability version"},
      {L"/app1/ifd/exif/interop/{ushort=4097}", L"Technical", L"Related image width"},
      {L"/app1/ifd/exif/interop/{ushort=99}", L"Technical", L"app1/ifd/exif/interop/{ushort=99}"},
      {L"/app1/thumb/{ushort=259}", L"Embedded thumbnail", L"Compression"},
      {L"/app1/thumb/{ushort=513}", L"Embedded thumbnail", L"Thumbnail offset"},
      {L"/app1/thumb/{ushort=514}", L"Embedded thumbnail", L"Thumbnail length"},
      {L"/app1/thumb/{}", L"Embedded thumbnail", L"Image data"},
      {L"/app1/ifd/exif/{ushort=41730}", L"Camera and exposure", L"Colour filter array pattern"},
      {L"/app1/ifd/exif/{ushort=34864}", L"Camera and exposure", L"Sensitivity type"},
      {L"/app1/ifd/exif/{ushort=42036}", L"Camera and exposure", L"Lens model"},
      {L"/app1/ifd/exif/{ushort=50000}", L"Camera and exposure", L"Tag 50000"},
      {L"/app1/ifd/gps/{ushort=20}", L"GPS", L"Destination latitude"},
      {L"/app1/ifd/gps/{ushort=99}", L"GPS", L"Tag 99"},
      {L"/ifd/{ushort=273}", L"Image", L"Strip offsets"},
      {L"/app1/ifd/{ushort=259}", L"Image", L"Compression"},
      {L"/app13/irb/8bimiptc/iptc/Caption-Abstract", L"IPTC and Photoshop", L"Caption"},
      {L"/app13/irb/8bimiptc/iptc/By-line", L"IPTC and Photoshop", L"Creator"},
      {L"/app13/irb/8bimiptc/iptc/ObjectName", L"IPTC and Photoshop", L"Object name"},
      {L"/app13/irb/8bimiptc/iptc/CopyrightNotice", L"IPTC and Photoshop", L"Copyright notice"},
      {L"/ifd/iptc/{str=2:200}", L"IPTC and Photoshop", L"Preview file format"},
      {L"/ifd/iptc/{str=1:90}", L"IPTC and Photoshop", L"Coded character set"},
      {L"/ifd/iptc/{str=2:250}", L"IPTC and Photoshop", L"2:250"},
      {L"/xmp/dc:subject/{ulong=0}", L"XMP", L"Keywords 1"},
      {L"/xmp/dc:creator/{ulong=1}", L"XMP", L"Creator 2"},
      {L"/xmp/dc:title/x-default", L"XMP", L"Title"},
      {L"/xmp/dc:title/de-DE", L"XMP", L"Title (de-DE)"},
      {L"/xmp/dc:description/x-default", L"XMP", L"Description"},
      {L"/xmp/Iptc4xmpCore:CreatorContactInfo/Iptc4xmpCore:CiAdrCity", L"XMP",
       L"Creator's contact info / City"},
      {L"/xmp/Iptc4xmpExt:LocationShown/{ulong=0}/Iptc4xmpExt:City", L"XMP",
       L"Location shown 1 / City"},
      {L"/xmp/xmpMM:History/{ulong=2}/stEvt:action", L"XMP", L"History 3 / Action"},
      {L"/xmp/exif:Flash/exif:Fired", L"XMP", L"Flash / Fired"},
      {L"/xmp/exif:FNumber", L"XMP", L"F-number"},
      {L"/xmp/exifEX:LensModel", L"XMP", L"Lens model"},
      {L"/xmp/exif:GPSLatitude", L"XMP", L"Latitude"},
      {L"/xmp/tiff:Orientation", L"XMP", L"Orientation"},
      {L"/xmp/aux:Lens", L"XMP", L"Lens"},
      {L"/xmp/lr:hierarchicalSubject/{ulong=0}", L"XMP", L"Hierarchical keywords 1"},
      {L"/xmp/photoshop:Headline", L"XMP", L"Headline"},
      {L"/xmp/xmpRights:Marked", L"XMP", L"Copyrighted"},
      {L"/xmp/xmp:CreateDate", L"XMP", L"Date created"},
      {L"/ifd/xmp/dc:subject/{ulong=4}", L"XMP", L"Keywords 5"},
      {L"/xmpext/dc:title/x-default", L"XMP", L"Title"},
      // Properties outside the common namespaces keep their path.
      {L"/xmp/crs:Exposure2012", L"XMP", L"crs:Exposure2012"},
      {L"/xmp/crs:ToneCurve/{ulong=0}", L"XMP", L"crs:ToneCurve / {ulong=0}"},
  };
  for (const NameCase& c : cases) {
    // The group and label are checked separately, so a mismatch shows which one is wrong.
    const FieldName name = Describe(c.path);
    EXPECT_EQ(name.group, c.group) << platform::WideToUtf8(c.path);
    EXPECT_EQ(name.label, c.label) << platform::WideToUtf8(c.path);
  }
}

// Matches the fallback label forms: a "Tag " prefix, a brace left from a path segment, or a slash.
// A slash also appears in nested XMP labels such as "Flash / Fired", so this check suits only
// labels of single tags.
bool Numbered(const std::wstring& label) {
  return label.rfind(L"Tag ", 0) == 0 || label.find(L'{') != std::wstring::npos ||
         label.find(L'/') != std::wstring::npos;
}

// Every tag the standards define in each directory has a name.
TEST(StandardNamesTest, EveryStandardTagIsNamed) {
  // A directory's key prefix, ending in a slash for Tag, together with the tag numbers that must
  // all be named there.
  struct Dir {
    const wchar_t* prefix;
    std::vector<int> tags;
  } dirs[] = {
      // TIFF 6.0 baseline and extensions, and the tags EXIF adds to IFD0.
      {L"/app1/ifd/", {254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 269, 270, 271,  272,
                       273, 274, 277, 278, 279, 280, 281, 282, 283, 284, 285, 286, 287, 288,  289,
                       290, 291, 292, 293, 296, 297, 301, 305, 306, 315, 316, 317, 318, 319,  320,
                       321, 322, 323, 324, 325, 332, 333, 334, 336, 337, 338, 339, 340, 341,  342,
                       512, 513, 514, 515, 517, 518, 519, 520, 521, 529, 530, 531, 532, 33432}},
      // The thumbnail's directory (IFD1).
      {L"/app1/thumb/", {256, 257, 258, 259, 262, 273, 274, 277, 278, 279,
                         282, 283, 284, 296, 513, 514, 529, 530, 531, 532}},
      // EXIF 2.32's EXIF directory.
      {L"/app1/ifd/exif/",
       {33434, 33437, 34850, 34852, 34855, 34856, 34864, 34865, 34866, 34867, 34868, 34869,
        36864, 36867, 36868, 36880, 36881, 36882, 37121, 37122, 37377, 37378, 37379, 37380,
        37381, 37382, 37383, 37384, 37385, 37386, 37396, 37500, 37510, 37520, 37521, 37522,
        37888, 37889, 37890, 37891, 37892, 37893, 40960, 40961, 40962, 40963, 40964, 41483,
        41484, 41486, 41487, 41488, 41492, 41493, 41495, 41728, 41729, 41730, 41985, 41986,
        41987, 41988, 41989, 41990, 41991, 41992, 41993, 41994, 41995, 41996, 42016, 42032,
        42033, 42034, 42035, 42036, 42037, 42080, 42081, 42082, 42240}},
      {L"/app1/ifd/gps/", {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
      {L"/app1/ifd/exif/interop/", {1, 2, 4096, 4097, 4098}},
  };
  // Every tag is built into a full key and passed to Describe, and its label must not be a
  // fallback form.
  for (const Dir& d : dirs) {
    for (int tag : d.tags) {
      const std::wstring path = Tag(d.prefix, tag);
      EXPECT_FALSE(Numbered(Describe(path).label))
          << platform::WideToUtf8(path) << " is \"" << platform::WideToUtf8(Describe(path).label)
          << "\"";
    }
  }
  // IPTC IIM 4.2's application record, by number.
  for (int dataset :
       {0,   3,   4,   5,   7,   8,   10,  12,  15,  20,  22,  25,  26,  27,  30,  35,
        37,  38,  40,  42,  45,  47,  50,  55,  60,  62,  63,  65,  70,  75,  80,  85,
        90,  92,  95,  100, 101, 103, 105, 110, 115, 116, 118, 120, 122, 125, 130, 131,
        135, 150, 151, 152, 153, 154, 184, 185, 186, 187, 188, 200, 201, 202}) {
    // IPTC names are looked up in "record:dataset" form, and a null result means there is no
    // label.
    const std::wstring name = L"2:" + std::to_wstring(dataset);
    EXPECT_NE(meta::IptcLabel(name), nullptr) << dataset;
  }
}

// The fields of real files: no standard EXIF tag is listed by number, no
// IPTC dataset of the application record by its raw name, no property of
// the common XMP namespaces by its path.
TEST(StandardNamesTest, FixturesListNoNumbers) {
  // The XMP namespace prefixes that must always produce readable labels; no entry is a prefix of
  // another.
  const char* const kCommon[] = {
      "dc:",   "xmp:",    "xmpRights:", "photoshop:", "Iptc4xmpCore:", "Iptc4xmpExt:",
      "exif:", "exifEX:", "tiff:",      "aux:",       "lr:",           "xmpMM:"};
  // These fixtures cover JPEG, TIFF, GIF and PNG. They include split, doubled and raw IPTC, and
  // extended XMP.
  for (const char* name : {"meta_full.jpg", "meta_full.tif", "read_meta_only.jpg",
                           "read_iptc_split.jpg", "read_iptc_two.jpg", "read_xmp.gif",
                           "read_raw_iptc.png", "dec_quad_o6.jpg", "read_ext_xmp.jpg"}) {
    MetaDoc doc;
    ASSERT_TRUE(meta_load(testing_support::Fixture(name), &doc)) << name;
    int checked = 0;
    for (const MetaField& f : doc.fields) {
      const std::string key = platform::WideToUtf8(f.key);
      const std::string label = platform::WideToUtf8(f.label);
      // The key must have a "/{ushort=" segment with no slash after it, so only leaf tags count,
      // and entries nested beneath a tag, like the EXIF 37500 case above, are skipped. Keys under
      // /irb/ are excluded as well.
      const std::size_t at = key.find("/{ushort=");
      std::uint32_t tag = 0;
      if (f.group != L"Technical" && at != std::string::npos &&
          key.find('/', at + 1) == std::string::npos && key.find("/irb/") == std::string::npos &&
          TagId(f.key.substr(f.key.rfind(L'/') + 1), &tag) &&
          meta::StandardTagLabel(key.find("/gps/") != std::string::npos    ? meta::TagDir::Gps
                                 : key.find("/exif/") != std::string::npos ? meta::TagDir::Exif
                                                                           : meta::TagDir::Image,
                                 tag)) {
        EXPECT_FALSE(Numbered(f.label)) << name << ": " << key << " is \"" << label << "\"";
        ++checked;
      }
      // IPTC fields are checked by their last path segment. Names still in "2:N" form are skipped
      // entirely, which also skips the XMP check below for that field.
      if (f.group == L"IPTC and Photoshop" && key.find("/iptc/") != std::string::npos) {
        const std::wstring inner = Inner(f.key.substr(f.key.rfind(L'/') + 1));
        if (inner.size() > 2 && inner[0] == L'2' && inner[1] == L':') continue;
        EXPECT_NE(meta::IptcLabel(inner), nullptr) << name << ": " << key;
        // A hyphen in a label would mean the raw dataset name, such as "Caption-Abstract", was
        // shown instead of its label.
        EXPECT_EQ(f.label.find(L'-'), std::wstring::npos) << name << ": " << label;
        ++checked;
      }
      // This search for "xmp/" matches both /xmp/ and /ifd/xmp/ keys, but not /xmpext/ keys.
      const std::size_t xmp = key.find("xmp/");
      if (f.group == L"XMP" && xmp != std::string::npos) {
        const std::string property = key.substr(xmp + 4);
        for (const char* ns : kCommon) {
          if (property.rfind(ns, 0) != 0) continue;
          EXPECT_EQ(label.find('{'), std::string::npos) << name << ": " << key;
          EXPECT_EQ(label.find(ns), std::string::npos) << name << ": " << key << " " << label;
          // Each property can match at most one prefix, so each field is counted at most once
          // here.
          ++checked;
        }
      }
    }
    // Each fixture must contribute at least one checked field, so the test cannot pass with
    // nothing examined.
    EXPECT_GT(checked, 0) << name;
  }
}

}  // namespace
