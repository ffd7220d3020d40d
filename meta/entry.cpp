// Entry rules of fields whose form the standards fix.
#include "meta/entry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "meta/edit.h"
#include "platform/platform.h"

namespace meta {

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

// Only spaces and tabs are stripped, from both ends; a text that is all blanks gives an empty
// string.
std::wstring Trimmed(const std::wstring& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Exactly n digits at text[*i], as a number.
bool Digits(std::wstring_view text, std::size_t* i, int n, int* out) {
  // Advances *i past each digit it reads, even when it then fails. Callers that try another form
  // must reset their index first. *out is set only on success; n is at most 4 here, so v cannot
  // overflow.
  int v = 0;
  for (int k = 0; k < n; ++k) {
    if (*i >= text.size() || !IsDigit(text[*i])) return false;
    v = v * 10 + (text[(*i)++] - L'0');
  }
  *out = v;
  return true;
}

bool Expect(std::wstring_view text, std::size_t* i, wchar_t c) {
  if (*i >= text.size() || text[*i] != c) return false;
  ++*i;
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(int y, int m, int d) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  // For February 2000, kDays[1] is 28 plus 1 for the leap year, so day 29 passes and day 30 fails.
  // The year only has to be at least 1.
  const int last = kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
  return d <= last;
}

// "YYYY?MM?DD" with the separator `sep`, checked to exist.
bool DatePart(std::wstring_view text, std::size_t* i, wchar_t sep, int* y, int* m, int* d) {
  // The checks stop at the first failure, and the calendar check comes last, so "2023:02:29" is
  // read in full and then refused.
  return Digits(text, i, 4, y) && Expect(text, i, sep) && Digits(text, i, 2, m) &&
         Expect(text, i, sep) && Digits(text, i, 2, d) && ValidDate(*y, *m, *d);
}

// "HH:MM" and, when `seconds` may be there, ":SS".
bool TimePart(std::wstring_view text, std::size_t* i, bool secondsRequired, int* h, int* mi,
              int* s) {
  // Hours and minutes are always two digits each, and seconds follow only after a second colon (*s
  // is 0 without them). The ranges are checked last, so 23:59:59 is the largest accepted time and
  // a second of 60 is refused.
  if (!Digits(text, i, 2, h) || !Expect(text, i, L':') || !Digits(text, i, 2, mi)) return false;
  *s = 0;
  if (*i < text.size() && text[*i] == L':') {
    ++*i;
    if (!Digits(text, i, 2, s)) return false;
  } else if (secondsRequired) {
    return false;
  }
  return *h <= 23 && *mi <= 59 && *s <= 59;
}

// The callers' forms print at most six numbers of two or four digits, which fit the 48-character
// buffer. Trailing arguments that a form does not use are passed and ignored.
std::wstring Format(const wchar_t* form, int a, int b, int c, int d = 0, int e = 0, int f = 0) {
  wchar_t buf[48];
  std::swprintf(buf, 48, form, a, b, c, d, e, f);
  return buf;
}

// --- keys ----------------------------------------------------------------------

// The tag number of a key's last component "{ushort=N}" and the name of the
// component before it ("gps", "exif", "ifd").
bool TagOf(std::wstring_view key, std::wstring_view* parent, std::uint32_t* tag) {
  // Example: "/app1/ifd/gps/{ushort=2}" splits at its last slash into "{ushort=2}", giving tag 2,
  // and the part before it, whose last component "gps" is the parent.
  const std::size_t slash = key.rfind(L'/');
  if (slash == std::wstring_view::npos) return false;
  std::wstring_view last = key.substr(slash + 1);
  constexpr std::wstring_view kOpen = L"{ushort=";
  // The component must be longer than the opening plus the closing brace, which refuses
  // "{ushort=}" with no digits.
  if (last.size() <= kOpen.size() + 1 || last.substr(0, kOpen.size()) != kOpen ||
      last.back() != L'}') {
    return false;
  }
  std::uint32_t v = 0;
  for (wchar_t c : last.substr(kOpen.size(), last.size() - kOpen.size() - 1)) {
    // Testing v before each multiply keeps it within 32 bits. A five-digit value over 65535, such
    // as 70000, is caught by the check after the loop.
    if (!IsDigit(c) || v > 65535) return false;
    v = v * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  if (v > 65535) return false;
  // When nothing before the tag contains a slash, the whole prefix is the parent; "/{ushort=1}"
  // gets an empty parent.
  const std::wstring_view before = key.substr(0, slash);
  const std::size_t cut = before.rfind(L'/');
  *parent = cut == std::wstring_view::npos ? before : before.substr(cut + 1);
  *tag = v;
  return true;
}

// A FixedCount rule accepts minCount to count items, as CountItems counts them.
EntryRule Fixed(int minCount, int count) {
  EntryRule r;
  r.kind = EntryKind::FixedCount;
  r.minCount = minCount;
  r.count = count;
  return r;
}

// refTag matters only for Latitude and Longitude. It names the GPS reference tag that meta_commit
// fills in beside the coordinate.
EntryRule Of(EntryKind kind, std::uint16_t refTag = 0) {
  EntryRule r;
  r.kind = kind;
  r.refTag = refTag;
  return r;
}

// XMP properties whose values are dates.
constexpr std::wstring_view kXmpDates[] = {
    L"xmp:CreateDate",        L"xmp:ModifyDate",        L"xmp:MetadataDate",
    L"photoshop:DateCreated", L"exif:DateTimeOriginal", L"exif:DateTimeDigitized",
    L"tiff:DateTime",         L"exif:GPSTimeStamp",     L"Iptc4xmpExt:DateCreated",
    L"xmpRights:DateCreated",
};

// --- numbers of a coordinate ------------------------------------------------------

// A plain unsigned decimal ("43", "43.8", ".5"): its value and exact fraction.
bool Decimal(const std::wstring& text, double* value, std::int64_t* num, std::int64_t* den) {
  // Only digits and at most one dot are allowed, with at least one digit. Signs, exponents and a
  // lone "." are therefore refused before ParseRational sees the text, and 24 characters is the
  // cap.
  bool digit = false;
  for (wchar_t c : text) {
    if (IsDigit(c)) {
      digit = true;
    } else if (c != L'.') {
      return false;
    }
  }
  if (!digit || text.find(L'.') != text.rfind(L'.') || text.size() > 24) return false;
  // A zero denominator is refused here, so the division below never divides by zero.
  if (!ParseRational(text, false, num, den) || *den == 0) return false;
  *value = static_cast<double>(*num) / static_cast<double>(*den);
  return true;
}

std::wstring Rational(std::int64_t num, std::int64_t den) {
  return std::to_wstring(num) + L"/" + std::to_wstring(den);
}

// Decimal degrees as whole degrees, whole minutes and seconds in 1/10000.
std::wstring FromDegrees(double degrees) {
  // The value is counted in ten-thousandths of a second, so degrees and minutes come out exact.
  // Example: 37.178833 gives 1338437988 units. 37 degrees take 1332000000 and 10 minutes take
  // 6000000, leaving 437988, so the result is "37/1 10/1 437988/10000". Callers pass a value that
  // is not negative.
  std::int64_t units = static_cast<std::int64_t>(std::llround(degrees * 3600.0 * 10000.0));
  const std::int64_t perDegree = 3600 * 10000, perMinute = 60 * 10000;
  const std::int64_t d = units / perDegree;
  units -= d * perDegree;
  const std::int64_t m = units / perMinute;
  units -= m * perMinute;
  return Rational(d, 1) + L" " + Rational(m, 1) + L" " + Rational(units, 10000);
}

// Splits on spaces, tabs and commas; the symbols of degrees, minutes and
// seconds also separate.
std::vector<std::wstring> CoordinateParts(const std::wstring& text) {
  // Runs of separators add no empty parts: "37°10'43.8\"" gives the parts 37, 10 and 43.8.
  std::vector<std::wstring> parts;
  std::wstring cur;
  for (wchar_t c : text) {
    const bool sep = IsSpace(c) || c == L',' || c == L'\u00B0' || c == L'\'' || c == L'"' ||
                     c == L'\u2032' || c == L'\u2033' || c == L'\u00BA';
    if (sep) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
      // Reading stops once four parts are held. The caller refuses more than three, so the rest of
      // a long text is never split.
      if (parts.size() > 3) break;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Only ASCII letters are raised; any other character is returned unchanged.
wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

}  // namespace

const img::IptcDatasetInfo* IptcDatasetFor(std::wstring_view key) {
  // A TIFF file's own record: "/ifd/iptc/".
  constexpr std::wstring_view kTiffRecord = L"/ifd/iptc/";
  // The block: "/app13" or "/[n]app13".
  std::size_t at = 0;
  std::wstring_view name;
  constexpr std::wstring_view kRecord = L"app13/irb/8bimiptc/iptc/";
  // The TIFF prefix is tested before the single-slash form. "/ifd/iptc/" also begins with a slash,
  // and that branch would compare it with the JPEG record path and refuse it.
  if (key.substr(0, kTiffRecord.size()) == kTiffRecord) {
    name = key.substr(kTiffRecord.size());
  } else if (key.substr(0, 3) == L"/[") {
    // For "/[2]app13/...", at moves past the digits and the closing bracket. "/[]" or a bracket
    // that is never closed gives null.
    at = 2;
    while (at < key.size() && IsDigit(key[at])) ++at;
    if (at == 2 || at >= key.size() || key[at] != L']') return nullptr;
    ++at;
  } else if (key.substr(0, 1) == L"/") {
    at = 1;
  } else {
    return nullptr;
  }
  // at stays 0 only in the TIFF form, whose name has already been cut out.
  if (at != 0) {
    if (key.substr(at, kRecord.size()) != kRecord) return nullptr;
    name = key.substr(at + kRecord.size());
  }
  // The dataset name must be 1 to 64 printable ASCII characters without a slash, so narrowing each
  // character to char loses nothing.
  if (name.empty() || name.size() > 64) return nullptr;
  std::string narrow;
  for (wchar_t c : name) {
    if (c < 0x21 || c > 0x7E || c == L'/') return nullptr;
    narrow.push_back(static_cast<char>(c));
  }
  return img::FindIptcDataset(narrow);
}

std::vector<std::wstring> IptcItems(const std::wstring& text) {
  std::vector<std::wstring> items;
  std::size_t from = 0;
  while (from <= text.size()) {
    // find gives npos when no semicolon is left. Clamping it to the size makes the last item run
    // to the end and puts from past the end, which ends the loop. Example: "a; b;" gives "a" and
    // "b"; empty text gives no items.
    const std::size_t semicolon = std::min(text.find(L';', from), text.size());
    std::wstring item = Trimmed(text.substr(from, semicolon - from));
    if (!item.empty()) items.push_back(std::move(item));
    from = semicolon + 1;
  }
  return items;
}

EntryRule EntryRuleFor(std::wstring_view key) {
  // IPTC keys are tried first. A binary dataset keeps the Plain rule.
  if (const img::IptcDatasetInfo* info = IptcDatasetFor(key)) {
    EntryRule r;
    switch (info->form) {
      case img::IptcForm::Text:
        r.kind = EntryKind::IptcText;
        r.maxBytes = info->maxBytes;
        r.repeatable = info->repeatable;
        break;
      case img::IptcForm::Date:
        r.kind = EntryKind::IptcDate;
        break;
      case img::IptcForm::Time:
        r.kind = EntryKind::IptcTime;
        break;
      case img::IptcForm::Binary:
        break;
    }
    return r;
  }
  std::wstring_view parent;
  std::uint32_t tag = 0;
  // Every key that ends in a tag component returns inside this branch, with Plain for any tag not
  // listed, so such keys never reach the XMP check. Keys inside thumbnail directories get no rule.
  if (TagOf(key, &parent, &tag) && key.find(L"/thumb/") == std::wstring_view::npos) {
    if (parent == L"gps") {
      switch (tag) {
        case 0:  // version
          return Fixed(4, 4);
        case 2:
          // Each coordinate rule carries the tag of its reference: 1 for 2, 3 for 4, and likewise
          // 19 for 20 and 21 for 22.
          return Of(EntryKind::Latitude, 1);
        case 4:
          return Of(EntryKind::Longitude, 3);
        case 7:  // time stamp
          return Fixed(3, 3);
        case 20:
          return Of(EntryKind::Latitude, 19);
        case 22:
          return Of(EntryKind::Longitude, 21);
        case 29:
          return Of(EntryKind::GpsDate);
        default:
          break;
      }
    } else if (parent == L"exif") {
      switch (tag) {
        case 36867:  // taken
        case 36868:  // digitised
          return Of(EntryKind::ExifDateTime);
        case 37396:  // subject area: a point, a circle or a rectangle
          return Fixed(2, 4);
        case 41492:  // subject location
          return Fixed(2, 2);
        case 42034:  // lens specification
          return Fixed(4, 4);
        default:
          break;
      }
    } else if (parent == L"ifd") {
      switch (tag) {
        case 306:  // modified
          return Of(EntryKind::ExifDateTime);
        case 318:  // white point
        case 530:  // YCbCr subsampling
          return Fixed(2, 2);
        case 319:  // primary chromaticities
        case 532:  // reference black and white
          return Fixed(6, 6);
        case 529:  // YCbCr coefficients
          return Fixed(3, 3);
        default:
          break;
      }
    }
    return EntryRule{};
  }
  // The XMP date names are compared with the whole last path component. "/xmp/xmp:CreateDate"
  // matches; a name that appears only further up the path does not.
  const std::size_t slash = key.rfind(L'/');
  const std::wstring_view last = slash == std::wstring_view::npos ? key : key.substr(slash + 1);
  if (StartsWith(key, L"/xmp") || StartsWith(key, L"xmp:")) {
    for (std::wstring_view name : kXmpDates) {
      if (last == name) return Of(EntryKind::XmpDate);
    }
  }
  return EntryRule{};
}

bool ParseExifDateTime(const std::wstring& typed, std::wstring* exif) {
  const std::wstring text = Trimmed(typed);
  int y, mo, d, h, mi, s;
  std::size_t i = 0;
  // The colon form is tried first. On failure i is reset, because DatePart may have moved it.
  // Example: "2024-07-15 14:30" fails at the first dash, then reads as a dashed date, a space and
  // a time without seconds, and becomes "2024:07:15 14:30:00".
  if (DatePart(text, &i, L':', &y, &mo, &d)) {
    // The EXIF form itself: seconds required, one space.
    if (!Expect(text, &i, L' ') || !TimePart(text, &i, true, &h, &mi, &s)) return false;
  } else {
    i = 0;
    if (!DatePart(text, &i, L'-', &y, &mo, &d)) return false;
    // Only in the dashed form may the date and the time be separated by "T" as well as by a space.
    if (i >= text.size() || (text[i] != L' ' && text[i] != L'T')) return false;
    ++i;
    if (!TimePart(text, &i, false, &h, &mi, &s)) return false;
  }
  // Any text left after the time is refused; outer spaces and tabs were already trimmed.
  if (i != text.size()) return false;
  *exif = Format(L"%04d:%02d:%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return true;
}

bool ParseGpsDate(const std::wstring& typed, std::wstring* exif) {
  const std::wstring text = Trimmed(typed);
  int y, m, d;
  std::size_t i = 0;
  // Same two tries as ParseExifDateTime: "2024-07-15" and "2024:07:15" both become "2024:07:15",
  // and a time after the date fails the end check.
  if (!DatePart(text, &i, L':', &y, &m, &d)) {
    i = 0;
    if (!DatePart(text, &i, L'-', &y, &m, &d)) return false;
  }
  if (i != text.size()) return false;
  *exif = Format(L"%04d:%02d:%02d", y, m, d);
  return true;
}

// Unlike the other parsers this one does not trim, so surrounding spaces are refused, and it only
// checks, storing nothing. Each early return accepts a date that ends after the year, the month or
// the day.
bool ValidXmpDate(const std::wstring& text) {
  std::size_t i = 0;
  int y, m = 1, d = 1;
  if (!Digits(text, &i, 4, &y)) return false;
  if (i == text.size()) return true;
  if (!Expect(text, &i, L'-') || !Digits(text, &i, 2, &m) || m < 1 || m > 12) return false;
  if (i == text.size()) return true;
  if (!Expect(text, &i, L'-') || !Digits(text, &i, 2, &d) || !ValidDate(y, m, d)) return false;
  if (i == text.size()) return true;
  int h, mi, s;
  if (!Expect(text, &i, L'T') || !TimePart(text, &i, false, &h, &mi, &s)) return false;
  // A fraction of a second needs at least one digit after the dot, and any number of digits is
  // accepted.
  if (i < text.size() && text[i] == L'.') {
    ++i;
    const std::size_t from = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == from) return false;
  }
  if (i == text.size()) return true;
  // "Z" must be the last character. Otherwise the zone is a sign followed by hh:mm, with hours up
  // to 23.
  if (text[i] == L'Z') return i + 1 == text.size();
  if (text[i] != L'+' && text[i] != L'-') return false;
  ++i;
  int zh, zm;
  if (!Digits(text, &i, 2, &zh) || !Expect(text, &i, L':') || !Digits(text, &i, 2, &zm)) {
    return false;
  }
  return zh <= 23 && zm <= 59 && i == text.size();
}

bool ParseCoordinate(const std::wstring& typed, bool latitude, Coordinate* out) {
  std::wstring text = Trimmed(typed);
  // The 200-character cap bounds the work done on long input.
  if (text.empty() || text.size() > 200) return false;
  const wchar_t positive = latitude ? L'N' : L'E';
  const wchar_t negative = latitude ? L'S' : L'W';
  wchar_t ref = 0;
  // A hemisphere letter at either end.
  for (bool atEnd : {true, false}) {
    const wchar_t c = Upper(atEnd ? text.back() : text.front());
    if (c >= L'A' && c <= L'Z') {
      if (ref || (c != positive && c != negative)) return false;
      ref = c;
      text = Trimmed(atEnd ? text.substr(0, text.size() - 1) : text.substr(1));
      if (text.empty()) return false;
    }
  }
  // Three signs are accepted: ASCII plus, ASCII minus and the Unicode minus sign. Plus chooses N
  // or E, and either minus chooses S or W. With no sign and no letter, ref stays 0.
  if (text[0] == L'-' || text[0] == L'+' || text[0] == L'\u2212') {
    // A sign and a letter together would contradict each other.
    if (ref) return false;
    ref = text[0] == L'+' ? positive : negative;
    text = Trimmed(text.substr(1));
  }
  const std::vector<std::wstring> parts = CoordinateParts(text);
  if (parts.empty() || parts.size() > 3) return false;
  const double limit = latitude ? 90.0 : 180.0;

  // Any slash anywhere selects the rational form, even if only one part has one.
  if (text.find(L'/') != std::wstring::npos) {
    // The three stored rationals, kept as typed.
    if (parts.size() != 3) return false;
    double total = 0;
    std::wstring stored;
    for (std::size_t k = 0; k < 3; ++k) {
      std::int64_t num = 0, den = 0;
      // A minus inside a part is refused, because the sign can only come from the front.
      if (parts[k].find(L'-') != std::wstring::npos ||
          !ParseRational(parts[k], false, &num, &den)) {
        return false;
      }
      if (den == 0) return false;
      const double value = static_cast<double>(num) / static_cast<double>(den);
      // Minutes and seconds must stay below 60, while degrees are only bounded by the total. For a
      // latitude, "90/1 0/1 0/1" passes and "90/1 0/1 1/1" totals just over 90 and fails.
      if (k > 0 && value >= 60.0) return false;
      total += value / (k == 0 ? 1.0 : k == 1 ? 60.0 : 3600.0);
      stored += (k ? L" " : L"") + Rational(num, den);
    }
    if (total > limit) return false;
    out->stored = stored;
    out->ref = ref;
    return true;
  }

  double values[3] = {};
  std::int64_t nums[3] = {}, dens[3] = {};
  // Example: "37 10.73" gives 37 and 10.73, while "37.5 10" is refused at its first part.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (!Decimal(parts[k], &values[k], &nums[k], &dens[k])) return false;
    // Only the last part may have a fraction; minutes and seconds stay below 60.
    if (k + 1 < parts.size() && dens[k] != 1) return false;
    if (k > 0 && values[k] >= 60.0) return false;
  }
  // The limit itself is allowed: 180 passes as a longitude, 180.0001 does not.
  const double total = values[0] + values[1] / 60.0 + values[2] / 3600.0;
  if (total > limit) return false;
  if (parts.size() == 3) {
    // Degrees, minutes and seconds as typed: nothing is rounded.
    out->stored =
        Rational(nums[0], 1) + L" " + Rational(nums[1], 1) + L" " + Rational(nums[2], dens[2]);
  } else {
    // One or two parts go through FromDegrees. "37 10.73" totals 37.1788333..., which is
    // 1338438000 units, and is stored as "37/1 10/1 438000/10000".
    out->stored = FromDegrees(total);
  }
  out->ref = ref;
  return true;
}

// Counts the runs of characters between separators (space, tab, comma, semicolon), so repeated
// separators add nothing. "1, 2,,3" counts 3, and an empty text counts 0.
int CountItems(const std::wstring& text) {
  int n = 0;
  bool in = false;
  for (wchar_t c : text) {
    const bool sep = c == L' ' || c == L'\t' || c == L',' || c == L';';
    if (!sep && !in) ++n;
    in = !sep;
  }
  return n;
}

std::wstring EntryMessage(const EntryRule& rule, const std::wstring& label) {
  // Plain gives an empty string. The IPTC text and fixed-count sentences quote the field's label
  // together with its limit.
  switch (rule.kind) {
    case EntryKind::ExifDateTime:
      return L"Enter the date and time as YYYY:MM:DD HH:MM:SS, for example 2024:07:15 14:30:00 "
             L"(2024-07-15 14:30 is also accepted).";
    case EntryKind::GpsDate:
      return L"Enter the date as YYYY:MM:DD, for example 2024:07:15.";
    case EntryKind::Latitude:
      return L"Enter a latitude of at most 90\u00B0 in degrees (37.178833 or -12.5), in degrees, "
             L"minutes and seconds (37 10 43.8 N) or as three fractions (37/1 10/1 438/10).";
    case EntryKind::Longitude:
      return L"Enter a longitude of at most 180\u00B0 in degrees (-122.4), in degrees, minutes "
             L"and seconds (122 25 9.6 W) or as three fractions (122/1 25/1 96/10).";
    case EntryKind::XmpDate:
      return L"Enter the date in ISO 8601 form, for example 2024-07-15, 2024-07-15T14:30:00 or "
             L"2024-07-15T14:30:00+02:00.";
    case EntryKind::IptcText:
      if (rule.repeatable) {
        return L"Each item of \u201C" + label + L"\u201D holds at most " +
               std::to_wstring(rule.maxBytes) +
               L" bytes (a letter outside plain ASCII takes two or more). Separate the items "
               L"with semicolons.";
      }
      return L"\u201C" + label + L"\u201D holds at most " + std::to_wstring(rule.maxBytes) +
             L" bytes (a letter outside plain ASCII takes two or more).";
    case EntryKind::IptcDate:
      return L"Enter the date as YYYY-MM-DD or YYYYMMDD, for example 2024-07-15.";
    case EntryKind::IptcTime:
      return L"Enter the time as HH:MM:SS with its offset from UTC, for example 14:30:00+02:00 "
             L"or 143000+0200.";
    case EntryKind::FixedCount:
      if (rule.minCount == rule.count) {
        return L"\u201C" + label + L"\u201D holds exactly " + std::to_wstring(rule.count) +
               L" values. Enter them separated by spaces.";
      }
      return L"\u201C" + label + L"\u201D holds " + std::to_wstring(rule.minCount) + L" to " +
             std::to_wstring(rule.count) + L" values. Enter them separated by spaces.";
    case EntryKind::Plain:
      break;
  }
  return std::wstring();
}

namespace {

constexpr std::uint16_t kVtBstr = 8;

// The text of an IPTC dataset: every item within the dataset's limit in
// UTF-8 bytes (the form it is written in), a list's items joined by "; ".
bool IptcTextStored(const EntryRule& rule, const std::wstring& text, std::wstring* out) {
  const std::size_t limit = static_cast<std::size_t>(rule.maxBytes);
  // A single value is stored exactly as typed, untrimmed, and its whole UTF-8 form must fit the
  // limit. A list is rebuilt instead: "a;b ;  c" is stored as "a; b; c" with each item checked
  // alone, and empty text gives an empty list that passes.
  if (!rule.repeatable) {
    *out = text;
    return platform::WideToUtf8(text).size() <= limit;
  }
  std::wstring joined;
  for (const std::wstring& item : IptcItems(text)) {
    if (platform::WideToUtf8(item).size() > limit) return false;
    if (!joined.empty()) joined += L"; ";
    joined += item;
  }
  *out = joined;
  return true;
}

// CCYYMMDD, typed as such or as YYYY-MM-DD or YYYY:MM:DD. Empty clears it.
bool IptcDateStored(const std::wstring& typed, std::wstring* out) {
  const std::wstring text = Trimmed(typed);
  if (text.empty()) {
    out->clear();
    return true;
  }
  int y, m, d;
  std::size_t i = 0;
  // The three forms are tried in turn, and i is reset before each retry because a failed try may
  // have advanced it. Example: "2024-07-15" reads "2024", fails at the dash, then passes as a
  // dashed date and becomes "20240715".
  bool ok = Digits(text, &i, 4, &y) && Digits(text, &i, 2, &m) && Digits(text, &i, 2, &d) &&
            ValidDate(y, m, d);
  if (!ok) {
    i = 0;
    ok = DatePart(text, &i, L'-', &y, &m, &d);
  }
  if (!ok) {
    i = 0;
    ok = DatePart(text, &i, L':', &y, &m, &d);
  }
  if (!ok || i != text.size()) return false;
  *out = Format(L"%04d%02d%02d", y, m, d);
  return true;
}

// HHMMSS±HHMM, typed as such or as HH:MM:SS±HH:MM; a time without its
// offset is taken as UTC. Empty clears it.
bool IptcTimeStored(const std::wstring& typed, std::wstring* out) {
  const std::wstring text = Trimmed(typed);
  if (text.empty()) {
    out->clear();
    return true;
  }
  int h = 0, mi = 0, s = 0, zh = 0, zm = 0;
  std::size_t i = 0;
  // A colon at the third character selects the colon form, which then also needs a colon in the
  // offset. The compact form must have none, so "14:30:00+0200" and "143000+02:00" are both
  // refused.
  const bool colons = text.size() > 2 && text[2] == L':';
  if (colons) {
    if (!TimePart(text, &i, true, &h, &mi, &s)) return false;
  } else if (!Digits(text, &i, 2, &h) || !Digits(text, &i, 2, &mi) || !Digits(text, &i, 2, &s) ||
             h > 23 || mi > 59 || s > 59) {
    return false;
  }
  // With no offset, or with a final "Z", the stored offset is +0000: "14:30:00" becomes
  // "143000+0000".
  wchar_t sign = L'+';
  if (i < text.size()) {
    if (text[i] == L'Z' && i + 1 == text.size()) {
      ++i;
    } else {
      sign = text[i];
      if (sign != L'+' && sign != L'-') return false;
      ++i;
      if (!Digits(text, &i, 2, &zh)) return false;
      if (colons && !Expect(text, &i, L':')) return false;
      if (!Digits(text, &i, 2, &zm) || zh > 23 || zm > 59) return false;
    }
  }
  // Example: "14:30:00+02:00" is stored as "143000+0200".
  if (i != text.size()) return false;
  *out = Format(L"%02d%02d%02d", h, mi, s) + sign + Format(L"%02d%02d", zh, zm, 0);
  return true;
}

// Whether the field's type is the one its rule is written for.
bool RuleApplies(const EntryRule& rule, std::uint16_t vt) {
  // Text rules need one of the three string types. Coordinates need exactly a vector of kVtUI8,
  // and a fixed count needs any vector type. Plain never applies, so StoredText then relies on
  // TextToVar alone.
  switch (rule.kind) {
    case EntryKind::ExifDateTime:
    case EntryKind::GpsDate:
    case EntryKind::XmpDate:
    case EntryKind::IptcText:
    case EntryKind::IptcDate:
    case EntryKind::IptcTime:
      return vt == img::kVtLpstr || vt == img::kVtLpwstr || vt == kVtBstr;
    case EntryKind::Latitude:
    case EntryKind::Longitude:
      return vt == (img::kVtVector | img::kVtUI8);
    case EntryKind::FixedCount:
      return (vt & img::kVtVector) != 0;
    case EntryKind::Plain:
      break;
  }
  return false;
}

}  // namespace

bool StoredText(const MetaField& field, const std::wstring& text, std::wstring* stored,
                wchar_t* ref) {
  // Whatever the rule produces must still convert with TextToVar for the field's type; the value
  // built is thrown away, and only the check counts. stored and ref may be null and are written
  // only on success. An XmpDate is checked but kept as typed.
  const EntryRule rule = EntryRuleFor(field.key);
  std::wstring out = text;
  wchar_t hemisphere = 0;
  bool ok = true;
  if (RuleApplies(rule, field.varType)) {
    switch (rule.kind) {
      case EntryKind::ExifDateTime:
        ok = ParseExifDateTime(text, &out);
        break;
      case EntryKind::GpsDate:
        ok = ParseGpsDate(text, &out);
        break;
      case EntryKind::XmpDate:
        ok = ValidXmpDate(text);
        break;
      case EntryKind::Latitude:
      case EntryKind::Longitude: {
        Coordinate c;
        ok = ParseCoordinate(text, rule.kind == EntryKind::Latitude, &c);
        out = c.stored;
        hemisphere = c.ref;
        break;
      }
      case EntryKind::FixedCount: {
        // Only the number of items is checked here; each value's form is left to TextToVar.
        const int n = CountItems(text);
        ok = n >= rule.minCount && n <= rule.count;
        break;
      }
      case EntryKind::IptcText:
        ok = IptcTextStored(rule, text, &out);
        break;
      case EntryKind::IptcDate:
        ok = IptcDateStored(text, &out);
        break;
      case EntryKind::IptcTime:
        ok = IptcTimeStored(text, &out);
        break;
      case EntryKind::Plain:
        break;
    }
  }
  img::PropValue v;
  if (!ok || !TextToVar(out, field.varType, &v)) return false;
  if (stored) *stored = std::move(out);
  if (ref) *ref = hemisphere;
  return true;
}

std::wstring EntryRefusal(const MetaField& field, const std::wstring& text) {
  const EntryRule rule = EntryRuleFor(field.key);
  if (!RuleApplies(rule, field.varType)) return std::wstring();
  // A list of the right length was refused for its values, not its count.
  if (rule.kind == EntryKind::FixedCount) {
    const int n = CountItems(text);
    if (n >= rule.minCount && n <= rule.count) return std::wstring();
  }
  return EntryMessage(rule, field.label);
}

namespace {

// Sets the field at `key` to `value` (only when it is empty or marked for
// removal, when `onlyIfEmpty`), adding it when the document has none.
void SetCompanion(MetaDoc* doc, const std::wstring& key, std::uint16_t varType,
                  const std::wstring& value, bool onlyIfEmpty) {
  // Only the first field with the key is touched. It is always un-marked for removal, even when
  // onlyIfEmpty keeps its old value.
  for (MetaField& f : doc->fields) {
    if (f.key != key) continue;
    if (!onlyIfEmpty || f.value.empty() || f.removed) f.value = value;
    f.removed = false;
    return;
  }
  // With no such field, meta_add receives a preset carrying only the key and type. When it gives
  // -1, nothing is set.
  const MetaPreset preset{L"", key.c_str(), L"", varType};
  const std::int32_t added = meta_add(doc, preset);
  if (added >= 0) doc->fields[static_cast<std::size_t>(added)].value = value;
}

}  // namespace

bool meta_commit(MetaDoc* doc, std::size_t index, const std::wstring& text, wchar_t* err,
                 std::size_t errLen) {
  if (!doc || index >= doc->fields.size()) return false;
  // meta_validate fills err when it refuses. StoredText then repeats the conversion to get the
  // stored form and the hemisphere.
  if (!meta_validate(doc->fields[index], text, err, errLen)) return false;
  std::wstring stored;
  wchar_t ref = 0;
  if (!StoredText(doc->fields[index], text, &stored, &ref)) return false;
  doc->fields[index].value = stored;
  const EntryRule rule = EntryRuleFor(doc->fields[index].key);
  const bool coordinate = rule.kind == EntryKind::Latitude || rule.kind == EntryKind::Longitude;
  // Only a coordinate whose type fits its rule gets companion fields; any other field is finished
  // once stored.
  if (!coordinate || !RuleApplies(rule, doc->fields[index].varType)) return true;
  // The key is copied because SetCompanion may add fields through meta_add, which can reallocate
  // doc->fields and leave a reference into it dangling.
  const std::wstring key = doc->fields[index].key;
  // base keeps the path up to and including the last slash. "/app1/ifd/gps/{ushort=2}" gives
  // "/app1/ifd/gps/", so its reference key is "/app1/ifd/gps/{ushort=1}".
  const std::wstring base = key.substr(0, key.rfind(L'/') + 1);
  const wchar_t positive = rule.kind == EntryKind::Latitude ? L'N' : L'E';
  // A typed sign or letter always overwrites the reference. With neither, N or E is written only
  // when the reference is empty or marked for removal, so an existing S or W survives a value
  // retyped without a sign.
  const std::wstring hemisphere(1, ref ? ref : positive);
  SetCompanion(doc, base + L"{ushort=" + std::to_wstring(rule.refTag) + L"}", img::kVtLpstr,
               hemisphere, ref == 0);
  // Readers expect a version wherever there is GPS data.
  SetCompanion(doc, base + L"{ushort=0}", img::kVtVector | img::kVtUI1, L"2 3 0 0", true);
  return true;
}

}  // namespace meta
