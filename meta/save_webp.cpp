// Rewriting a WebP file's metadata: the EXIF and XMP blobs edited through the
// JPEG metadata rewrite (wrapped in the synthetic JPEG and taken back out),
// then the RIFF file rebuilt with a VP8X header chunk where one is needed,
// every other chunk in its order, and the new EXIF and XMP chunks last. The
// image chunks are copied; only their padding and the RIFF size are written
// afresh.
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "imaging/byte_reader.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"

namespace meta::detail {

namespace {

const wchar_t kMsgUnusual[] =
    L"This WebP file has an unusual structure and can't be rewritten safely.";
const wchar_t kMsgRewrite[] = L"The metadata in this WebP file could not be rewritten.";
const wchar_t kMsgCanvas[] = L"This WebP file could not be read well enough to add metadata to it.";

constexpr std::uint8_t kFlagExif = 0x08;
constexpr std::uint8_t kFlagXmp = 0x04;
constexpr std::uint8_t kFlagAlpha = 0x10;

bool IsWebp(const std::vector<std::uint8_t>& b, std::vector<RiffChunk>* chunks) {
  return b.size() >= 20 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
         std::memcmp(b.data() + 8, "WEBP", 4) == 0 && ParseWebp(b, chunks);
}

bool Is(const RiffChunk& c, const char* fourcc) { return std::memcmp(c.fourcc, fourcc, 4) == 0; }

bool Metadata(const RiffChunk& c) { return Is(c, "VP8X") || Is(c, "EXIF") || Is(c, "XMP "); }

// The payload bytes a chunk really has in the file (a last chunk may be cut).
std::uint64_t PayloadIn(const std::vector<std::uint8_t>& b, const RiffChunk& c) {
  return c.dataOffset <= b.size() ? std::min<std::uint64_t>(c.size, b.size() - c.dataOffset) : 0;
}

void Put24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

struct WebpFree {
  void operator()(std::uint8_t* p) const { WebPFree(p); }
};

}  // namespace

void PutRiff(std::vector<std::uint8_t>* out, const char* fourcc, const void* data,
             std::size_t size) {
  out->insert(out->end(), fourcc, fourcc + 4);
  img::AppendU32(out, static_cast<std::uint32_t>(size), false);
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (size) out->insert(out->end(), p, p + size);
  if (size % 2) out->push_back(0);
}

namespace {

// Whether the picture decodes: scaled down to at most 64 × 64 as it is
// decoded, so that the check holds a few rows, not the picture.
bool DecodesSmall(const std::vector<std::uint8_t>& file, const WebPBitstreamFeatures& features) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) || features.width < 1 || features.height < 1) return false;
  config.options.use_scaling = 1;
  config.options.scaled_width = std::min(features.width, 64);
  config.options.scaled_height = std::min(features.height, 64);
  config.output.colorspace = MODE_BGRA;
  const bool ok = WebPDecode(file.data(), file.size(), &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  return ok;
}

}  // namespace

