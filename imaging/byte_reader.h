// A bounds-checked reader over bytes the program does not trust. Every read
// past the end turns `ok` false, returns 0 and leaves the position alone;
// once false it stays false, so callers check it once per structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace img {

// Unsigned integers of 1 to 8 bytes in the byte order a format's header
// chooses (TIFF); the caller has checked that the bytes are there.
inline std::uint64_t LoadUInt(const std::uint8_t* p, unsigned bytes, bool bigEndian) {
  if (bytes > 8) bytes = 8;
  std::uint64_t v = 0;
  for (unsigned k = 0; k < bytes; ++k) {
    v |= std::uint64_t{p[bigEndian ? bytes - 1 - k : k]} << (8 * k);
  }
  return v;
}
inline void StoreUInt(std::uint8_t* p, std::uint64_t v, unsigned bytes, bool bigEndian) {
  if (bytes > 8) bytes = 8;
  for (unsigned k = 0; k < bytes; ++k) {
    p[bigEndian ? bytes - 1 - k : k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}
inline std::uint16_t Load16(const std::uint8_t* p, bool bigEndian) {
  return static_cast<std::uint16_t>(LoadUInt(p, 2, bigEndian));
}
inline std::uint32_t Load32(const std::uint8_t* p, bool bigEndian) {
  return static_cast<std::uint32_t>(LoadUInt(p, 4, bigEndian));
}
inline std::uint64_t Load64(const std::uint8_t* p, bool bigEndian) {
  return LoadUInt(p, 8, bigEndian);
}
inline void Store16(std::uint8_t* p, std::uint16_t v, bool bigEndian) {
  StoreUInt(p, v, 2, bigEndian);
}
inline void Store32(std::uint8_t* p, std::uint32_t v, bool bigEndian) {
  StoreUInt(p, v, 4, bigEndian);
}
inline void Store64(std::uint8_t* p, std::uint64_t v, bool bigEndian) {
  StoreUInt(p, v, 8, bigEndian);
}

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return size_; }
  std::size_t left() const { return pos_ <= size_ ? size_ - pos_ : 0; }
  const std::uint8_t* data() const { return data_; }
  const std::uint8_t* here() const { return data_ + pos_; }

  // Moves to an absolute offset (64-bit so offsets read from a file never wrap).
  bool Seek(std::uint64_t off) {
    if (!ok_ || off > size_) return Fail();
    pos_ = static_cast<std::size_t>(off);
    return true;
  }
  bool Skip(std::uint64_t n) {
    if (!ok_ || n > left()) return Fail();
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // True when n bytes can be read from the current position.
  bool Has(std::uint64_t n) const { return ok_ && n <= left(); }

  std::uint8_t U8() {
    if (!Has(1)) return Fail(), 0;
    return data_[pos_++];
  }
  std::uint16_t U16LE() {
    if (!Has(2)) return Fail(), 0;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::uint16_t U16BE() {
    if (!Has(2)) return Fail(), 0;
    std::uint16_t v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t U32LE() {
    if (!Has(4)) return Fail(), 0;
    std::uint32_t v = Le32(data_ + pos_);
    pos_ += 4;
    return v;
  }
  std::uint32_t U32BE() {
    if (!Has(4)) return Fail(), 0;
    std::uint32_t v = Be32(data_ + pos_);
    pos_ += 4;
    return v;
  }
  std::uint16_t U16(bool bigEndian) { return bigEndian ? U16BE() : U16LE(); }
  std::uint32_t U32(bool bigEndian) { return bigEndian ? U32BE() : U32LE(); }
  bool Read(void* out, std::size_t n) {
    if (!Has(n)) return Fail();
    if (n) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }

  static std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  static std::uint32_t Be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
  }
  static std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  static std::uint16_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  }

 private:
  bool Fail() {
    ok_ = false;
    return false;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The writing counterparts of the reads above, for bytes the program makes:
// a value stored at a place already known to be in bounds, or appended.
inline void PutU32(std::uint8_t* p, std::uint32_t v, bool bigEndian) {
  for (int k = 0; k < 4; ++k) {
    p[bigEndian ? k : 3 - k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  }
}
inline void AppendU16(std::vector<std::uint8_t>* out, std::uint16_t v, bool bigEndian) {
  const std::size_t at = out->size();
  out->resize(at + 2);
  (*out)[at + (bigEndian ? 0 : 1)] = static_cast<std::uint8_t>(v >> 8);
  (*out)[at + (bigEndian ? 1 : 0)] = static_cast<std::uint8_t>(v);
}
inline void AppendU32(std::vector<std::uint8_t>* out, std::uint32_t v, bool bigEndian) {
  const std::size_t at = out->size();
  out->resize(at + 4);
  PutU32(out->data() + at, v, bigEndian);
}

}  // namespace img
