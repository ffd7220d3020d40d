// The association table and every string the registry code writes.
#include <gtest/gtest.h>

#include <string>

#include "assoc/assoc.h"
#include "assoc/assoc_text.h"

namespace {

using namespace assoc;

// The uninstall command, written out whole, for an ordinary program name.
const wchar_t kScriptForNorvaneExe[] =
    LR"x(cmd.exe /c "(for %e in (png jpg jpeg jfif bmp dib gif tif tiff ico webp heic heif avif))x"
    LR"x( do @(reg delete "HKCU\Software\Classes\Norvane.%e" /f & reg delete)x"
    LR"x( "HKCU\Software\Classes\.%e\OpenWithProgids" /v Norvane.%e /f)))x"
    LR"x( & reg delete "HKCU\Software\Classes\Applications\norvane.exe" /f)x"
    LR"x( & reg delete "HKCU\Software\Norvane" /f)x"
    LR"x( & reg delete "HKCU\Software\RegisteredApplications" /v "Norvane" /f)x"
    LR"x( & reg delete "HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvane" /f >nul 2>&1")x";

// The same command when the program's name holds a '%': no application entry.
const wchar_t kScriptWithoutAppKey[] =
    LR"x(cmd.exe /c "(for %e in (png jpg jpeg jfif bmp dib gif tif tiff ico webp heic heif avif))x"
    LR"x( do @(reg delete "HKCU\Software\Classes\Norvane.%e" /f & reg delete)x"
    LR"x( "HKCU\Software\Classes\.%e\OpenWithProgids" /v Norvane.%e /f)))x"
    LR"x( & reg delete "HKCU\Software\Norvane" /f)x"
    LR"x( & reg delete "HKCU\Software\RegisteredApplications" /v "Norvane" /f)x"
    LR"x( & reg delete "HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvane" /f >nul 2>&1")x";

// Compares the shared table with the expected rows field by field, in order, since both arrays are
// read with the same index. SCOPED_TRACE(i) tags any failure with the row number.
TEST(AssocText, TableHoldsTheFourteenTypesInOrder) {
  struct Row {
    const wchar_t* ext;
    const wchar_t* description;
  };
  const Row expected[] = {
      {L".png", L"PNG image"},   {L".jpg", L"JPEG image"},   {L".jpeg", L"JPEG image"},
      {L".jfif", L"JPEG image"}, {L".bmp", L"Bitmap image"}, {L".dib", L"Bitmap image"},
      {L".gif", L"GIF image"},   {L".tif", L"TIFF image"},   {L".tiff", L"TIFF image"},
      {L".ico", L"Icon"},        {L".webp", L"WebP image"},  {L".heic", L"HEIC image"},
      {L".heif", L"HEIF image"}, {L".avif", L"AVIF image"},
  };
  // ASSERT rather than EXPECT: with any other count the loop would read past the end of expected,
  // which holds exactly 14 rows.
  ASSERT_EQ(g_assocTypeCount, 14);
  for (int i = 0; i < g_assocTypeCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::wstring(g_assocTypes[i].ext), expected[i].ext);
    EXPECT_EQ(std::wstring(g_assocTypes[i].description), expected[i].description);
  }
}

// Raw camera types live in a second table. Each of them must be recognised by IsRawExtension, have
// no save format, and get the generic "Image" description that DescriptionFor gives any extension
// outside the association table.
TEST(AssocText, RawTypesStayOutOfTheAssociationList) {
  EXPECT_EQ(g_assocTypeCount, 14);
  EXPECT_EQ(g_rawTypeCount, 14);
  for (int i = 0; i < g_rawTypeCount; ++i) {
    const std::wstring ext = g_rawTypes[i].ext;
    EXPECT_TRUE(IsRawExtension(ext));
    EXPECT_EQ(SaveFormatOfExtension(ext), kSaveNone) << ext;
    EXPECT_EQ(assoc::DescriptionFor(ext), L"Image") << ext;  // not a type the program registers
  }
  // IsRawExtension ignores case (".NEF" passes) and rejects a registered type such as ".tif". It
  // needs the leading dot, so "nef" fails.
  EXPECT_TRUE(IsRawExtension(L".NEF"));
  EXPECT_FALSE(IsRawExtension(L".tif"));
  EXPECT_FALSE(IsRawExtension(L"nef"));
}

