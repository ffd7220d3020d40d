// Camera raw files: finding the JPEG previews they embed. Nothing here
// decodes; the walk only reads directory entries and box headers, each read
// checked against the file's size first.
#include "imaging/pixels/raw_preview.h"

#include <algorithm>
#include <cstring>

#include "imaging/byte_reader.h"

namespace img {

namespace {

// Real raw files have two to six directories (IFD0, a thumbnail, one or two
// SubIFDs, EXIF); 64 is far beyond any camera and still cheap.
constexpr std::size_t kMaxDirectories = 64;
// IFD0 and the directories chained after it.
constexpr std::size_t kMaxChain = 16;
// SubIFDs of SubIFDs (DNG nests at most one level; EXIF is one more).
constexpr int kMaxSubIfdDepth = 3;
// A directory claiming more entries than this is not read (cameras write a
// few dozen; TIFF allows 65,535, which would cost nothing but means damage).
constexpr std::uint32_t kMaxEntries = 1000;
// SubIFD pointers taken from one tag.
constexpr std::uint32_t kMaxSubIfds = 16;
// Distinct JPEGs kept from one file.
constexpr std::size_t kMaxJpegs = 32;
// CR3 boxes: nesting depth and the number visited in one file.
constexpr int kMaxBoxDepth = 6;
constexpr std::size_t kMaxBoxes = 4096;
// Where a PRVW or THMB box's JPEG may start after the box header.
constexpr std::size_t kMaxJpegLead = 32;

constexpr std::uint16_t kTagRw2SensorWidth = 2;  // RW2 IFD0 only
constexpr std::uint16_t kTagRw2SensorHeight = 3;
constexpr std::uint16_t kTagRw2JpgFromRaw = 46;
constexpr std::uint16_t kTagImageWidth = 256;
constexpr std::uint16_t kTagImageLength = 257;
constexpr std::uint16_t kTagCompression = 259;
constexpr std::uint16_t kTagPhotometric = 262;
constexpr std::uint16_t kTagStripOffsets = 273;
constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagStripByteCounts = 279;
constexpr std::uint16_t kTagSubIfds = 330;
constexpr std::uint16_t kTagJpegOffset = 513;
constexpr std::uint16_t kTagJpegLength = 514;
constexpr std::uint16_t kTagExifIfd = 34665;
constexpr std::uint16_t kTagDngVersion = 50706;

constexpr std::uint32_t kPhotometricCfa = 32803;
constexpr std::uint32_t kPhotometricLinearRaw = 34892;

constexpr std::uint8_t kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                         0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
constexpr std::uint8_t kPreviewUuid[16] = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                           0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};

bool Is(const std::uint8_t* p, const char* text) { return std::memcmp(p, text, 4) == 0; }

// A TIFF structure within the file: its bytes (a CR3's CMT1 box holds one of
// its own) and byte order.
struct Tiff {
  const std::uint8_t* data;
  std::size_t size;
  bool be;
};

unsigned TypeSize(std::uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
}

// One directory entry whose value lies wholly inside the structure.
struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint64_t valueAt = 0;
  std::uint64_t valueBytes = 0;
};

bool ReadEntry(const Tiff& t, std::size_t at, Entry* e) {
  e->tag = Load16(t.data + at, t.be);
  e->type = Load16(t.data + at + 2, t.be);
  e->count = Load32(t.data + at + 4, t.be);
  const unsigned each = TypeSize(e->type);
  if (each == 0) return false;
  e->valueBytes = std::uint64_t{each} * e->count;
  e->valueAt = e->valueBytes <= 4 ? at + 8 : Load32(t.data + at + 8, t.be);
  return e->valueAt <= t.size && e->valueBytes <= t.size - e->valueAt;
}

// The i-th value of an integer entry (BYTE, UNDEFINED, SHORT, LONG or IFD).
bool UIntAt(const Tiff& t, const Entry& e, std::uint32_t i, std::uint32_t* v) {
  if (i >= e.count) return false;
  const std::uint8_t* p = t.data + e.valueAt;
  switch (e.type) {
    case 1:
    case 7:
      *v = p[i];
      return true;
    case 3:
      *v = Load16(p + 2 * std::size_t{i}, t.be);
      return true;
    case 4:
    case 13:
      *v = Load32(p + 4 * std::size_t{i}, t.be);
      return true;
    default:
      return false;
  }
}

