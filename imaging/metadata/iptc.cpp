// Photoshop image resources and the IPTC-IIM record inside them.
//
// A resource is "8BIM", a 16-bit id, a Pascal name padded to an even length,
// a 32-bit big-endian size and the data padded to an even length. The IPTC
// record is a run of datasets: 0x1C, record number, dataset number, a 16-bit
// size (high bit set: the low bits count the size bytes that follow) and the
// data.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "imaging/byte_reader.h"
#include "imaging/imaging.h"
#include "imaging/metadata/metadata_write_internal.h"

namespace img {
namespace {

constexpr std::uint16_t kIptcResource = 0x0404;
// Real records hold a few dozen datasets and a few dozen resources; a TIFF tag
// can be as large as the file, so the item count is capped.
constexpr std::size_t kMaxItems = 10000;
constexpr std::uint16_t kVtLpstrVector = kVtVector | kVtLpstr;

// Record 2 (the application record) datasets by number, with the limits of
// IPTC IIM 4.2. Names carry no "/", so each is one query path component.
using F = IptcForm;
constexpr IptcDatasetInfo kApplicationDatasets[] = {
    {0, "ApplicationRecordVersion", 2, false, F::Binary},
    {3, "ObjectTypeReference", 67, false, F::Text},
    {4, "ObjectAttributeReference", 68, true, F::Text},
    {5, "ObjectName", 64, false, F::Text},
    {7, "EditStatus", 64, false, F::Text},
    {8, "EditorialUpdate", 2, false, F::Text},
    {10, "Urgency", 1, false, F::Text},
    {12, "SubjectReference", 236, true, F::Text},
    {15, "Category", 3, false, F::Text},
    {20, "SupplementalCategories", 32, true, F::Text},
    {22, "FixtureIdentifier", 32, false, F::Text},
    {25, "Keywords", 64, true, F::Text},
    {26, "ContentLocationCode", 3, true, F::Text},
    {27, "ContentLocationName", 64, true, F::Text},
    {30, "ReleaseDate", 8, false, F::Date},
    {35, "ReleaseTime", 11, false, F::Time},
    {37, "ExpirationDate", 8, false, F::Date},
    {38, "ExpirationTime", 11, false, F::Time},
    {40, "SpecialInstructions", 256, false, F::Text},
    {42, "ActionAdvised", 2, false, F::Text},
    {45, "ReferenceService", 10, true, F::Text},
    {47, "ReferenceDate", 8, true, F::Date},
    {50, "ReferenceNumber", 8, true, F::Text},
    {55, "DateCreated", 8, false, F::Date},
    {60, "TimeCreated", 11, false, F::Time},
    {62, "DigitalCreationDate", 8, false, F::Date},
    {63, "DigitalCreationTime", 11, false, F::Time},
    {65, "OriginatingProgram", 32, false, F::Text},
    {70, "ProgramVersion", 10, false, F::Text},
    {75, "ObjectCycle", 1, false, F::Text},
    {80, "By-line", 32, true, F::Text},
    {85, "By-lineTitle", 32, true, F::Text},
    {90, "City", 32, false, F::Text},
    {92, "Sub-location", 32, false, F::Text},
    {95, "Province-State", 32, false, F::Text},
    {100, "Country-PrimaryLocationCode", 3, false, F::Text},
    {101, "Country-PrimaryLocationName", 64, false, F::Text},
    {103, "OriginalTransmissionReference", 32, false, F::Text},
    {105, "Headline", 256, false, F::Text},
    {110, "Credit", 32, false, F::Text},
    {115, "Source", 32, false, F::Text},
    {116, "CopyrightNotice", 128, false, F::Text},
    {118, "Contact", 128, true, F::Text},
    {120, "Caption-Abstract", 2000, false, F::Text},
    {122, "Writer-Editor", 32, true, F::Text},
    {130, "ImageType", 2, false, F::Text},
    {131, "ImageOrientation", 1, false, F::Text},
    {135, "LanguageIdentifier", 3, false, F::Text},
};

const char* DatasetName(std::uint8_t record, std::uint8_t dataset) {
  if (record != 2) return nullptr;
  const IptcDatasetInfo* d = FindIptcDataset(dataset);
  return d ? d->name : nullptr;
}

}  // namespace

// Reads one dataset header and its data; false at the end of the record or at
// anything that is not a well-formed dataset.
bool NextIptcDataset(ByteReader& r, std::uint8_t* record, std::uint8_t* dataset,
                     const std::uint8_t** data, std::size_t* size) {
  if (r.left() < 5 || r.U8() != 0x1C) return false;
  *record = r.U8();
  *dataset = r.U8();
  std::uint64_t n = r.U16BE();
  if (n & 0x8000) {
    // Extended size: the low bits count the size bytes that follow. Four
    // bytes cover anything a file can hold.
    const unsigned count = static_cast<unsigned>(n & 0x7FFF);
    if (count == 0 || count > 4 || !r.Has(count)) return false;
    n = LoadUInt(r.here(), count, true);
    r.Skip(count);
  }
  if (!r.ok() || !r.Has(n)) return false;
  *data = r.here();
  *size = static_cast<std::size_t>(n);
  r.Skip(n);
  return true;
}

const IptcDatasetInfo* FindIptcDataset(std::string_view name) {
  for (const IptcDatasetInfo& d : kApplicationDatasets) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

const IptcDatasetInfo* FindIptcDataset(std::uint8_t number) {
  for (const IptcDatasetInfo& d : kApplicationDatasets) {
    if (d.number == number) return &d;
  }
  return nullptr;
}

bool IptcDeclaresUtf8(const std::uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  std::uint8_t record = 0, dataset = 0;
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  for (std::size_t k = 0; k < kMaxItems && NextIptcDataset(r, &record, &dataset, &p, &n); ++k) {
    if (record == 1 && dataset == 90) return IsUtf8Charset(p, n);
    // The envelope record comes first; nothing after it declares a set.
    if (record > 1) break;
  }
  return false;
}

bool IsUtf8Charset(const std::uint8_t* data, std::size_t size) {
  return size == 3 && data[0] == 0x1B && data[1] == 0x25 && data[2] == 0x47;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::shared_ptr<const MetadataReader> ParseIptc(const std::uint8_t* data, std::size_t size) {
  if (!data) return nullptr;
  std::vector<MetaItem> items;
  ByteReader r(data, size);
  std::uint8_t record = 0, dataset = 0;
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  std::map<const char*, std::size_t> firstOf;  // named string datasets by item index
  std::size_t datasets = 0;
  const bool utf8 = IptcDeclaresUtf8(data, size);
  while (datasets++ < kMaxItems && NextIptcDataset(r, &record, &dataset, &p, &n)) {
    std::string bytes(reinterpret_cast<const char*>(p), n);
    const char* name = DatasetName(record, dataset);
    // Text is handed on as UTF-8: the record's own bytes when it says so,
    // else each byte one Latin-1 character.
    if (name && !utf8 && dataset != 0) bytes = Latin1ToUtf8(bytes);
    if (!name) {
      items.push_back({"{str=" + std::to_string(record) + ":" + std::to_string(dataset) + "}",
                       PropValue::Blob(std::move(bytes))});
      continue;
    }
    if (record == 2 && dataset == 0) {
      items.push_back(
          {name, n == 2 ? PropValue::UI2(ByteReader::Be16(p)) : PropValue::Blob(std::move(bytes))});
      continue;
    }
    // A repeated dataset (keywords, bylines, ...) is one vector item at the
    // place of its first occurrence.
    auto [at, isNew] = firstOf.try_emplace(name, items.size());
    if (isNew) {
      items.push_back({name, PropValue::Lpstr(std::move(bytes))});
      continue;
    }
    PropValue& first = items[at->second].value;
    if (first.vt == kVtLpstr) {
      first.vt = kVtLpstrVector;
      first.strs.push_back(std::move(first.bytes));
      first.bytes.clear();
    }
    first.strs.push_back(std::move(bytes));
  }
  if (items.empty()) return nullptr;
  return std::make_shared<MetadataReader>("iptc", std::move(items));
}

std::shared_ptr<const MetadataReader> ParsePhotoshopResources(const std::uint8_t* data,
                                                              std::size_t size) {
  if (!data) return nullptr;
  std::vector<MetaItem> items;
  ByteReader r(data, size);
  while (r.left() >= 12 && items.size() < kMaxItems) {
    std::uint8_t sig[4];
    r.Read(sig, 4);
    const std::uint16_t id = r.U16BE();
    const std::uint8_t nameLen = r.U8();
    // The name with its length byte takes an even number of bytes.
    r.Skip(nameLen + ((nameLen + 1u) & 1u));
    const std::uint32_t n = r.U32BE();
    if (!r.ok() || !r.Has(n)) break;
    const std::uint8_t* p = r.here();
    r.Skip(n);
    if (n & 1u) r.Skip(std::min<std::size_t>(1, r.left()));  // the pad may be missing at the end
    // Other signatures ("PHUT", "AgHg", ...) share the layout; they are
    // stepped over.
    if (std::memcmp(sig, "8BIM", 4) != 0) continue;
    if (id == kIptcResource) {
      if (auto iptc = ParseIptc(p, n)) {
        auto wrapper = std::make_shared<MetadataReader>(
            "8bimiptc", std::vector<MetaItem>{{"iptc", PropValue::Reader(std::move(iptc))}});
        items.push_back({"8bimiptc", PropValue::Reader(std::move(wrapper))});
        continue;
      }
    }
    items.push_back({"{ushort=" + std::to_string(id) + "}",
                     PropValue::Blob(std::string(reinterpret_cast<const char*>(p), n))});
  }
  if (items.empty()) return nullptr;
  return std::make_shared<MetadataReader>("irb", std::move(items));
}

}  // namespace img
