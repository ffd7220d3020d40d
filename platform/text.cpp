// Text conversions that are the same on every platform.
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace platform {

std::wstring Utf16LeToWide(const std::uint8_t* data, std::size_t size) {
  std::wstring out;
  const std::size_t n = size / 2 * 2;
  out.reserve(n / 2);
  auto unit = [data](std::size_t i) {
    return static_cast<std::uint32_t>(data[i]) | (static_cast<std::uint32_t>(data[i + 1]) << 8);
  };
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    std::uint32_t c = unit(i);
    if constexpr (sizeof(wchar_t) == 2) {
      out += static_cast<wchar_t>(c);
    } else {
      // Pair surrogates into one code point; a lone one becomes U+FFFD.
      if (c >= 0xD800 && c <= 0xDBFF && i + 3 < n) {
        const std::uint32_t lo = unit(i + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
          i += 2;
          continue;
        }
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

}  // namespace platform