bool OneUInt(const Tiff& t, const Entry& e, std::uint32_t* v) {
  return e.count == 1 && UIntAt(t, e, 0, v);
}

// What one directory says about pictures.
struct Dir {
  std::uint32_t width = 0, height = 0;
  std::uint32_t compression = 0, photometric = 0;
  std::uint32_t orientation = 0;
  bool oneStrip = false;  // exactly one strip offset and one byte count
  std::uint32_t stripOffset = 0, stripBytes = 0;
  bool haveJpegOffset = false, haveJpegLength = false;
  std::uint32_t jpegOffset = 0, jpegLength = 0;
  std::uint64_t rw2JpegAt = 0, rw2JpegBytes = 0;
  std::uint32_t rw2Width = 0, rw2Height = 0;
  bool dng = false;
  std::vector<std::uint32_t> subIfds;
  std::uint32_t exif = 0;
  std::uint32_t next = 0;
};

bool ReadDir(const Tiff& t, std::uint64_t off, Dir* d) {
  if (off > t.size || t.size - off < 2) return false;
  const std::uint32_t n = Load16(t.data + off, t.be);
  if (n == 0 || n > kMaxEntries) return false;
  const std::uint64_t table = 2 + std::uint64_t{12} * n;
  if (table > t.size - off) return false;
  // The next-directory pointer may be missing at the very end of a file.
  if (t.size - off - table >= 4) d->next = Load32(t.data + off + table, t.be);
  std::uint32_t stripCount = 0, byteCountCount = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    Entry e;
    if (!ReadEntry(t, static_cast<std::size_t>(off + 2 + std::uint64_t{12} * k), &e)) continue;
    switch (e.tag) {
      case kTagImageWidth:
        OneUInt(t, e, &d->width);
        break;
      case kTagImageLength:
        OneUInt(t, e, &d->height);
        break;
      case kTagCompression:
        OneUInt(t, e, &d->compression);
        break;
      case kTagPhotometric:
        OneUInt(t, e, &d->photometric);
        break;
      case kTagOrientation:
        OneUInt(t, e, &d->orientation);
        break;
      case kTagStripOffsets:
        stripCount = e.count;
        OneUInt(t, e, &d->stripOffset);
        break;
      case kTagStripByteCounts:
        byteCountCount = e.count;
        OneUInt(t, e, &d->stripBytes);
        break;
      case kTagJpegOffset:
        d->haveJpegOffset = OneUInt(t, e, &d->jpegOffset);
        break;
      case kTagJpegLength:
        d->haveJpegLength = OneUInt(t, e, &d->jpegLength);
        break;
      case kTagSubIfds:
        for (std::uint32_t i = 0; i < e.count && i < kMaxSubIfds; ++i) {
          std::uint32_t v = 0;
          if (UIntAt(t, e, i, &v) && v) d->subIfds.push_back(v);
        }
        break;
      case kTagExifIfd:
        OneUInt(t, e, &d->exif);
        break;
      case kTagDngVersion:
        d->dng = true;
        break;
      case kTagRw2JpgFromRaw:
        if (e.type == 7) d->rw2JpegAt = e.valueAt, d->rw2JpegBytes = e.valueBytes;
        break;
      case kTagRw2SensorWidth:
        OneUInt(t, e, &d->rw2Width);
        break;
      case kTagRw2SensorHeight:
        OneUInt(t, e, &d->rw2Height);
        break;
      default:
        break;
    }
  }
  d->oneStrip = stripCount == 1 && byteCountCount == 1;
  return true;
}

bool Decodable(const JpegFrameInfo& f) {
  const bool huffmanOrArithmetic = f.marker == 0xC0 || f.marker == 0xC1 || f.marker == 0xC2 ||
                                   f.marker == 0xC9 || f.marker == 0xCA;
  return huffmanOrArithmetic && f.precision == 8 &&
         (f.components == 1 || f.components == 3 || f.components == 4) && f.width > 0 &&
         f.height > 0;
}

// Everything a walk finds; `base` is where the structure being walked starts
// in the file.
struct Found {
  const std::uint8_t* file;
  std::size_t fileSize;
  RawPreviews* out;
  std::uint64_t cfaArea = 0;
  std::uint64_t otherArea = 0;
  std::uint32_t otherWidth = 0, otherHeight = 0;
  std::size_t boxes = 0;

