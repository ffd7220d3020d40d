// Editing the IPTC-IIM record inside a block of Photoshop image resources.
//
// Only the record's datasets that are edited are encoded anew; every other
// dataset keeps its stored bytes (its size field included), every other
// resource its bytes and its place, and bytes the reader cannot walk are
// carried along as they are. The record's digest (resource 0x0425, the MD5
// of the record's bytes) follows every edit so that readers that compare it
// do not take the new record for a stale one.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "imaging/byte_reader.h"
#include "imaging/metadata/metadata_write_internal.h"
#include "platform/platform.h"

namespace img {

// --- MD5 (RFC 1321) -------------------------------------------------------------

namespace {

constexpr std::uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr unsigned kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Called only with counts from kMd5S, which lie between 4 and 23, so neither shift is by 0 or by
// 32 or more.
std::uint32_t Rotl(std::uint32_t x, unsigned c) { return (x << c) | (x >> (32 - c)); }

// Folds one 64-byte block into the four-word state: sixteen little-endian message words, 64 steps
// in four groups of 16 that each use their own mixing function and their own order of message
// words, and then each state word is added back.
void Md5Block(const std::uint8_t* p, std::array<std::uint32_t, 4>* h) {
  std::array<std::uint32_t, 16> m{};
  for (std::size_t i = 0; i < 16; ++i) m[i] = ByteReader::Le32(p + 4 * i);
  std::uint32_t a = (*h)[0], b = (*h)[1], c = (*h)[2], d = (*h)[3];
  for (unsigned i = 0; i < 64; ++i) {
    std::uint32_t f = 0;
    unsigned g = 0;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Each step shifts the words along, with the old d becoming a and only b taking the newly
    // mixed value.
    const std::uint32_t next = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
    a = next;
  }
  (*h)[0] += a;
  (*h)[1] += b;
  (*h)[2] += c;
  (*h)[3] += d;
}

}  // namespace

// Whole 64-byte blocks are hashed straight from data, and only the remainder is copied. With size
// 100, 64 bytes go straight and 36 are left; the 0x80 marker makes 37, zeros fill to 56 and the
// length makes 64, so one block. With size 120 the 56 left become 57, then are filled to 120 and
// reach 128, so two blocks. With size 0 a single padding block is hashed.
std::array<std::uint8_t, 16> Md5(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint32_t, 4> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::size_t whole = size / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) Md5Block(data + at, &h);
  // The last bytes, the 0x80 marker, zeros and the bit length, in one or two
  // blocks; built in a vector so no fixed buffer takes a computed length.
  std::vector<std::uint8_t> last(data + whole, data + size);
  last.push_back(0x80);
  while (last.size() % 64 != 56) last.push_back(0);
  // The message length in bits, appended lowest byte first.
  const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
  for (unsigned k = 0; k < 8; ++k) last.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  for (std::size_t at = 0; at < last.size(); at += 64) Md5Block(last.data() + at, &h);
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Byte i comes from state word i / 4, lowest byte first, so the digest is the four words in
    // little-endian order.
    out[i] = static_cast<std::uint8_t>(h[i / 4] >> (8 * (i % 4)));
  }
  return out;
}

// --- the Photoshop resources ------------------------------------------------------

namespace {

constexpr std::uint16_t kIptcId = 0x0404;
constexpr std::uint16_t kDigestId = 0x0425;
// As many resources and datasets as the reader walks.
constexpr std::size_t kMaxItems = 10000;
// Three bytes written as the whole payload of dataset 1:90 by MakeUtf8. The array's terminating
// zero is left out by the explicit length 3.
constexpr char kUtf8Charset[] = "\x1B%G";

// One IPTC dataset. While raw is non-empty, PutDataset copies raw and ignores data, so code that
// changes data must clear raw, as MakeUtf8 does. Datasets made by Replace start with raw empty and
// are encoded from data.
struct Dataset {
  std::uint8_t record = 0, number = 0;
  std::string data;
  std::vector<std::uint8_t> raw;  // the stored dataset; empty when new or changed
};

// The parsed payload of a 0x0404 resource. Datasets keep their stored order, and tail is written
// after them unchanged. utf8 decides whether non-ASCII input first makes Set convert the record.
struct Record {
  std::vector<Dataset> datasets;
  std::vector<std::uint8_t> tail;  // bytes after the last dataset read
  bool utf8 = false;
};

// raw runs from the signature through the pad byte. dataAt is the payload's offset inside raw and
// dataSize is its length without the pad. head is kept apart so PutResource can put a rewritten
// payload behind the same header.
struct Resource {
  std::vector<std::uint8_t> raw;   // as stored, its pad byte included when there
  std::vector<std::uint8_t> head;  // signature, id and padded name
  std::size_t dataAt = 0, dataSize = 0;
  bool is8bim = false;
  std::uint16_t id = 0;
  bool listedIptc = false;  // a record the reader lists as "8bimiptc"
  bool removed = false;
  std::optional<Record> iptc;  // opened on the first edit
  bool edited = false;

