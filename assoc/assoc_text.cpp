// The association table and the text built from it.
#include "assoc/assoc_text.h"

#include <cwchar>

#include "platform/platform.h"

// Extensions are lower case because every lookup lower-cases its input and then compares exactly.
// Save as formats appear only on the extensions Save as writes.
const AssocType g_assocTypes[] = {
    {L".png", L"PNG image", kSavePng},    {L".jpg", L"JPEG image", kSaveJpeg},
    {L".jpeg", L"JPEG image", kSaveJpeg}, {L".jfif", L"JPEG image", kSaveNone},
    {L".bmp", L"Bitmap image", kSaveBmp}, {L".dib", L"Bitmap image", kSaveNone},
    {L".gif", L"GIF image", kSaveGif},    {L".tif", L"TIFF image", kSaveTiff},
    {L".tiff", L"TIFF image", kSaveTiff}, {L".ico", L"Icon", kSaveNone},
    {L".webp", L"WebP image", kSaveNone}, {L".heic", L"HEIC image", kSaveNone},
    {L".heif", L"HEIF image", kSaveNone}, {L".avif", L"AVIF image", kSaveNone},
};
// Taken from the array size; RemovalScript loops over the same count.
const int g_assocTypeCount = static_cast<int>(sizeof(g_assocTypes) / sizeof(g_assocTypes[0]));

const AssocType g_rawTypes[] = {
    {L".dng", L"DNG raw image", kSaveNone},        {L".cr2", L"Canon raw image", kSaveNone},
    {L".cr3", L"Canon raw image", kSaveNone},      {L".nef", L"Nikon raw image", kSaveNone},
    {L".nrw", L"Nikon raw image", kSaveNone},      {L".arw", L"Sony raw image", kSaveNone},
    {L".sr2", L"Sony raw image", kSaveNone},       {L".pef", L"Pentax raw image", kSaveNone},
    {L".orf", L"Olympus raw image", kSaveNone},    {L".rw2", L"Panasonic raw image", kSaveNone},
    {L".srw", L"Samsung raw image", kSaveNone},    {L".erf", L"Epson raw image", kSaveNone},
    {L".3fr", L"Hasselblad raw image", kSaveNone}, {L".raf", L"Fujifilm raw image", kSaveNone},
};
const int g_rawTypeCount = static_cast<int>(sizeof(g_rawTypes) / sizeof(g_rawTypes[0]));

bool IsRawExtension(const std::wstring& ext) {
  // The input is lowered first, so ".NEF" becomes ".nef" and matches.
  const std::wstring lower = platform::AsciiLower(ext);
  for (int i = 0; i < g_rawTypeCount; ++i) {
    if (lower == g_rawTypes[i].ext) return true;
  }
  return false;
}

// Only the association table is searched, and the first match wins. Raw and unknown extensions
// give kSaveNone, and so does ".jfif", whose entry carries kSaveNone.
SaveFormat SaveFormatOfExtension(const std::wstring& ext) {
  const std::wstring lower = platform::AsciiLower(ext);
  for (int i = 0; i < g_assocTypeCount; ++i) {
    if (lower == g_assocTypes[i].ext) return g_assocTypes[i].saveAs;
  }
  return kSaveNone;
}

namespace assoc {

// The extension keeps its dot, so the ProgID is kAppName directly followed by, for example,
// ".png".
std::wstring ProgId(const std::wstring& ext) { return kAppName + ext; }

// Both the program path and %1 are quoted, so paths with spaces arrive as single arguments.
std::wstring CommandFor(const std::wstring& exe) { return L"\"" + exe + L"\" \"%1\""; }

// ",0" selects the first icon in the program file.
std::wstring IconFor(const std::wstring& exe) { return L"\"" + exe + L"\",0"; }

std::wstring ExeNamePart(const std::wstring& exe) {
  // Cuts after the last backslash or slash. A path without either comes back whole; a trailing
  // separator gives an empty name.
  const std::size_t cut = exe.find_last_of(L"\\/");
  return cut == std::wstring::npos ? exe : exe.substr(cut + 1);
}

// Strings of different lengths are unequal without comparing characters; otherwise each character
// is compared after ASCII lowering.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (platform::AsciiLower(a[i]) != platform::AsciiLower(b[i])) return false;
  }
  return true;
}

