// Rewriting a PNG's metadata chunk by chunk: chunks without edits copied with
// their stored CRC, edited and added text written fresh as tEXt (Latin-1) or
// iTXt (anything else), removed text and tIME left out, and an eXIf chunk
// whose EXIF changed regenerated through the JPEG metadata rewrite. An XMP
// packet whose properties changed is written through the same rewrite, as an
// uncompressed iTXt chunk where the old one was (or, for a new packet, in
// front of the picture data). The picture chunks are never touched.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "imaging/byte_reader.h"
#include "imaging/metadata/metadata_write_internal.h"
#include "meta/edit.h"
#include "meta/inflate.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"

namespace meta::detail {

namespace {

const wchar_t kMsgDamagedPng[] = L"This PNG file is damaged and can't be rewritten safely.";
const wchar_t kMsgExif[] = L"The EXIF data in this PNG could not be rewritten.";
const wchar_t kMsgXmp[] = L"The XMP data in this PNG could not be rewritten.";
const wchar_t kMsgXmpDamaged[] =
    L"The XMP data in this PNG is damaged, so its fields can't be changed. Remove the XMP "
    L"packet first to start a new one.";
const wchar_t kMsgXmpLarge[] = L"The XMP data in this PNG is too large to be rewritten here.";
constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
constexpr char kXmpExtension[] = "http://ns.adobe.com/xmp/extension/";

void Copy(std::vector<std::uint8_t>* out, const std::vector<std::uint8_t>& in, const Chunk& c) {
  const auto from = in.begin() + static_cast<std::ptrdiff_t>(c.offset);
  out->insert(out->end(), from, from + static_cast<std::ptrdiff_t>(c.length + 12));
}

const MetaField* FieldOf(const MetaDoc& doc, std::size_t index) {
  for (const MetaField& f : doc.fields) {
    if (StartsWith(f.key, L"png:") && f.blockIndex == static_cast<std::int32_t>(index)) return &f;
  }
  return nullptr;
}

// The eXIf chunk's EXIF with the document's "exif:" edits, through the
// synthetic JPEG; an empty result means no EXIF is left.
bool RewriteExif(const MetaDoc& doc, const std::vector<std::uint8_t>& in, const Chunk& c,
                 std::vector<std::uint8_t>* out, std::wstring* err) {
  std::string exif(reinterpret_cast<const char*>(in.data() + c.dataOffset),
                   static_cast<std::size_t>(c.length));
  NormalizeExif(&exif);
  std::vector<std::uint8_t> jpeg;
  std::vector<std::vector<std::uint8_t>> segments;
  if (exif.empty() || !FakeJpeg(exif, std::string(), &jpeg) ||
      !EditJpegMeta(jpeg, doc, L"exif:", &segments, err)) {
    if (err->empty()) *err = kMsgExif;
    return false;
  }
  for (const auto& s : segments) {
    if (s.size() > 10 && s[1] == 0xE1 && std::memcmp(s.data() + 4, "Exif\0\0", 6) == 0) {
      PutChunk(out, "eXIf", s.data() + 10, s.size() - 10);
      break;
    }
  }
  return true;
}

// Whether a text chunk holds an XMP packet: its keyword, whatever its form.
bool IsXmpChunk(const std::vector<std::uint8_t>& in, const Chunk& c) {
  const std::size_t n = sizeof kXmpKeyword;  // the keyword and its zero
  return IsTextChunk(c.type) && c.length >= n &&
         std::memcmp(in.data() + c.dataOffset, kXmpKeyword, n) == 0;
}

// Whether an XMP property is edited, added or removed.
bool XmpChanged(const MetaField& f) {
  if (!StartsWith(f.key, L"xmp:")) return false;
  if (f.added) return !f.removed && !f.value.empty();
  return f.removed || f.value != f.loadedValue;
}

// The packet `xml` (empty for a new one) with the properties' edits,
// through the synthetic JPEG, as an uncompressed iTXt chunk; nothing when no
// property is left.
bool RewriteXmp(const MetaDoc& scoped, const std::string& xml, std::vector<std::uint8_t>* out,
                std::wstring* err) {
  if (!xml.empty()) {
    img::XmpEditor check;
    if (!check.Open(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size())) {
      *err = kMsgXmpDamaged;
      return false;
    }
  }
  std::vector<std::uint8_t> jpeg;
  std::vector<std::vector<std::uint8_t>> segments;
  if (xml.size() > kMaxBlobBytes) {
    *err = kMsgXmpLarge;
    return false;
  }
  if (!FakeJpeg(std::string(), xml, &jpeg) ||
      !EditJpegMeta(jpeg, scoped, L"xmp:", &segments, err)) {
    if (err->empty()) *err = kMsgXmp;
    return false;
  }
  const std::vector<std::uint8_t>* packet = nullptr;
  for (const auto& s : segments) {
    if (s.size() < 4 || s[1] != 0xE1) continue;
    if (s.size() >= 4 + sizeof kXmpExtension &&
        std::memcmp(s.data() + 4, kXmpExtension, sizeof kXmpExtension) == 0) {
      // The packet no longer fits one segment: its extension would be lost.
      *err = kMsgXmpLarge;
      return false;
    }
    const std::size_t head = 4 + sizeof kXmpHead;
    if (!packet && s.size() > head && std::memcmp(s.data() + 4, kXmpHead, sizeof kXmpHead) == 0) {
      packet = &s;
    }
  }
  if (packet) {
    const std::size_t head = 4 + sizeof kXmpHead;
    // Keyword, no compression, no language tag, no translated keyword.
    std::vector<std::uint8_t> data(kXmpKeyword, kXmpKeyword + sizeof kXmpKeyword - 1);
    for (int k = 0; k < 5; ++k) data.push_back(0);
    data.insert(data.end(), packet->begin() + static_cast<std::ptrdiff_t>(head), packet->end());
    PutChunk(out, "iTXt", data.data(), data.size());
  }
  return true;
}

// The text of the XMP chunk, as UTF-8; false when it cannot be read.
bool XmpText(const std::vector<std::uint8_t>& in, const Chunk& c, std::string* xml) {
  std::wstring keyword, text;
  std::size_t budget = kMaxInflated;
  if (!ReadTextChunk(c.type, in.data() + c.dataOffset, static_cast<std::size_t>(c.length), &keyword,
                     &text, &budget)) {
    return false;
  }
  *xml = XmpPacketBytes(c.type, text);
  return true;
}

}  // namespace

bool PngXmpDamaged(const std::vector<std::uint8_t>& png) {
  std::vector<Chunk> chunks;
  if (png.size() < 20 || !ParsePng(png, &chunks)) return false;
  for (const Chunk& c : chunks) {
    if (!IsXmpChunk(png, c)) continue;
    std::string xml;
    img::XmpEditor check;
    if (!XmpText(png, c, &xml) ||
        !check.Open(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size())) {
      return true;
    }
  }
  return false;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes 32-bit lengths: long data goes in pieces.
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, data, n);
    data += n;
    size -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

void PutChunk(std::vector<std::uint8_t>* out, const char* type, const void* data,
              std::size_t size) {
  img::AppendU32(out, static_cast<std::uint32_t>(size), true);
  const std::size_t typeAt = out->size();
  out->insert(out->end(), type, type + 4);
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (size) out->insert(out->end(), p, p + size);
  img::AppendU32(out, Crc32(out->data() + typeAt, 4 + size), true);
}

void PutText(std::vector<std::uint8_t>* out, const wchar_t* keyword, std::size_t keywordLength,
             const std::wstring& text) {
  std::vector<std::uint8_t> data;
  for (std::size_t k = 0; k < keywordLength; ++k) {
    data.push_back(static_cast<std::uint8_t>(keyword[k] & 0xFF));
  }
  data.push_back(0);
  bool latin1 = true;
  for (wchar_t c : text) latin1 = latin1 && static_cast<std::uint32_t>(c) <= 0xFF;
  if (latin1) {
    for (wchar_t c : text) data.push_back(static_cast<std::uint8_t>(c));
    PutChunk(out, "tEXt", data.data(), data.size());
    return;
  }
  // Not compressed, no language tag, no translated keyword.
  data.insert(data.end(), {0, 0, 0, 0});
  const std::string utf8 = ToUtf8(text);
  data.insert(data.end(), utf8.begin(), utf8.end());
  PutChunk(out, "iTXt", data.data(), data.size());
}

bool SavePng(const MetaDoc& doc, std::vector<std::uint8_t>* out, std::wstring* err) {
  const std::vector<std::uint8_t>& in = doc.bytes;
  std::vector<Chunk> chunks;
  if (in.size() < 20 || std::memcmp(in.data(), kPngSig, 8) != 0 || !ParsePng(in, &chunks)) {
    *err = kMsgDamagedPng;
    return false;
  }
  bool exifChanged = false;
  for (const MetaField& f : doc.fields) {
    if (StartsWith(f.key, L"exif:") && meta_field_changed(f)) exifChanged = true;
    if (StartsWith(f.key, L"png:") && f.renamable && !f.removed && meta_field_changed(f) &&
        !meta_png_keyword_valid(f.label)) {
      *err = meta_png_keyword_error(f.label);
      return false;
    }
  }
  // Added XMP properties go to the first XMP packet, or to a new one.
  std::int32_t xmpTarget = -1;
  for (std::size_t i = 0; i < chunks.size() && xmpTarget < 0; ++i) {
    if (IsXmpChunk(in, chunks[i])) xmpTarget = static_cast<std::int32_t>(i);
  }
  // The properties of each packet that changes (-1 for a new one), in one
  // pass over the fields.
  std::set<std::int32_t> xmpEdited;
  for (const MetaField& f : doc.fields) {
    if (XmpChanged(f)) xmpEdited.insert(f.added ? xmpTarget : f.blockIndex);
  }
  std::map<std::int32_t, MetaDoc> xmpFields;
  for (const MetaField& f : doc.fields) {
    const std::int32_t index = f.added ? xmpTarget : f.blockIndex;
    if (StartsWith(f.key, L"xmp:") && xmpEdited.count(index)) {
      xmpFields[index].fields.push_back(f);
    }
  }
  out->clear();
  out->reserve(in.size() + 4096);
  out->insert(out->end(), kPngSig, kPngSig + 8);
  bool added = false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const std::string type = c.type;
    if (!added && (type == "IDAT" || type == "IEND")) {
      // New text goes in front of the picture data.
      for (const MetaField& f : doc.fields) {
        if (f.added && !f.removed && !f.value.empty() && StartsWith(f.key, L"png:new:")) {
          PutText(out, f.label.c_str(), f.label.size(), f.value);
        }
      }
      if (xmpTarget < 0 && xmpEdited.count(-1) &&
          !RewriteXmp(xmpFields[-1], std::string(), out, err)) {
        return false;
      }
      added = true;
    }
    if (IsTextChunk(c.type) || type == "tIME") {
      const MetaField* f = FieldOf(doc, i);
      if (f && f->removed) continue;
      const std::int32_t index = static_cast<std::int32_t>(i);
      if (IsXmpChunk(in, c) && xmpEdited.count(index)) {
        std::string xml;
        if (!XmpText(in, c, &xml)) {
          *err = kMsgXmpDamaged;
          return false;
        }
        if (!RewriteXmp(xmpFields[index], xml, out, err)) return false;
      } else if (!f || !f->editable || (f->value == f->loadedValue && f->label == f->loadedLabel)) {
        Copy(out, in, c);
      } else {
        PutText(out, f->label.c_str(), f->label.size(), f->value);
      }
    } else if (type == "eXIf" && exifChanged) {
      if (!RewriteExif(doc, in, c, out, err)) return false;
    } else {
      Copy(out, in, c);
    }
  }
  // Whatever follows IEND stays.
  const Chunk& last = chunks.back();
  out->insert(out->end(), in.begin() + static_cast<std::ptrdiff_t>(last.offset + last.length + 12),
              in.end());
  return true;
}