  const std::uint8_t* Data() const { return raw.data() + dataAt; }
  // The reader's name of the resource; empty for another signature.
  std::string Name() const {
    // An id of 0x0425 is named "{ushort=1061}". A 0x0404 resource whose payload ParseIptc rejected
    // gets the numeric name too, not "8bimiptc".
    if (!is8bim) return std::string();
    if (listedIptc) return "8bimiptc";
    return "{ushort=" + std::to_string(id) + "}";
  }
};

// True for an empty string.
bool IsAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

// Stored datasets are copied byte for byte. Otherwise a dataset is built from the 0x1C tag,
// record, number, size and data. A payload of 40000 bytes is at least 0x8000, so it takes the
// extended size: 0x8004, then a four-byte 40000.
void PutDataset(std::vector<std::uint8_t>* out, const Dataset& d) {
  if (!d.raw.empty()) {
    out->insert(out->end(), d.raw.begin(), d.raw.end());
    return;
  }
  out->push_back(0x1C);
  out->push_back(d.record);
  out->push_back(d.number);
  if (d.data.size() < 0x8000) {
    AppendU16(out, static_cast<std::uint16_t>(d.data.size()), true);
  } else {
    // The extended form: four size bytes follow.
    AppendU16(out, 0x8004, true);
    AppendU32(out, static_cast<std::uint32_t>(d.data.size()), true);
  }
  out->insert(out->end(), d.data.begin(), d.data.end());
}

// The size field holds the unpadded size. An odd size gets one zero byte so the next resource
// starts at an even offset: a size of 5 writes 5 bytes and a pad.
void PutResource(std::vector<std::uint8_t>* out, const std::vector<std::uint8_t>& head,
                 const std::uint8_t* data, std::size_t size) {
  out->insert(out->end(), head.begin(), head.end());
  AppendU32(out, static_cast<std::uint32_t>(size), true);
  out->insert(out->end(), data, data + size);
  if (size & 1u) out->push_back(0);
}

// "{str=R:N}" as the reader names a dataset it has no name for.
bool NumberedDataset(std::string_view name, std::uint8_t* record, std::uint8_t* number) {
  constexpr std::string_view kOpen = "{str=";
  if (name.size() < kOpen.size() + 4 || name.substr(0, kOpen.size()) != kOpen ||
      name.back() != '}') {
    return false;
  }
  const std::string_view inner = name.substr(kOpen.size(), name.size() - kOpen.size() - 1);
  const std::size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned parts[2] = {0, 0};
  const std::string_view texts[2] = {inner.substr(0, colon), inner.substr(colon + 1)};
  for (int k = 0; k < 2; ++k) {
    if (texts[k].empty() || texts[k].size() > 3) return false;
    for (char c : texts[k]) {
      if (c < '0' || c > '9') return false;
      parts[k] = parts[k] * 10 + static_cast<unsigned>(c - '0');
    }
    if (parts[k] > 255) return false;
  }
  *record = static_cast<std::uint8_t>(parts[0]);
  *number = static_cast<std::uint8_t>(parts[1]);
  return true;
}

}  // namespace

// resources keep their stored order, so Serialize writes them back in place. changed turns true on
// any Set or Remove that succeeds, and Changed reports it.
struct PhotoshopEditor::Impl {
  std::vector<Resource> resources;
  std::vector<std::uint8_t> tail;  // bytes after the last resource read
  bool changed = false;

