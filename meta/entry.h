// The entry rules of fields whose standard fixes a form: EXIF dates, GPS
// coordinates typed the ways people write them, XMP dates, and tags whose
// value count is fixed. Pure text in, stored text out; the document-level
// commit (meta_commit) applies them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meta/meta.h"

namespace meta {

// What a field's key says about the text it accepts.
enum class EntryKind {
  Plain,         // the type's own rule only
  ExifDateTime,  // "YYYY:MM:DD HH:MM:SS"
  GpsDate,       // "YYYY:MM:DD"
  Latitude,      // three rationals; the reference is "N" or "S"
  Longitude,     // three rationals; the reference is "E" or "W"
  FixedCount,    // a list of exactly `count` values (or minCount..count)
  XmpDate,       // ISO 8601
  IptcText,      // at most `maxBytes` UTF-8 bytes (each item, for a repeating dataset)
  IptcDate,      // CCYYMMDD
  IptcTime,      // HHMMSS±HHMM
};

struct EntryRule {
  EntryKind kind = EntryKind::Plain;
  int minCount = 0, count = 0;  // FixedCount
  std::uint16_t refTag = 0;     // Latitude, Longitude: the GPS tag of the reference
  int maxBytes = 0;             // IptcText
  bool repeatable = false;      // IptcText: a list, items separated by semicolons
};

// The IPTC dataset of the application record a JPEG or TIFF field key names
// ("/app13/irb/8bimiptc/iptc/Keywords", "/[2]app13/irb/8bimiptc/iptc/City",
// "/ifd/iptc/By-line"), or null.
const img::IptcDatasetInfo* IptcDatasetFor(std::wstring_view key);

// The items of the text of a repeating IPTC dataset ("a; b; c"): split at
// semicolons, spaces and tabs around each trimmed, empty ones dropped. A
// semicolon cannot be part of an item.
std::vector<std::wstring> IptcItems(const std::wstring& text);

// The rule for a field key ("/app1/ifd/gps/{ushort=2}", "/ifd/exif/{ushort=36867}",
// "/xmp/xmp:CreateDate", ...).
EntryRule EntryRuleFor(std::wstring_view key);

// An EXIF date and time typed as "YYYY:MM:DD HH:MM:SS", "YYYY-MM-DD HH:MM[:SS]"
// or "YYYY-MM-DDTHH:MM[:SS]" (spaces around allowed), in the EXIF form. False
// for any other text and for a date or time that does not exist.
bool ParseExifDateTime(const std::wstring& text, std::wstring* exif);
// A GPS date typed as "YYYY:MM:DD" or "YYYY-MM-DD", in the EXIF form.
bool ParseGpsDate(const std::wstring& text, std::wstring* exif);
// An XMP date: ISO 8601 as XMP uses it (YYYY, YYYY-MM, YYYY-MM-DD, then
// optionally "T" hh:mm[:ss[.s…]] and a zone "Z" or ±hh:mm). Kept as typed.
bool ValidXmpDate(const std::wstring& text);

// A GPS coordinate as typed: decimal degrees ("37.178833", "-122.4"),
// degrees, minutes and seconds ("37 10 43.8", "37°10'43.8\" N", "37 10.73"),
// or the three stored rationals ("37/1 10/1 438/10"); a hemisphere letter may
// end any of them. `latitude` chooses N/S (at most 90°) or E/W (at most 180°).
struct Coordinate {
  std::wstring stored;  // three rationals: "37/1 10/1 437988/10000"
  wchar_t ref = 0;      // 'N', 'S', 'E' or 'W' when a sign or letter was typed, else 0
};
bool ParseCoordinate(const std::wstring& text, bool latitude, Coordinate* out);

// How many list items the text holds (the list separators of typed values).
int CountItems(const std::wstring& text);

// The sentences shown when a typed value is refused.
std::wstring EntryMessage(const EntryRule& rule, const std::wstring& label);

// The text a field stores for what was typed, by its key's rule: an EXIF
// date in the EXIF form, a coordinate as three rationals (*ref then holds
// the hemisphere a sign or letter chose, else 0), a fixed-count list
// checked for its count; otherwise the text itself. False when the rule or
// the field's type refuses the text. A field whose type is not the one its
// rule expects keeps the type's own rule.
bool StoredText(const MetaField& field, const std::wstring& text, std::wstring* stored,
                wchar_t* ref);

// The sentence that says why the field's rule refuses the text, or "" when
// the type's own sentence says it better (the rule does not apply to the
// field's type, or a list has the right count but a bad value).
std::wstring EntryRefusal(const MetaField& field, const std::wstring& text);

// Takes what was typed for doc->fields[index]: checked (the sentence that
// says what the field accepts goes into err when refused, as meta_validate
// does), stored in the field's form, and a coordinate's reference set to the
// hemisphere typed (or, when its reference is missing or empty, to N or E),
// added to the document when the file has none.
bool meta_commit(MetaDoc* doc, std::size_t index, const std::wstring& text, wchar_t* err,
                 std::size_t errLen);

}  // namespace meta