  // A JPEG stream at file offset `off` of `len` bytes, when it is one the
  // decoder can show.
  void AddJpeg(std::uint64_t off, std::uint64_t len) {
    if (len == 0 || off > fileSize || len > fileSize - off || out->jpegs.size() >= kMaxJpegs) {
      return;
    }
    for (const RawJpeg& j : out->jpegs) {
      if (j.offset == off) return;
    }
    JpegFrameInfo info;
    if (!ReadJpegFrameInfo(file + off, static_cast<std::size_t>(len), &info) || !Decodable(info)) {
      return;
    }
    out->jpegs.push_back(RawJpeg{static_cast<std::size_t>(off), static_cast<std::size_t>(len),
                                 info.width, info.height});
  }

  void Size(std::uint32_t w, std::uint32_t h, bool sensorData) {
    const std::uint64_t area = std::uint64_t{w} * h;
    if (area == 0) return;
    if (sensorData && area > cfaArea) {
      cfaArea = area;
      out->sensorWidth = w, out->sensorHeight = h;
    } else if (!sensorData && area > otherArea) {
      otherArea = area;
      otherWidth = w, otherHeight = h;
    }
  }

  void Finish() {
    if (cfaArea == 0) out->sensorWidth = otherWidth, out->sensorHeight = otherHeight;
    std::stable_sort(out->jpegs.begin(), out->jpegs.end(), [](const RawJpeg& a, const RawJpeg& b) {
      const std::uint64_t areaA = std::uint64_t{a.width} * a.height;
      const std::uint64_t areaB = std::uint64_t{b.width} * b.height;
      return areaA != areaB ? areaA > areaB : a.length > b.length;
    });
  }
};

// The directories of a TIFF structure that starts `base` bytes into the file:
// IFD0 and its chain, their SubIFDs and EXIF directories, with an explicit
// stack, each directory visited once.
void WalkTiff(const Tiff& t, std::uint64_t base, std::uint32_t ifd0, bool rw2, Found* f) {
  struct Pending {
    std::uint64_t off;
    int depth;
    bool chain;  // IFD0 or a directory chained after it
    bool exif;
  };
  std::vector<Pending> stack{{ifd0, 0, true, false}};
  std::vector<std::uint64_t> seen;
  std::size_t chainLength = 0;
  while (!stack.empty() && seen.size() < kMaxDirectories) {
    const Pending p = stack.back();
    stack.pop_back();
    if (p.off == 0 || std::find(seen.begin(), seen.end(), p.off) != seen.end()) continue;
    seen.push_back(p.off);
    Dir d;
    if (!ReadDir(t, p.off, &d)) continue;
    if (p.off == ifd0) {
      if (d.orientation >= 1 && d.orientation <= 8) f->out->orientation = d.orientation;
      if (rw2) {
        f->Size(d.rw2Width, d.rw2Height, false);
        f->AddJpeg(base + d.rw2JpegAt, d.rw2JpegBytes);
      }
    }
    if (d.haveJpegOffset && d.haveJpegLength) f->AddJpeg(base + d.jpegOffset, d.jpegLength);
    // A JPEG-compressed directory of one strip holding a picture (not the
    // sensor data, whose JPEG is lossless and is refused by its frame type).
    const bool sensorData =
        d.photometric == kPhotometricCfa || d.photometric == kPhotometricLinearRaw;
    if ((d.compression == 6 || d.compression == 7) && d.oneStrip && !sensorData) {
      f->AddJpeg(base + d.stripOffset, d.stripBytes);
    }
    if (!p.exif) f->Size(d.width, d.height, sensorData);
    if (p.chain && d.next && ++chainLength < kMaxChain) {
      stack.push_back({d.next, p.depth, true, false});
    }
    if (p.depth < kMaxSubIfdDepth) {
      for (std::uint32_t s : d.subIfds) stack.push_back({s, p.depth + 1, false, false});
      if (d.exif) stack.push_back({d.exif, p.depth + 1, false, true});
    }
  }
}

bool TiffHeaderOf(const std::uint8_t* data, std::size_t size, bool* be, std::uint32_t* ifd0,
                  std::uint16_t* magic) {
  if (!data || size < 8) return false;
  if (data[0] == 'I' && data[1] == 'I') {
    *be = false;
  } else if (data[0] == 'M' && data[1] == 'M') {
    *be = true;
  } else {
    return false;
  }
  *magic = Load16(data + 2, *be);
  if (*magic != 42 && *magic != 0x4F52 && *magic != 0x5352 && *magic != 0x55) return false;
  *ifd0 = Load32(data + 4, *be);
  return true;
}

