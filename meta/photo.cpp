// The photo fields: where each is kept, which place a reader believes, and
// an edit that keeps every place in step. See photo.h for the reading rules.
#include "meta/photo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "imaging/byte_reader.h"
#include "imaging/metadata/exif_internal.h"
#include "imaging/metadata/metadata_write_internal.h"
#include "meta/edit.h"
#include "meta/entry.h"
#include "meta/meaning.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "platform/platform.h"

namespace meta {

namespace detail {

// How a value is shaped, which decides how places are read, compared and
// written.
enum class Shape { Text, LangAlt, Bag, Seq, Rating, Date, Location };

struct KindInfo {
  PhotoKind kind;
  const wchar_t* label;
  Shape shape;
  const wchar_t* exif;  // under the first directory ("/{ushort=270}"), or null
  const wchar_t* iptc;  // dataset name, or null
  const wchar_t* xmp;   // property, or null
};

constexpr KindInfo kKinds[] = {
    {PhotoKind::Title, L"Title", Shape::LangAlt, nullptr, L"ObjectName", L"dc:title"},
    {PhotoKind::Description, L"Description", Shape::LangAlt, L"/{ushort=270}", L"Caption-Abstract",
     L"dc:description"},
    {PhotoKind::Keywords, L"Keywords", Shape::Bag, nullptr, L"Keywords", L"dc:subject"},
    {PhotoKind::Creator, L"Creator", Shape::Seq, L"/{ushort=315}", L"By-line", L"dc:creator"},
    {PhotoKind::Copyright, L"Copyright", Shape::LangAlt, L"/{ushort=33432}", L"CopyrightNotice",
     L"dc:rights"},
    {PhotoKind::Rating, L"Rating", Shape::Rating, nullptr, nullptr, L"xmp:Rating"},
    {PhotoKind::DateTaken, L"Date taken", Shape::Date, L"/exif/{ushort=36867}", L"DateCreated",
     L"photoshop:DateCreated"},
    {PhotoKind::Location, L"Location", Shape::Location, L"/gps/{ushort=2}", nullptr,
     L"exif:GPSLatitude"},
};

const KindInfo& InfoOf(PhotoKind kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

// Where a format keeps each standard: the key of the first EXIF directory,
// the start of XMP property keys and of IPTC dataset keys (empty when the
// format has no such place the document lists).
struct Roots {
  std::wstring exif, xmp, iptc;
  bool known = false;
};

Roots RootsOf(const MetaDoc& doc) {
  const std::wstring& f = doc.format;
  if (f == L"JPEG") return {L"/app1/ifd", L"/xmp/", L"/app13/irb/8bimiptc/iptc/", true};
  if (f == L"WebP" || f == L"AVIF") return {L"/app1/ifd", L"/xmp/", L"", true};
  if (f == L"TIFF") return {L"/ifd", L"/ifd/xmp/", L"/ifd/iptc/", true};
  if (f == L"PNG") {
    // EXIF only where the file has an eXIf chunk; none is made.
    const bool exif = std::any_of(doc.fields.begin(), doc.fields.end(), [](const MetaField& x) {
      return StartsWith(x.key, L"exif:/app1/") && !x.added;
    });
    return {exif ? L"exif:/app1/ifd" : L"", L"xmp:/xmp/", L"", true};
  }
  if (f == L"GIF") return {L"", L"/xmp/", L"", true};
  return {};
}

// A field that holds a value now: not marked for removal, and not an added
// field still empty.
bool Live(const MetaField& f) { return !f.removed && !(f.added && f.value.empty()); }

std::optional<std::size_t> FindLive(const MetaDoc& doc, const std::wstring& key) {
  for (std::size_t i = 0; i < doc.fields.size(); ++i) {
    if (doc.fields[i].key == key && Live(doc.fields[i])) return i;
  }
  return std::nullopt;
}

std::wstring Trim(std::wstring_view s) {
  const wchar_t* ws = L" \t\r\n\u00A0";
  const std::size_t a = s.find_first_not_of(ws);
  if (a == std::wstring_view::npos) return std::wstring();
  const std::size_t b = s.find_last_not_of(ws);
  return std::wstring(s.substr(a, b - a + 1));
}

// Items of a list typed or stored "a; b; c", trimmed, empty ones dropped.
std::vector<std::wstring> Items(std::wstring_view s) {
  std::vector<std::wstring> out;
  std::size_t at = 0;
  while (at <= s.size()) {
    std::size_t end = s.find(L';', at);
    if (end == std::wstring_view::npos) end = s.size();
    std::wstring item = Trim(s.substr(at, end - at));
    if (!item.empty()) out.push_back(std::move(item));
    at = end + 1;
  }
  return out;
}

std::wstring Join(const std::vector<std::wstring>& items) {
  std::wstring out;
  for (const std::wstring& s : items) {
    if (!out.empty()) out += L"; ";
    out += s;
  }
  return out;
}

// Text a reader can take: no replacement characters (bytes that were not
// valid text) and no control characters other than tab and line breaks.
bool ValidText(const std::wstring& s) {
  return std::none_of(s.begin(), s.end(), [](wchar_t c) {
    return c == 0xFFFD || (c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || c == 0x7F;
  });
}

// --- dates ----------------------------------------------------------------------

struct Instant {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool hasTime = false;
  bool hasZone = false;
  int zoneMinutes = 0;
  std::wstring fraction;  // digits after the seconds' point
};

bool Digits(std::wstring_view s, std::size_t* at, int n, int* out) {
  if (*at + static_cast<std::size_t>(n) > s.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    const wchar_t c = s[*at + static_cast<std::size_t>(k)];
    if (c < L'0' || c > L'9') return false;
    v = v * 10 + (c - L'0');
  }
  *at += static_cast<std::size_t>(n);
  *out = v;
  return true;
}

bool Is(std::wstring_view s, std::size_t at, std::wstring_view chars) {
  return at < s.size() && chars.find(s[at]) != std::wstring_view::npos;
}

// A zone "Z", "±hh:mm" or "±hhmm" from `at` to the end.
bool ParseZone(std::wstring_view s, std::size_t at, Instant* t) {
  if (at == s.size()) return true;
  if (s[at] == L'Z' && at + 1 == s.size()) {
    t->hasZone = true;
    return true;
  }
  if (!Is(s, at, L"+-")) return false;
  const int sign = s[at] == L'-' ? -1 : 1;
  ++at;
  int zh = 0, zm = 0;
  if (!Digits(s, &at, 2, &zh)) return false;
  if (Is(s, at, L":")) ++at;
  if (!Digits(s, &at, 2, &zm) || at != s.size() || zh > 23 || zm > 59) return false;
  t->hasZone = true;
  t->zoneMinutes = sign * (zh * 60 + zm);
  return true;
}

// "YYYY:MM:DD hh:mm:ss", "YYYY-MM-DD[Thh:mm[:ss[.f]]]", with a zone after
// the time; "YYYY" and "YYYY-MM" as XMP allows.
bool ParseInstant(std::wstring_view text, Instant* t) {
  const std::wstring s = Trim(text);
  std::size_t at = 0;
  *t = Instant();
  if (!Digits(s, &at, 4, &t->y)) return false;
  t->mo = t->d = 1;
  if (at == s.size()) return true;
  if (!Is(s, at, L":-")) return false;
  ++at;
  if (!Digits(s, &at, 2, &t->mo)) return false;
  if (at == s.size()) return true;
  if (!Is(s, at, L":-")) return false;
  ++at;
  if (!Digits(s, &at, 2, &t->d)) return false;
  if (t->mo < 1 || t->mo > 12 || t->d < 1 || t->d > 31) return false;
  if (at == s.size()) return true;
  if (!Is(s, at, L" T")) return false;
  ++at;
  if (!Digits(s, &at, 2, &t->h) || !Is(s, at, L":")) return false;
  ++at;
  if (!Digits(s, &at, 2, &t->mi)) return false;
  if (Is(s, at, L":")) {
    ++at;
    if (!Digits(s, &at, 2, &t->s)) return false;
    if (Is(s, at, L".")) {
      ++at;
      while (at < s.size() && s[at] >= L'0' && s[at] <= L'9') t->fraction += s[at++];
    }
  }
  if (t->h > 23 || t->mi > 59 || t->s > 60) return false;
  t->hasTime = true;
  return ParseZone(s, at, t);
}

std::wstring Two(int v) {
  wchar_t b[8];
  std::swprintf(b, 8, L"%02d", v);
  return b;
}

// The common form of a date: "YYYY:MM:DD hh:mm:ss[.f][±hh:mm]".
std::wstring DateText(const Instant& t) {
  wchar_t b[32];
  std::swprintf(b, 32, L"%04d:%02d:%02d", t.y, t.mo, t.d);
  std::wstring out = b;
  if (!t.hasTime) return out;
  out += L" " + Two(t.h) + L":" + Two(t.mi) + L":" + Two(t.s);
  if (!t.fraction.empty()) out += L"." + t.fraction;
  if (t.hasZone) {
    const int z = std::abs(t.zoneMinutes);
    out += (t.zoneMinutes < 0 ? L"-" : L"+") + Two(z / 60) + L":" + Two(z % 60);
  }
  return out;
}

// Days from 1970-01-01 of a civil date.
std::int64_t DaysOf(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Whether two dates name the same moment: by their instant when both carry
// a zone, else by their clock reading; by the day alone when either has no
// time. Fractions of a second are not compared.
bool SameDate(const Instant& a, const Instant& b) {
  if (!a.hasTime || !b.hasTime) return a.y == b.y && a.mo == b.mo && a.d == b.d;
  auto seconds = [](const Instant& t, bool zone) {
    return DaysOf(t.y, t.mo, t.d) * 86400 + t.h * 3600 + t.mi * 60 + t.s -
           (zone ? t.zoneMinutes * 60 : 0);
  };
  const bool zones = a.hasZone && b.hasZone;
  return seconds(a, zones) == seconds(b, zones);
}

// --- locations ---------------------------------------------------------------------

// The signed decimal degrees at the end of a coordinate's meaning
// ("37° 10′ 43.80″ N (37.178833)").
std::optional<double> MeaningDegrees(const MetaDoc& doc, const MetaField& f) {
  const std::wstring m = Meaning(doc, f);
  const std::size_t open = m.rfind(L'(');
  if (open == std::wstring::npos) return std::nullopt;
  wchar_t* end = nullptr;
  const double v = std::wcstod(m.c_str() + open + 1, &end);
  if (!end || *end != L')') return std::nullopt;
  return v;
}

// An XMP coordinate: "DDD,MM,SSk" or "DDD,MM.mmk" with k one of N, S, E, W.
std::optional<double> XmpDegrees(const std::wstring& text) {
  const std::wstring s = Trim(text);
  if (s.size() < 3) return std::nullopt;
  const wchar_t k = s.back();
  double sign = 1;
  if (k == L'S' || k == L'W' || k == L's' || k == L'w') {
    sign = -1;
  } else if (k != L'N' && k != L'E' && k != L'n' && k != L'e') {
    return std::nullopt;
  }
  double parts[3] = {0, 0, 0};
  int n = 0;
  std::size_t at = 0;
  const std::wstring body = s.substr(0, s.size() - 1);
  while (at <= body.size() && n < 3) {
    std::size_t end = body.find(L',', at);
    if (end == std::wstring::npos) end = body.size();
    const std::wstring part = body.substr(at, end - at);
    if (part.empty()) return std::nullopt;
    wchar_t* stop = nullptr;
    parts[n] = std::wcstod(part.c_str(), &stop);
    if (!stop || *stop != 0 || parts[n] < 0) return std::nullopt;
    ++n;
    at = end + 1;
  }
  if (n < 2 || at <= body.size()) return std::nullopt;
  return sign * (parts[0] + parts[1] / 60 + parts[2] / 3600);
}

std::wstring Degrees(double lat, double lon) {
  wchar_t b[64];
  std::swprintf(b, 64, L"%.6f, %.6f", lat, lon);
  return b;
}

bool ParseDegreesPair(const std::wstring& s, double* lat, double* lon) {
  wchar_t* end = nullptr;
  *lat = std::wcstod(s.c_str(), &end);
  if (!end || *end != L',') return false;
  *lon = std::wcstod(end + 1, &end);
  return end && *end == 0;
}

// --- the IPTC digest ------------------------------------------------------------------

enum class Digest { NoRecord, None, Matches, Stale };

// Whether the IPTC digest (resource 0x0425) among the Photoshop resources
// `irb` is the MD5 of the IPTC record: the record of resource 0x0404 in the
// same block, or `record` when the file keeps it apart (null when it keeps
// none). A record stored apart counts with all its bytes, the padding of a
// record stored as LONG values included, as exiftool's MWG reading does.
Digest IrbDigest(const std::uint8_t* irbData, std::size_t irbSize, bool apart,
                 const std::uint8_t* record, std::size_t recordSize) {
  const std::uint8_t* digest = nullptr;
  bool haveRecord = apart && record;
  img::ByteReader r(irbData, irbSize);
  for (int guard = 0; guard < 10000 && r.Has(12); ++guard) {
    const std::uint8_t* sig = r.here();
    r.Skip(4);
    const std::uint16_t id = r.U16BE();
    const std::uint8_t nameLen = r.U8();
    // The name is padded so that it and its length byte take an even count.
    if (!r.Skip(static_cast<std::size_t>(nameLen) + ((nameLen + 1u) & 1u))) break;
    const std::uint32_t size = r.U32BE();
    if (!r.ok() || size > r.left()) break;
    const std::uint8_t* data = r.here();
    if (std::memcmp(sig, "8BIM", 4) == 0) {
      if (id == 0x0404 && !haveRecord && !apart) {
        haveRecord = true;
        record = data;
        recordSize = size;
      } else if (id == 0x0425 && size == 16 && !digest) {
        digest = data;
      }
    }
    r.Skip(size);
    if ((size & 1u) && r.Has(1)) r.Skip(1);
  }
  if (!haveRecord) return Digest::NoRecord;
  if (!digest) return Digest::None;
  const std::array<std::uint8_t, 16> md5 = img::Md5(record, recordSize);
  return std::memcmp(md5.data(), digest, 16) == 0 ? Digest::Matches : Digest::Stale;
}

// The JPEG's digest, from the first Photoshop block joined over the APP13
// segments that continue it.
Digest JpegDigest(const std::vector<std::uint8_t>& file) {
  std::vector<Seg> segs;
  std::uint64_t scan = 0;
  if (!ParseJpeg(file, &segs, &scan)) return Digest::NoRecord;
  static constexpr char kHead[] = "Photoshop 3.0";  // and its zero
  std::vector<std::uint8_t> irb;
  bool started = false;
  for (const Seg& s : segs) {
    const bool photoshop = s.marker == 0xED && s.size >= 4 + sizeof kHead &&
                           std::memcmp(file.data() + s.offset + 4, kHead, sizeof kHead) == 0;
    if (!photoshop) {
      if (started) break;
      continue;
    }
    started = true;
    const std::uint8_t* p = file.data() + s.offset + 4 + sizeof kHead;
    irb.insert(irb.end(), p, p + (s.size - 4 - sizeof kHead));
  }
  return IrbDigest(irb.data(), irb.size(), false, nullptr, 0);
}

// The blocks a TIFF file's first directory keeps as tags, as stored.
struct TiffBlocks {
  bool iptcTag = false;                // the directory has an IPTC tag
  const std::uint8_t* iptc = nullptr;  // null when its value lies outside the file
  std::size_t iptcSize = 0;
  const std::uint8_t* irb = nullptr;
  std::size_t irbSize = 0;
};

TiffBlocks ReadTiffBlocks(const std::vector<std::uint8_t>& file) {
  TiffBlocks out;
  img::TiffHeader h;
  if (!img::ReadTiffHeader(file.data(), file.size(), &h)) return out;
  const unsigned countBytes = h.big ? 8 : 2, offsetBytes = h.big ? 8 : 4;
  const unsigned entryBytes = h.big ? 20 : 12;
  img::ByteReader r(file.data(), file.size());
  // An unsigned number of 2, 4 or 8 bytes in the file's byte order.
  auto word = [&r, &h](unsigned bytes) -> std::uint64_t {
    std::uint8_t b[8] = {};
    return r.Read(b, bytes) ? img::LoadUInt(b, bytes, h.bigEndian) : 0;
  };
  if (!r.Seek(h.ifd0)) return out;
  const std::uint64_t n = word(countBytes);
  if (!r.ok() || n > img::kMaxIfdEntries || r.left() / entryBytes < n) return out;
  const std::uint64_t first = h.ifd0 + countBytes;
  for (std::uint64_t k = 0; k < n; ++k) {
    r.Seek(first + k * entryBytes);
    const auto tag = static_cast<std::uint16_t>(word(2));
    const auto type = static_cast<std::uint16_t>(word(2));
    const std::uint64_t count = word(offsetBytes);
    const std::uint64_t field = r.pos();
    if (!r.ok() || (tag != img::kTagIptc && tag != img::kTagPhotoshop)) continue;
    if (tag == img::kTagIptc) out.iptcTag = true;
    const std::uint32_t unit = img::TiffTypeSize(type);
    if (unit == 0 || count > file.size()) continue;
    const std::uint64_t bytes = count * unit;
    std::uint64_t at = field;
    if (bytes > offsetBytes) at = word(offsetBytes);
    if (!r.ok() || at > file.size() || bytes > file.size() - at) continue;
    const std::uint8_t* p = file.data() + at;
    if (tag == img::kTagIptc && !out.iptc) {
      out.iptc = p;
      out.iptcSize = static_cast<std::size_t>(bytes);
    } else if (tag == img::kTagPhotoshop && !out.irb) {
      out.irb = p;
      out.irbSize = static_cast<std::size_t>(bytes);
    }
  }
  return out;
}

// The TIFF's digest: the IPTC record is its own tag, the digest among the
// Photoshop resources of another.
Digest TiffDigest(const std::vector<std::uint8_t>& file) {
  const TiffBlocks b = ReadTiffBlocks(file);
  if (!b.iptc) return Digest::NoRecord;
  if (!b.irb) return Digest::None;
  return IrbDigest(b.irb, b.irbSize, true, b.iptc, b.iptcSize);
}

// Whether the file keeps a block that an edit of a field with an IPTC place
// (`iptc`) would have to write but cannot read: a damaged XMP packet in a
// PNG, an IPTC record of a TIFF that runs past the file or does not parse.
// *why says which.
bool DamagedPlace(const MetaDoc& doc, bool iptc, std::wstring* why) {
  if (doc.format == L"PNG" && PngXmpDamaged(doc.bytes)) {
    *why =
        L"The XMP data in this PNG is damaged, so photo fields can't be written to it. Remove "
        L"the XMP packet first to start a new one.";
    return true;
  }
  if (doc.format == L"TIFF" && iptc) {
    const TiffBlocks b = ReadTiffBlocks(doc.bytes);
    if (b.iptcTag && (!b.iptc || !img::ParseIptc(b.iptc, b.iptcSize))) {
      *why =
          L"The IPTC data in this TIFF file is damaged, so photo fields can't be kept in step "
          L"with it. Remove the IPTC data first.";
      return true;
    }
  }
  return false;
}

// --- reading places ----------------------------------------------------------------------

std::optional<PhotoPlace> TextPlace(const MetaDoc& doc, PhotoStandard standard,
                                    const std::wstring& key) {
  const std::optional<std::size_t> i = FindLive(doc, key);
  if (!i) return std::nullopt;
  PhotoPlace p;
  p.standard = standard;
  p.index = *i;
  p.indices = {*i};
  p.value = doc.fields[*i].value;
  return p;
}

// The "{ulong=N}" items of an XMP array, in order.
std::vector<std::pair<std::uint32_t, std::size_t>> ArrayItems(const MetaDoc& doc,
                                                              const std::wstring& prop) {
  std::vector<std::pair<std::uint32_t, std::size_t>> items;
  const std::wstring head = prop + L"/{ulong=";
  for (std::size_t i = 0; i < doc.fields.size(); ++i) {
    const MetaField& f = doc.fields[i];
    if (!Live(f) || !StartsWith(f.key, head) || !EndsWith(f.key, L"}")) continue;
    const std::wstring n = f.key.substr(head.size(), f.key.size() - head.size() - 1);
    if (n.empty() || n.size() > 9 || n.find_first_not_of(L"0123456789") != std::wstring::npos) {
      continue;
    }
    items.emplace_back(static_cast<std::uint32_t>(std::stoul(n)), i);
  }
  std::sort(items.begin(), items.end());
  return items;
}

std::optional<PhotoPlace> XmpPlace(const MetaDoc& doc, const std::wstring& prop, Shape shape) {
  if (shape == Shape::LangAlt) {
    if (auto p = TextPlace(doc, PhotoStandard::Xmp, prop + L"/x-default")) return p;
    // No default language: the first language given.
    for (std::size_t i = 0; i < doc.fields.size(); ++i) {
      const MetaField& f = doc.fields[i];
      if (Live(f) && StartsWith(f.key, prop + L"/") &&
          f.key.find(L'/', prop.size() + 1) == std::wstring::npos &&
          f.key.find(L'{', prop.size()) == std::wstring::npos) {
        return TextPlace(doc, PhotoStandard::Xmp, f.key);
      }
    }
  }
  if (shape == Shape::Bag || shape == Shape::Seq) {
    const auto items = ArrayItems(doc, prop);
    if (!items.empty()) {
      PhotoPlace p;
      p.standard = PhotoStandard::Xmp;
      p.index = items.front().second;
      std::vector<std::wstring> values;
      for (const auto& [n, i] : items) {
        p.indices.push_back(i);
        values.push_back(Trim(doc.fields[i].value));
      }
      p.value = Join(values);
      return p;
    }
  }
  return TextPlace(doc, PhotoStandard::Xmp, prop);
}

// The value of a place in the form the choice and the comparison use.
std::wstring Canonical(Shape shape, const std::wstring& value) {
  switch (shape) {
    case Shape::Bag:
    case Shape::Seq:
      return Join(Items(value));
    case Shape::Date: {
      Instant t;
      return ParseInstant(value, &t) ? DateText(t) : Trim(value);
    }
    default:
      return Trim(value);
  }
}

bool SameValue(Shape shape, const std::wstring& a, const std::wstring& b) {
  switch (shape) {
    case Shape::Bag: {
      const std::vector<std::wstring> x = Items(a), y = Items(b);
      return std::set<std::wstring>(x.begin(), x.end()) ==
             std::set<std::wstring>(y.begin(), y.end());
    }
    case Shape::Seq:
      return Items(a) == Items(b);
    case Shape::Date: {
      Instant x, y;
      if (ParseInstant(a, &x) && ParseInstant(b, &y)) return SameDate(x, y);
      return Trim(a) == Trim(b);
    }
    case Shape::Rating: {
      std::int64_t x = 0, y = 0;
      if (ParseInt(a, -1, 100, &x) && ParseInt(b, -1, 100, &y)) return x == y;
      return Trim(a) == Trim(b);
    }
    case Shape::Location: {
      double la = 0, lo = 0, lb = 0, ob = 0;
      if (ParseDegreesPair(a, &la, &lo) && ParseDegreesPair(b, &lb, &ob)) {
        return std::fabs(la - lb) < 1e-5 && std::fabs(lo - ob) < 1e-5;
      }
      return Trim(a) == Trim(b);
    }
    default:
      return Trim(a) == Trim(b);
  }
}

std::optional<PhotoPlace> ExifPlace(const MetaDoc& doc, const Roots& roots, const KindInfo& k) {
  if (!k.exif || roots.exif.empty()) return std::nullopt;
  const std::wstring key = roots.exif + k.exif;
  if (k.shape == Shape::Location) {
    const std::optional<std::size_t> lat = FindLive(doc, key);
    const std::optional<std::size_t> lon = FindLive(doc, roots.exif + L"/gps/{ushort=4}");
    if (!lat || !lon) return std::nullopt;
    const std::optional<double> a = MeaningDegrees(doc, doc.fields[*lat]);
    const std::optional<double> b = MeaningDegrees(doc, doc.fields[*lon]);
    if (!a || !b) return std::nullopt;
    PhotoPlace p;
    p.standard = PhotoStandard::Exif;
    p.index = *lat;
    p.indices = {*lat, *lon};
    p.value = Degrees(*a, *b);
    return p;
  }
  std::optional<PhotoPlace> p = TextPlace(doc, PhotoStandard::Exif, key);
  if (!p || k.shape != Shape::Date) return p;
  // The date, its fraction of a second and its zone are three tags.
  Instant t;
  if (!ParseInstant(p->value, &t) || !t.hasTime) return p;
  const std::wstring dir = roots.exif + L"/exif/";
  if (auto sub = FindLive(doc, dir + L"{ushort=37521}")) {
    const std::wstring digits = Trim(doc.fields[*sub].value);
    if (!digits.empty() && digits.find_first_not_of(L"0123456789") == std::wstring::npos) {
      t.fraction = digits;
      p->indices.push_back(*sub);
    }
  }
  if (auto zone = FindLive(doc, dir + L"{ushort=36881}")) {
    Instant z;
    if (ParseZone(Trim(doc.fields[*zone].value), 0, &z) && z.hasZone) {
      t.hasZone = true;
      t.zoneMinutes = z.zoneMinutes;
      p->indices.push_back(*zone);
    }
  }
  p->value = DateText(t);
  return p;
}

std::optional<PhotoPlace> IptcPlace(const MetaDoc& doc, const Roots& roots, const KindInfo& k) {
  if (!k.iptc || roots.iptc.empty()) return std::nullopt;
  std::optional<PhotoPlace> p = TextPlace(doc, PhotoStandard::Iptc, roots.iptc + k.iptc);
  if (!p || k.shape != Shape::Date) return p;
  // CCYYMMDD and HHMMSS±HHMM, as the common form.
  const std::wstring d = Trim(p->value);
  Instant t;
  std::size_t at = 0;
  if (d.size() != 8 || !Digits(d, &at, 4, &t.y) || !Digits(d, &at, 2, &t.mo) ||
      !Digits(d, &at, 2, &t.d)) {
    return p;
  }
  if (auto time = FindLive(doc, roots.iptc + L"TimeCreated")) {
    const std::wstring s = Trim(doc.fields[*time].value);
    std::size_t i = 0;
    Instant c = t;
    if (Digits(s, &i, 2, &c.h) && Digits(s, &i, 2, &c.mi) && Digits(s, &i, 2, &c.s) &&
        ParseZone(s, i, &c)) {
      c.hasTime = true;
      t = c;
      p->indices.push_back(*time);
    }
  }
  p->value = DateText(t);
  return p;
}

PhotoField Read(const MetaDoc& doc, const Roots& roots, const KindInfo& k, Digest digest) {
  PhotoField out;
  out.kind = k.kind;
  out.label = k.label;
  std::optional<PhotoPlace> exif = ExifPlace(doc, roots, k);
  std::optional<PhotoPlace> iptc = IptcPlace(doc, roots, k);
  std::optional<PhotoPlace> xmp;
  if (k.xmp && !roots.xmp.empty()) {
    if (k.shape == Shape::Location) {
      auto lat = TextPlace(doc, PhotoStandard::Xmp, roots.xmp + L"exif:GPSLatitude");
      auto lon = TextPlace(doc, PhotoStandard::Xmp, roots.xmp + L"exif:GPSLongitude");
      const std::optional<double> a = lat ? XmpDegrees(lat->value) : std::nullopt;
      const std::optional<double> b = lon ? XmpDegrees(lon->value) : std::nullopt;
      if (a && b) {
        xmp = lat;
        xmp->indices.push_back(lon->index);
        xmp->value = Degrees(*a, *b);
      }
    } else {
      xmp = XmpPlace(doc, roots.xmp + k.xmp, k.shape);
      if (!xmp && k.shape == Shape::Date) {
        xmp = TextPlace(doc, PhotoStandard::Xmp, roots.xmp + L"exif:DateTimeOriginal");
      }
    }
  }
  for (auto* p : {&exif, &iptc, &xmp}) {
    if (*p) out.places.push_back(**p);
  }
  // XMP may keep the EXIF date as well; it is a place to keep in step, not
  // one the reading rules consult.
  if (k.shape == Shape::Date && xmp && !roots.xmp.empty() &&
      doc.fields[xmp->index].key != roots.xmp + L"exif:DateTimeOriginal") {
    if (auto also = TextPlace(doc, PhotoStandard::Xmp, roots.xmp + L"exif:DateTimeOriginal")) {
      out.places.push_back(*also);
    }
  }

  // The choice.
  const auto blank = [&](const std::optional<PhotoPlace>& p) {
    return !p || Canonical(k.shape, p->value).empty();
  };
  const std::optional<PhotoPlace>* chosen = nullptr;
  if (!blank(exif) && ValidText(exif->value)) {
    chosen = &exif;
  } else if (blank(iptc) && digest == Digest::NoRecord) {
    chosen = &xmp;
  } else if (!blank(xmp) && digest != Digest::Stale) {
    chosen = &xmp;
  } else if (!blank(iptc)) {
    chosen = &iptc;
    // IPTC cut at its dataset's limit stands for the longer XMP text.
    const img::IptcDatasetInfo* info =
        img::FindIptcDataset(platform::WideToUtf8(std::wstring(k.iptc)));
    const std::string cut = platform::WideToUtf8(iptc->value);
    if (info && !blank(xmp) && !info->repeatable && cut.size() == info->maxBytes &&
        StartsWith(xmp->value, iptc->value)) {
      chosen = &xmp;
    }
  } else {
    chosen = &xmp;
  }
  if (chosen && *chosen) out.value = Canonical(k.shape, (*chosen)->value);

  for (std::size_t i = 1; i < out.places.size(); ++i) {
    if (!SameValue(k.shape, out.places[0].value, out.places[i].value)) out.disagree = true;
  }
  return out;
}

// --- writing -------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(MetaDoc* doc) : doc_(doc) {}

  // Sets the field at `key` to `text` as the window commits a value, adding
  // it when the document has none.
  bool Set(const std::wstring& key, std::uint16_t varType, const std::wstring& text,
           std::wstring* err) {
    std::int32_t index = -1;
    for (std::size_t i = 0; i < doc_->fields.size(); ++i) {
      if (doc_->fields[i].key == key) index = static_cast<std::int32_t>(i);
    }
    if (index >= 0) {
      MetaField& f = doc_->fields[static_cast<std::size_t>(index)];
      if (!f.editable) {
        *err = L"\u201C" + f.label + L"\u201D can't be edited in this file.";
        return false;
      }
      f.removed = false;
    } else {
      const MetaPreset preset{L"", key.c_str(), L"", varType};
      index = meta_add(doc_, preset);
      if (index < 0) {
        *err = L"\u201C" + Describe(key).label + L"\u201D can't be added to this file.";
        return false;
      }
    }
    wchar_t buf[512] = L"";
    if (!meta_commit(doc_, static_cast<std::size_t>(index), text, buf, 512)) {
      *err = buf[0] ? std::wstring(buf)
                    : L"The value of \u201C" + doc_->fields[static_cast<std::size_t>(index)].label +
                          L"\u201D is not valid.";
      return false;
    }
    return true;
  }

  // Marks the field at `key` for removal when the document has it.
  bool Remove(const std::wstring& key, std::wstring* err) {
    for (MetaField& f : doc_->fields) {
      if (f.key != key || f.removed) continue;
      if (!f.removable && !f.added) {
        *err = L"\u201C" + f.label + L"\u201D can't be removed from this file.";
        return false;
      }
      f.removed = true;
    }
    return true;
  }

  // An XMP array set to `items`: items kept in order, new ones added after
  // them, the rest removed.
  bool SetArray(const std::wstring& prop, const std::vector<std::wstring>& items,
                std::wstring* err) {
    if (FindLive(*doc_, prop)) {
      *err = L"The XMP property " + prop.substr(prop.rfind(L'/') + 1) +
             L" is not stored as a list, so it can't be edited here.";
      return false;
    }
    std::vector<std::uint32_t> existing;
    for (const auto& [n, i] : ArrayItems(*doc_, prop)) {
      if (!doc_->fields[i].added) existing.push_back(n);
    }
    // Items are named by position, so a list with a gap cannot be written
    // item by item.
    for (std::size_t k = 0; k < existing.size(); ++k) {
      if (existing[k] != k) {
        *err = L"The XMP list " + prop.substr(prop.rfind(L'/') + 1) +
               L" has items this editor does not list, so it can't be edited here.";
        return false;
      }
    }
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (!Set(Item(prop, k), img::kVtLpwstr, items[k], err)) return false;
    }
    for (std::size_t k = items.size(); k < existing.size() + 64; ++k) {
      if (!Remove(Item(prop, k), err)) return false;
    }
    return true;
  }

 private:
  static std::wstring Item(const std::wstring& prop, std::size_t k) {
    return prop + L"/{ulong=" + std::to_wstring(k) + L"}";
  }
  MetaDoc* doc_;
};

// What the user typed, in the forms each standard keeps.
struct Typed {
  std::wstring text;                // EXIF and single-value IPTC and XMP
  std::vector<std::wstring> items;  // lists
  std::wstring exifDate, exifZone, xmpDate, iptcDate, iptcTime;
  std::wstring latitude, longitude, xmpLatitude, xmpLongitude;
};

// "37/1 10/1 437988/10000" and its hemisphere as signed decimal degrees.
double StoredDegrees(const std::wstring& stored, wchar_t ref) {
  double parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (double& part : parts) {
    while (at < stored.size() && stored[at] == L' ') ++at;
    std::size_t end = stored.find(L' ', at);
    if (end == std::wstring::npos) end = stored.size();
    const std::wstring r = stored.substr(at, end - at);
    const std::size_t slash = r.find(L'/');
    const double num = std::wcstod(r.c_str(), nullptr);
    const double den =
        slash == std::wstring::npos ? 1 : std::wcstod(r.c_str() + slash + 1, nullptr);
    part = den != 0 ? num / den : 0;
    at = end;
  }
  const double v = parts[0] + parts[1] / 60 + parts[2] / 3600;
  return ref == L'S' || ref == L'W' ? -v : v;
}

// XMP's "DDD,MM.mmmmmmk".
std::wstring XmpCoordinate(double degrees, bool latitude) {
  const wchar_t k = latitude ? (degrees < 0 ? L'S' : L'N') : (degrees < 0 ? L'W' : L'E');
  const double v = std::fabs(degrees);
  auto whole = static_cast<int>(v);
  double minutes = (v - whole) * 60;
  if (minutes >= 59.9999995) {
    minutes = 0;
    ++whole;
  }
  wchar_t b[48];
  std::swprintf(b, 48, L"%d,%.6f%lc", whole, minutes, static_cast<wint_t>(k));
  return b;
}

bool ParseTyped(PhotoKind kind, const std::wstring& raw, Typed* t, std::wstring* err) {
  t->text = Trim(raw);
  const std::wstring& s = t->text;
  // Nothing typed clears the field everywhere.
  if (s.empty()) return true;
  switch (kind) {
    case PhotoKind::Keywords:
    case PhotoKind::Creator: {
      std::set<std::wstring> seen;
      for (std::wstring& item : Items(s)) {
        if (seen.insert(item).second) t->items.push_back(std::move(item));
      }
      t->text = Join(t->items);
      return true;
    }
    case PhotoKind::Rating: {
      std::int64_t v = 0;
      if (!ParseInt(s, -1, 5, &v)) {
        *err = L"Enter the rating as a whole number from 0 to 5, or -1 for a rejected photo.";
        return false;
      }
      t->text = Num(v);
      return true;
    }
    case PhotoKind::DateTaken: {
      // A zone may end the date and time: "Z", "+02:00" or "-0500".
      std::wstring body = s;
      Instant zone;
      const std::size_t sign = s.find_last_of(L"+-Z");
      if (sign != std::wstring::npos && sign > 10 && ParseZone(s, sign, &zone)) {
        body = Trim(s.substr(0, sign));
      }
      std::wstring exif;
      Instant when;
      if (!ParseExifDateTime(body, &exif) || !ParseInstant(exif, &when)) {
        *err =
            L"Enter the date taken as YYYY-MM-DD HH:MM:SS, for example 2024-07-15 14:30:00, "
            L"optionally followed by its offset from UTC such as +02:00.";
        return false;
      }
      t->exifDate = exif;
      wchar_t b[48];
      std::swprintf(b, 48, L"%04d-%02d-%02dT%02d:%02d:%02d", when.y, when.mo, when.d, when.h,
                    when.mi, when.s);
      t->xmpDate = b;
      std::swprintf(b, 48, L"%04d%02d%02d", when.y, when.mo, when.d);
      t->iptcDate = b;
      std::swprintf(b, 48, L"%02d%02d%02d", when.h, when.mi, when.s);
      t->iptcTime = b;
      if (zone.hasZone) {
        const int z = std::abs(zone.zoneMinutes);
        const std::wstring sgn = zone.zoneMinutes < 0 ? L"-" : L"+";
        t->exifZone = sgn + Two(z / 60) + L":" + Two(z % 60);
        t->xmpDate += t->exifZone;
        t->iptcTime += sgn + Two(z / 60) + Two(z % 60);
      }
      when.hasZone = zone.hasZone;
      when.zoneMinutes = zone.zoneMinutes;
      t->text = DateText(when);
      return true;
    }
    case PhotoKind::Location: {
      const std::size_t comma = s.find(L',');
      const std::size_t split =
          comma != std::wstring::npos && s.find(L',', comma + 1) == std::wstring::npos
              ? comma
              : s.find(L';');
      Coordinate lat, lon;
      if (split == std::wstring::npos || !ParseCoordinate(Trim(s.substr(0, split)), true, &lat) ||
          !ParseCoordinate(Trim(s.substr(split + 1)), false, &lon)) {
        *err =
            L"Enter the location as latitude, longitude, for example 48.858222, 2.2945 or "
            L"48 51 29.6 N; 2 17 40.2 E.";
        return false;
      }
      const wchar_t latRef = lat.ref ? lat.ref : L'N';
      const wchar_t lonRef = lon.ref ? lon.ref : L'E';
      t->latitude = lat.stored + L" " + latRef;
      t->longitude = lon.stored + L" " + lonRef;
      const double a = StoredDegrees(lat.stored, latRef), b = StoredDegrees(lon.stored, lonRef);
      t->xmpLatitude = XmpCoordinate(a, true);
      t->xmpLongitude = XmpCoordinate(b, false);
      t->text = Degrees(a, b);
      return true;
    }
    default:
      return true;
  }
}

bool WriteKind(MetaDoc* doc, const KindInfo& k, const Typed& t, std::wstring* err) {
  const Roots roots = RootsOf(*doc);
  Writer w(doc);
  const bool clear = t.text.empty();
  const std::uint16_t lpstr = img::kVtLpstr;
  auto setOrRemove = [&](const std::wstring& key, std::uint16_t vt, const std::wstring& value) {
    return value.empty() ? w.Remove(key, err) : w.Set(key, vt, value, err);
  };

  // EXIF: the field's own tags.
  if (k.exif && !roots.exif.empty()) {
    const std::wstring key = roots.exif + k.exif;
    if (k.shape == Shape::Date) {
      const std::wstring dir = roots.exif + L"/exif/";
      if (!setOrRemove(key, lpstr, t.exifDate)) return false;
      // The typed time has no fraction; its zone is the one typed, or none.
      if (!w.Remove(dir + L"{ushort=37521}", err)) return false;
      if (!setOrRemove(dir + L"{ushort=36881}", lpstr, clear ? L"" : t.exifZone)) return false;
    } else if (k.shape == Shape::Location) {
      const std::wstring gps = roots.exif + L"/gps/{ushort=";
      const std::uint16_t rationals = img::kVtVector | img::kVtUI8;
      if (clear) {
        for (int tag : {1, 2, 3, 4}) {
          if (!w.Remove(gps + std::to_wstring(tag) + L"}", err)) return false;
        }
      } else if (!w.Set(gps + L"2}", rationals, t.latitude, err) ||
                 !w.Set(gps + L"4}", rationals, t.longitude, err)) {
        return false;
      }
    } else if (!setOrRemove(key, lpstr, t.text)) {
      return false;
    }
  }

  // IPTC: kept in step when the JPEG or TIFF has an IPTC record.
  if (k.iptc && !roots.iptc.empty() && (doc->format == L"JPEG" || doc->format == L"TIFF")) {
    const bool hasIptc =
        std::any_of(doc->fields.begin(), doc->fields.end(), [&](const MetaField& f) {
          return StartsWith(f.key, roots.iptc) && !f.removed && !f.added;
        });
    if (hasIptc) {
      const std::wstring key = roots.iptc + k.iptc;
      if (k.shape == Shape::Date) {
        if (!setOrRemove(key, lpstr, t.iptcDate) ||
            !setOrRemove(roots.iptc + L"TimeCreated", lpstr, t.iptcTime)) {
          return false;
        }
      } else if (!setOrRemove(key, lpstr, t.text)) {
        return false;
      }
    }
  }

  // XMP: always.
  if (k.xmp) {
    const std::wstring prop = roots.xmp + k.xmp;
    const std::uint16_t text = img::kVtLpwstr;
    switch (k.shape) {
      case Shape::LangAlt: {
        // A property stored as plain text stays plain text.
        const std::wstring key = FindLive(*doc, prop) ? prop : prop + L"/x-default";
        if (!setOrRemove(key, text, t.text)) return false;
        break;
      }
      case Shape::Bag:
      case Shape::Seq:
        if (!w.SetArray(prop, t.items, err)) return false;
        break;
      case Shape::Date:
        if (!setOrRemove(prop, text, t.xmpDate)) return false;
        // A date the XMP keeps as the EXIF one too follows.
        if (FindLive(*doc, roots.xmp + L"exif:DateTimeOriginal") &&
            !setOrRemove(roots.xmp + L"exif:DateTimeOriginal", text, t.xmpDate)) {
          return false;
        }
        break;
      case Shape::Location:
        if (!setOrRemove(roots.xmp + L"exif:GPSLatitude", text, t.xmpLatitude) ||
            !setOrRemove(roots.xmp + L"exif:GPSLongitude", text, t.xmpLongitude)) {
          return false;
        }
        if (clear) {
          for (const wchar_t* p : {L"exif:GPSLatitudeRef", L"exif:GPSLongitudeRef"}) {
            if (!w.Remove(roots.xmp + p, err)) return false;
          }
        }
        break;
      default:
        if (!setOrRemove(prop, text, t.text)) return false;
        break;
    }
  }
  return true;
}

}  // namespace detail

const wchar_t* PhotoLabel(PhotoKind kind) { return detail::InfoOf(kind).label; }

std::vector<PhotoField> PhotoFields(const MetaDoc& doc) {
  std::vector<PhotoField> out;
  const detail::Roots roots = detail::RootsOf(doc);
  if (!roots.known) return out;
  const detail::Digest digest = doc.format == L"JPEG"   ? detail::JpegDigest(doc.bytes)
                                : doc.format == L"TIFF" ? detail::TiffDigest(doc.bytes)
                                                        : detail::Digest::NoRecord;
  // A record the document lists counts even where its digest is not read.
  detail::Digest state = digest;
  if (state == detail::Digest::NoRecord && !roots.iptc.empty()) {
    for (const MetaField& f : doc.fields) {
      if (StartsWith(f.key, roots.iptc) && detail::Live(f)) state = detail::Digest::None;
    }
  }
  for (const detail::KindInfo& k : detail::kKinds) {
    out.push_back(detail::Read(doc, roots, k, state));
  }
  return out;
}

bool PhotoWritable(const MetaDoc& doc) {
  return doc.editable && (doc.format == L"JPEG" || doc.format == L"TIFF" || doc.format == L"WebP" ||
                          doc.format == L"PNG");
}

bool PhotoEdit(MetaDoc* doc, PhotoKind kind, const std::wstring& text, std::wstring* err) {
  std::wstring scratch;
  if (!err) err = &scratch;
  err->clear();
  if (!doc || !doc->editable) {
    *err = L"This file can't be edited.";
    return false;
  }
  if (!PhotoWritable(*doc)) {
    *err = L"Photo fields can't be written to " + doc->format + L" files here.";
    return false;
  }
  detail::Typed typed;
  if (!detail::ParseTyped(kind, text, &typed, err)) return false;
  if (detail::DamagedPlace(*doc, detail::InfoOf(kind).iptc != nullptr, err)) return false;
  // Every place takes the text or none does.
  MetaDoc work = *doc;
  if (!detail::WriteKind(&work, detail::InfoOf(kind), typed, err)) return false;
  doc->fields = std::move(work.fields);
  return true;
}

}  // namespace meta
