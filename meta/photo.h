// The photo fields people mean when they say "the title" or "the keywords":
// one value each, although a file may keep it in up to three standards (EXIF,
// IPTC, XMP). Reading follows the Metadata Working Group's guidance (2.0) on
// which of them to believe; an edit writes every place that guidance says a
// writer should keep in step, through the document's ordinary field edits, so
// the usual verified save writes them.
//
// Reading, for a field with an EXIF place (description, creator, copyright,
// date taken, location):
//   1. the EXIF value wins when it is there, not blank and valid text;
//   2. otherwise, when the file has no IPTC record, the XMP value;
//   3. otherwise, when XMP has the value and the stored IPTC digest
//      (Photoshop resource 0x0425) is missing or matches the current IPTC
//      record, IPTC and XMP are in step and XMP is read;
//   4. otherwise (a digest that no longer matches: a program that knows
//      nothing of XMP changed the IPTC since; or no XMP value) IPTC is read,
//      unless it is the XMP value cut at the dataset's limit.
// Title and keywords follow 2 to 4 (they have no EXIF place); the rating
// lives in XMP only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meta/meta.h"

namespace meta {

enum class PhotoKind {
  Title,
  Description,
  Keywords,
  Creator,
  Copyright,
  Rating,
  DateTaken,
  Location
};

enum class PhotoStandard { Exif, Iptc, Xmp };

// One place a photo field is kept in.
struct PhotoPlace {
  PhotoStandard standard = PhotoStandard::Xmp;
  std::size_t index = 0;             // the first field of doc.fields that holds it
  std::vector<std::size_t> indices;  // every field that makes up the value (list items,
                                     // sub-seconds, time zone, time, longitude)
  std::wstring value;                // as that standard keeps it; lists joined by "; "
};

struct PhotoField {
  PhotoKind kind = PhotoKind::Title;
  std::wstring label;  // "Title", "Description", ...
  std::wstring value;  // the value the reading rules choose; empty when none
  // Dates read "YYYY:MM:DD hh:mm:ss[.s…][±hh:mm]", whichever place they
  // come from; a location reads "latitude, longitude" in signed decimal
  // degrees (six places).
  std::vector<PhotoPlace> places;
  bool disagree = false;  // the places hold different values
};

// The photo fields the document's format can hold, in PhotoKind order, with
// their values and places. Empty for formats that hold none.
std::vector<PhotoField> PhotoFields(const MetaDoc& doc);

// The label shown for a kind.
const wchar_t* PhotoLabel(PhotoKind kind);

// Whether PhotoEdit can write the document's format (an editable document
// may still hold no writable place for a format without photo fields).
bool PhotoWritable(const MetaDoc& doc);

// Sets the field to `text` in every place it should be kept for the
// document's format: EXIF where the field has an EXIF place and the format
// carries EXIF (a PNG only when it has an eXIf chunk; none is made), IPTC
// when the JPEG or TIFF has an IPTC record, XMP always (a PNG without a
// packet gets one). A PNG whose XMP packet is damaged, or a TIFF whose IPTC
// record is, is refused with a message saying so. Keywords
// and creators are typed separated by semicolons; a rating is a whole number
// from -1 (rejected) to 5; a date as EXIF or ISO 8601 date and time; a
// location as "latitude, longitude" (each in any form the GPS entry takes).
// Empty text removes the field from every place. The document changes only
// when every place takes the text; otherwise *err says why.
bool PhotoEdit(MetaDoc* doc, PhotoKind kind, const std::wstring& text, std::wstring* err);

}  // namespace meta
