// Arbitrary bytes as a camera raw file: the walk to its embedded JPEGs
// (TIFF directories, the RAF header, CR3 boxes), then the loader showing the
// best of them, whole and as a reduced first look.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decode/decode_internal.h"
#include "imaging/pixels/raw_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace decode_internal;
  img::RawPreviews previews;
  if (img::FindRawPreviews(data, size, &previews)) {
    // Every JPEG offered lies inside the bytes and has a size.
    for (const img::RawJpeg& j : previews.jpegs) {
      if (j.offset > size || j.length > size - j.offset || !j.width || !j.height) std::abort();
    }
  }
  img::IsRawBySignature(data, size);
  const std::vector<std::uint8_t> bytes(data, data + size);
  Picture* pic = new Picture;
  if (img::Succeeded(LoadRawPreview(pic, bytes, true)) && pic->bits) {
    PictureBitmap small = picture_scaled(pic, 7, 5);
    bitmap_delete(small);
  }
  picture_free(pic);
  picture_free(LoadReducedRaw(bytes, [](int, int) { return 0.25; }));
  return 0;
}
