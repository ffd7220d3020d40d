// Writing a TIFF file again with edited metadata, without touching its image
// data. Edits are laid over the file's own bytes: every byte nobody edited
// stays at its offset, so strips and tiles (in any compression), later pages,
// SubIFD and private directories and maker notes whose inner offsets count
// from the file's start all stay valid. An edited directory is written where
// it was when it still fits there and after the existing bytes otherwise; a
// grown or new value goes after the existing bytes; only the entries and
// pointers that lead to them change. What the edits leave unreferenced (a
// replaced value, a removed directory, an old directory table) is zeroed,
// and cut off where it ends the file, so removed information is really gone.
//
// The first page's metadata entries are edited by the EXIF editor over a
// small TIFF structure that holds only them, and its XMP packet by the XMP
// editor; the result is matched back entry by entry against the file, so an
// entry whose value did not change keeps its stored bytes and offset. Its
// IPTC record (tag 33723) is edited dataset by dataset by the Photoshop
// editor's record logic, and the IPTC digest of its Photoshop resources (tag
// 34377) follows the new record.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <set>

#include "imaging/byte_reader.h"
#include "imaging/metadata/exif_internal.h"
#include "imaging/metadata/metadata_write_internal.h"
#include "imaging/pixels/tiff_internal.h"

namespace img {
namespace {

constexpr std::uint16_t kTagSubIfds = 330;

// Entries that describe how the pixels are stored. They are never edited,
// and the picture check compares them between the old and the new file.
bool IsImageStructure(std::uint16_t tag) {
  switch (tag) {
    case 256:  // ImageWidth
    case 257:  // ImageLength
    case 258:  // BitsPerSample
    case 259:  // Compression
    case 262:  // PhotometricInterpretation
    case 266:  // FillOrder
    case 273:  // StripOffsets
    case 277:  // SamplesPerPixel
    case 278:  // RowsPerStrip
    case 279:  // StripByteCounts
    case 284:  // PlanarConfiguration
    case 288:  // FreeOffsets
    case 289:  // FreeByteCounts
    case 292:  // T4Options
    case 293:  // T6Options
    case 317:  // Predictor
    case 320:  // ColorMap
    case 322:  // TileWidth
    case 323:  // TileLength
    case 324:  // TileOffsets
    case 325:  // TileByteCounts
    case 338:  // ExtraSamples
    case 339:  // SampleFormat
    case 347:  // JPEGTables
    case 530:  // YCbCrSubSampling
      return true;
    default:
      // The old-style JPEG tags.
      return tag >= 512 && tag <= 521;
  }
}

// Entries a decoder reads besides the image structure: what the samples mean
// (YCbCr coefficients and positioning, reference black and white, sample
// ranges, inks, SGI depth and data type).
bool IsDecoding(std::uint16_t tag) {
  switch (tag) {
    case 290:    // GrayResponseUnit
    case 291:    // GrayResponseCurve
    case 332:    // InkSet
    case 334:    // NumberOfInks
    case 340:    // SMinSampleValue
    case 341:    // SMaxSampleValue
    case 529:    // YCbCrCoefficients
    case 531:    // YCbCrPositioning
    case 532:    // ReferenceBlackWhite
    case 32996:  // SGI DataType
    case 32997:  // SGI ImageDepth
    case 32998:  // SGI TileDepth
      return true;
    default:
      return IsImageStructure(tag);
  }
}

struct Range {
  std::uint64_t begin = 0, end = 0;
};

// One directory entry as stored.
struct Found {
  std::uint16_t tag = 0, type = 0;
  std::uint64_t count = 0;
  std::uint64_t at = 0;     // where its value lies (the entry's own field when inline)
  std::uint64_t bytes = 0;  // its value's length; 0 when unknown, empty or outside the file
  // What of the value the file holds: all of it, or the part before the
  // end of a value that runs past the end (readers take that part).
  std::uint64_t present = 0;
};

// The byte order and offset width of one file.
struct Form {
  bool be = false, big = false;

  std::uint64_t Get(const std::uint8_t* p, unsigned bytes) const { return LoadUInt(p, bytes, be); }
  void Put(std::uint8_t* p, std::uint64_t v, unsigned bytes) const { StoreUInt(p, v, bytes, be); }
  unsigned OffsetBytes() const { return big ? 8 : 4; }
  unsigned CountBytes() const { return big ? 8 : 2; }
  unsigned EntryBytes() const { return big ? 20 : 12; }
  unsigned HeaderBytes() const { return big ? 16 : 8; }
  // Where the header keeps the first directory's offset.
  unsigned FirstDirAt() const { return HeaderBytes() - OffsetBytes(); }
  // An entry is its tag, its type, its count of values (as wide as an
  // offset), then the value itself or its offset.
  unsigned FieldAt() const { return 4 + OffsetBytes(); }

  // The number of entries of the directory table at `offset`; false when
  // the table does not lie within the file.
  bool Table(const std::uint8_t* data, std::size_t size, std::uint64_t offset,
             std::uint64_t* n) const {
    if (offset > size || size - offset < CountBytes()) return false;
    *n = Get(data + offset, CountBytes());
    return (size - offset - CountBytes()) / EntryBytes() >= *n;
  }
  // Where entry k of the table at `offset` is stored.
  std::uint64_t EntryAt(std::uint64_t offset, std::uint64_t k) const {
    return offset + CountBytes() + k * EntryBytes();
  }
  // Entry k of a table that lies within the file.
  Found Entry(const std::uint8_t* data, std::size_t size, std::uint64_t offset,
              std::uint64_t k) const {
    const std::uint64_t at = EntryAt(offset, k);
    const std::uint8_t* p = data + at;
    Found e;
    e.tag = static_cast<std::uint16_t>(Get(p, 2));
    e.type = static_cast<std::uint16_t>(Get(p + 2, 2));
    e.count = Get(p + 4, OffsetBytes());
    const std::uint64_t field = at + FieldAt();
    const std::uint32_t unit = TiffTypeSize(e.type);
    if (unit != 0 && e.count <= size) {
      const std::uint64_t bytes = e.count * unit;
      e.at = bytes > OffsetBytes() ? Get(data + field, OffsetBytes()) : field;
      if (e.at <= size && bytes <= size - e.at) e.bytes = bytes;
      if (e.at <= size) e.present = std::min<std::uint64_t>(bytes, size - e.at);
    } else if (unit != 0) {
      // More values than the file has bytes: only an offset can be there.
      e.at = Get(data + field, OffsetBytes());
      if (e.at <= size) e.present = size - e.at;
    }
    return e;
  }
  std::uint64_t TableBytes(std::uint64_t n) const {
    return CountBytes() + n * EntryBytes() + OffsetBytes();
  }
  // The unsigned numbers of `count` SHORT, LONG or LONG8 values (IFD and IFD8
  // included) at p; false for any other type.
  bool Numbers(std::uint16_t type, const std::uint8_t* p, std::uint64_t count,
               std::vector<std::uint64_t>* out) const {
    if (type != kTiffShort && !IsTiffOffsetType(type)) return false;
    const unsigned size = TiffTypeSize(type);
    out->clear();
    out->reserve(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) out->push_back(Get(p + k * size, size));
    return true;
  }
};

// ---------------------------------------------------------------------------
// Directories as entries with their value bytes.

struct Entry {
  std::uint16_t tag = 0, type = 0;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> data;  // the value bytes, in the file's byte order
  int child = -1;                  // the directory a pointer entry leads to
  // The entry as stored in the file (none for an entry the edits made): its
  // own bytes, which keep its value's offset.
  bool hasRaw = false;
  std::array<std::uint8_t, 20> raw{};
  // An entry the editor cannot take (an unknown type, a value outside the
  // file, a pointer to nothing readable): kept as stored, never edited.
  bool opaque = false;
};

struct Dir {
  std::vector<Entry> entries;
  // Where the directory lies in the file; `stored` entries long. A
  // directory the edits made has none.
  bool fromFile = false;
  std::uint64_t offset = 0, stored = 0;
  std::array<std::uint8_t, 8> next{};  // the stored next-directory field
};

struct Tree : Form {
  std::vector<Dir> dirs;
};

// Reads the first page's directory and the EXIF, GPS and interoperability
// directories behind it, bounded: at most kMaxIfdEntries entries per
// directory, kMaxIfdDepth levels, no directory twice on one path, and value
// bytes copied only within a budget of a few times the file's size.
class Parser {
 public:
  Parser(const std::uint8_t* data, std::size_t size, Tree* tree)
      : data_(data), size_(size), tree_(tree), budget_(std::uint64_t{size} * 4 + (16u << 20)) {}

