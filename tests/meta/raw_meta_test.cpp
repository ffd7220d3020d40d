// Camera raw files in the metadata window: their TIFF directories listed,
// the sensor and preview sizes, and nothing editable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta/meta_internal.h"
#include "platform/platform.h"
#include "tests/meta/meta_test_helpers.h"
#include "tests/support/test_support.h"

using namespace meta;

namespace {

using testing_support::Fixture;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

// The note every raw file's document carries; both of the first two tests compare it exactly.
const wchar_t kRawNote[] = L"The fields of this camera raw file can't be edited here.";

// The value of the first field whose key ends in `ending`, or "(missing)".
std::wstring ValueEndingIn(const MetaDoc& doc, const std::wstring& ending) {
  for (const MetaField& f : doc.fields) {
    // The size check comes first so that a key shorter than `ending` is skipped rather than making
    // the subtraction wrap.
    if (f.key.size() >= ending.size() &&
        f.key.compare(f.key.size() - ending.size(), ending.size(), ending) == 0) {
      return f.value;
    }
  }
  // The CR3 case expects this marker as its Make, since that file yields no field ending in the
  // Make path.
  return L"(missing)";
}

TEST(RawMeta, ListsTheDirectoriesReadOnlyWithSensorAndPreviewSizes) {
  // Each row gives a fixture, its expected sensor and preview sizes, and its Make, with
  // "(missing)" where the file has none.
  const struct {
    const char* file;
    const wchar_t* dimensions;  // the sensor's
    const wchar_t* preview;
    const wchar_t* make;  // IFD0's Make, or the RAF JPEG's
  } cases[] = {
      {"raw_nef.nef", L"120 \u00D7 90 pixels", L"80 \u00D7 60 pixels", L"NIKON CORPORATION"},
      {"raw_dng.dng", L"64 \u00D7 48 pixels", L"96 \u00D7 64 pixels", L"Norvane"},
      // The ORF and RW2 headers are read as TIFF's.
      {"raw_orf.orf", L"56 \u00D7 40 pixels", L"56 \u00D7 40 pixels", L"OLYMPUS"},
      {"raw_rw2.rw2", L"3648 \u00D7 2736 pixels", L"40 \u00D7 30 pixels", L"Panasonic"},
      {"raw_cr3.cr3", L"600 \u00D7 400 pixels", L"64 \u00D7 48 pixels", L"(missing)"},
      {"raw_nopreview.nef", L"120 \u00D7 90 pixels", L"(missing)", L"NIKON CORPORATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MetaDoc doc;
    ASSERT_TRUE(meta_load(Fixture(c.file), &doc));
    EXPECT_EQ(doc.format, L"Camera raw");
    EXPECT_FALSE(doc.editable);
    EXPECT_EQ(doc.note, kRawNote);
    EXPECT_EQ(meta_test::ValueOf(doc, L"file:Dimensions"), c.dimensions);
    EXPECT_EQ(meta_test::ValueOf(doc, L"file:Embedded preview"), c.preview);
    // Tag 271 is TIFF's Make. Matching by key ending finds it whatever path leads to its
    // directory.
    std::wstring make = ValueEndingIn(doc, L"/ifd/{ushort=271}");
    EXPECT_EQ(make, c.make);
    // Read-only must hold field by field as well as for the whole document: no field may be edited
    // or removed.
    for (const MetaField& f : doc.fields) {
      EXPECT_FALSE(f.editable) << platform::WideToUtf8(f.key);
      EXPECT_FALSE(f.removable) << platform::WideToUtf8(f.key);
    }
  }
}

TEST(RawMeta, RafListsItsJpegsExifAndSavingIsRefused) {
  MetaDoc doc;
  ASSERT_TRUE(meta_load(Fixture("raw_raf.raf"), &doc));
  EXPECT_EQ(doc.note, kRawNote);
  // Tag 274 is TIFF's Orientation, so finding it shows the RAF's embedded EXIF was listed.
  EXPECT_EQ(ValueEndingIn(doc, L"/ifd/{ushort=274}"), L"6");
  // Nothing is written into a raw file, whatever the window asks.
  wchar_t err[256] = L"";
  // Saving is refused, and the message is written into the caller's 256-character buffer.
  EXPECT_FALSE(meta_save(doc, err, 256));
  EXPECT_EQ(std::wstring(err), L"This file type can't be edited here.");
}

// The same bytes are loaded under different names. A NEF renamed to .tif loads as plain TIFF,
// while DNG and CR2 bytes are recognised whatever the extension.
TEST(RawMeta, NefIsRawByNameOnlyAndDngByItsBytes) {
  const std::wstring dir = ScratchDir("raw_meta_names");
  const struct {
    const char* fixture;
    const char* name;
    const wchar_t* format;
  } cases[] = {
      {"raw_nef.nef", "shot.NEF", L"Camera raw"},
      {"raw_nef.nef", "shot.tif", L"TIFF"},  // a TIFF to the eye
      {"raw_dng.dng", "shot.tif", L"Camera raw"},
      {"raw_cr2.cr2", "shot.bin", L"Camera raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes its fixture's bytes under the case's name in one scratch folder.
    const std::wstring path = dir + L"/" + platform::Utf8ToWide(c.name);
    WriteBytes(path, ReadBytes(Fixture(c.fixture)));
    MetaDoc doc;
    ASSERT_TRUE(meta_load(path, &doc));
    EXPECT_EQ(doc.format, c.format);
  }
}

TEST(RawMeta, DamagedRawFilesStillGiveTheirFacts) {
  const std::vector<std::uint8_t> nef = ReadBytes(Fixture("raw_nef.nef"));
  const std::wstring path = ScratchDir("raw_meta_cut") + L"/cut.nef";
  // The cuts fall at 1, 14, 27, … bytes, always short of the whole file, and every one of them
  // must still load.
  for (std::size_t n = 1; n < nef.size(); n += 13) {
    WriteBytes(path, std::vector<std::uint8_t>(nef.begin(), nef.begin() + n));
    MetaDoc doc;
    ASSERT_TRUE(meta_load(path, &doc)) << n;
    // The name comes from the path, so it is reported even when too few bytes remain for any
    // directory.
    EXPECT_EQ(meta_test::ValueOf(doc, L"file:Name"), L"cut.nef");
    EXPECT_FALSE(doc.editable);
  }
}

}  // namespace