// Only five formats can be saved: PNG, JPEG, BMP, TIFF and GIF, matched without case. The match is
// exact: no trimming and no added dot. Other types the program registers, such as .jfif, .dib,
// .webp and .ico, give kSaveNone.
TEST(AssocText, SaveFormatOfExtension) {
  const struct {
    const wchar_t* ext;
    SaveFormat format;
  } kCases[] = {
      {L".png", kSavePng},   {L".PNG", kSavePng},   {L".jpg", kSaveJpeg},  {L".JpEg", kSaveJpeg},
      {L".bmp", kSaveBmp},   {L".tif", kSaveTiff},  {L".TIFF", kSaveTiff}, {L".gif", kSaveGif},
      {L".jfif", kSaveNone}, {L".dib", kSaveNone},  {L".webp", kSaveNone}, {L".ico", kSaveNone},
      {L"png", kSaveNone},   {L".png ", kSaveNone}, {L"", kSaveNone},      {L".jpe", kSaveNone},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SaveFormatOfExtension(c.ext), c.format) << static_cast<const void*>(c.ext);
  }
}

// The script is one cmd.exe line. A for loop over the fourteen extensions deletes each ProgId and
// its OpenWithProgids value. It then deletes the Applications key for the given exe name, the
// program's own key, its RegisteredApplications value and its uninstall entry. All output is sent
// to nul.
TEST(AssocText, RemovalScriptForAnOrdinaryName) {
  EXPECT_EQ(RemovalScript(L"norvane.exe"), kScriptForNorvaneExe);
}

// cmd.exe would expand a '%' in the name as a variable reference, so any name holding one drops
// the Applications deletion entirely. A lone "%" is enough.
TEST(AssocText, RemovalScriptLeavesOutANameWithAPercentSign) {
  EXPECT_EQ(RemovalScript(L"norvane%PATH%.exe"), kScriptWithoutAppKey);
  EXPECT_EQ(RemovalScript(L"%"), kScriptWithoutAppKey);
  // Spaces and other punctuation are passed on inside the quotation marks.
  const std::wstring spaced = RemovalScript(L"My Viewer (2).exe");
  // The searched text includes the " & " on both sides, so it only matches the application
  // deletion in its place in the chain.
  EXPECT_NE(spaced.find(
                LR"x( & reg delete "HKCU\Software\Classes\Applications\My Viewer (2).exe" /f & )x"),
            std::wstring::npos);
}

// Both quote the whole path so the shell does not split it at the spaces. CommandFor adds the
// quoted "%1" that the shell replaces with the opened file. IconFor adds ",0", the first icon in
// the executable.
TEST(AssocText, CommandAndIconQuoteAPathWithSpaces) {
  const std::wstring exe = L"C:\\Program Files\\Picture Tools\\norvane.exe";
  EXPECT_EQ(CommandFor(exe), L"\"C:\\Program Files\\Picture Tools\\norvane.exe\" \"%1\"");
  EXPECT_EQ(IconFor(exe), L"\"C:\\Program Files\\Picture Tools\\norvane.exe\",0");
}