  bool Header(std::uint64_t* ifd0) {
    TiffHeader h;
    if (!ReadTiffHeader(data_, size_, &h)) return false;
    tree_->be = h.bigEndian;
    tree_->big = h.big;
    *ifd0 = h.ifd0;
    return true;
  }

  // The directory at `offset` and the directories behind it; -1 when it
  // cannot be read or the budget is spent.
  int Read(std::uint64_t offset) {
    std::set<std::uint64_t> path;
    return ReadDir(offset, 0, &path);
  }

 private:
  int ReadDir(std::uint64_t offset, int depth, std::set<std::uint64_t>* path) {
    if (depth > kMaxIfdDepth || !path->insert(offset).second) return -1;
    const Tree& t = *tree_;
    const unsigned entryBytes = t.EntryBytes(), fieldBytes = t.OffsetBytes();
    std::uint64_t n = 0;
    if (!t.Table(data_, size_, offset, &n) || n > kMaxIfdEntries) return -1;
    Dir dir;
    dir.fromFile = true;
    dir.offset = offset;
    dir.stored = n;
    const std::uint64_t tableEnd = t.EntryAt(offset, n);
    if (size_ - tableEnd >= fieldBytes) std::memcpy(dir.next.data(), data_ + tableEnd, fieldBytes);
    for (std::uint64_t k = 0; k < n; ++k) {
      const Found found = t.Entry(data_, size_, offset, k);
      Entry e;
      e.tag = found.tag;
      e.type = found.type;
      e.count = found.count;
      e.hasRaw = true;
      std::memcpy(e.raw.data(), data_ + t.EntryAt(offset, k), entryBytes);
      // An empty value is a value; an unknown type, or a value outside the
      // file, is not one the editor can take.
      e.opaque = TiffTypeSize(e.type) == 0 || (e.count > 0 && found.bytes == 0);
      const std::uint64_t bytes = found.bytes;
      if (!e.opaque) {
        const std::uint8_t* value = data_ + found.at;
        const std::uint64_t cost = std::max<std::uint64_t>(bytes, 32);
        if (cost > budget_) return -1;
        budget_ -= cost;
        e.data.assign(value, value + bytes);
        if (IsSubDirTag(e.tag) && IsTiffOffsetType(e.type) && e.count == 1) {
          const int child = ReadDir(t.Get(value, static_cast<unsigned>(bytes)), depth + 1, path);
          // A pointer to nothing readable stays as it was.
          if (child < 0) e.opaque = true;
          e.child = child;
        }
      }
      dir.entries.push_back(std::move(e));
    }
    path->erase(offset);
    tree_->dirs.push_back(std::move(dir));
    return static_cast<int>(tree_->dirs.size() - 1);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  Tree* tree_;
  std::uint64_t budget_;
};
// Writes directories of a tree into a file being assembled.
class Assembler {
 public:
  Assembler(const Tree& tree, std::vector<std::uint8_t>* out) : t_(tree), out_(out) {}

  void Header() {
    std::uint8_t h[16] = {};
    h[0] = h[1] = t_.be ? 'M' : 'I';
    t_.Put(h + 2, t_.big ? 43 : 42, 2);
    if (t_.big) t_.Put(h + 4, 8, 2);  // the offset width, then a zero
    next_ = t_.FirstDirAt();
    out_->insert(out_->end(), h, h + t_.HeaderBytes());
  }

  void Align() {
    if (out_->size() % 2) out_->push_back(0);
  }

  std::uint64_t Append(const std::uint8_t* p, std::size_t n) {
    Align();
    const std::uint64_t at = out_->size();
    out_->insert(out_->end(), p, p + n);
    return at;
  }

  // Writes directory `index` of `dirs` (its values and sub-directories
  // first) and links it as the next page of the main chain.
  void Page(const std::vector<Dir>& dirs, int index) {
    std::uint64_t nextField = 0;
    const std::uint64_t at = Write(dirs, index, &nextField);
    t_.Put(out_->data() + next_, at, t_.OffsetBytes());
    next_ = nextField;
  }

  // Writes a directory on its own and gives its offset.
  std::uint64_t Write(const std::vector<Dir>& dirs, int index, std::uint64_t* nextField) {
    const Dir& d = dirs[static_cast<std::size_t>(index)];
    std::vector<const Entry*> order;
    for (const Entry& e : d.entries) {
      if (!e.opaque) order.push_back(&e);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry* a, const Entry* b) { return a->tag < b->tag; });
    const unsigned fieldBytes = t_.OffsetBytes();
    struct Placed {
      std::uint16_t type;
      std::uint64_t count;
      std::uint8_t field[8];
    };
    std::vector<Placed> placed;
    for (const Entry* e : order) {
      Placed p{e->type, e->count, {}};
      if (e->child >= 0) {
        std::uint64_t unused = 0;
        const std::uint64_t at = Write(dirs, e->child, &unused);
        // A pointer keeps its type where that can hold the offset.
        if (!IsTiffOffset8(e->type) && at > UINT32_MAX) p.type = kTiffIfd8;
        p.count = 1;
        t_.Put(p.field, at, IsTiffOffset8(p.type) ? 8 : 4);
      } else if (e->data.size() <= fieldBytes) {
        if (!e->data.empty()) std::memcpy(p.field, e->data.data(), e->data.size());
      } else {
        t_.Put(p.field, Append(e->data.data(), e->data.size()), fieldBytes);
      }
      placed.push_back(p);
    }
    Align();
    const std::uint64_t at = out_->size();
    const unsigned countBytes = t_.CountBytes(), entryBytes = t_.EntryBytes();
    out_->resize(out_->size() + countBytes + placed.size() * entryBytes + fieldBytes);
    std::uint8_t* p = out_->data() + at;
    t_.Put(p, placed.size(), countBytes);
    p += countBytes;
    for (std::size_t k = 0; k < placed.size(); ++k, p += entryBytes) {
      t_.Put(p, order[k]->tag, 2);
      t_.Put(p + 2, placed[k].type, 2);
      t_.Put(p + 4, placed[k].count, fieldBytes);
      std::memcpy(p + t_.FieldAt(), placed[k].field, fieldBytes);
    }
    *nextField = at + countBytes + placed.size() * entryBytes;
    return at;
  }

