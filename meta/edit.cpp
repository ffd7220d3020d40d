// Document-wide editing: the "Add field" presets, adding a field, and marking
// fields for removal. Nothing here touches the file; a save writes the marks.
#include "meta/edit.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <utility>

#include "meta/meta_internal.h"
#include "platform/platform.h"

namespace meta {

namespace {

constexpr std::uint16_t kLpstr = img::kVtLpstr;
constexpr std::uint16_t kLpwstr = img::kVtLpwstr;
constexpr std::uint16_t kRationals = img::kVtVector | img::kVtUI8;
constexpr std::uint16_t kBytes = img::kVtVector | img::kVtUI1;
// The default of the preset that adds a whole GPS position.
constexpr const wchar_t kPosition[] = L"position";

// Process-wide: keys of added PNG text and GIF comments must stay unique
// within a document, and a document may be reloaded without the process
// ending, so the numbering never starts over.
std::int32_t g_pngSerial = 0;
std::int32_t g_gifSerial = 0;

std::int32_t NextSerial(std::int32_t* serial) {
  // Two billion additions in one session is not a real case; stop rather
  // than overflow.
  if (*serial < INT32_MAX) ++*serial;
  return *serial;
}

std::int32_t Append(MetaDoc* doc, MetaField&& field) {
  doc->fields.push_back(std::move(field));
  return static_cast<std::int32_t>(doc->fields.size() - 1);
}

}  // namespace

// The EXIF rows of every format with an EXIF block, under the path of its
// first directory.
// clang-format off
#define NORVANE_EXIF_PRESETS(ifd)                                    \
  {L"Description", ifd L"/{ushort=270}", L"", kLpstr},               \
  {L"Artist", ifd L"/{ushort=315}", L"", kLpstr},                    \
  {L"Copyright", ifd L"/{ushort=33432}", L"", kLpstr},               \
  {L"Software", ifd L"/{ushort=305}", L"", kLpstr},                  \
  {L"Date taken", ifd L"/exif/{ushort=36867}", L"now", kLpstr},      \
  {L"Camera make", ifd L"/{ushort=271}", L"", kLpstr},               \
  {L"Camera model", ifd L"/{ushort=272}", L"", kLpstr},              \
  {L"GPS position", ifd L"/gps/{ushort=2}", kPosition, kRationals}
// clang-format on

// The IPTC record of a JPEG's Photoshop block; written when a value is typed.
#define NORVANE_IPTC(name) L"/app13/irb/8bimiptc/iptc/" name

const MetaPreset kJpegPresets[kJpegPresetCount] = {
    NORVANE_EXIF_PRESETS(L"/app1/ifd"),
    {L"Comment", L"/com/TextEntry", L"", kLpstr},
    {L"IPTC caption", NORVANE_IPTC(L"Caption-Abstract"), L"", kLpstr},
    {L"IPTC headline", NORVANE_IPTC(L"Headline"), L"", kLpstr},
    {L"IPTC keywords", NORVANE_IPTC(L"Keywords"), L"", kLpstr},
    {L"IPTC creator (by-line)", NORVANE_IPTC(L"By-line"), L"", kLpstr},
    {L"IPTC copyright notice", NORVANE_IPTC(L"CopyrightNotice"), L"", kLpstr},
    {L"IPTC city", NORVANE_IPTC(L"City"), L"", kLpstr},
    {L"IPTC country", NORVANE_IPTC(L"Country-PrimaryLocationName"), L"", kLpstr},
};

#undef NORVANE_IPTC

// WebP keeps its EXIF in the same layout as JPEG but has no comment segment.
const MetaPreset kWebpPresets[kWebpPresetCount] = {NORVANE_EXIF_PRESETS(L"/app1/ifd")};

// A TIFF file is itself the first image directory, so its paths start there.
const MetaPreset kTiffPresets[kTiffPresetCount] = {NORVANE_EXIF_PRESETS(L"/ifd")};

#undef NORVANE_EXIF_PRESETS

const MetaPreset kPngPresets[kPngPresetCount] = {
    {L"Title", L"Title", L"", kLpwstr},
    {L"Author", L"Author", L"", kLpwstr},
    {L"Description", L"Description", L"", kLpwstr},
    {L"Copyright", L"Copyright", L"", kLpwstr},
    {L"Creation Time", L"Creation Time", L"now", kLpwstr},
    {L"Software", L"Software", L"", kLpwstr},
    {L"Comment", L"Comment", L"", kLpwstr},
    {L"Source", L"Source", L"", kLpwstr},
    {L"Custom field (rename it)", L"Custom", L"", kLpwstr},
};

const MetaPreset kGifPresets[kGifPresetCount] = {
    {L"Comment", L"Comment", L"", kLpwstr},
};

std::int32_t meta_presets(const MetaDoc& doc, const MetaPreset** out) {
  const MetaPreset* first = nullptr;
  std::size_t count = 0;
  if (doc.editable) {
    if (doc.format == L"JPEG") {
      first = kJpegPresets;
      count = kJpegPresetCount;
    } else if (doc.format == L"PNG") {
      first = kPngPresets;
      count = kPngPresetCount;
    } else if (doc.format == L"WebP") {
      first = kWebpPresets;
      count = kWebpPresetCount;
    } else if (doc.format == L"TIFF") {
      first = kTiffPresets;
      count = kTiffPresetCount;
    } else if (doc.format == L"GIF") {
      first = kGifPresets;
      count = kGifPresetCount;
    }
  }
  if (out) *out = first;
  return static_cast<std::int32_t>(count);
}

std::wstring meta_exif_time(const platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return std::wstring(buf, buf + std::strlen(buf));
}

namespace {

// A GPS position: the version, latitude, longitude and their references,
// added together and empty, so that nothing is written until a coordinate
// is typed (meta_commit then fills in the version and the references). The
// latitude's index is returned, or -1 when the file already has one.
std::int32_t AddPosition(MetaDoc* doc, const std::wstring& latitudeKey) {
  const std::wstring base = latitudeKey.substr(0, latitudeKey.rfind(L'/') + 1);
  for (const MetaField& f : doc->fields) {
    if (f.key == latitudeKey && !f.removed) return -1;
  }
  struct Part {
    int tag;
    std::uint16_t varType;
  };
  static constexpr Part kParts[] = {
      {0, kBytes}, {1, kLpstr}, {2, kRationals}, {3, kLpstr}, {4, kRationals}};
  std::int32_t latitude = -1;
  for (const Part& part : kParts) {
    const std::wstring key = base + L"{ushort=" + std::to_wstring(part.tag) + L"}";
    const MetaPreset row{L"", key.c_str(), L"", part.varType};
    const std::int32_t i = meta_add(doc, row);
    if (part.tag == 2) latitude = i;
  }
  return latitude;
}

}  // namespace

std::int32_t meta_add(MetaDoc* doc, const MetaPreset& preset) {
  if (!doc || !doc->editable) return -1;
  const std::wstring presetKey = preset.key ? preset.key : L"";
  const std::wstring defaultValue = preset.defaultValue ? preset.defaultValue : L"";
  if (defaultValue == kPosition) return AddPosition(doc, presetKey);

  MetaField field;
  field.value = defaultValue == L"now" ? meta_exif_time(platform::LocalTimeNow()) : defaultValue;
  field.varType = preset.varType;
  field.blockIndex = -1;
  field.editable = true;
  field.renamable = false;
  field.removable = true;
  field.removed = false;
  field.added = true;

  // A PNG's XMP properties and EXIF tags are named by their paths, with the
  // prefix of their chunk.
  std::wstring pathPrefix;
  for (const wchar_t* prefix : {L"xmp:", L"exif:"}) {
    if (doc->format == L"PNG" && StartsWith(presetKey, prefix) &&
        presetKey.size() > std::wcslen(prefix) && presetKey[std::wcslen(prefix)] == L'/') {
      pathPrefix = prefix;
    }
  }
  if (doc->format == L"PNG" && pathPrefix.empty()) {
    field.key = L"png:new:" + Num(NextSerial(&g_pngSerial));
    field.group = L"PNG text";
    field.label = presetKey;
    field.renamable = true;
    return Append(doc, std::move(field));
  }
  if (doc->format == L"GIF") {
    field.key = L"gif:new:" + Num(NextSerial(&g_gifSerial));
    field.group = L"Comment";
    field.label = L"Comment";
    return Append(doc, std::move(field));
  }
  // EXIF and IPTC presets live at a fixed path, so the file can hold at most
  // one.
  for (std::size_t i = 0; i < doc->fields.size(); ++i) {
    MetaField& existing = doc->fields[i];
    if (existing.key != presetKey) continue;
    if (!existing.removed) return -1;
    existing.removed = false;
    return static_cast<std::int32_t>(i);
  }
  detail::FieldName name = detail::Describe(std::wstring_view(presetKey).substr(pathPrefix.size()));
  field.key = presetKey;
  field.group = std::move(name.group);
  field.label = std::move(name.label);
  return Append(doc, std::move(field));
}

namespace {

// Whether an XMP property holds a position: the EXIF schema's GPS properties
// (also inside a location structure) and any other latitude, longitude or
// altitude.
bool XmpLocation(const std::wstring& key) {
  const std::size_t at = key.find(L"/xmp/");
  if (at == std::wstring::npos) return false;
  if (key.find(L"exif:GPS", at) != std::wstring::npos) return true;
  const std::wstring path = platform::AsciiLower(key.substr(at + 5));
  for (const wchar_t* word : {L"latitude", L"longitude", L"altitude", L"gpsposition"}) {
    if (path.find(word) != std::wstring::npos) return true;
  }
  return false;
}

}  // namespace

void meta_remove_gps(MetaDoc* doc) {
  if (!doc) return;
  for (MetaField& f : doc->fields) {
    if (f.removable && (f.group == L"GPS" || XmpLocation(f.key))) f.removed = true;
  }
}

void meta_remove_all(MetaDoc* doc) {
  if (!doc) return;
  for (MetaField& f : doc->fields) {
    // The extension of the XMP packet goes with the packet.
    const bool extension = f.key.find(L"/xmpext/") != std::wstring::npos;
    if (!f.removable && !extension) continue;
    // The orientation the picture is shown with stays: the first EXIF
    // block's, not a thumbnail's or a later block's.
    const bool orientation = EndsWith(f.key, L"/ifd/{ushort=274}") &&
                             f.key.find(L"/thumb/") == std::wstring::npos &&
                             f.key.find(L"]app1/") == std::wstring::npos;
    if (orientation) continue;
    f.removed = true;
  }
}

bool meta_png_keyword_valid(const std::wstring& keyword) {
  if (keyword.empty() || keyword.size() > 79) return false;
  if (keyword.front() == L' ' || keyword.back() == L' ') return false;
  wchar_t previous = 0;
  for (wchar_t wc : keyword) {
    // Compared as unsigned so a negative wchar_t cannot pass as printable.
    const std::uint32_t c = static_cast<std::uint32_t>(wc);
    const bool printable = (c >= 32 && c <= 126) || (c >= 161 && c <= 255);
    if (!printable) return false;
    if (wc == L' ' && previous == L' ') return false;
    previous = wc;
  }
  return true;
}

std::wstring meta_png_keyword_error(const std::wstring& keyword) {
  return L"\u201C" + keyword +
         L"\u201D can't be used as a PNG field name. Use 1 to 79 plain characters, with no "
         L"leading, trailing or double spaces.";
}

}  // namespace meta