  void Open(const std::uint8_t* irb, std::size_t size) {
    ByteReader r(irb, size);
    std::size_t start = 0;
    // 12 bytes is the smallest resource: a 4-byte signature, a 2-byte id, a zero name length with
    // its pad byte, and a 4-byte size.
    while (r.left() >= 12 && resources.size() < kMaxItems) {
      start = r.pos();
      Resource res;
      std::uint8_t sig[4] = {};
      r.Read(sig, 4);
      res.id = r.U16BE();
      const std::uint8_t nameLen = r.U8();
      // Pads the name so that its length byte and the name together are even: a length of 0 skips
      // 1 byte, a length of 3 skips 3.
      r.Skip(nameLen + ((nameLen + 1u) & 1u));
      const std::size_t headEnd = r.pos();
      const std::uint32_t n = r.U32BE();
      // A resource whose size runs past the block ends the walk. start still points at this
      // resource, so its bytes and everything after them go to tail.
      if (!r.ok() || !r.Has(n)) break;
      const std::size_t dataAt = r.pos();
      r.Skip(n);
      // A pad byte missing at the very end of the block is tolerated. Serialize adds it when
      // something follows.
      if (n & 1u) r.Skip(std::min<std::size_t>(1, r.left()));
      res.raw.assign(irb + start, irb + r.pos());
      res.head.assign(irb + start, irb + headEnd);
      res.dataAt = dataAt - start;
      res.dataSize = n;
      res.is8bim = std::memcmp(sig, "8BIM", 4) == 0;
      res.listedIptc = res.is8bim && res.id == kIptcId && ParseIptc(irb + dataAt, n) != nullptr;
      resources.push_back(std::move(res));
      // Moves start past the resource just read, so that tail begins after the last whole resource
      // when the loop ends on the 12-byte test.
      start = r.pos();
    }
    tail.assign(irb + std::min(start, size), irb + size);
  }

  // The k-th resource the reader names `name`, or null.
  Resource* Find(const std::string& name, std::size_t k) {
    for (Resource& res : resources) {
      if (res.removed || CanonicalComponent(res.Name()) != name) continue;
      if (k-- == 0) return &res;
    }
    return nullptr;
  }

  // Parses the record once and caches it in the resource, so later edits all work on the same
  // Record. Each dataset's raw is the exact span since the previous dataset, which keeps its
  // stored size form. Bytes after the last walkable dataset, or after kMaxItems datasets, become
  // the tail.
  static Record& OpenRecord(Resource* res) {
    if (!res->iptc) {
      Record rec;
      ByteReader r(res->Data(), res->dataSize);
      std::uint8_t record = 0, number = 0;
      const std::uint8_t* p = nullptr;
      std::size_t n = 0;
      std::size_t before = 0;
      while (rec.datasets.size() < kMaxItems && NextIptcDataset(r, &record, &number, &p, &n)) {
        Dataset d;
        d.record = record;
        d.number = number;
        d.data.assign(reinterpret_cast<const char*>(p), n);
        d.raw.assign(res->Data() + before, res->Data() + r.pos());
        before = r.pos();
        rec.datasets.push_back(std::move(d));
      }
      rec.tail.assign(res->Data() + before, res->Data() + res->dataSize);
      rec.utf8 = IptcDeclaresUtf8(res->Data(), res->dataSize);
      res->iptc = std::move(rec);
    }
    return *res->iptc;
  }

  // Where a dataset of this number goes when the record has none: after
  // every dataset of a lower record or number.
  static std::size_t OrderedPlace(const Record& rec, std::uint8_t record, std::uint8_t number) {
    // With datasets 1:90, 2:0, 2:25 and 2:120, a new 2:80 gets index 3, in front of 2:120.
    for (std::size_t i = 0; i < rec.datasets.size(); ++i) {
      const Dataset& d = rec.datasets[i];
      if (d.record > record || (d.record == record && d.number > number)) return i;
    }
    return rec.datasets.size();
  }

  // Puts `items` in place of every dataset record:number, at the first
  // one's place (or in order when there is none).
  static void Replace(Record* rec, std::uint8_t record, std::uint8_t number,
                      const std::vector<std::string>& items) {
    // at starts at the end and drops to the smallest matching index.
    std::size_t at = rec->datasets.size();
    for (std::size_t i = 0; i < rec->datasets.size(); ++i) {
      const Dataset& d = rec->datasets[i];
      if (d.record == record && d.number == number) {
        at = std::min(at, i);
      }
    }
    if (at == rec->datasets.size()) at = OrderedPlace(*rec, record, number);
    std::vector<Dataset> kept;
    kept.reserve(rec->datasets.size() + items.size());
    // Runs to size inclusive so the new items can also be placed after the last dataset. With
    // [2:0, 2:25 a, 2:5, 2:25 b] and the items {x, y} for 2:25, the result is [2:0, x, y, 2:5].
    // Empty items just delete every match.
    for (std::size_t i = 0; i <= rec->datasets.size(); ++i) {
      if (i == at) {
        for (const std::string& item : items) {
          Dataset d;
          d.record = record;
          d.number = number;
          d.data = item;
          kept.push_back(std::move(d));
        }
      }
      if (i == rec->datasets.size()) break;
      Dataset& d = rec->datasets[i];
      if (d.record == record && d.number == number) continue;
      kept.push_back(std::move(d));
    }
    rec->datasets = std::move(kept);
  }