void WalkRaf(const std::uint8_t* data, std::size_t size, Found* f) {
  // The header: the 16-byte signature, a format version, the camera's id
  // and name, a directory version and 20 bytes more, then the JPEG's offset
  // and length, big-endian.
  if (size < 92) return;
  f->AddJpeg(ByteReader::Be32(data + 84), ByteReader::Be32(data + 88));
}

struct Box {
  std::uint64_t payload = 0;
  std::uint64_t end = 0;
  const std::uint8_t* type = nullptr;
};

// The box at `at`, lying wholly before `limit`.
bool ReadBox(const std::uint8_t* data, std::uint64_t at, std::uint64_t limit, Box* b) {
  if (at > limit || limit - at < 8) return false;
  std::uint64_t size = ByteReader::Be32(data + at);
  std::uint64_t header = 8;
  if (size == 1) {
    if (limit - at < 16) return false;
    size = Load64(data + at + 8, true);
    header = 16;
  } else if (size == 0) {
    size = limit - at;  // to the end of its parent
  }
  if (size < header || size > limit - at) return false;
  b->type = data + at + 4;
  b->payload = at + header;
  b->end = at + size;
  return true;
}

// A track's first sample, from its sample table: the full-size JPEG of a CR3
// is track 1's one sample.
void TrackSample(const std::uint8_t* data, const Box& stbl, Found* f) {
  std::uint64_t sampleBytes = 0, sampleAt = 0;
  Box b;
  for (std::uint64_t at = stbl.payload; ReadBox(data, at, stbl.end, &b); at = b.end) {
    if (++f->boxes > kMaxBoxes) return;
    const std::uint64_t n = b.end - b.payload;
    const std::uint8_t* p = data + b.payload;
    if (Is(b.type, "stsz") && n >= 12) {
      sampleBytes = ByteReader::Be32(p + 4);
      if (sampleBytes == 0 && ByteReader::Be32(p + 8) >= 1 && n >= 16) {
        sampleBytes = ByteReader::Be32(p + 12);
      }
    } else if (Is(b.type, "stco") && n >= 12 && ByteReader::Be32(p + 4) >= 1) {
      sampleAt = ByteReader::Be32(p + 8);
    } else if (Is(b.type, "co64") && n >= 16 && ByteReader::Be32(p + 4) >= 1) {
      sampleAt = Load64(p + 8, true);
    }
  }
  if (sampleAt && sampleBytes) f->AddJpeg(sampleAt, sampleBytes);
}

void WalkCr3(const std::uint8_t* data, std::size_t size, Found* f) {
  struct Range {
    std::uint64_t from, to;
    int depth;
  };
  std::vector<Range> stack{{0, size, 0}};
  while (!stack.empty()) {
    const Range r = stack.back();
    stack.pop_back();
    Box b;
    for (std::uint64_t at = r.from; ReadBox(data, at, r.to, &b); at = b.end) {
      if (++f->boxes > kMaxBoxes) return;
      const std::uint64_t n = b.end - b.payload;
      const bool deeper = r.depth + 1 < kMaxBoxDepth;
      if (Is(b.type, "moov") || Is(b.type, "trak") || Is(b.type, "mdia") || Is(b.type, "minf")) {
        if (deeper) stack.push_back({b.payload, b.end, r.depth + 1});
      } else if (Is(b.type, "stbl")) {
        TrackSample(data, b, f);
      } else if (Is(b.type, "uuid") && n >= 16) {
        // The maker's box (metadata and the thumbnail) holds boxes right
        // after its id; the preview's box has 8 bytes more before its PRVW.
        const std::uint8_t* id = data + b.payload;
        if (deeper && std::memcmp(id, kCanonUuid, 16) == 0) {
          stack.push_back({b.payload + 16, b.end, r.depth + 1});
        } else if (deeper && std::memcmp(id, kPreviewUuid, 16) == 0 && n >= 24) {
          stack.push_back({b.payload + 24, b.end, r.depth + 1});
        }
      } else if (Is(b.type, "PRVW") || Is(b.type, "THMB")) {
        // A short header (version, size, the JPEG's length) comes first.
        const std::uint64_t lead = std::min<std::uint64_t>(n, kMaxJpegLead);
        for (std::uint64_t k = 0; k + 3 <= lead; ++k) {
          const std::uint8_t* p = data + b.payload + k;
          if (p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
            f->AddJpeg(b.payload + k, n - k);
            break;
          }
        }
      } else if (Is(b.type, "CMT1")) {
        // IFD0 of the pictures, as a TIFF structure of its own.
        bool be = false;
        std::uint32_t ifd0 = 0;
        std::uint16_t magic = 0;
        const std::uint8_t* p = data + b.payload;
        const std::size_t len = static_cast<std::size_t>(n);
        if (TiffHeaderOf(p, len, &be, &ifd0, &magic) && magic == 42) {
          Dir d;
          if (ReadDir(Tiff{p, len, be}, ifd0, &d)) {
            if (d.orientation >= 1 && d.orientation <= 8) f->out->orientation = d.orientation;
            f->Size(d.width, d.height, false);
          }
        }
      }
    }
  }
}

}  // namespace