 private:
  const Tree& t_;
  std::vector<std::uint8_t>* out_;
  std::uint64_t next_ = 0;  // where the offset of the next page goes
};

// Copies directory `index` of `from` (with everything behind it) into `to`.
int CopyDir(const std::vector<Dir>& from, int index, std::vector<Dir>* to) {
  Dir d = from[static_cast<std::size_t>(index)];
  for (Entry& e : d.entries) {
    if (e.child >= 0) e.child = CopyDir(from, e.child, to);
  }
  to->push_back(std::move(d));
  return static_cast<int>(to->size() - 1);
}

// ---------------------------------------------------------------------------
// The first page's metadata being edited.

class TiffQueryWriter : public GuardedQueryWriter {
 public:
  // `tree` holds the source directories; `root` is the first page's.
  void Reset(Tree* tree, int root) {
    tree_ = tree;
    root_ = root;
    exif_.reset();
    exifFailed_ = false;
    xmp_.reset();
    xmpFailed_ = false;
    iptc_.reset();
    iptcFailed_ = false;
    removedBlobs_.clear();
  }

  // The first page's directory after the edits, as a directory of `dirs`
  // (appended there), holding the metadata entries only.
  HResult Result(std::vector<Dir>* dirs, int* root) const {
    const Dir& source = tree_->dirs[static_cast<std::size_t>(root_)];
    Dir out;
    if (exif_ && exif_->Changed()) {
      if (!exif_->Empty()) {
        std::vector<std::uint8_t> block;
        HResult hr = exif_->Serialize(std::size_t{1} << 31, &block);
        if (Failed(hr)) return hr;
        Tree t;
        Parser parser(block.data(), block.size(), &t);
        std::uint64_t ifd0 = 0;
        int top = -1;
        if (!parser.Header(&ifd0) || t.be != tree_->be || (top = parser.Read(ifd0)) < 0) {
          return kFail;
        }
        // Everything read back is new: its stored bytes are the scratch
        // structure's, not the file's.
        for (Dir& d : t.dirs) {
          d.fromFile = false;
          for (Entry& e : d.entries) e.hasRaw = false;
        }
        out = t.dirs[static_cast<std::size_t>(top)];
        for (Entry& e : out.entries) {
          if (e.child >= 0) e.child = CopyDir(t.dirs, e.child, dirs);
        }
      }
    } else {
      MetadataOnly(source, dirs, &out);
    }
    // The IPTC record as edited; its digest is renewed over the bytes
    // stored, padding included, as readers compute it. A record that goes
    // takes its digest with it.
    const Entry* oldIptc = FindConst(source, kTagIptc);
    const bool iptcEdited = oldIptc && iptc_ && iptc_->Changed() && !removedBlobs_.count(kTagIptc);
    // A record with no dataset left (only the padding of its LONG values,
    // say) goes whole.
    bool iptcGone = oldIptc && removedBlobs_.count(kTagIptc);
    std::vector<std::uint8_t> record;
    if (iptcEdited) {
      if (iptc_->FirstIptcRecord(&record)) TrimPadding(&record);
      if (record.empty()) iptcGone = true;
      Pad(&record, oldIptc->type);
    }
    const std::array<std::uint8_t, 16> digest = Md5(record.data(), record.size());
    // The blocks kept beside the EXIF editor's structure.
    for (const Entry& e : source.entries) {
      if (e.opaque || !IsBlob(e.tag) || removedBlobs_.count(e.tag)) continue;
      if (e.tag == kTagXmp && xmp_ && xmp_->Changed()) continue;
      if (e.tag == kTagIptc && iptcEdited) {
        if (iptcGone) continue;
        Entry edited = e;
        SetBlob(&edited, std::move(record));
        out.entries.push_back(std::move(edited));
        continue;
      }
      std::vector<std::uint8_t> irb;
      if (e.tag == kTagPhotoshop && (iptcEdited || iptcGone) &&
          RenewIptcDigest(e.data.data(), e.data.size(), iptcGone ? nullptr : &digest, &irb)) {
        Entry edited = e;
        Pad(&irb, e.type);
        SetBlob(&edited, std::move(irb));
        out.entries.push_back(std::move(edited));
        continue;
      }
      out.entries.push_back(e);
    }
    if (xmp_ && xmp_->Changed() && !xmp_->Empty()) {
      std::string packet;
      HResult hr = xmp_->Serialize(std::size_t{1} << 30, &packet);
      if (Failed(hr)) return hr;
      Entry e;
      e.tag = kTagXmp;
      const Entry* old = FindConst(source, kTagXmp);
      // The packet is typed BYTE, or UNDEFINED where the stored one was.
      e.type = kTiffByte;
      if (old && old->type == kTiffUndefined) e.type = kTiffUndefined;
      e.count = packet.size();
      e.data.assign(packet.begin(), packet.end());
      out.entries.push_back(std::move(e));
    }
    dirs->push_back(std::move(out));
    *root = static_cast<int>(dirs->size() - 1);
    return kOk;
  }

 private:
  static bool IsBlob(std::uint16_t tag) {
    return tag == kTagXmp || tag == kTagIptc || tag == kTagPhotoshop;
  }

  // Zero bytes after the record's last dataset are the padding of a record
  // stored as LONG values; they go before the record is padded again, so
  // that saving again does not add more.
  static void TrimPadding(std::vector<std::uint8_t>* record) {
    ByteReader r(record->data(), record->size());
    std::uint8_t rec = 0, number = 0;
    const std::uint8_t* p = nullptr;
    std::size_t n = 0, end = 0;
    for (std::size_t k = 0; k < 100000 && NextIptcDataset(r, &rec, &number, &p, &n); ++k) {
      end = r.pos();
    }
    if (std::all_of(record->begin() + static_cast<std::ptrdiff_t>(end), record->end(),
                    [](std::uint8_t b) { return b == 0; })) {
      record->resize(end);
    }
  }

  // Zero bytes up to a whole number of values of the block's stored type
  // (a multiple of 4 for LONG).
  static void Pad(std::vector<std::uint8_t>* bytes, std::uint16_t type) {
    const std::uint32_t unit = std::max<std::uint32_t>(1, TiffTypeSize(type));
    while (bytes->size() % unit) bytes->push_back(0);
  }

  // The entry holding `bytes` as values of its stored type.
  static void SetBlob(Entry* e, std::vector<std::uint8_t> bytes) {
    const std::uint32_t unit = std::max<std::uint32_t>(1, TiffTypeSize(e->type));
    e->count = bytes.size() / unit;
    e->data = std::move(bytes);
    e->child = -1;
  }