  static bool Has(const Record& rec, std::uint8_t record, std::uint8_t number) {
    return std::any_of(rec.datasets.begin(), rec.datasets.end(),
                       [&](const Dataset& d) { return d.record == record && d.number == number; });
  }

  // Turns the record's text to UTF-8 and says so in dataset 1:90.
  static void MakeUtf8(Record* rec) {
    for (Dataset& d : rec->datasets) {
      const IptcDatasetInfo* info = d.record == 2 ? FindIptcDataset(d.number) : nullptr;
      if (!info || info->form == IptcForm::Binary || IsAscii(d.data)) continue;
      d.data = Latin1ToUtf8(d.data);
      d.raw.clear();
    }
    Replace(rec, 1, 90, {std::string(kUtf8Charset, 3)});
    rec->utf8 = true;
  }

  // Takes four path parts: "irb", the k-th listed IPTC resource, "iptc" and a named dataset, with
  // no occurrence index on the last two. A single string, a wide string (converted to UTF-8) or a
  // string vector is accepted. Empty strings are dropped, so a value that is all empty removes the
  // dataset.
  HResult Set(const std::vector<std::string_view>& parts, const PropValue& value) {
    if (parts.size() != 4) return kErrPropertyNotFound;
    std::size_t k = 0, k2 = 0, k3 = 0;
    std::string_view resName, iptcName, name;
    if (!SplitOccurrence(parts[1], &k, &resName) || !SplitOccurrence(parts[2], &k2, &iptcName) ||
        !SplitOccurrence(parts[3], &k3, &name)) {
      return kInvalidArg;
    }
    if (CanonicalComponent(resName) != "8bimiptc" || CanonicalComponent(iptcName) != "iptc" ||
        k2 != 0 || k3 != 0) {
      return kErrPropertyNotFound;
    }
    const IptcDatasetInfo* info = FindIptcDataset(name);
    if (!info) return kErrPropertyNotFound;
    if (info->form == IptcForm::Binary) return kNotImpl;
    std::vector<std::string> items;
    if (value.vt == kVtLpstr) {
      items.push_back(value.bytes);
    } else if (value.vt == kVtLpwstr) {
      items.push_back(platform::WideToUtf8(value.text));
    } else if (value.vt == (kVtVector | kVtLpstr)) {
      items = value.strs;
    } else {
      return kInvalidArg;
    }
    items.erase(std::remove(items.begin(), items.end(), std::string()), items.end());
    if (items.size() > 1 && !info->repeatable) return kInvalidArg;
    if (items.size() > kMaxItems) return kInvalidArg;
    bool ascii = true;
    for (const std::string& item : items) {
      // maxBytes is checked against each item's bytes as given, before anything is stored.
      if (item.size() > info->maxBytes) return kInvalidArg;
      ascii = ascii && IsAscii(item);
    }
    Resource* res = Find("8bimiptc", k);
    if (!res) {
      // A record is created only for k 0 with something to store. An existing 0x0404 resource the
      // reader does not list blocks creation, because it would stand in front of the new one.
      if (k != 0 || items.empty()) return kErrPropertyNotFound;
      // A record the reader cannot list would stand in front of a new one.
      for (const Resource& r : resources) {
        if (!r.removed && r.is8bim && r.id == kIptcId) return kNotImpl;
      }
      Resource fresh;
      // The 8-byte header: signature, id, and a zero name length with its pad. raw stays empty, so
      // this resource is written only through its Record.
      fresh.head = {'8', 'B', 'I', 'M', kIptcId >> 8, kIptcId & 0xFF, 0, 0};
      fresh.is8bim = true;
      fresh.id = kIptcId;
      fresh.listedIptc = true;
      fresh.iptc = Record();
      fresh.edited = true;
      resources.push_back(std::move(fresh));
      res = &resources.back();
    }
    Record& rec = OpenRecord(res);
    // Conversion must come before Replace; otherwise the new items, already UTF-8, would be
    // converted a second time.
    if (!ascii && !rec.utf8) MakeUtf8(&rec);
    Replace(&rec, 2, info->number, items);
    // The record version leads every application record.
    if (!items.empty() && !Has(rec, 2, 0)) Replace(&rec, 2, 0, {std::string("\x00\x04", 2)});
    res->edited = true;
    changed = true;
    return kOk;
  }

