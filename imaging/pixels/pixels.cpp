// Pixel formats and the conversions every decoder shares.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "imaging/imaging.h"

namespace img {

// Storage bits for one pixel of the format; Unknown and any value outside the enumeration give 0,
// which CopyPixelsInBands refuses.
std::uint32_t BitsPerPixel(PixelFormat f) {
  switch (f) {
    case PixelFormat::Unknown:
      return 0;
    case PixelFormat::Indexed1:
    case PixelFormat::BlackWhite:
      return 1;
    case PixelFormat::Indexed2:
    case PixelFormat::Gray2:
      return 2;
    case PixelFormat::Indexed4:
    case PixelFormat::Gray4:
      return 4;
    case PixelFormat::Indexed8:
    case PixelFormat::Gray8:
      return 8;
    case PixelFormat::Gray16:
    case PixelFormat::Bgr555:
    case PixelFormat::Bgr565:
      return 16;
    case PixelFormat::Bgr24:
    case PixelFormat::Rgb24:
      return 24;
    case PixelFormat::Bgr32:
    case PixelFormat::Bgra32:
    case PixelFormat::Pbgra32:
    case PixelFormat::Rgba32:
    case PixelFormat::Cmyk32:
    case PixelFormat::Gray32Float:
      return 32;
    case PixelFormat::Rgb48:
      return 48;
    case PixelFormat::Rgba64:
    case PixelFormat::Prgba64:
    case PixelFormat::Cmyk64:
      return 64;
  }
  return 0;
}

// Maps a palette index depth to its format; any depth but 1, 2, 4 or 8 gives Unknown, which
// CreatePngDecoder treats as a bad header.
PixelFormat IndexedFormat(unsigned bits) {
  switch (bits) {
    case 1:
      return PixelFormat::Indexed1;
    case 2:
      return PixelFormat::Indexed2;
    case 4:
      return PixelFormat::Indexed4;
    case 8:
      return PixelFormat::Indexed8;
    default:
      return PixelFormat::Unknown;
  }
}

// Gray depth to format: 1 bit is BlackWhite and, unlike IndexedFormat, 16 is accepted; any other
// depth gives Unknown.
PixelFormat GrayFormat(unsigned bits) {
  switch (bits) {
    case 1:
      return PixelFormat::BlackWhite;
    case 2:
      return PixelFormat::Gray2;
    case 4:
      return PixelFormat::Gray4;
    case 8:
      return PixelFormat::Gray8;
    case 16:
      return PixelFormat::Gray16;
    default:
      return PixelFormat::Unknown;
  }
}

// Display names for formats; a value outside the enumeration falls through to unknown.
const char* PixelFormatName(PixelFormat f) {
  switch (f) {
    case PixelFormat::Unknown:
      return "unknown";
    case PixelFormat::Indexed1:
      return "1bppIndexed";
    case PixelFormat::Indexed2:
      return "2bppIndexed";
    case PixelFormat::Indexed4:
      return "4bppIndexed";
    case PixelFormat::Indexed8:
      return "8bppIndexed";
    case PixelFormat::BlackWhite:
      return "BlackWhite";
    case PixelFormat::Gray2:
      return "2bppGray";
    case PixelFormat::Gray4:
      return "4bppGray";
    case PixelFormat::Gray8:
      return "8bppGray";
    case PixelFormat::Gray16:
      return "16bppGray";
    case PixelFormat::Bgr555:
      return "16bppBGR555";
    case PixelFormat::Bgr565:
      return "16bppBGR565";
    case PixelFormat::Bgr24:
      return "24bppBGR";
    case PixelFormat::Rgb24:
      return "24bppRGB";
    case PixelFormat::Bgr32:
      return "32bppBGR";
    case PixelFormat::Bgra32:
      return "32bppBGRA";
    case PixelFormat::Pbgra32:
      return "32bppPBGRA";
    case PixelFormat::Rgba32:
      return "32bppRGBA";
    case PixelFormat::Cmyk32:
      return "32bppCMYK";
    case PixelFormat::Rgb48:
      return "48bppRGB";
    case PixelFormat::Rgba64:
      return "64bppRGBA";
    case PixelFormat::Prgba64:
      return "64bppPRGBA";
    case PixelFormat::Cmyk64:
      return "64bppCMYK";
    case PixelFormat::Gray32Float:
      return "32bppGrayFloat";
  }
  return "unknown";
}

const char* ContainerName(Container c) {
  switch (c) {
    case Container::Unknown:
      return "unknown";
    case Container::Jpeg:
      return "JPEG";
    case Container::Png:
      return "PNG";
    case Container::Gif:
      return "GIF";
    case Container::Tiff:
      return "TIFF";
    case Container::Bmp:
      return "BMP";
    case Container::Ico:
      return "ICO";
    case Container::Webp:
      return "WebP";
    case Container::Avif:
      return "AVIF";
  }
  return "unknown";
}

// Scales the three colour bytes of count BGRA pixels by alpha/255 in place, rounding to nearest;
// opaque pixels are skipped. A channel of 200 at alpha 128 gives (25600 + 127) / 255 = 100, and
// alpha 0 gives 0.
void Premultiply(std::uint8_t* p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    unsigned a = p[3];
    if (a == 255) continue;
    p[0] = static_cast<std::uint8_t>((p[0] * a + 127) / 255);
    p[1] = static_cast<std::uint8_t>((p[1] * a + 127) / 255);
    p[2] = static_cast<std::uint8_t>((p[2] * a + 127) / 255);
  }
}

