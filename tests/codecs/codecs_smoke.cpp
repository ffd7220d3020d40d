// Check of the cross-built codec libraries: decodes each file named on the
// command line, HEIC through libheif.dll (loaded at run time from the
// program's folder, as the viewer will load it, so that a user can replace
// it) and JPEG XL through the statically linked libjxl, and prints one line
// per file:
//
//   NAME ok WIDTHxHEIGHT R,G,B      the pixel at X,Y as 8-bit RGB
//   NAME error MESSAGE
//
// Usage: codecs_smoke X Y FILE...   Exits with 0 when every file decoded.
#include <windows.h>

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>
#include <libheif/heif.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/owned.h"

namespace {

// Traits for Owned: a null HMODULE means no module, and releasing one calls FreeLibrary.
struct ModuleTraits {
  using Type = HMODULE;
  static HMODULE Invalid() { return nullptr; }
  static void Release(HMODULE m) { FreeLibrary(m); }
};
using Module = Owned<ModuleTraits>;

// A decoded picture reduced to what the check prints.
struct Decoded {
  // ok is set only by Pick on success. A Fail result carries just the error text, with the size
  // and colour left at zero.
  bool ok = false;
  std::string error;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t rgb[3] = {0, 0, 0};
};

// The message on one line: libheif ends some with a newline.
Decoded Fail(std::string message) {
  // Strips any run of trailing CR and LF, so "msg\r\n" becomes "msg". A message made only of line
  // breaks becomes empty.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  Decoded d;
  d.error = std::move(message);
  return d;
}

// Takes the pixel at (x, y) of interleaved 8-bit RGB rows.
Decoded Pick(const uint8_t* rows, size_t stride, uint32_t width, uint32_t height, uint32_t x,
             uint32_t y) {
  // The bounds check must come before the address arithmetic below. The message names both the
  // requested pixel and the size, for example "pixel 10,0 is outside 4x4".
  if (x >= width || y >= height) {
    return Fail("pixel " + std::to_string(x) + "," + std::to_string(y) + " is outside " +
                std::to_string(width) + "x" + std::to_string(height));
  }
  Decoded d;
  d.ok = true;
  d.width = width;
  d.height = height;
  // Both terms are widened to size_t before multiplying, so y * stride cannot overflow 32 bits on
  // a large image. Each pixel is 3 bytes, so column x starts 3 * x bytes into its row.
  const uint8_t* p = rows + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
  std::memcpy(d.rgb, p, 3);
  return d;
}

// Returns false only if the file cannot be opened or the stream reports bad(). Reaching end of
// file is how the iterator copy stops, so eof is not a failure. An empty file yields true with an
// empty vector.
bool ReadFile(const char* path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The libheif entry points the check uses, from GetProcAddress. The types come
// from the header; the addresses from the DLL.
struct HeifApi {
  // Each pointer has the exact type of the header's declaration, so calls through it are checked
  // against the header. All of them stay null until LoadHeif fills them.
  decltype(&heif_get_version) get_version = nullptr;
  decltype(&heif_init) init = nullptr;
  decltype(&heif_deinit) deinit = nullptr;
  decltype(&heif_context_alloc) context_alloc = nullptr;
  decltype(&heif_context_free) context_free = nullptr;
  decltype(&heif_context_read_from_memory) read_from_memory = nullptr;
  decltype(&heif_context_get_primary_image_handle) primary_image_handle = nullptr;
  decltype(&heif_image_handle_release) handle_release = nullptr;
  decltype(&heif_decode_image) decode_image = nullptr;
  decltype(&heif_image_release) image_release = nullptr;
  decltype(&heif_image_get_width) image_width = nullptr;
  decltype(&heif_image_get_height) image_height = nullptr;
  decltype(&heif_image_get_plane_readonly) plane_readonly = nullptr;
};

template <typename F>
bool Resolve(HMODULE module, const char* name, F& out, std::string& missing) {
  FARPROC p = GetProcAddress(module, name);
  if (!p) {
    // The first missing name is added bare and later ones after ", ", giving for example
    // "heif_init, heif_deinit".
    missing += missing.empty() ? name : std::string(", ") + name;
    return false;
  }
  // Through void(*)(), the one function pointer type GCC lets any other
  // convert from without a cast warning.
  out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
  return true;
}

bool LoadHeif(HMODULE module, HeifApi& api, std::string& missing) {
  // Uses &= instead of && so every symbol is still looked up after a failure. That way missing
  // lists all absent names in one message, and ok ends false if any was absent.
  bool ok = true;
  ok &= Resolve(module, "heif_get_version", api.get_version, missing);
  ok &= Resolve(module, "heif_init", api.init, missing);
  ok &= Resolve(module, "heif_deinit", api.deinit, missing);
  ok &= Resolve(module, "heif_context_alloc", api.context_alloc, missing);
  ok &= Resolve(module, "heif_context_free", api.context_free, missing);
  ok &= Resolve(module, "heif_context_read_from_memory", api.read_from_memory, missing);
  ok &= Resolve(module, "heif_context_get_primary_image_handle", api.primary_image_handle, missing);
  ok &= Resolve(module, "heif_image_handle_release", api.handle_release, missing);
  ok &= Resolve(module, "heif_decode_image", api.decode_image, missing);
  ok &= Resolve(module, "heif_image_release", api.image_release, missing);
  ok &= Resolve(module, "heif_image_get_width", api.image_width, missing);
  ok &= Resolve(module, "heif_image_get_height", api.image_height, missing);
  ok &= Resolve(module, "heif_image_get_plane_readonly", api.plane_readonly, missing);
  return ok;
}

// The DLL from the program's own folder by its full name; the DLLs it needs
// in turn (libde265.dll) from that folder and the system's, never from the
// current directory or PATH.
Module LoadBeside(const wchar_t* name, std::string& error) {
  // Starts with MAX_PATH characters and doubles the buffer while the call fills it completely,
  // because a return equal to the buffer size means the path was cut short.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      error = "GetModuleFileNameW failed";
      return Module();
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Keeps the folder together with its trailing separator. If there is no separator, npos + 1
  // wraps to 0 and only name is left.
  path.erase(path.find_last_of(L"\\/") + 1);
  path += name;
  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a fully qualified path, which is why the full path is
  // built above. Dependent DLLs are then searched for in that folder and in System32.
  Module m(LoadLibraryExW(path.c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!m) error = "LoadLibraryExW failed with error " + std::to_string(GetLastError());
  return m;
}

Decoded DecodeHeif(const HeifApi& api, const std::vector<uint8_t>& data, uint32_t x, uint32_t y) {
  // Each libheif object is owned by a unique_ptr that uses its libheif release function as the
  // deleter, so every early Fail return frees what was made. The handle and image are wrapped
  // before their error checks, so a partly filled result is still released.
  std::unique_ptr<heif_context, decltype(api.context_free)> ctx(api.context_alloc(),
                                                                  api.context_free);
  if (!ctx) return Fail("heif_context_alloc failed");
  heif_error err = api.read_from_memory(ctx.get(), data.data(), data.size(), nullptr);
  if (err.code != heif_error_Ok) return Fail(err.message);

  heif_image_handle* raw_handle = nullptr;
  err = api.primary_image_handle(ctx.get(), &raw_handle);
  std::unique_ptr<heif_image_handle, decltype(api.handle_release)> handle(raw_handle,
                                                                          api.handle_release);
  if (err.code != heif_error_Ok) return Fail(err.message);

  heif_image* raw_image = nullptr;
  err = api.decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                         heif_chroma_interleaved_RGB, nullptr);
  std::unique_ptr<heif_image, decltype(api.image_release)> image(raw_image, api.image_release);
  if (err.code != heif_error_Ok) return Fail(err.message);

  int width = api.image_width(image.get(), heif_channel_interleaved);
  int height = api.image_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const uint8_t* rows = api.plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // The stride is in bytes and may exceed width * 3 because of row padding. A smaller stride could
  // not hold a row of RGB pixels, so it is refused along with a missing plane or a non-positive
  // size.
  if (!rows || width <= 0 || height <= 0 || stride < width * 3) {
    return Fail("libheif returned no interleaved RGB plane");
  }
  return Pick(rows, static_cast<size_t>(stride), static_cast<uint32_t>(width),
              static_cast<uint32_t>(height), x, y);
}

Decoded DecodeJxl(const std::vector<uint8_t>& data, uint32_t x, uint32_t y) {
  // The smart pointers from the C++ headers destroy the decoder and the runner on every return
  // path.
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  JxlThreadParallelRunnerPtr runner =
      JxlThreadParallelRunnerMake(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
  if (!dec || !runner) return Fail("the JPEG XL decoder could not be made");
  // The three setup calls run in order, and the || stops at the first one that fails.
  if (JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), data.data(), data.size()) != JXL_DEC_SUCCESS) {
    return Fail("the JPEG XL decoder could not be set up");
  }
  // Declares the buffer to be all the input there is. The loop then treats any later request for
  // more input as a truncated file.
  JxlDecoderCloseInput(dec.get());

  // Three channels, 8 bits each, native byte order, and 0 for no row alignment. Rows are therefore
  // packed at xsize * 3 bytes, the stride later passed to Pick.
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  JxlBasicInfo info{};
  std::vector<uint8_t> pixels;
  bool have_info = false;
  for (;;) {
    JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    switch (status) {
      case JXL_DEC_BASIC_INFO:
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
          return Fail("JxlDecoderGetBasicInfo failed");
        }
        have_info = true;
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t size = 0;
        // The size is computed in 64 bits so xsize * ysize * 3 cannot wrap; a 4 x 4 image must ask
        // for 48 bytes. Requiring basic info first ensures info holds the real size.
        if (!have_info ||
            JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS ||
            size != static_cast<uint64_t>(info.xsize) * info.ysize * 3) {
          return Fail("the JPEG XL output buffer size is not width x height x 3");
        }
        pixels.resize(size);
        if (JxlDecoderSetImageOutBuffer(dec.get(), &format, pixels.data(), pixels.size()) !=
            JXL_DEC_SUCCESS) {
          return Fail("JxlDecoderSetImageOutBuffer failed");
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        break;
      case JXL_DEC_SUCCESS:
        // An empty pixels vector means the decoder never asked for an output buffer.
        if (pixels.empty()) return Fail("the JPEG XL file ended without an image");
        return Pick(pixels.data(), static_cast<size_t>(info.xsize) * 3, info.xsize, info.ysize,
                    x, y);
      case JXL_DEC_NEED_MORE_INPUT:
        return Fail("the JPEG XL file is truncated");
      case JXL_DEC_ERROR:
        return Fail("the JPEG XL decoder failed");
      default:
        return Fail("unexpected JPEG XL decoder event " + std::to_string(status));
    }
  }
}

// The comparison is case-sensitive, so "photo.HEIC" reaches the "neither" branch.
bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: codecs_smoke X Y FILE...\n");
    return 2;
  }
  // strtoul yields 0 for text that is not a number, so a bad coordinate means pixel 0 rather than
  // an error.
  const auto x = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto y = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));

  std::string error;
  // The DLL is loaded, resolved and initialised once, before any file is read. Each failure here
  // exits with 1, while a usage error exits with 2.
  Module heif_dll = LoadBeside(L"libheif.dll", error);
  if (!heif_dll) {
    std::fprintf(stderr, "libheif.dll: %s\n", error.c_str());
    return 1;
  }
  HeifApi heif;
  std::string missing;
  if (!LoadHeif(heif_dll.get(), heif, missing)) {
    std::fprintf(stderr, "libheif.dll lacks %s\n", missing.c_str());
    return 1;
  }
  heif_error init = heif.init(nullptr);
  if (init.code != heif_error_Ok) {
    std::fprintf(stderr, "heif_init: %s\n", init.message);
    return 1;
  }
  // The version is packed as major * 1000000 + minor * 1000 + patch, so 11002 prints as 0.11.2.
  uint32_t jxl_version = JxlDecoderVersion();
  std::printf("libheif %s, libjxl %u.%u.%u\n", heif.get_version(), jxl_version / 1000000,
              jxl_version / 1000 % 1000, jxl_version % 1000);

  int failures = 0;
  // Files start at argv[3]. Each one prints exactly one line, and a failure is counted without
  // stopping the loop.
  for (int i = 3; i < argc; ++i) {
    std::string name = argv[i];
    std::vector<uint8_t> data;
    Decoded d;
    if (!ReadFile(argv[i], data)) {
      d = Fail("cannot read the file");
    } else if (EndsWith(name, ".heic")) {
      d = DecodeHeif(heif, data, x, y);
    } else if (EndsWith(name, ".jxl")) {
      d = DecodeJxl(data, x, y);
    } else {
      d = Fail("neither .heic nor .jxl");
    }
    // Only the last path component is printed. For a bare name, npos + 1 wraps to 0 and the whole
    // name is kept.
    std::string base = name.substr(name.find_last_of("\\/") + 1);
    if (d.ok) {
      std::printf("%s ok %ux%u %u,%u,%u\n", base.c_str(), d.width, d.height, d.rgb[0], d.rgb[1],
                  d.rgb[2]);
    } else {
      std::printf("%s error %s\n", base.c_str(), d.error.c_str());
      ++failures;
    }
  }
  // Pairs with heif_init above and runs while the DLL is still loaded, since heif_dll is freed
  // only when main returns.
  heif.deinit();
  // Exits with 0 only when every file decoded.
  return failures == 0 ? 0 : 1;
}