  // A path that stops before the dataset part removes the whole resource. A full path removes
  // every copy of one dataset, given by its known name in record 2 or as "{str=R:N}".
  HResult Remove(const std::vector<std::string_view>& parts) {
    if (parts.size() < 2 || parts.size() > 4) return kErrPropertyNotFound;
    std::size_t k = 0;
    std::string_view resName;
    if (!SplitOccurrence(parts[1], &k, &resName)) return kInvalidArg;
    Resource* res = Find(CanonicalComponent(resName), k);
    if (!res) return kErrPropertyNotFound;
    if (parts.size() < 4) {
      res->removed = true;
      changed = true;
      return kOk;
    }
    if (!res->listedIptc || CanonicalComponent(parts[2]) != "iptc") return kErrPropertyNotFound;
    std::uint8_t record = 0, number = 0;
    if (const IptcDatasetInfo* info = FindIptcDataset(parts[3])) {
      record = 2;
      number = info->number;
    } else if (!NumberedDataset(parts[3], &record, &number)) {
      return kErrPropertyNotFound;
    }
    Record& rec = OpenRecord(res);
    if (!Has(rec, record, number)) return kErrPropertyNotFound;
    // Removing 1:90 from a UTF-8 record is refused while any record-2 dataset holds non-ASCII
    // text.
    if (record == 1 && number == 90 && rec.utf8) {
      // Without it the UTF-8 text left would read as Latin-1.
      for (const Dataset& d : rec.datasets) {
        if (d.record == 2 && !IsAscii(d.data)) return kNotImpl;
      }
    }
    Replace(&rec, record, number, {});
    if (record == 1 && number == 90) rec.utf8 = false;
    res->edited = true;
    changed = true;
    // A record with nothing left goes, resource and all.
    if (rec.datasets.empty() && rec.tail.empty()) res->removed = true;
    return kOk;
  }

  // The bytes of an edited record.
  static std::vector<std::uint8_t> RecordBytes(const Record& rec) {
    std::vector<std::uint8_t> out;
    for (const Dataset& d : rec.datasets) PutDataset(&out, d);
    out.insert(out.end(), rec.tail.begin(), rec.tail.end());
    return out;
  }

  // first is the first 0x0404 resource not removed. edited is also true when a 0x0404 resource was
  // removed, so its digest changes or goes. With no record left, the digest is that of zero bytes,
  // and it is never written.
  void Serialize(std::vector<std::uint8_t>* out) const {
    // The record readers take is the first one; its digest is renewed when
    // any record was edited, and dropped when no record is left.
    const Resource* first = nullptr;
    bool edited = false, digestThere = false;
    for (const Resource& res : resources) {
      if (res.removed) {
        edited = edited || (res.is8bim && res.id == kIptcId);
        continue;
      }
      if (!first && res.is8bim && res.id == kIptcId) first = &res;
      edited = edited || res.edited;
      digestThere = digestThere || (res.is8bim && res.id == kDigestId);
    }
    std::vector<std::uint8_t> firstBytes;
    if (first) {
      firstBytes = first->iptc
                       ? RecordBytes(*first->iptc)
                       : std::vector<std::uint8_t>(first->Data(), first->Data() + first->dataSize);
    }
    const std::array<std::uint8_t, 16> digest = Md5(firstBytes.data(), firstBytes.size());
    const std::vector<std::uint8_t> digestHead = {
        '8', 'B', 'I', 'M', kDigestId >> 8, kDigestId & 0xFF, 0, 0};
    for (const Resource& res : resources) {
      if (res.removed) continue;
      // A resource before this one that ended the stored block without its
      // pad byte gets one now.
      if (out->size() & 1u) out->push_back(0);
      const bool isDigest = res.is8bim && res.id == kDigestId;
      // Each digest resource present gets the new 16 bytes, or is dropped when no record is left.
      if (isDigest && edited) {
        if (first) PutResource(out, res.head, digest.data(), digest.size());
        continue;
      }
      if (res.iptc && res.edited) {
        // The first record's bytes were already built for the digest, so they are reused.
        const std::vector<std::uint8_t> bytes = &res == first ? firstBytes : RecordBytes(*res.iptc);
        PutResource(out, res.head, bytes.data(), bytes.size());
      } else {
        out->insert(out->end(), res.raw.begin(), res.raw.end());
      }
      // When the block held no digest, a new one is put right after the first record.
      if (&res == first && edited && !digestThere) {
        if (out->size() & 1u) out->push_back(0);
        PutResource(out, digestHead, digest.data(), digest.size());
      }
    }
    // Bytes the reader could not walk close the block, as they were stored.
    out->insert(out->end(), tail.begin(), tail.end());
  }
};

