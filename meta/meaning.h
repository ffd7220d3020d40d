// What a stored value means to a photographer ("1/213 s" for an exposure
// time stored as 10/2134, "Rotate 90° clockwise" for orientation 6), and the
// standard names of the EXIF, TIFF, GPS, interoperability, IPTC and XMP
// fields that the tag tables of the naming code do not list.
//
// Meanings are worked out from a field's key and its current value text, so
// an edited value is explained as soon as it is typed; nothing here reads the
// file's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meta/meta.h"

namespace meta {

// The meaning of the field's value: "f/9.4" for an F-number of 94/10,
// "37° 10′ 43.80″ N (37.178833)" for a latitude (its hemisphere taken from
// the document's latitude reference). Empty when the field has no meaning
// beyond its text, when the text is not a value of the tag (wrong count, a
// zero denominator, an exponent out of range) or when the meaning is the
// text itself. Unknown codes read "Unknown (42)".
std::wstring Meaning(const MetaDoc& doc, const MetaField& field);

// What the list shows for the field: the meaning, then two spaces and the
// stored text in parentheses ("1/213 s  (10/2134)"). The parentheses are left
// out when the meaning already shows the stored text word for word ("ISO
// 100", "Unknown (42)"), and the stored text alone is shown when there is no
// meaning.
std::wstring DisplayValue(const MetaDoc& doc, const MetaField& field);

// The directories of EXIF data whose entries are named by tag number.
enum class TagDir { Image, Exif, Gps, Interop, Thumbnail };

// The standard name of a tag in a directory ("Interoperability index",
// "Related image width"), or null when the standards name no such tag.
const wchar_t* StandardTagLabel(TagDir dir, std::uint32_t tag);

// The label of an XMP property path, the part of a key after "/xmp/"
// ("dc:subject/{ulong=0}" is "Keywords 1", "dc:title/de-DE" is "Title
// (de-DE)"). Empty when the property is not one of the common namespaces'.
std::wstring XmpLabel(std::wstring_view path);

// The label of an IPTC dataset as the reader names it: by name
// ("Caption-Abstract" is "Caption") or by record and number ("2:200"). Null
// for a dataset the IPTC standard does not define.
const wchar_t* IptcLabel(std::wstring_view name);

// The name of a Photoshop image resource by its id ("1061" or "0x0425"
// forms are not taken: the id as a decimal number), or null.
const wchar_t* PhotoshopResourceLabel(std::wstring_view id);

}  // namespace meta
