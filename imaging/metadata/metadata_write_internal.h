// The editors behind the metadata query writer: one per kind of block that is
// rewritten rather than copied. Each starts from the block's stored bytes,
// takes edits through paths relative to the block, and gives the new bytes
// only when something changed, so an untouched block stays byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/byte_reader.h"
#include "imaging/imaging.h"

namespace img {

// Splits a query path into its components, keeping braces whole:
// "/a/{str=x/y}/[1]b" gives "a", "{str=x/y}", "[1]b". False for a path that
// does not start with '/' or has an empty component or unbalanced braces.
bool SplitQueryPath(std::string_view path, std::vector<std::string_view>* parts);

// A component's occurrence prefix: "[2]com" gives 2 and "com"; "com" gives 0
// and "com". False for a malformed prefix.
bool SplitOccurrence(std::string_view component, std::size_t* index, std::string_view* name);

// The canonical form of a component name, as the reader compares them:
// lower case, and "ifd", "thumb", "exif", "gps", "interop" as their
// "{ushort=N}" ids.
std::string CanonicalComponent(std::string_view name);

// The tag of a canonical "{ushort=N}" component; false for anything else.
bool ComponentTag(std::string_view canonical, std::uint16_t* tag);

// ---------------------------------------------------------------------------
// A query writer whose edits may run out of memory: the public calls answer
// kOutOfMemory instead of letting std::bad_alloc through.
class GuardedQueryWriter : public MetadataQueryWriter {
 public:
  HResult SetMetadataByName(std::string_view path, const PropValue& value) final {
    try {
      return Set(path, value);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
  }
  HResult RemoveMetadataByName(std::string_view path) final {
    try {
      return Remove(path);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
  }

 protected:
  virtual HResult Set(std::string_view path, const PropValue& value) = 0;
  virtual HResult Remove(std::string_view path) = 0;
};

// ---------------------------------------------------------------------------
// An EXIF block (the TIFF structure after "Exif\0\0") being edited. Paths are
// relative to the block: "/ifd/{ushort=315}", "/ifd/exif/{ushort=37510}",
// "/ifd/gps/{ushort=2}", "/ifd/exif/interop/{ushort=1}", "/thumb/{ushort=259}";
// "/thumb" and "/ifd/gps" (or any sub-directory) name whole directories.
class ExifEditor {
 public:
  // `tiff` is the block's TIFF structure; empty for a new block. False when
  // the bytes cannot be edited safely (no TIFF header, BigTIFF, IFD0 unreadable).
  bool Open(const std::uint8_t* tiff, std::size_t size);
  HResult Set(std::string_view path, const PropValue& value);
  HResult Remove(std::string_view path);
  bool Changed() const;
  // True when no directory has any entry left.
  bool Empty() const;
  // The new TIFF structure, at most maxBytes long. Untouched values keep their
  // offsets; when that layout does not fit, the block is rebuilt compactly and
  // a moved maker note is recorded in the offset-schema tag. kFail when even
  // the compact form does not fit.
  HResult Serialize(std::size_t maxBytes, std::vector<std::uint8_t>* out) const;

  ExifEditor();
  ~ExifEditor();
  ExifEditor(ExifEditor&&) noexcept;
  ExifEditor& operator=(ExifEditor&&) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// An XMP packet being edited. Paths are relative to the packet and use the
// item ids ParseXmpPacket gives: "/dc:title/x-default", "/dc:creator/{ulong=1}",
// "/xmp:Rating", "/Iptc4xmpCore:CreatorContactInfo/Iptc4xmpCore:CiCity", with
// "[n]" before a component for its n-th occurrence.
class XmpEditor {
 public:
  // `packet` is the stored packet (XML, usually inside its xpacket wrapper,
  // often followed by padding); empty for a new packet. False when the stored
  // packet cannot be parsed (it can then only be kept or removed whole).
  bool Open(const std::uint8_t* packet, std::size_t size);
  // Text values: VT_LPWSTR, or VT_LPSTR taken as UTF-8. Other types kInvalidArg.
  HResult Set(std::string_view path, const PropValue& value);
  HResult Remove(std::string_view path);
  bool Changed() const;
  // True when the packet holds no property any more.
  bool Empty() const;
  // The new packet (a complete packet with its xpacket wrapper), at most
  // maxBytes long; kFail when it does not fit.
  HResult Serialize(std::size_t maxBytes, std::string* out) const;

  XmpEditor();
  ~XmpEditor();
  XmpEditor(XmpEditor&&) noexcept;
  XmpEditor& operator=(XmpEditor&&) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// IPTC-IIM records and the Photoshop resources around them.

// Reads one dataset (0x1C, record, number, a 16-bit size or an extended
// size of 1 to 4 bytes, the data); false at the end of the record or at
// anything that is not a well-formed dataset.
bool NextIptcDataset(ByteReader& r, std::uint8_t* record, std::uint8_t* dataset,
                     const std::uint8_t** data, std::size_t* size);
// Whether a record's coded character set (dataset 1:90) is UTF-8 (ESC % G).
bool IptcDeclaresUtf8(const std::uint8_t* data, std::size_t size);
bool IsUtf8Charset(const std::uint8_t* data, std::size_t size);
// Each byte one Latin-1 character, as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);

// The MD5 digest (RFC 1321) of the bytes.
std::array<std::uint8_t, 16> Md5(const std::uint8_t* data, std::size_t size);

// The Photoshop image resources of an APP13 block (the bytes after
// "Photoshop 3.0\0", joined over the segments of a continued block) being
// edited. Paths are relative to the block: "/irb/8bimiptc/iptc/Keywords"
// names datasets of the IPTC record (resource 0x0404), "/irb/{ushort=1036}"
// a whole resource, each with "[n]" before a component for its n-th
// occurrence, as the reader names them. Resources nobody edits stay byte for
// byte and in order, also those of other signatures and any bytes after the
// last one. An edited IPTC record gets its digest (resource 0x0425) renewed,
// or added after it when there was none.
class PhotoshopEditor {
 public:
  // `irb` empty for a new block. Never fails: what cannot be read is kept.
  void Open(const std::uint8_t* irb, std::size_t size);
  // Text datasets of record 2 only: VT_LPSTR (UTF-8), VT_LPWSTR, or
  // VT_VECTOR|VT_LPSTR, one dataset per item in order, in place of every
  // dataset of that number. An empty value removes the dataset. kInvalidArg
  // for an item over the dataset's limit and for other types, kNotImpl for a
  // record that cannot be read safely.
  HResult Set(std::string_view path, const PropValue& value);
  HResult Remove(std::string_view path);
  bool Changed() const;
  // True when no resource and no other byte is left.
  bool Empty() const;
  // The new resource bytes.
  HResult Serialize(std::vector<std::uint8_t>* out) const;
  // The bytes of the first IPTC record (resource 0x0404) as edited (`out`
  // may be null to ask only whether there is one); false when the block
  // holds none any more.
  bool FirstIptcRecord(std::vector<std::uint8_t>* out) const;

  PhotoshopEditor();
  ~PhotoshopEditor();
  PhotoshopEditor(PhotoshopEditor&&) noexcept;
  PhotoshopEditor& operator=(PhotoshopEditor&&) noexcept;

 private:
  friend bool RenewIptcDigest(const std::uint8_t* irb, std::size_t size,
                              const std::array<std::uint8_t, 16>* digest,
                              std::vector<std::uint8_t>* out);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Photoshop resources `irb` with every IPTC digest (resource 0x0425)
// set to `digest`, or taken out when `digest` is null; every other resource
// and byte stays as it is. False when the block holds no digest, so that
// nothing changes.
bool RenewIptcDigest(const std::uint8_t* irb, std::size_t size,
                     const std::array<std::uint8_t, 16>* digest, std::vector<std::uint8_t>* out);

}  // namespace img