PhotoshopEditor::PhotoshopEditor() : impl_(std::make_unique<Impl>()) {}
PhotoshopEditor::~PhotoshopEditor() = default;
PhotoshopEditor::PhotoshopEditor(PhotoshopEditor&&) noexcept = default;
PhotoshopEditor& PhotoshopEditor::operator=(PhotoshopEditor&&) noexcept = default;

// Throws away every earlier edit. Null or empty input leaves an editor with no resources.
void PhotoshopEditor::Open(const std::uint8_t* irb, std::size_t size) {
  impl_ = std::make_unique<Impl>();
  if (irb && size) impl_->Open(irb, size);
}

HResult PhotoshopEditor::Set(std::string_view path, const PropValue& value) {
  std::vector<std::string_view> parts;
  if (!SplitQueryPath(path, &parts)) return kInvalidArg;
  // Only paths whose first part reads "irb" in canonical form reach the resources.
  if (CanonicalComponent(parts[0]) != "irb") return kErrPropertyNotFound;
  return impl_->Set(parts, value);
}

HResult PhotoshopEditor::Remove(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!SplitQueryPath(path, &parts)) return kInvalidArg;
  if (CanonicalComponent(parts[0]) != "irb") return kErrPropertyNotFound;
  return impl_->Remove(parts);
}

bool PhotoshopEditor::Changed() const { return impl_->changed; }

// With a null out it only reports whether a record exists. Otherwise it gives the record's current
// bytes, edits included.
bool PhotoshopEditor::FirstIptcRecord(std::vector<std::uint8_t>* out) const {
  if (out) out->clear();
  for (const Resource& res : impl_->resources) {
    if (res.removed || !res.is8bim || res.id != kIptcId) continue;
    if (!out) return true;
    if (res.iptc) {
      *out = Impl::RecordBytes(*res.iptc);
    } else {
      out->assign(res.Data(), res.Data() + res.dataSize);
    }
    return true;
  }
  return false;
}

// Replaces the payload of every digest resource with digest, or drops those resources when digest
// is null. Every other resource and the tail are copied as stored. Returns false with out empty
// when the input is empty or holds no digest resource.
bool RenewIptcDigest(const std::uint8_t* irb, std::size_t size,
                     const std::array<std::uint8_t, 16>* digest, std::vector<std::uint8_t>* out) {
  out->clear();
  if (!irb || size == 0) return false;
  PhotoshopEditor::Impl block;
  block.Open(irb, size);
  const bool any = std::any_of(block.resources.begin(), block.resources.end(),
                               [](const Resource& r) { return r.is8bim && r.id == kDigestId; });
  if (!any) return false;
  for (const Resource& res : block.resources) {
    // Adds the pad a resource stored at the end of its block may lack, before anything follows it.
    if (out->size() & 1u) out->push_back(0);
    if (res.is8bim && res.id == kDigestId) {
      if (digest) PutResource(out, res.head, digest->data(), digest->size());
      continue;
    }
    out->insert(out->end(), res.raw.begin(), res.raw.end());
  }
  out->insert(out->end(), block.tail.begin(), block.tail.end());
  return true;
}

// True only when no tail was kept and every resource was removed.
bool PhotoshopEditor::Empty() const {
  if (!impl_->tail.empty()) return false;
  return std::none_of(impl_->resources.begin(), impl_->resources.end(),
                      [](const Resource& r) { return !r.removed; });
}

HResult PhotoshopEditor::Serialize(std::vector<std::uint8_t>* out) const {
  if (!out) return kPointer;
  out->clear();
  impl_->Serialize(out);
  return kOk;
}

}  // namespace img