  static const Entry* FindConst(const Dir& d, std::uint16_t tag) {
    for (const Entry& e : d.entries) {
      if (e.tag == tag && !e.opaque) return &e;
    }
    return nullptr;
  }

  // The source directory's metadata entries (no image structure, no blocks)
  // with their sub-directories copied into `dirs`.
  void MetadataOnly(const Dir& source, std::vector<Dir>* dirs, Dir* out) const {
    for (const Entry& e : source.entries) {
      if (e.opaque || IsImageStructure(e.tag) || IsBlob(e.tag) || e.tag == kTagSubIfds) continue;
      Entry copy = e;
      if (copy.child >= 0) copy.child = CopyDir(tree_->dirs, copy.child, dirs);
      out->entries.push_back(std::move(copy));
    }
  }

  // The EXIF editor over a classic TIFF structure holding the first page's
  // metadata entries, made on first use.
  ExifEditor* Exif() {
    if (exif_ || exifFailed_) return exif_ ? &*exif_ : nullptr;
    Tree t;
    t.be = tree_->be;
    t.big = false;
    Dir top;
    MetadataOnly(tree_->dirs[static_cast<std::size_t>(root_)], &t.dirs, &top);
    t.dirs.push_back(std::move(top));
    // A BigTIFF's pointers become classic ones; its 64-bit values stay
    // opaque bytes.
    for (Dir& d : t.dirs) {
      for (Entry& e : d.entries) {
        if (e.child >= 0) e.type = kTiffLong;
      }
    }
    std::vector<std::uint8_t> block;
    Assembler a(t, &block);
    a.Header();
    a.Page(t.dirs, static_cast<int>(t.dirs.size() - 1));
    ExifEditor e;
    if (block.size() > UINT32_MAX || !e.Open(block.data(), block.size())) {
      exifFailed_ = true;
      return nullptr;
    }
    exif_ = std::move(e);
    return &*exif_;
  }

  XmpEditor* Xmp() {
    if (xmp_ || xmpFailed_) return xmp_ ? &*xmp_ : nullptr;
    const Entry* e = FindConst(tree_->dirs[static_cast<std::size_t>(root_)], kTagXmp);
    XmpEditor x;
    const bool ok = e && !removedBlobs_.count(kTagXmp) ? x.Open(e->data.data(), e->data.size())
                                                       : x.Open(nullptr, 0);
    if (!ok) {
      xmpFailed_ = true;
      return nullptr;
    }
    xmp_ = std::move(x);
    return &*xmp_;
  }

  // The Photoshop editor over a block holding only the first page's IPTC
  // record, made on first use; null when the file has no record the reader
  // lists.
  PhotoshopEditor* Iptc() {
    if (iptc_ || iptcFailed_) return iptc_ ? &*iptc_ : nullptr;
    const Entry* e = FindConst(tree_->dirs[static_cast<std::size_t>(root_)], kTagIptc);
    if (!e || removedBlobs_.count(kTagIptc) || e->data.size() > UINT32_MAX - 16 ||
        !ParseIptc(e->data.data(), e->data.size())) {
      iptcFailed_ = true;
      return nullptr;
    }
    std::vector<std::uint8_t> irb = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
    AppendU32(&irb, static_cast<std::uint32_t>(e->data.size()), true);
    irb.insert(irb.end(), e->data.begin(), e->data.end());
    if (irb.size() & 1u) irb.push_back(0);
    PhotoshopEditor p;
    p.Open(irb.data(), irb.size());
    iptc_ = std::move(p);
    return &*iptc_;
  }

  // A dataset path under "/ifd/iptc" as the Photoshop editor names it.
  static std::string IptcPath(std::string_view rest) {
    return "/irb/8bimiptc/iptc" + std::string(rest);
  }

  // What a path names: the first page's XMP packet, one of its IPTC or
  // Photoshop blocks (named by the reader's item or by tag), or an entry or
  // directory of its EXIF structure.
  enum class Kind { Bad, Xmp, Blob, Structure, Exif };
  Kind Classify(std::string_view path, std::uint16_t* blobTag, std::string_view* rest) const {
    std::vector<std::string_view> parts;
    if (!SplitQueryPath(path, &parts)) return Kind::Bad;
    std::size_t k = 0;
    std::string_view name;
    if (!SplitOccurrence(parts[0], &k, &name) || k != 0 || CanonicalComponent(name) != "{ushort=0}")
      return Kind::Bad;
    if (parts.size() < 2) return Kind::Exif;
    if (!SplitOccurrence(parts[1], &k, &name)) return Kind::Bad;
    const std::string second = CanonicalComponent(name);
    const std::size_t skip = 1 + parts[0].size() + 1 + parts[1].size();
    *rest = skip < path.size() ? path.substr(skip) : std::string_view();
    if (second == "xmp") return Kind::Xmp;
    std::uint16_t tag = 0;
    if (second == "iptc") tag = kTagIptc;
    if (second == "irb") tag = kTagPhotoshop;
    if (tag == 0 && ComponentTag(second, &tag) && !IsBlob(tag)) {
      return parts.size() == 2 && (IsImageStructure(tag) || tag == kTagSubIfds) ? Kind::Structure
                                                                                : Kind::Exif;
    }
    if (tag == 0) return Kind::Exif;
    *blobTag = tag;
    return Kind::Blob;
  }

  bool HasBlob(std::uint16_t tag) const {
    return FindConst(tree_->dirs[static_cast<std::size_t>(root_)], tag) &&
           !removedBlobs_.count(tag);
  }

  HResult Set(std::string_view path, const PropValue& value) override {
    std::uint16_t tag = 0;
    std::string_view rest;
    switch (Classify(path, &tag, &rest)) {
      case Kind::Bad:
        return kInvalidArg;
      case Kind::Structure:
        return kInvalidArg;  // the pixels' own description is not metadata
      case Kind::Blob: {
        if (!HasBlob(tag)) return kErrPropertyNotFound;
        if (tag != kTagIptc || rest.empty()) return kNotImpl;
        PhotoshopEditor* p = Iptc();
        return p ? p->Set(IptcPath(rest), value) : kNotImpl;
      }
      case Kind::Xmp: {
        if (rest.empty()) return kInvalidArg;
        XmpEditor* x = Xmp();
        return x ? x->Set(rest, value) : kNotImpl;
      }
      case Kind::Exif: {
        ExifEditor* e = Exif();
        return e ? e->Set(path, value) : kNotImpl;
      }
    }
    return kInvalidArg;
  }

