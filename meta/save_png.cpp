// Rewriting a PNG's metadata chunk by chunk: chunks without edits copied with
// their stored CRC, edited and added text written fresh as tEXt (Latin-1) or
// iTXt (anything else), removed text and tIME left out, and an eXIf chunk
// whose EXIF changed regenerated through the JPEG metadata rewrite. The
// picture chunks are never touched.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "imaging/byte_reader.h"
#include "meta/edit.h"
#include "meta/inflate.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"

namespace meta::detail {

namespace {

const wchar_t kMsgDamagedPng[] = L"This PNG file is damaged and can't be rewritten safely.";
const wchar_t kMsgExif[] = L"The EXIF data in this PNG could not be rewritten.";
const wchar_t kMsgXmp[] = L"The XMP data in this PNG could not be rewritten.";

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

// Whether any property of the XMP packet in chunk `index` is marked removed.
bool XmpRemovals(const MetaDoc& doc, std::size_t index) {
  return std::any_of(doc.fields.begin(), doc.fields.end(), [&](const MetaField& f) {
    return f.removed && !f.added && f.blockIndex == static_cast<std::int32_t>(index) &&
           StartsWith(f.key, L"xmp:");
  });
}

// The XMP packet of a text chunk with the removed properties taken out,
// through the synthetic JPEG, as an uncompressed iTXt chunk; nothing when no
// property is left.
bool RewriteXmp(const MetaDoc& doc, const std::vector<std::uint8_t>& in, const Chunk& c,
                std::vector<std::uint8_t>* out, std::wstring* err) {
  std::wstring keyword, text;
  std::size_t budget = kMaxInflated;
  std::vector<std::uint8_t> jpeg;
  std::vector<std::vector<std::uint8_t>> segments;
  if (!ReadTextChunk(c.type, in.data() + c.dataOffset, static_cast<std::size_t>(c.length), &keyword,
                     &text, &budget) ||
      !FakeJpeg(std::string(), ToUtf8(text), &jpeg) ||
      !EditJpegMeta(jpeg, doc, L"xmp:", &segments, err)) {
    if (err->empty()) *err = kMsgXmp;
    return false;
  }
  for (const auto& s : segments) {
    const std::size_t head = 4 + sizeof kXmpHead;
    if (s.size() > head && s[1] == 0xE1 &&
        std::memcmp(s.data() + 4, kXmpHead, sizeof kXmpHead) == 0) {
      // Keyword, no compression, no language tag, no translated keyword.
      std::vector<std::uint8_t> data(keyword.begin(), keyword.end());
      data.insert(data.end(), {0, 0, 0, 0, 0});
      data.insert(data.end(), s.begin() + static_cast<std::ptrdiff_t>(head), s.end());
      PutChunk(out, "iTXt", data.data(), data.size());
      break;
    }
  }
  return true;
}

}  // namespace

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
      added = true;
    }
    if (IsTextChunk(c.type) || type == "tIME") {
      const MetaField* f = FieldOf(doc, i);
      if (f && f->removed) continue;
      if (XmpRemovals(doc, i)) {
        if (!RewriteXmp(doc, in, c, out, err)) return false;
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