bool SaveWebp(const MetaDoc& doc, std::vector<std::uint8_t>* out, std::wstring* err) {
  const std::vector<std::uint8_t>& in = doc.bytes;
  std::vector<RiffChunk> chunks;
  if (!IsWebp(in, &chunks)) {
    *err = kMsgUnusual;
    return false;
  }
  std::vector<std::uint8_t> exifBlob, xmpBlob;
  WebpBlobs(in, chunks, &exifBlob, &xmpBlob);
  std::string exif(exifBlob.begin(), exifBlob.end());
  NormalizeExif(&exif);
  std::string newExif, newXmp;
  if (AnyMetaKept(doc)) {
    std::vector<std::uint8_t> jpeg;
    std::vector<std::vector<std::uint8_t>> segments;
    if (!FakeJpeg(exif, std::string(xmpBlob.begin(), xmpBlob.end()), &jpeg) ||
        !EditJpegMeta(jpeg, doc, L"", &segments, err)) {
      if (err->empty()) *err = kMsgRewrite;
      return false;
    }
    for (const auto& s : segments) {
      if (s.size() < 4 || s[1] != 0xE1) continue;
      if (newExif.empty() && s.size() > 10 && std::memcmp(s.data() + 4, kExifHead, 6) == 0) {
        newExif.assign(s.begin() + 10, s.end());
      } else if (newXmp.empty() && s.size() > 33 &&
                 std::memcmp(s.data() + 4, kXmpHead, sizeof kXmpHead) == 0) {
        newXmp.assign(s.begin() + 33, s.end());
      }
    }
  }
  std::uint8_t vp8x[10] = {};
  bool haveVp8x = false;
  for (const RiffChunk& c : chunks) {
    if (Is(c, "VP8X") && PayloadIn(in, c) >= 10) {
      std::memcpy(vp8x, in.data() + c.dataOffset, 10);
      haveVp8x = true;
    }
  }
  if (!haveVp8x) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(in.data(), in.size(), &features) != VP8_STATUS_OK || features.width < 1 ||
        features.height < 1) {
      *err = kMsgCanvas;
      return false;
    }
    vp8x[0] = features.has_alpha ? kFlagAlpha : 0;
    Put24(vp8x + 4, static_cast<std::uint32_t>(features.width - 1));
    Put24(vp8x + 7, static_cast<std::uint32_t>(features.height - 1));
  }
  vp8x[0] = static_cast<std::uint8_t>(vp8x[0] & ~(kFlagExif | kFlagXmp));
  if (!newExif.empty()) vp8x[0] |= kFlagExif;
  if (!newXmp.empty()) vp8x[0] |= kFlagXmp;

  std::vector<const RiffChunk*> kept;
  for (const RiffChunk& c : chunks) {
    if (!Metadata(c)) kept.push_back(&c);
  }
  // A plain single-image file without metadata needs no extended header.
  const bool simple = kept.size() == 1 && (Is(*kept[0], "VP8 ") || Is(*kept[0], "VP8L"));
  const bool emitVp8x = !newExif.empty() || !newXmp.empty() || !simple;
  out->clear();
  out->reserve(in.size() + newExif.size() + newXmp.size() + 64);
  out->insert(out->end(), in.begin(), in.begin() + 12);
  if (emitVp8x) PutRiff(out, "VP8X", vp8x, 10);
  // Every chunk keeps its place: the EXIF and XMP chunks are written where
  // the old ones were (chunks after them stay after them), new ones last.
  bool exifDone = newExif.empty(), xmpDone = newXmp.empty();
  for (const RiffChunk& c : chunks) {
    if (Is(c, "EXIF") && !exifDone) {
      PutRiff(out, "EXIF", newExif.data(), newExif.size());
      exifDone = true;
    } else if (Is(c, "XMP ") && !xmpDone) {
      PutRiff(out, "XMP ", newXmp.data(), newXmp.size());
      xmpDone = true;
    } else if (!Metadata(c)) {
      PutRiff(out, c.fourcc, in.data() + c.dataOffset, static_cast<std::size_t>(PayloadIn(in, c)));
    }
  }
  if (!exifDone) PutRiff(out, "EXIF", newExif.data(), newExif.size());
  if (!xmpDone) PutRiff(out, "XMP ", newXmp.data(), newXmp.size());
  const std::uint64_t riff = out->size() - 8;
  for (int k = 0; k < 4; ++k) (*out)[4 + k] = static_cast<std::uint8_t>(riff >> (8 * k));
  return true;
}

bool SameWebp(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::vector<RiffChunk> ca, cb;
  if (!IsWebp(a, &ca) || !IsWebp(b, &cb)) return false;
  std::vector<const RiffChunk*> ka, kb;
  for (const RiffChunk& c : ca) {
    if (!Metadata(c)) ka.push_back(&c);
  }
  for (const RiffChunk& c : cb) {
    if (!Metadata(c)) kb.push_back(&c);
  }
  if (ka.size() != kb.size()) return false;
  for (std::size_t i = 0; i < ka.size(); ++i) {
    const std::uint64_t n = PayloadIn(a, *ka[i]);
    if (!Is(*ka[i], kb[i]->fourcc) || PayloadIn(b, *kb[i]) != n ||
        std::memcmp(a.data() + ka[i]->dataOffset, b.data() + kb[i]->dataOffset,
                    static_cast<std::size_t>(n)) != 0) {
      return false;
    }
  }
  // The same image chunks make the same picture on the same canvas. Where
  // the old file does not decode (an animation, or a RIFF size the rewrite
  // has corrected), the image chunks compared above decide.
  WebPBitstreamFeatures fa, fb;
  if (WebPGetFeatures(a.data(), a.size(), &fa) != VP8_STATUS_OK || !DecodesSmall(a, fa)) {
    return true;
  }
  return WebPGetFeatures(b.data(), b.size(), &fb) == VP8_STATUS_OK && fa.width == fb.width &&
         fa.height == fb.height && fa.has_alpha == fb.has_alpha &&
         fa.has_animation == fb.has_animation && DecodesSmall(b, fb);
}

}  // namespace meta::detail
