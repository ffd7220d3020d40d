// Camera raw files: shown as the JPEG preview their camera embedded, decoded
// as any JPEG is, with the raw file's orientation.
#include <algorithm>
#include <new>

#include "assoc/assoc.h"
#include "decode/decode_internal.h"
#include "imaging/pixels/raw_preview.h"
#include "platform/platform.h"

using namespace decode_internal;

namespace {

constexpr std::size_t kSniffBytes = 64;
// A preview that fails to decode gives way to the next largest; a file with
// more broken JPEGs than this is not worth the time.
constexpr std::size_t kMaxTried = 4;

std::vector<std::uint8_t> BytesOf(const std::vector<std::uint8_t>& file, const img::RawJpeg& j) {
  const auto from = file.begin() + static_cast<std::ptrdiff_t>(j.offset);
  return std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(j.length));
}

}  // namespace

Bundled decode_internal::KindOf(const std::wstring& name, const std::vector<std::uint8_t>& bytes) {
  const img::RawContainer raw = img::SniffRawContainer(bytes.data(), bytes.size());
  if (raw != img::RawContainer::None && (IsRawExtension(platform::ExtensionPart(name)) ||
                                         img::IsRawBySignature(bytes.data(), bytes.size()))) {
    return kBundledRaw;
  }
  return SniffBytes(bytes.data(), std::min(bytes.size(), kSniffBytes));
}

img::HResult decode_internal::LoadRawPreview(Picture* pic, const std::vector<std::uint8_t>& bytes,
                                             bool forDisplay) {
  img::RawPreviews previews;
  if (!img::FindRawPreviews(bytes.data(), bytes.size(), &previews)) return img::kFail;
  img::HResult result = img::kFail;
  for (std::size_t i = 0; i < previews.jpegs.size() && i < kMaxTried; ++i) {
    result = LoadBytes(pic, BytesOf(bytes, previews.jpegs[i]), kBundledNone, forDisplay,
                       previews.orientation);
    if (img::Succeeded(result) && pic->bits) {
      pic->rawPreview = true;
      return result;
    }
    DropPixels(pic);
    if (result == img::kOutOfMemory) return result;
  }
  return img::Failed(result) ? result : img::kFail;
}

Picture* decode_internal::LoadReducedRaw(const std::vector<std::uint8_t>& bytes,
                                         const std::function<double(int, int)>& fitZoom) {
  img::RawPreviews previews;
  if (!img::FindRawPreviews(bytes.data(), bytes.size(), &previews) || previews.jpegs.empty()) {
    return nullptr;
  }
  Picture* pic =
      LoadReducedBytes(BytesOf(bytes, previews.jpegs.front()), fitZoom, previews.orientation);
  if (pic) pic->rawPreview = true;
  return pic;
}