  HResult Remove(std::string_view path) override {
    std::uint16_t tag = 0;
    std::string_view rest;
    switch (Classify(path, &tag, &rest)) {
      case Kind::Bad:
        return kInvalidArg;
      case Kind::Structure:
        return kInvalidArg;
      case Kind::Blob: {
        if (!HasBlob(tag)) return kErrPropertyNotFound;
        // An IPTC dataset goes by itself; the blocks go whole.
        if (tag == kTagIptc && !rest.empty()) {
          PhotoshopEditor* p = Iptc();
          return p ? p->Remove(IptcPath(rest)) : kNotImpl;
        }
        removedBlobs_.insert(tag);
        if (tag == kTagIptc) iptc_.reset();
        return kOk;
      }
      case Kind::Xmp: {
        if (!HasBlob(kTagXmp) && !xmp_) return kErrPropertyNotFound;
        if (rest.empty()) {
          removedBlobs_.insert(kTagXmp);
          xmp_.reset();
          xmpFailed_ = false;
          return kOk;
        }
        XmpEditor* x = Xmp();
        return x ? x->Remove(rest) : kNotImpl;
      }
      case Kind::Exif: {
        ExifEditor* e = Exif();
        return e ? e->Remove(path) : kNotImpl;
      }
    }
    return kInvalidArg;
  }

  Tree* tree_ = nullptr;
  int root_ = -1;
  std::optional<ExifEditor> exif_;
  bool exifFailed_ = false;
  std::optional<XmpEditor> xmp_;
  bool xmpFailed_ = false;
  std::optional<PhotoshopEditor> iptc_;
  bool iptcFailed_ = false;
  std::set<std::uint16_t> removedBlobs_;
};

// ---------------------------------------------------------------------------
// Everything a file's structure refers to.

struct FoundDir {
  std::uint64_t offset = 0;
  bool image = false;  // a page of the main chain or one of its SubIFDs
  std::vector<Found> entries;
};

// A bounded walk over every directory a TIFF file's structure reaches: the
// page chain, and behind each page its SubIFDs, its EXIF, GPS and
// interoperability directories and any entry of an IFD type, at most
// kMaxIfdDepth levels down. It gathers every range the structure refers to:
// the header, directory tables, out-of-line values and the image data
// (strips, tiles, an old-style JPEG stream). A file whose structure would
// cost more than a small multiple of its size to walk is refused (Run gives
// false) rather than walked in part, since what the walk misses would not be
// protected.
class FileWalk {
 public:
  bool Run(const std::uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    // Every entry and every strip or tile number is read at most four times
    // (the walk, then the picture check's look at offsets and lengths).
    budget_ = std::uint64_t{size} * 2 + 65536;
    TiffHeader h;
    if (!ReadTiffHeader(data, size, &h)) return false;
    f_.be = h.bigEndian;
    f_.big = h.big;
    ranges.push_back({0, f_.HeaderBytes()});
    const std::vector<std::uint64_t> chain = TiffIfdChain(data, size, kMaxTiffFrames + 1);
    if (chain.empty() || chain.size() > kMaxTiffFrames) return false;
    for (std::uint64_t offset : chain) {
      pages.push_back(dirs.size());
      if (!Walk(offset, 0, true)) return false;
    }
    return true;
  }

  const Form& form() const { return f_; }

  std::vector<FoundDir> dirs;
  std::vector<std::size_t> pages;  // the main chain's directories in `dirs`
  std::vector<Range> ranges;
  // Whether anything the structure refers to (a directory, a value, image
  // data) lies wholly or partly past the end of the file, as in a file cut
  // short: bytes appended to such a file would be read as that.
  bool pastEnd = false;

  // The image data ranges of directory d, in the order its offsets list them.
  bool ImageData(const FoundDir& d, std::uint16_t offsetsTag, std::uint16_t lengthsTag,
                 std::vector<Range>* out) {
    out->clear();
    const Found* o = Find(d, offsetsTag);
    const Found* l = Find(d, lengthsTag);
    // Offsets that lie outside the file lead nowhere.
    if (!o || o->present == 0) return true;
    // The walk's budget is spent: the ranges cannot be known.
    const std::uint64_t lengths = l ? Available(*l) : 0;
    if (Available(*o) > budget_ || lengths > budget_ - Available(*o)) return false;
    std::vector<std::uint64_t> offs, lens;
    if (!Numbers(*o, &offs)) return true;
    if (!l || !Numbers(*l, &lens) || lens.size() != offs.size()) {
      // Offsets without lengths: a stream whose end nothing states.
      for (std::uint64_t at : offs) out->push_back({at, at});
      return true;
    }
    for (std::size_t k = 0; k < offs.size(); ++k) {
      const std::uint64_t begin = std::min<std::uint64_t>(offs[k], size_);
      const std::uint64_t end = begin + std::min<std::uint64_t>(lens[k], size_ - begin);
      if (lens[k] > 0 && (offs[k] > size_ || lens[k] > size_ - begin)) pastEnd = true;
      out->push_back({begin, end});
    }
    return true;
  }

  static const Found* Find(const FoundDir& d, std::uint16_t tag) {
    for (const Found& e : d.entries) {
      if (e.tag == tag) return &e;
    }
    return nullptr;
  }

  // The unsigned numbers of an entry's value; false for other types or a
  // value outside the file. Reading them is charged to the walk.
  bool Numbers(const Found& e, std::vector<std::uint64_t>* out) {
    const std::uint64_t n = Available(e);
    if (n == 0 || n > budget_) return false;
    budget_ -= n;
    return f_.Numbers(e.type, data_ + e.at, n, out);
  }

  // How many of an entry's values the file holds.
  static std::uint64_t Available(const Found& e) {
    const std::uint32_t unit = TiffTypeSize(e.type);
    return unit ? std::min<std::uint64_t>(e.count, e.present / unit) : 0;
  }

  // How many directories and pointers lead to the table at `offset`.
  std::size_t References(std::uint64_t offset) const {
    const auto it = refs_.find(offset);
    return it == refs_.end() ? 0 : it->second;
  }

