// The Picture record's accessors, release and the resampled copy.
#include "decode/decode_internal.h"

using namespace decode_internal;

// Accessors read a Picture and tolerate null by returning 0, 1 or null; picture_free releases its
// decoder and pixels, and picture_scaled makes a resampled 32-bit copy of the pixels. When
// reduction exceeds 1, width and height report the full size, while pixel width and height give
// the decoded buffer's smaller size.
int picture_width(const Picture* p) { return p ? (p->reduction > 1 ? p->fullWidth : p->width) : 0; }
int picture_height(const Picture* p) {
  return p ? (p->reduction > 1 ? p->fullHeight : p->height) : 0;
}
int picture_reduction(const Picture* p) { return p ? p->reduction : 1; }
int picture_pixel_width(const Picture* p) { return p ? p->width : 0; }
int picture_pixel_height(const Picture* p) { return p ? p->height : 0; }
PictureDC picture_dc(const Picture* p) { return p ? p->dc : nullptr; }
std::uint8_t* picture_bits(const Picture* p) { return p ? p->bits : nullptr; }
// Animated needs a retained decoder and more than one frame.
bool picture_animated(const Picture* p) { return p && p->decoder && p->frameCount > 1; }
bool picture_embedded_preview(const Picture* p) { return p && p->rawPreview; }
std::uint32_t picture_delay_ms(const Picture* p) { return p ? p->delayMs : 0; }

void picture_free(Picture* p) {
  if (!p) return;
  p->decoder.reset();
  DropPixels(p);
  delete p;
}

PictureBitmap picture_scaled(const Picture* p, int w, int h) {
  if (!p || !p->bits || w <= 0 || h <= 0) return nullptr;
  // Rows are width×4 bytes; the total must fit the 32-bit size ScaleBitmap takes, so 40000×30000
  // (4.8e9 bytes) is refused.
  const std::uint64_t stride = static_cast<std::uint64_t>(w) * 4;
  const std::uint64_t size = stride * static_cast<std::uint64_t>(h);
  if (size > 0xFFFFFFFFu) return nullptr;
  img::MemSource source{p->bits, p->width, p->height};
  std::uint8_t* bits = nullptr;
  PictureBitmap target = MakeDibSection(w, h, &bits);
  if (!target) return nullptr;
  // High-quality cubic is tried first, then Fant; the first success returns the bitmap.
  for (img::Interpolation mode : {img::Interpolation::HighQualityCubic, img::Interpolation::Fant}) {
    if (img::Succeeded(img::ScaleBitmap(source, w, h, mode, bits,
                                        static_cast<std::uint32_t>(stride),
                                        static_cast<std::uint32_t>(size)))) {
      return target;
    }
  }
  // Both modes failed, so the section made for the result is deleted rather than returned.
  bitmap_delete(target);
  return nullptr;
}