bool RawTiffHeader(const std::uint8_t* data, std::size_t size, bool* bigEndian,
                   std::uint32_t* ifd0) {
  std::uint16_t magic = 0;
  return TiffHeaderOf(data, size, bigEndian, ifd0, &magic);
}

RawContainer SniffRawContainer(const std::uint8_t* data, std::size_t size) {
  if (!data) return RawContainer::None;
  if (size >= 16 && std::memcmp(data, "FUJIFILMCCD-RAW ", 16) == 0) return RawContainer::Raf;
  if (size >= 12 && Is(data + 4, "ftyp") && Is(data + 8, "crx ")) return RawContainer::Cr3;
  bool be = false;
  std::uint32_t ifd0 = 0;
  if (RawTiffHeader(data, size, &be, &ifd0)) return RawContainer::Tiff;
  return RawContainer::None;
}

bool IsRawBySignature(const std::uint8_t* data, std::size_t size) {
  const RawContainer c = SniffRawContainer(data, size);
  if (c == RawContainer::Raf || c == RawContainer::Cr3) return true;
  if (c != RawContainer::Tiff) return false;
  bool be = false;
  std::uint32_t ifd0 = 0;
  std::uint16_t magic = 0;
  TiffHeaderOf(data, size, &be, &ifd0, &magic);
  if (magic != 42) return true;                                     // ORF, RW2
  if (size >= 10 && data[8] == 'C' && data[9] == 'R') return true;  // CR2
  Dir d;
  return ReadDir(Tiff{data, size, be}, ifd0, &d) && d.dng;
}

bool FindRawPreviews(const std::uint8_t* data, std::size_t size, RawPreviews* out) {
  *out = RawPreviews();
  Found f{data, size, out};
  switch (SniffRawContainer(data, size)) {
    case RawContainer::Tiff: {
      bool be = false;
      std::uint32_t ifd0 = 0;
      std::uint16_t magic = 0;
      TiffHeaderOf(data, size, &be, &ifd0, &magic);
      WalkTiff(Tiff{data, size, be}, 0, ifd0, magic == 0x55, &f);
      break;
    }
    case RawContainer::Raf:
      WalkRaf(data, size, &f);
      break;
    case RawContainer::Cr3:
      WalkCr3(data, size, &f);
      break;
    case RawContainer::None:
      return false;
  }
  f.Finish();
  return true;
}

bool ReadJpegFrameInfo(const std::uint8_t* data, std::size_t size, JpegFrameInfo* out) {
  if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  std::size_t at = 2;
  while (at < size) {
    if (data[at] != 0xFF) return false;
    while (at < size && data[at] == 0xFF) ++at;  // fill bytes
    if (at >= size) return false;
    const std::uint8_t m = data[at++];
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;  // markers without a length
    if (m == 0xD8 || m == 0xD9 || m == 0xDA) return false;
    if (size - at < 2) return false;
    const std::size_t len = ByteReader::Be16(data + at);
    if (len < 2 || len > size - at) return false;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (len < 8) return false;
      out->marker = m;
      out->precision = data[at + 2];
      out->height = ByteReader::Be16(data + at + 3);
      out->width = ByteReader::Be16(data + at + 5);
      out->components = data[at + 7];
      return true;
    }
    at += len;
  }
  return false;
}

}  // namespace img
