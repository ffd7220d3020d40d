// Camera raw files: the JPEG previews their cameras embed, found by walking
// the file's own structure (TIFF directories, the RAF header, the CR3 boxes)
// without decoding any raw data. Every walk is bounded by the file's size and
// by fixed caps on the number and depth of the directories and boxes it
// visits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace img {

// The structure a raw file is built on, from its first bytes: TIFF
// directories (classic TIFF, and the ORF "IIRO"/"IIRS"/"MMOR" and RW2 "IIU"
// headers), the RAF header, or CR3 boxes ("ftyp" with the brand "crx ").
enum class RawContainer { None, Tiff, Raf, Cr3 };
RawContainer SniffRawContainer(const std::uint8_t* data, std::size_t size);

// True when the bytes say by themselves that they are a camera raw file:
// RAF, CR3, ORF, RW2, CR2 ("CR" after the TIFF header) or DNG (IFD0 carries
// DNGVersion). A NEF, ARW or PEF is a plain TIFF to the eye and is known by
// its name only.
bool IsRawBySignature(const std::uint8_t* data, std::size_t size);

// The byte order and first directory of a TIFF-structured raw file, its magic
// number 42 (TIFF), 0x4F52 or 0x5352 (ORF) or 0x55 (RW2). False for anything
// else.
bool RawTiffHeader(const std::uint8_t* data, std::size_t size, bool* bigEndian,
                   std::uint32_t* ifd0);

// One embedded JPEG: its bytes within the file and the size its frame header
// gives.
struct RawJpeg {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct RawPreviews {
  // Every distinct JPEG that a decoder can show (baseline, extended or
  // progressive, 8 bits, one, three or four components), the largest first
  // by pixel count, equal ones by byte count.
  std::vector<RawJpeg> jpegs;
  // The file's own orientation (IFD0 tag 274, for CR3 the CMT1 directory's),
  // 1 to 8; 0 when the file gives none, so that the preview's own applies.
  std::uint32_t orientation = 0;
  // The raw image's size: the directory holding the sensor data (colour
  // filter array or linear raw) where there is one, else the largest image
  // size a directory declares; 0 × 0 when the file gives none.
  std::uint32_t sensorWidth = 0;
  std::uint32_t sensorHeight = 0;
};

// Walks a raw file of any of the containers above. False when the container
// is not recognised; true otherwise, with `jpegs` possibly empty.
bool FindRawPreviews(const std::uint8_t* data, std::size_t size, RawPreviews* out);

// The frame header of the JPEG stream at data[0, size): its marker (0xC0 to
// 0xCF), sample precision, size and component count. False when the bytes
// do not start with SOI or end, or reach the scan, before a frame header.
struct JpegFrameInfo {
  std::uint8_t marker = 0;
  std::uint8_t precision = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t components = 0;
};
bool ReadJpegFrameInfo(const std::uint8_t* data, std::size_t size, JpegFrameInfo* out);

}  // namespace img