// Checks that a buffer of size bytes holds height rows of rowBytes at stride, the last row
// unpadded. A zero height passes with any size once the buffer is non-null and stride covers a
// row.
HResult CheckCopyArgs(std::uint32_t height, std::size_t rowBytes, const std::uint8_t* buffer,
                      std::size_t stride, std::size_t size) {
  if (!buffer) return kInvalidArg;
  if (stride < rowBytes) return kInvalidArg;
  if (height == 0) return kOk;
  // stride × (height − 1) + rowBytes, without wrapping
  std::uint64_t rows = height - 1;
  // Refuses when rows × stride + rowBytes would exceed 64 bits; stride is zero only when rowBytes
  // is too, and then the division is skipped.
  if (stride != 0 && rows > (UINT64_MAX - rowBytes) / stride) return kErrInsufficientBuffer;
  if (size < rows * stride + rowBytes) return kErrInsufficientBuffer;
  return kOk;
}

// Writes one straight BGRA row as format; src and dst may be the same row. Pbgra32 premultiplies,
// Bgr32 forces alpha to 255, Bgr24 drops it, and any other format leaves dst untouched.
void StoreBgraRow(const std::uint8_t* src, std::uint32_t width, PixelFormat format,
                  std::uint8_t* dst) {
  switch (format) {
    case PixelFormat::Bgra32:
      if (src != dst) std::memmove(dst, src, static_cast<std::size_t>(width) * 4);
      break;
    case PixelFormat::Pbgra32:
      if (src != dst) std::memmove(dst, src, static_cast<std::size_t>(width) * 4);
      Premultiply(dst, width);
      break;
    case PixelFormat::Bgr32:
      for (std::uint32_t x = 0; x < width; ++x) {
        dst[4 * x] = src[4 * x];
        dst[4 * x + 1] = src[4 * x + 1];
        dst[4 * x + 2] = src[4 * x + 2];
        dst[4 * x + 3] = 255;
      }
      break;
    case PixelFormat::Bgr24:
      for (std::uint32_t x = 0; x < width; ++x) {
        dst[3 * x] = src[4 * x];
        dst[3 * x + 1] = src[4 * x + 1];
        dst[3 * x + 2] = src[4 * x + 2];
      }
      break;
    default:
      break;
  }
}

// The base frame gives kNotImpl for CMYK copies.
HResult Frame::CopyCmyk(std::uint8_t*, std::size_t, std::size_t) { return kNotImpl; }

// Decodes the whole frame once into a buffer with rows padded to 4 bytes (width 5 at 24 bits: 15
// rounds to 16), then hands the sink bands of bandRows rows; height 10 with bandRows 4 gives bands
// of 4, 4 and 2. A sink returning false stops the rest, but the result is still kOk.
HResult Frame::CopyPixelsInBands(PixelFormat format, std::uint32_t bandRows, const BandSink& sink) {
  if (bandRows == 0 || !sink) return kInvalidArg;
  const std::uint32_t bits = BitsPerPixel(format);
  if (bits != 24 && bits != 32) return kInvalidArg;
  const std::size_t stride = (static_cast<std::size_t>(Width()) * (bits / 8) + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> all;
  try {
    all.resize(stride * Height());
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  const HResult hr = CopyPixels(format, all.data(), stride, all.size());
  if (Failed(hr)) return hr;
  for (std::uint32_t y = 0; y < Height(); y += bandRows) {
    const std::uint32_t n = std::min(bandRows, Height() - y);
    if (!sink(all.data() + y * stride, y, n, stride)) break;
  }
  return kOk;
}

namespace {
// This thread's cancel flag, not owned: the atomic must outlive its time here; null means decodes
// are never cancelled.
thread_local const std::atomic<bool>* t_cancel = nullptr;
}  // namespace

void SetThreadCancelFlag(const std::atomic<bool>* flag) { t_cancel = flag; }

// Polled between rows, such as before each PNG row; a request takes effect at the next check.
bool CancelRequested() { return t_cancel && t_cancel->load(std::memory_order_relaxed); }

// Offers the bytes to each decoder factory in turn; the first that recognises them decides, so a
// PNG with a broken header yields kErrBadHeader rather than being tried as TIFF or BMP. Only
// kErrUnknownImageFormat passes to the next.
HResult CreateDecoderFromMemory(Bytes bytes, std::unique_ptr<Decoder>* out) {
  if (!out) return kPointer;
  out->reset();
  if (!bytes || bytes->empty()) return kErrUnknownImageFormat;
  using Factory = HResult (*)(Bytes, std::unique_ptr<Decoder>*);
  static const Factory kFactories[] = {CreateJpegDecoder, CreatePngDecoder, CreateGifDecoder,
                                       CreateTiffDecoder, CreateBmpDecoder, CreateIcoDecoder};
  for (Factory f : kFactories) {
    HResult hr = f(bytes, out);
    if (hr != kErrUnknownImageFormat) return hr;
  }
  return kErrUnknownImageFormat;
}

}  // namespace img
