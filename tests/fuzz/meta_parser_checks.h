// Checks shared by the container parser fuzz targets: besides not crashing,
// every unit a parser accepts must lie inside the buffer, in file order,
// without overlapping its neighbour; a violation aborts so the fuzzer keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "meta/parsers.h"

namespace fuzz_meta {

inline void Check(bool cond) {
  if (!cond) std::abort();
}

// [off, off + n) lies inside a buffer of `size` bytes.
inline bool Inside(std::uint64_t off, std::uint64_t n, std::uint64_t size) {
  // Comparing n against size - off, which cannot wrap once off <= size, avoids computing off + n;
  // with off = 10, n = 2^64 - 1 and size = 20 the sum would wrap and wrongly pass.
  return off <= size && n <= size - off;
}

inline void FuzzJpeg(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t total = size;
  std::vector<meta::detail::Seg> segs;
  std::uint64_t scan = 0;
  if (meta::detail::ParseJpeg(data, size, &segs, &scan)) {
    // Segments start after the two-byte start marker, and each must begin at or after the previous
    // one's end.
    std::uint64_t prev = 2;
    for (const meta::detail::Seg& s : segs) {
      Check(s.offset >= prev && Inside(s.offset, s.size, total) && s.size >= 2);
      prev = s.offset + s.size;
    }
    // The scan offset must follow every segment and hold the FF DA start-of-scan marker.
    Check(scan >= prev && Inside(scan, 4, total) && data[scan] == 0xFF && data[scan + 1] == 0xDA);
  }
}

inline void FuzzPng(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t total = size;
  std::vector<meta::detail::Chunk> chunks;
  if (meta::detail::ParsePng(data, size, &chunks)) {
    // Chunks follow the 8-byte PNG signature back to back; each spans a 4-byte length, a 4-byte
    // type, its data and a 4-byte CRC, so length + 12.
    std::uint64_t next = 8;
    for (const meta::detail::Chunk& c : chunks) {
      Check(c.offset == next && c.dataOffset == c.offset + 8 &&
            Inside(c.offset, c.length + 12, total));
      next = c.offset + c.length + 12;
      (void)meta::detail::IsTextChunk(c.type);
    }
    // An accepted chunk list must end with IEND.
    Check(!chunks.empty() && std::string(chunks.back().type) == "IEND");
  }
}

inline void FuzzWebp(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t total = size;
  std::vector<meta::detail::RiffChunk> riff;
  if (meta::detail::ParseWebp(data, size, &riff)) {
    // Chunks start after the 12-byte RIFF header.
    std::uint64_t next = 12;
    for (const meta::detail::RiffChunk& c : riff) {
      Check(c.offset == next && c.dataOffset == c.offset + 8 && Inside(c.offset, c.span, total));
      // A span is the 8-byte chunk header plus data, with at most one pad byte.
      Check(c.span == c.size + 8 || c.span == c.size + 9);
      next = c.offset + c.span;
    }
    std::vector<std::uint8_t> exif, xmp;
    // Called only so the blob extraction runs on accepted chunks; its output is not checked.
    meta::detail::WebpBlobs(data, size, riff, &exif, &xmp);
  }
}

inline void FuzzGif(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t total = size;
  std::vector<meta::detail::GifBlock> blocks;
  std::uint64_t first = 0, trailer = 0;
  if (meta::detail::ParseGif(data, size, &blocks, &first, &trailer)) {
    std::uint64_t next = first;
    for (const meta::detail::GifBlock& b : blocks) {
      // Blocks end strictly before the buffer's end, leaving room for the trailer byte.
      Check(b.offset == next && b.end > b.offset && b.end < total);
      Check(b.isComment || b.text.empty());
      Check(b.text.size() < b.end - b.offset);
      next = b.end;
    }
    // The trailer must sit right after the last block and be 0x3B.
    Check(trailer == next && trailer < total && data[trailer] == 0x3B);
  }
}

}  // namespace fuzz_meta