bool SamePng(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::vector<Chunk> ca, cb;
  if (!ParsePng(a, &ca) || !ParsePng(b, &cb) || ca.empty() || cb.empty()) return false;
  // The chunks the picture is made of: everything but text, tIME and eXIf.
  auto picture = [](const std::vector<Chunk>& chunks) {
    std::vector<const Chunk*> out;
    for (const Chunk& c : chunks) {
      const std::string type = c.type;
      if (!IsTextChunk(c.type) && type != "tIME" && type != "eXIf") out.push_back(&c);
    }
    return out;
  };
  const std::vector<const Chunk*> pa = picture(ca), pb = picture(cb);
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    const std::uint64_t n = pa[i]->length + 12;
    if (pb[i]->length + 12 != n || std::memcmp(a.data() + pa[i]->offset, b.data() + pb[i]->offset,
                                               static_cast<std::size_t>(n)) != 0) {
      return false;
    }
  }
  // Whatever follows IEND, too.
  const std::uint64_t ta = ca.back().offset + ca.back().length + 12;
  const std::uint64_t tb = cb.back().offset + cb.back().length + 12;
  return a.size() - ta == b.size() - tb &&
         std::equal(a.begin() + static_cast<std::ptrdiff_t>(ta), a.end(),
                    b.begin() + static_cast<std::ptrdiff_t>(tb));
}

}  // namespace meta::detail