std::wstring DescriptionFor(const std::wstring& ext) {
  for (int i = 0; i < g_assocTypeCount; ++i) {
    if (EqualNoCase(ext, g_assocTypes[i].ext)) return g_assocTypes[i].description;
  }
  // An extension missing from the table gets the generic text.
  return L"Image";
}

// All these keys are paths below a root key, with none named here.
std::wstring ProgIdKey(const std::wstring& progId) { return L"Software\\Classes\\" + progId; }

std::wstring DefaultIconKey(const std::wstring& progId) {
  return L"Software\\Classes\\" + progId + L"\\DefaultIcon";
}

std::wstring ProgIdCommandKey(const std::wstring& progId) {
  return L"Software\\Classes\\" + progId + L"\\shell\\open\\command";
}

std::wstring OpenWithProgidsKey(const std::wstring& ext) {
  return L"Software\\Classes\\" + ext + L"\\OpenWithProgids";
}

std::wstring ApplicationKey(const std::wstring& exeName) {
  return L"Software\\Classes\\Applications\\" + exeName;
}

std::wstring CommandKeyBelow(const std::wstring& key) { return key + L"\\shell\\open\\command"; }

std::wstring SupportedTypesKey(const std::wstring& appKey) { return appKey + L"\\SupportedTypes"; }

std::wstring FileAssociationsKey(const std::wstring& capabilitiesKey) {
  return capabilitiesKey + L"\\FileAssociations";
}

std::wstring RemovalScript(const std::wstring& exeName) {
  // One for loop over the table's extensions (without dots) removes each
  // ProgID and its "Open with" value; the shared keys follow.
  std::wstring s = L"cmd.exe /c \"(for %e in (";
  for (int i = 0; i < g_assocTypeCount; ++i) {
    if (i > 0) s += L' ';
    // ext+1 skips the dot, and the names are separated by spaces to form cmd's for-list.
    s += g_assocTypes[i].ext + 1;
  }
  // Each "&" runs the next reg delete even if the one before failed, so one missing key does not
  // stop the rest.
  s += L") do @(reg delete \"HKCU\\Software\\Classes\\Norvane.%e\" /f & reg delete "
       L"\"HKCU\\Software\\Classes\\.%e\\OpenWithProgids\" /v Norvane.%e /f))";
  // cmd expands %...% even inside quotes, so such a name cannot be passed on.
  if (exeName.find(L'%') == std::wstring::npos) {
    s += L" & reg delete \"HKCU\\Software\\Classes\\Applications\\" + exeName + L"\" /f";
  }
  s += L" & reg delete \"HKCU\\Software\\Norvane\" /f";
  s += L" & reg delete \"HKCU\\Software\\RegisteredApplications\" /v \"Norvane\" /f";
  // The redirection belongs only to this last command, and the final quote closes the argument
  // given to /c.
  s += L" & reg delete \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Norvane\" "
       L"/f >nul 2>&1\"";
  return s;
}

std::wstring InstallDateText(int year, int month, int day) {
  wchar_t buf[64];
  // Each field is zero-padded: four digits for the year, two for the month and two for the day.
  std::swprintf(buf, sizeof(buf) / sizeof(buf[0]), L"%04d%02d%02d", year, month, day);
  return buf;
}

std::uint32_t EstimatedSizeKb(std::uint64_t fileSize) {
  const std::uint32_t low = static_cast<std::uint32_t>(fileSize);
  // Rounds up to whole KiB: 1 byte gives 1, 1024 gives 1 and 1025 gives 2.
  return static_cast<std::uint32_t>(low + 1023u) / 1024u;
}

}  // namespace assoc
