// The field types of TIFF directory entries (classic and BigTIFF): their
// codes as stored, the bytes one value of each takes, and the questions
// several readers and writers ask of a type.
#pragma once

#include <cstdint>

namespace img {

// Entries keep the code as the file stores it (a plain 16-bit number), so a
// type no reader knows survives; these names compare with it directly.
enum TiffType : std::uint16_t {
  kTiffByte = 1,
  kTiffAscii = 2,
  kTiffShort = 3,
  kTiffLong = 4,
  kTiffRational = 5,  // two LONGs, numerator first
  kTiffSByte = 6,
  kTiffUndefined = 7,
  kTiffSShort = 8,
  kTiffSLong = 9,
  kTiffSRational = 10,  // two SLONGs, numerator first
  kTiffFloat = 11,
  kTiffDouble = 12,
  kTiffIfd = 13,  // a LONG that points at a directory
  // BigTIFF's 64-bit types.
  kTiffLong8 = 16,
  kTiffSLong8 = 17,
  kTiffIfd8 = 18,
};

// Bytes of one value of a TIFF field type; 0 for a type no reader knows.
constexpr std::uint32_t TiffTypeSize(std::uint16_t type) {
  switch (type) {
    case kTiffByte:
    case kTiffAscii:
    case kTiffSByte:
    case kTiffUndefined:
      return 1;
    case kTiffShort:
    case kTiffSShort:
      return 2;
    case kTiffLong:
    case kTiffSLong:
    case kTiffFloat:
    case kTiffIfd:
      return 4;
    case kTiffRational:
    case kTiffSRational:
    case kTiffDouble:
    case kTiffLong8:
    case kTiffSLong8:
    case kTiffIfd8:
      return 8;
    default:
      return 0;
  }
}

// The signed integer types (SBYTE, SSHORT, SLONG, SRATIONAL, SLONG8).
constexpr bool IsTiffSigned(std::uint16_t type) {
  return type == kTiffSByte || type == kTiffSShort || type == kTiffSLong ||
         type == kTiffSRational || type == kTiffSLong8;
}

// The unsigned integer types a directory offset is stored as: LONG, IFD and
// BigTIFF's LONG8 and IFD8.
constexpr bool IsTiffOffsetType(std::uint16_t type) {
  return type == kTiffLong || type == kTiffIfd || type == kTiffLong8 || type == kTiffIfd8;
}

// The offset types of BigTIFF, which hold 64-bit offsets.
constexpr bool IsTiffOffset8(std::uint16_t type) { return type == kTiffLong8 || type == kTiffIfd8; }

}  // namespace img