 private:
  bool Walk(std::uint64_t offset, int depth, bool image) {
    ++refs_[offset];
    if (depth > kMaxIfdDepth || !visited_.insert(offset).second) return true;
    const unsigned fieldBytes = f_.OffsetBytes();
    std::uint64_t n = 0;
    if (!f_.Table(data_, size_, offset, &n)) {
      pastEnd = pastEnd || offset != 0;
      return true;  // nothing there to protect
    }
    if (n + 1 > budget_) return false;
    budget_ -= n + 1;
    const std::uint64_t tableEnd = f_.EntryAt(offset, n);
    ranges.push_back({offset, std::min<std::uint64_t>(tableEnd + fieldBytes, size_)});
    if (size_ - tableEnd < fieldBytes) {
      pastEnd = true;  // no room for the next directory's offset
    } else if (const std::uint64_t next = f_.Get(data_ + tableEnd, fieldBytes); next != 0) {
      std::uint64_t entries = 0;
      if (!f_.Table(data_, size_, next, &entries)) pastEnd = true;
    }
    FoundDir d;
    d.offset = offset;
    d.image = image;
    for (std::uint64_t k = 0; k < n; ++k) {
      const Found e = f_.Entry(data_, size_, offset, k);
      const std::uint32_t unit = TiffTypeSize(e.type);
      if (unit != 0 && e.count > 0 && e.bytes == 0) pastEnd = true;
      if (e.at != f_.EntryAt(offset, k) + f_.FieldAt() && e.present > 0) {
        ranges.push_back({e.at, e.at + e.present});
      }
      d.entries.push_back(e);
    }
    const std::size_t index = dirs.size();
    dirs.push_back(std::move(d));
    // Image data, and the directories behind this one.
    std::vector<Range> parts;
    for (const auto& [o, l] : {std::pair<std::uint16_t, std::uint16_t>{273, 279},
                               {324, 325},
                               {kTagThumbOffset, kTagThumbLength}}) {
      if (!ImageData(dirs[index], o, l, &parts)) return false;
      for (const Range& r : parts) {
        if (r.end > r.begin) ranges.push_back(r);
      }
    }
    const std::vector<Found> entries = dirs[index].entries;
    for (const Found& e : entries) {
      const bool sub = e.tag == kTagSubIfds;
      if (!(sub || IsSubDirTag(e.tag) || e.type == kTiffIfd || e.type == kTiffIfd8) ||
          !IsTiffOffsetType(e.type)) {
        continue;
      }
      std::vector<std::uint64_t> at;
      if (!Numbers(e, &at)) continue;
      for (std::uint64_t child : at) {
        if (!Walk(child, depth + 1, image && sub)) return false;
      }
    }
    return true;
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t budget_ = 0;
  Form f_;
  std::set<std::uint64_t> visited_;
  std::map<std::uint64_t, std::size_t> refs_;
};

// Ranges sorted and merged, with a test for overlap.
class RangeSet {
 public:
  explicit RangeSet(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (const Range& r : ranges) {
      if (r.end <= r.begin) continue;
      if (!merged_.empty() && r.begin <= merged_.back().end) {
        merged_.back().end = std::max(merged_.back().end, r.end);
      } else {
        merged_.push_back(r);
      }
    }
  }

  // The parts of r no range covers.
  void Subtract(Range r, std::vector<Range>* out) const {
    auto it = std::upper_bound(merged_.begin(), merged_.end(), r.begin,
                               [](std::uint64_t v, const Range& m) { return v < m.begin; });
    if (it != merged_.begin()) --it;
    for (; it != merged_.end() && it->begin < r.end && r.begin < r.end; ++it) {
      if (it->end <= r.begin) continue;
      if (it->begin > r.begin) out->push_back({r.begin, it->begin});
      r.begin = std::max(r.begin, it->end);
    }
    if (r.begin < r.end) out->push_back(r);
  }

  bool Covers(std::uint64_t at) const {
    std::vector<Range> free;
    Subtract({at, at + 1}, &free);
    return free.empty();
  }

  const std::vector<Range>& merged() const { return merged_; }

 private:
  std::vector<Range> merged_;
};

// ---------------------------------------------------------------------------
// The first page's directories laid over the file.

// One directory of the new file.
struct OutDir {
  struct Item {
    std::uint16_t tag = 0, type = 0;
    std::uint64_t count = 0;
    bool keep = false;  // written as stored
    std::array<std::uint8_t, 20> raw{};
    std::int64_t from = -1;          // the entry of the source it stands for; -1 for a new one
    std::vector<std::uint8_t> data;  // a new value
    int child = -1;                  // a directory of the new file
    std::uint64_t place = 0;         // where a new out-of-line value goes
  };
  const Dir* source = nullptr;  // the directory of the file it replaces
  std::vector<Item> items;
  bool unchanged = false;  // the source stays exactly as it is
  bool inPlace = false;    // written over the source's own table
  std::uint64_t place = 0;
};

class Overlay {
 public:
  // `shared` names the directories whose tables something else refers to
  // as well: those are never written over.
  Overlay(const Tree& tree, const std::vector<std::uint8_t>& file, std::set<std::uint64_t> shared)
      : t_(tree), file_(file), shared_(std::move(shared)) {}

  // Matches the edited directory `index` of `edited` against `source` (null
  // for a new directory); gives its index among the new file's directories.
  // The first page's directory also keeps its image structure and SubIFDs.
  int Build(const std::vector<Dir>& edited, int index, const Dir* source, bool page) {
    const Dir& d = edited[static_cast<std::size_t>(index)];
    std::vector<OutDir::Item> items;
    std::map<std::uint16_t, std::size_t> seen;
    std::set<std::uint16_t> tags;
    for (const Entry& e : d.entries) {
      tags.insert(e.tag);
      const Entry* m = source ? Nth(*source, e.tag, seen[e.tag]++) : nullptr;
      OutDir::Item it;
      it.tag = e.tag;
      it.type = e.type;
      it.count = e.count;
      if (m) it.from = m - source->entries.data();
      if (e.opaque && e.hasRaw) {
        Keep(e, &it);
      } else if (e.child >= 0) {
        const Dir* from =
            m && m->child >= 0 ? &t_.dirs[static_cast<std::size_t>(m->child)] : nullptr;
        it.child = Build(edited, e.child, from, false);
        if (m) it.type = m->type;
        if (m && m->hasRaw && out_[static_cast<std::size_t>(it.child)].unchanged) Keep(*m, &it);
      } else if (m && m->hasRaw && m->type == e.type && m->count == e.count && m->data == e.data) {
        Keep(*m, &it);
      } else {
        it.data = e.data;
      }
      items.push_back(std::move(it));
    }
    if (source) {
      for (const Entry& e : source->entries) {
        // What the editor never sees stays as stored: the pixels' own
        // description and, where no edit took its tag, entries it cannot
        // read.
        const bool structure = page && (IsImageStructure(e.tag) || e.tag == kTagSubIfds);
        if (!e.hasRaw || !(structure || (e.opaque && !tags.count(e.tag)))) continue;
        OutDir::Item it;
        it.tag = e.tag;
        it.type = e.type;
        it.count = e.count;
        it.from = &e - source->entries.data();
        Keep(e, &it);
        items.push_back(std::move(it));
      }
    }
    items = InOrder(std::move(items));
    OutDir o;
    o.source = source;
    bool same = source && items.size() == source->entries.size();
    for (std::size_t k = 0; same && k < items.size(); ++k) {
      same = items[k].keep && items[k].from == static_cast<std::int64_t>(k);
    }
    o.items = std::move(items);
    o.unchanged = same;
    o.inPlace =
        !same && source && o.items.size() <= source->stored && !shared_.count(source->offset);
    out_.push_back(std::move(o));
    return static_cast<int>(out_.size() - 1);
  }

  // The ranges the first page's old directories occupied: what the edits
  // may have left unreferenced.
  std::vector<Range> OldRanges() const {
    std::vector<Range> out;
    for (const Dir& d : t_.dirs) {
      if (!d.fromFile) continue;
      out.push_back({d.offset, d.offset + t_.TableBytes(d.stored)});
      for (const Entry& e : d.entries) {
        if (!e.hasRaw || e.opaque || e.data.size() <= t_.OffsetBytes()) continue;
        const std::uint64_t at = t_.Get(e.raw.data() + t_.FieldAt(), t_.OffsetBytes());
        out.push_back({at, at + e.data.size()});
      }
    }
    return out;
  }

