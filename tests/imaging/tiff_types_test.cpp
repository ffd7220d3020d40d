// The TIFF field type table and the byte-order loads and stores the TIFF
// readers and writers share.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imaging/byte_reader.h"
#include "imaging/metadata/tiff_types.h"

namespace {

using namespace img;

TEST(TiffTypes, SizeAndKindOfEveryCode) {
  struct Row {
    std::uint16_t code;
    std::uint32_t size;
    bool isSigned, offset, offset8;
  };
  const Row rows[] = {
      {0, 0, false, false, false},   // no type
      {1, 1, false, false, false},   // BYTE
      {2, 1, false, false, false},   // ASCII
      {3, 2, false, false, false},   // SHORT
      {4, 4, false, true, false},    // LONG
      {5, 8, false, false, false},   // RATIONAL
      {6, 1, true, false, false},    // SBYTE
      {7, 1, false, false, false},   // UNDEFINED
      {8, 2, true, false, false},    // SSHORT
      {9, 4, true, false, false},    // SLONG
      {10, 8, true, false, false},   // SRATIONAL
      {11, 4, false, false, false},  // FLOAT
      {12, 8, false, false, false},  // DOUBLE
      {13, 4, false, true, false},   // IFD
      {14, 0, false, false, false},  // unassigned
      {15, 0, false, false, false},  // unassigned
      {16, 8, false, true, true},    // LONG8
      {17, 8, true, false, false},   // SLONG8
      {18, 8, false, true, true},    // IFD8
      {19, 0, false, false, false},  // unknown
      {0xFFFF, 0, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(TiffTypeSize(r.code), r.size);
    EXPECT_EQ(IsTiffSigned(r.code), r.isSigned);
    EXPECT_EQ(IsTiffOffsetType(r.code), r.offset);
    EXPECT_EQ(IsTiffOffset8(r.code), r.offset8);
  }
  // The names are the codes files store.
  EXPECT_EQ(kTiffUndefined, 7);
  EXPECT_EQ(kTiffIfd, 13);
  EXPECT_EQ(kTiffLong8, 16);
  EXPECT_EQ(kTiffIfd8, 18);
}

TEST(ByteOrder, LoadsAndStoresInEitherOrder) {
  const std::uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  struct Row {
    unsigned width;
    bool bigEndian;
    std::uint64_t value;
  };
  const Row rows[] = {
      {1, false, 0x01},
      {1, true, 0x01},
      {2, false, 0x2301},
      {2, true, 0x0123},
      {3, true, 0x012345},  // IPTC's extended lengths come in any width
      {4, false, 0x67452301},
      {4, true, 0x01234567},
      {8, false, 0xEFCDAB8967452301},
      {8, true, 0x0123456789ABCDEF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.width * 2 + r.bigEndian);
    EXPECT_EQ(LoadUInt(bytes, r.width, r.bigEndian), r.value);
    std::uint8_t out[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0x5A};
    StoreUInt(out, r.value, r.width, r.bigEndian);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + r.width),
              std::vector<std::uint8_t>(bytes, bytes + r.width));
    EXPECT_EQ(out[r.width], r.width < 8 ? 0 : 0x5A) << "wrote past its width";
  }
  // The fixed widths agree with the general form and with the reader's own.
  for (bool be : {false, true}) {
    EXPECT_EQ(Load16(bytes, be), LoadUInt(bytes, 2, be));
    EXPECT_EQ(Load32(bytes, be), LoadUInt(bytes, 4, be));
    EXPECT_EQ(Load64(bytes, be), LoadUInt(bytes, 8, be));
    std::uint8_t out[8] = {};
    Store16(out, 0x0123, be);
    EXPECT_EQ(Load16(out, be), 0x0123);
    Store32(out, 0x89ABCDEF, be);
    EXPECT_EQ(Load32(out, be), 0x89ABCDEFu);
    Store64(out, 0xFEDCBA9876543210, be);
    EXPECT_EQ(Load64(out, be), 0xFEDCBA9876543210u);
  }
  EXPECT_EQ(Load16(bytes, false), ByteReader::Le16(bytes));
  EXPECT_EQ(Load16(bytes, true), ByteReader::Be16(bytes));
  EXPECT_EQ(Load32(bytes, false), ByteReader::Le32(bytes));
  EXPECT_EQ(Load32(bytes, true), ByteReader::Be32(bytes));
  // Only the low bytes of a wider value are stored.
  std::uint8_t two[2] = {};
  StoreUInt(two, 0x12345678, 2, true);
  EXPECT_EQ(two[0], 0x56);
  EXPECT_EQ(two[1], 0x78);
}

}  // namespace