// Every key path starts at Software with no hive prefix. ProgId keeps the extension's case, as the
// ".JPG" case shows.
TEST(AssocText, NamesAndKeyPaths) {
  EXPECT_EQ(ProgId(L".png"), L"Norvane.png");
  EXPECT_EQ(ProgId(L".JPG"), L"Norvane.JPG");
  EXPECT_EQ(ProgIdKey(L"Norvane.png"), L"Software\\Classes\\Norvane.png");
  EXPECT_EQ(DefaultIconKey(L"Norvane.png"), L"Software\\Classes\\Norvane.png\\DefaultIcon");
  EXPECT_EQ(ProgIdCommandKey(L"Norvane.png"),
            L"Software\\Classes\\Norvane.png\\shell\\open\\command");
  EXPECT_EQ(OpenWithProgidsKey(L".png"), L"Software\\Classes\\.png\\OpenWithProgids");
  const std::wstring app = ApplicationKey(L"norvane.exe");
  EXPECT_EQ(app, L"Software\\Classes\\Applications\\norvane.exe");
  EXPECT_EQ(CommandKeyBelow(app),
            L"Software\\Classes\\Applications\\norvane.exe\\shell\\open\\command");
  EXPECT_EQ(SupportedTypesKey(app),
            L"Software\\Classes\\Applications\\norvane.exe\\SupportedTypes");
  // kCapabilitiesKey is the program's Capabilities key, and FileAssociationsKey appends one subkey
  // to it.
  EXPECT_EQ(FileAssociationsKey(kCapabilitiesKey),
            L"Software\\Norvane\\Capabilities\\FileAssociations");
}

// The name is whatever follows the last backslash or forward slash, so UNC paths split the same
// way. A bare name comes back unchanged.
TEST(AssocText, ExeNamePart) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
  } cases[] = {
      {L"C:\\Tools\\norvane.exe", L"norvane.exe"},
      {L"C:/Tools/Norvane.EXE", L"Norvane.EXE"},
      {L"\\\\server\\share\\dir\\v.exe", L"v.exe"},
      {L"norvane.exe", L"norvane.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExeNamePart(c.path), c.name) << c.path;
}

// The whole extension, dot included, must match a table entry, so prefixes, longer names and a
// missing dot all fall back to "Image". Case folds only for ASCII letters: U+0130 is not taken as
// 'i'.
TEST(AssocText, DescriptionsCompareExtensionsWithoutCase) {
  struct Case {
    const wchar_t* ext;
    const wchar_t* description;
  } cases[] = {
      {L".png", L"PNG image"},  {L".PNG", L"PNG image"},   {L".JfIf", L"JPEG image"},
      {L".ico", L"Icon"},       {L".AVIF", L"AVIF image"}, {L".tiff", L"TIFF image"},
      {L".xyz", L"Image"},      {L"png", L"Image"},  // the dot is part of the name
      {L".pngx", L"Image"},     {L".pn", L"Image"},        {L"", L"Image"},
      {L".\u0130co", L"Image"},  // only ASCII letters fold
  };
  for (const Case& c : cases) EXPECT_EQ(DescriptionFor(c.ext), c.description) << c.ext;
}

// Gives yyyymmdd with zero padding on every field, so year 812 becomes "0812" and March 7 becomes
// "0307".
TEST(AssocText, InstallDateText) {
  EXPECT_EQ(InstallDateText(2024, 3, 7), L"20240307");
  EXPECT_EQ(InstallDateText(1999, 12, 31), L"19991231");
  EXPECT_EQ(InstallDateText(812, 1, 1), L"08120101");
}

// The rule the cases pin down: keep the low 32 bits of the byte count, add 1023 in 32-bit
// arithmetic, then divide by 1024. For example, 1025 + 1023 = 2048 gives 2, and 0xFFFFFC00 + 1023
// = 0xFFFFFFFF gives 0x3FFFFF. One more byte makes the sum wrap to 0.
TEST(AssocText, EstimatedSizeRoundsUpTheLow32Bits) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t kb;
  } cases[] = {
      {0, 0},
      {1, 1},
      {1024, 1},
      {1025, 2},
      {3 * 1024 * 1024 + 5, 3 * 1024 + 1},
      {0x100000000ull + 2048, 2},  // the high half is dropped
      {0xFFFFFC00u, 0x3FFFFF},     // the largest sum that does not wrap
      {0xFFFFFC01u, 0},            // 32-bit wrap, as the entry records it
      {0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EstimatedSizeKb(c.bytes), c.kb) << c.bytes;
}

}  // namespace