  // The new file: the source's first `keep` bytes with `zero` cleared, then
  // everything new, word aligned. False when the result is too big for the
  // file's offsets.
  bool Layout(std::size_t keep, const std::vector<Range>& zero, int root,
              std::vector<std::uint8_t>* out) {
    std::vector<std::uint8_t>& b = *out;
    b.assign(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(keep));
    for (const Range& r : zero) {
      if (r.begin >= keep) continue;
      std::fill(b.begin() + static_cast<std::ptrdiff_t>(r.begin),
                b.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(r.end, keep)), 0);
    }
    auto allocate = [&b](std::uint64_t n) {
      if (b.size() % 2) b.push_back(0);
      const std::uint64_t at = b.size();
      b.resize(b.size() + static_cast<std::size_t>(n), 0);
      return at;
    };
    // A directory written where it was, whose old end was cut off with the
    // rest of the file's dead tail, gets its room back before anything is
    // appended.
    for (const OutDir& o : out_) {
      if (o.unchanged || !o.inPlace) continue;
      const std::uint64_t end = o.source->offset + t_.TableBytes(o.items.size());
      if (end > b.size()) b.resize(static_cast<std::size_t>(end), 0);
    }
    for (OutDir& o : out_) {
      if (o.unchanged) continue;
      o.place = o.inPlace ? o.source->offset : allocate(t_.TableBytes(o.items.size()));
      for (OutDir::Item& it : o.items) {
        if (!it.keep && it.child < 0 && it.data.size() > t_.OffsetBytes()) {
          it.place = allocate(it.data.size());
        }
      }
    }
    if (!t_.big && b.size() > UINT32_MAX) return false;
    for (const OutDir& o : out_) {
      if (!o.unchanged) Fill(o, &b);
    }
    const OutDir& top = out_[static_cast<std::size_t>(root)];
    if (!top.unchanged) t_.Put(b.data() + t_.FirstDirAt(), top.place, t_.OffsetBytes());
    return true;
  }

 private:
  // Entries that stand for stored ones keep the stored order (a file whose
  // tags are out of order stays readable the way it was); new entries go in
  // front of the first entry with a higher tag.
  static std::vector<OutDir::Item> InOrder(std::vector<OutDir::Item> items) {
    std::vector<OutDir::Item> out, fresh;
    for (OutDir::Item& it : items) (it.from >= 0 ? out : fresh).push_back(std::move(it));
    std::stable_sort(out.begin(), out.end(),
                     [](const OutDir::Item& a, const OutDir::Item& b) { return a.from < b.from; });
    std::stable_sort(fresh.begin(), fresh.end(),
                     [](const OutDir::Item& a, const OutDir::Item& b) { return a.tag < b.tag; });
    for (OutDir::Item& it : fresh) {
      const auto at = std::find_if(out.begin(), out.end(),
                                   [&](const OutDir::Item& x) { return x.tag > it.tag; });
      out.insert(at, std::move(it));
    }
    return out;
  }

  static void Keep(const Entry& e, OutDir::Item* it) {
    it->keep = true;
    it->raw = e.raw;
    it->child = -1;
    it->data.clear();
  }

  // The k-th entry of `d` with this tag that the editor could read.
  static const Entry* Nth(const Dir& d, std::uint16_t tag, std::size_t k) {
    for (const Entry& e : d.entries) {
      if (e.tag != tag || e.opaque) continue;
      if (k-- == 0) return &e;
    }
    return nullptr;
  }

  void Fill(const OutDir& o, std::vector<std::uint8_t>* bytes) const {
    const unsigned countBytes = t_.CountBytes(), entryBytes = t_.EntryBytes();
    const unsigned fieldBytes = t_.OffsetBytes();
    std::uint8_t* b = bytes->data();
    std::uint8_t* p = b + o.place;
    // The old table's room beyond the new one is cleared first (as far as
    // the file still reaches).
    if (o.inPlace) {
      const std::uint64_t end =
          std::min<std::uint64_t>(o.place + t_.TableBytes(o.source->stored), bytes->size());
      std::memset(p, 0, static_cast<std::size_t>(end - o.place));
    }
    t_.Put(p, o.items.size(), countBytes);
    p += countBytes;
    for (const OutDir::Item& it : o.items) {
      if (it.keep) {
        std::memcpy(p, it.raw.data(), entryBytes);
        p += entryBytes;
        continue;
      }
      std::uint16_t type = it.type;
      std::uint64_t value = 0;
      std::uint8_t* field = p + t_.FieldAt();
      std::memset(field, 0, fieldBytes);
      if (it.child >= 0) {
        value = out_[static_cast<std::size_t>(it.child)].place;
        if (value > UINT32_MAX && !IsTiffOffset8(type)) type = kTiffIfd8;
        t_.Put(field, value, IsTiffOffset8(type) ? 8 : 4);
      } else if (it.data.size() <= fieldBytes) {
        if (!it.data.empty()) std::memcpy(field, it.data.data(), it.data.size());
      } else {
        std::memcpy(b + it.place, it.data.data(), it.data.size());
        t_.Put(field, it.place, fieldBytes);
      }
      t_.Put(p, it.tag, 2);
      t_.Put(p + 2, type, 2);
      t_.Put(p + 4, it.child >= 0 ? 1 : it.count, fieldBytes);
      p += entryBytes;
    }
    if (o.source) std::memcpy(p, o.source->next.data(), fieldBytes);
  }

  const Tree& t_;
  const std::vector<std::uint8_t>& file_;
  std::set<std::uint64_t> shared_;
  std::vector<OutDir> out_;
};

}  // namespace

// ---------------------------------------------------------------------------

struct TiffRewriter::State {
  Bytes bytes;
  Tree tree;
  int root = -1;
  TiffQueryWriter writer;
};

TiffRewriter::TiffRewriter() : state_(std::make_unique<State>()) {}
TiffRewriter::~TiffRewriter() = default;

HResult TiffRewriter::Open(Bytes bytes) {
  try {
    auto s = std::make_unique<State>();
    if (!bytes) return kErrBadHeader;
    s->bytes = std::move(bytes);
    const std::vector<std::uint8_t>& b = *s->bytes;
    Parser parser(b.data(), b.size(), &s->tree);
    std::uint64_t ifd0 = 0;
    if (!parser.Header(&ifd0)) return kErrBadHeader;
    // A file with more pages than are read is not written again: what the
    // pages beyond hold could not be protected.
    const std::vector<std::uint64_t> chain = TiffIfdChain(b.data(), b.size(), kMaxTiffFrames + 1);
    if (chain.empty() || chain.size() > kMaxTiffFrames || chain.front() != ifd0) {
      return kErrBadHeader;
    }
    s->root = parser.Read(ifd0);
    if (s->root < 0) return kErrBadHeader;
    s->writer.Reset(&s->tree, s->root);
    state_ = std::move(s);
    return kOk;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

MetadataQueryWriter* TiffRewriter::GetMetadataQueryWriter() {
  return state_->root < 0 ? nullptr : &state_->writer;
}

HResult TiffRewriter::Commit(std::vector<std::uint8_t>* out) {
  if (!out) return kPointer;
  State& s = *state_;
  if (s.root < 0) return kFail;
  try {
    const std::vector<std::uint8_t>& file = *s.bytes;
    std::vector<Dir> edited;
    int editedRoot = -1;
    HResult hr = s.writer.Result(&edited, &editedRoot);
    if (Failed(hr)) return hr;
    // A table that another directory, a value or image data shares is
    // not written over: what reads it through the other would change.
    FileWalk before;
    if (!before.Run(file.data(), file.size())) return kErrUnsupportedPixelFormat;
    std::set<std::uint64_t> shared;
    for (const Dir& d : s.tree.dirs) {
      if (!d.fromFile) continue;
      const std::uint64_t end = d.offset + s.tree.TableBytes(d.stored);
      std::size_t overlapping = 0;
      for (const Range& r : before.ranges) {
        if (r.begin < end && d.offset < r.end) ++overlapping;
      }
      if (overlapping > 1 || before.References(d.offset) > 1) shared.insert(d.offset);
    }
    Overlay overlay(s.tree, file, std::move(shared));
    const int root =
        overlay.Build(edited, editedRoot, &s.tree.dirs[static_cast<std::size_t>(s.root)], true);

    // First laid out behind the whole file: what that file refers to is
    // what must stay; the rest of the old directories' ranges is cleared.
    std::vector<std::uint8_t> trial;
    if (!overlay.Layout(file.size(), {}, root, &trial)) return kFail;
    // A file cut short refers to bytes past its end: what is appended would
    // be read as those.
    if (before.pastEnd && trial.size() > file.size()) return kErrUnsupportedPixelFormat;
    FileWalk walk;
    if (!walk.Run(trial.data(), trial.size())) return kErrUnsupportedPixelFormat;
    const RangeSet live(walk.ranges);
    std::vector<Range> zero;
    for (const Range& r : overlay.OldRanges()) live.Subtract(r, &zero);
    // Cleared ranges, and zero padding of up to three bytes between them,
    // are cut where they end the file.
    const RangeSet cleared(zero);
    std::uint64_t end = file.size();
    for (auto it = cleared.merged().rbegin(); it != cleared.merged().rend(); ++it) {
      if (it->end > end || end - it->end > 3) break;
      bool padding = true;
      for (std::uint64_t k = it->end; k < end && padding; ++k) {
        padding = file[static_cast<std::size_t>(k)] == 0 && !live.Covers(k);
      }
      if (!padding || it->begin < s.tree.HeaderBytes()) break;
      end = it->begin;
    }
    std::vector<std::uint8_t> result;
    if (!overlay.Layout(static_cast<std::size_t>(end), cleared.merged(), root, &result)) {
      return kFail;
    }
    // A page chain that ended in an offset past the end of the file would
    // now lead into the bytes appended: such a file keeps its pages only
    // when nothing is appended, and is refused otherwise.
    FileWalk check;
    if (!check.Run(result.data(), result.size())) return kFail;
    if (check.pages.size() != TiffIfdChain(file.data(), file.size(), kMaxTiffFrames + 1).size()) {
      return kErrUnsupportedPixelFormat;
    }
    // Likewise image data or a directory that ran past the end: appended
    // bytes must never become part of a picture.
    auto after = std::make_shared<std::vector<std::uint8_t>>(std::move(result));
    if (!SameTiffPages(s.bytes, after)) return kErrUnsupportedPixelFormat;
    *out = std::move(*after);
    return kOk;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

namespace {

// Byte ranges compared between two files. Pages may share image data or a
// colour map (thousands of pages over one strip are seen); each pair of
// ranges is compared once, and what is compared in all is bounded by a small
// multiple of the files' sizes.
class Comparer {
 public:
  Comparer(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
      : a_(a), b_(b), budget_(2 * (std::uint64_t{a.size()} + b.size()) + (1u << 20)) {}

  bool Same(std::uint64_t at, std::uint64_t bt, std::uint64_t n) {
    if (n == 0 || !done_.insert({at, bt, n}).second) return true;
    if (n > budget_) return false;
    budget_ -= n;
    return std::memcmp(a_.data() + at, b_.data() + bt, static_cast<std::size_t>(n)) == 0;
  }

 private:
  const std::vector<std::uint8_t>& a_;
  const std::vector<std::uint8_t>& b_;
  std::uint64_t budget_;
  std::set<std::array<std::uint64_t, 3>> done_;
};

// Whether two image directories decode alike: the same decoding entries with
// the same values, and image data of the same bytes.
bool SameImage(FileWalk* wa, const FoundDir& x, FileWalk* wb, const FoundDir& y, Comparer* same) {
  auto decoding = [](const FoundDir& d) {
    std::vector<const Found*> out;
    for (const Found& e : d.entries) {
      if (IsDecoding(e.tag)) out.push_back(&e);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Found* p, const Found* q) { return p->tag < q->tag; });
    return out;
  };
  const std::vector<const Found*> ex = decoding(x), ey = decoding(y);
  if (ex.size() != ey.size()) return false;
  for (std::size_t k = 0; k < ex.size(); ++k) {
    const Found& p = *ex[k];
    const Found& q = *ey[k];
    if (p.tag != q.tag || p.type != q.type || p.count != q.count || p.present != q.present) {
      return false;
    }
    // Offsets are compared through the bytes they lead to, below.
    if (p.tag == 273 || p.tag == 324 || p.tag == kTagThumbOffset) continue;
    if (!same->Same(p.at, q.at, p.present)) return false;
  }
  std::vector<Range> ra, rb;
  for (const auto& [o, l] : {std::pair<std::uint16_t, std::uint16_t>{273, 279},
                             {324, 325},
                             {kTagThumbOffset, kTagThumbLength}}) {
    if (!wa->ImageData(x, o, l, &ra) || !wb->ImageData(y, o, l, &rb) || ra.size() != rb.size()) {
      return false;
    }
    for (std::size_t k = 0; k < ra.size(); ++k) {
      const std::uint64_t n = ra[k].end - ra[k].begin;
      if (n != rb[k].end - rb[k].begin) return false;
      // A stream without a stated length is known only by where it starts.
      if (n == 0 && ra[k].begin != rb[k].begin) return false;
      if (!same->Same(ra[k].begin, rb[k].begin, n)) return false;
    }
  }
  return true;
}

}  // namespace

bool SameTiffPages(const Bytes& a, const Bytes& b) {
  if (!a || !b) return false;
  try {
    FileWalk wa, wb;
    if (!wa.Run(a->data(), a->size()) || !wb.Run(b->data(), b->size())) return false;
    if (wa.form().be != wb.form().be || wa.form().big != wb.form().big ||
        wa.pages.size() != wb.pages.size()) {
      return false;
    }
    std::vector<const FoundDir*> xa, xb;
    for (const FoundDir& d : wa.dirs) {
      if (d.image) xa.push_back(&d);
    }
    for (const FoundDir& d : wb.dirs) {
      if (d.image) xb.push_back(&d);
    }
    if (xa.size() != xb.size()) return false;
    Comparer same(*a, *b);
    for (std::size_t k = 0; k < xa.size(); ++k) {
      if (!SameImage(&wa, *xa[k], &wb, *xb[k], &same)) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace img
