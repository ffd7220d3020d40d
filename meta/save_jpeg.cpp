// The JPEG metadata rewrite: the document's edits applied to the blocks of
// the file's first frame (writes first, removals from the end), the new
// metadata segments made in front of a one-pixel picture, and the splice of
// those segments in front of the file's untouched scan.
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "imaging/byte_reader.h"
#include "meta/entry.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "platform/platform.h"

namespace meta::detail {

namespace {

const wchar_t kMsgRead[] = L"The file could not be read.";
const wchar_t kMsgWriteMeta[] = L"The metadata could not be written.";
const wchar_t kMsgReadBack[] = L"The rewritten metadata could not be read back.";
const wchar_t kMsgInvalid[] = L"The value of \u201C%ls\u201D is not valid.";
const wchar_t kMsgRefused[] = L"The metadata writer refused \u201C%ls\u201D.";
const wchar_t kMsgDamagedExif[] =
    L"The EXIF data in this file is damaged, so no field can be added to it. Remove the "
    L"\u201CUnrecognised block\u201D that holds it first.";

constexpr std::size_t kMaxSource = kMaxRewriteBytes;

bool Segment(std::uint8_t marker) { return marker == 0xE1 || marker == 0xED || marker == 0xFE; }

// The path of a field's key after the prefix, or empty when the key does not
// name a query path under that prefix.
std::wstring PathOf(const MetaField& f, const std::wstring& prefix) {
  if (!StartsWith(f.key, prefix)) return std::wstring();
  std::wstring path = f.key.substr(prefix.size());
  if (path.empty() || path[0] != L'/') return std::wstring();
  return path;
}

bool Written(const MetaField& f) {
  if (f.removed) return false;
  return f.added ? !f.value.empty() : f.value != f.loadedValue;
}

// The APP13 block a path lies in ("/app13", "/[2]app13"), or empty.
std::wstring App13Block(const std::wstring& path) {
  std::size_t at = 1;
  if (StartsWith(path, L"/[")) {
    at = 2;
    while (at < path.size() && path[at] >= L'0' && path[at] <= L'9') ++at;
    if (at == 2 || at >= path.size() || path[at] != L']') return std::wstring();
    ++at;
  } else if (!StartsWith(path, L"/")) {
    return std::wstring();
  }
  if (path.compare(at, 5, L"app13") != 0) return std::wstring();
  at += 5;
  if (at != path.size() && path[at] != L'/') return std::wstring();
  return path.substr(0, at);
}

// The path a removal takes out: whole thumbnails, a Photoshop resource or
// IPTC dataset by itself (other parts of an APP13 block take the whole
// block), and the block of a comment or unknown segment.
std::wstring RemovalPath(const std::wstring& path) {
  if (StartsWith(path, L"/app1/thumb/")) return L"/app1/thumb";
  const std::wstring app13 = App13Block(path);
  if (!app13.empty()) {
    return StartsWith(path, app13 + L"/irb/") ? path : L"/app13";
  }
  if (EndsWith(path, L"com/TextEntry") || EndsWith(path, L"unknown/{}")) {
    return path.substr(0, path.rfind(L'/'));
  }
  return path;
}

}  // namespace

bool IptcValue(const MetaField& f, const std::wstring& path, img::PropValue* value,
               std::wstring* err) {
  const img::IptcDatasetInfo* info = IptcDatasetFor(path);
  if (!info || info->form == img::IptcForm::Binary) return true;
  // Values set without the window's entry (added fields, tests) meet the
  // same limits here, and are written in their stored form.
  std::wstring stored;
  if (!StoredText(f, f.value, &stored, nullptr)) {
    const std::wstring refusal = EntryRefusal(f, f.value);
    *err = refusal.empty() ? platform::FormatMessageText(kMsgInvalid, f.label) : refusal;
    return false;
  }
  if (!info->repeatable) {
    *value = img::PropValue::Lpstr(platform::WideToUtf8(stored));
    return true;
  }
  value->vt = img::kVtVector | img::kVtLpstr;
  for (const std::wstring& item : IptcItems(stored)) {
    value->strs.push_back(platform::WideToUtf8(item));
  }
  return true;
}

bool ApplyEdits(img::MetadataQueryWriter* writer, const MetaDoc& doc, const std::wstring& keyPrefix,
                std::wstring* err) {
  // Unrecognised blocks the user removed go first: a new EXIF block may
  // take the place of a damaged one only once it is gone. A removed block
  // keeps its index, so nothing named after it moves.
  for (const MetaField& f : doc.fields) {
    const std::wstring path = PathOf(f, keyPrefix);
    if (writer && f.removed && !f.added && EndsWith(path, L"unknown/{}")) {
      writer->RemoveMetadataByName(platform::WideToUtf8(RemovalPath(path)));
    }
  }
  for (const MetaField& f : doc.fields) {
    const std::wstring path = PathOf(f, keyPrefix);
    if (path.empty() || !Written(f)) continue;
    img::PropValue value;
    if (!IptcValue(f, path, &value, err)) return false;
    if (value.vt == img::kVtEmpty && !TextToVar(f.value, f.varType, &value)) {
      *err = platform::FormatMessageText(kMsgInvalid, f.label);
      return false;
    }
    const img::HResult hr =
        writer ? writer->SetMetadataByName(platform::WideToUtf8(path), value) : img::kFail;
    if (hr == img::kErrBadMetadataHeader) {
      *err = kMsgDamagedExif;
      return false;
    }
    if (img::Failed(hr)) {
      *err = platform::FormatMessageText(kMsgRefused, f.label);
      return false;
    }
  }
  // An APP13 block all of whose fields are removed goes whole, with the
  // segments that continue it and whatever in it no field shows.
  std::map<std::wstring, bool> app13Gone;
  for (const MetaField& f : doc.fields) {
    const std::wstring block = App13Block(PathOf(f, keyPrefix));
    if (block.empty()) continue;
    const bool gone = (f.removed && !f.added) || (f.added && (f.removed || f.value.empty()));
    auto [at, fresh] = app13Gone.try_emplace(block, gone);
    if (!fresh) at->second = at->second && gone;
  }
  // Removals run last and from the end, so that a block removed by index
  // does not shift the blocks named before it.
  bool thumbDone = false, app13Done = false;
  std::set<std::wstring> app13Removed;
  for (auto it = doc.fields.rbegin(); it != doc.fields.rend(); ++it) {
    const MetaField& f = *it;
    if (!f.removed || f.added) continue;
    const std::wstring path = PathOf(f, keyPrefix);
    if (path.empty() || EndsWith(path, L"unknown/{}")) continue;  // gone already
    const std::wstring block = App13Block(path);
    if (!block.empty() && app13Gone[block]) {
      if (!app13Removed.insert(block).second) continue;
      if (writer) writer->RemoveMetadataByName(platform::WideToUtf8(block));
      continue;
    }
    const std::wstring target = RemovalPath(path);
    if (target == L"/app1/thumb") {
      if (thumbDone) continue;
      thumbDone = true;
    } else if (target == L"/app13") {
      if (app13Done) continue;
      app13Done = true;
      // IPTC goes whole: every Photoshop block, also one continued in the
      // next segment or a second one further on.
      // A JPEG has at most as many blocks as its segment walk takes.
      for (int k = 0; writer && k < 10000; ++k) {
        const std::string block = k == 0 ? "/app13" : "/[" + std::to_string(k) + "]app13";
        if (img::Failed(writer->RemoveMetadataByName(block))) break;
      }
      continue;
    }
    // What the writer cannot remove shows up in the check of the new bytes.
    if (writer) writer->RemoveMetadataByName(platform::WideToUtf8(target));
  }
  return true;
}

bool EditJpegMeta(const std::vector<std::uint8_t>& source, const MetaDoc& doc,
                  const std::wstring& keyPrefix, std::vector<std::vector<std::uint8_t>>* segments,
                  std::wstring* err) {
  segments->clear();
  if (source.empty() || source.size() > kMaxSource) {
    *err = kMsgRead;
    return false;
  }
  // The blocks come from the decoded frame: a picture the decoder refuses
  // cannot be saved, and the message says why.
  std::unique_ptr<img::Decoder> decoder;
  std::unique_ptr<img::Frame> frame;
  img::HResult hr = img::CreateDecoderFromMemory(Borrow(source), &decoder);
  if (img::Succeeded(hr) && decoder) hr = decoder->GetFrame(0, &frame);
  if (img::Failed(hr) || !frame) {
    *err = hr == img::kOutOfMemory ? kMsgTooLarge : kMsgUndecodable;
    return false;
  }
  img::JpegFrameEncoder encoder;
  img::MetadataQueryWriter* writer = nullptr;
  if (img::Failed(encoder.InitializeFromBlockReader(*frame)) ||
      !(writer = encoder.GetMetadataQueryWriter())) {
    *err = kMsgNoMemory;
    return false;
  }
  if (!ApplyEdits(writer, doc, keyPrefix, err)) return false;
  // One white pixel, its row padded to four bytes.
  const std::uint8_t pixel[4] = {0xFF, 0xFF, 0xFF, 0x00};
  std::vector<std::uint8_t> scratch;
  if (img::Failed(encoder.Commit(pixel, 1, 1, 4, &scratch))) {
    *err = kMsgWriteMeta;
    return false;
  }
  std::vector<Seg> segs;
  std::uint64_t scan = 0;
  if (scratch.size() < 4 || scratch[0] != 0xFF || scratch[1] != 0xD8 ||
      !ParseJpeg(scratch, &segs, &scan)) {
    *err = kMsgReadBack;
    return false;
  }
  for (const Seg& s : segs) {
    if (!Segment(s.marker)) continue;
    const auto from = scratch.begin() + static_cast<std::ptrdiff_t>(s.offset);
    segments->emplace_back(from, from + static_cast<std::ptrdiff_t>(s.size));
  }
  return true;
}

namespace {

// A multi-picture segment (APP2 "MPF\0") finds the pictures stored after the
// main one by offsets counted from its own header. When the segments in
// front of it change size by another amount than the whole header does (a
// comment that stood after it moves in front), those offsets are moved by the
// difference so that they still point at the same pictures.
void KeepMpfOffsets(std::uint8_t* seg, std::size_t size, std::int64_t delta) {
  constexpr std::size_t kHead = 8;  // marker, length, "MPF\0"
  if (delta == 0 || size < kHead + 8 || std::memcmp(seg + 4, "MPF", 4) != 0) return;
  std::uint8_t* tiff = seg + kHead;
  const std::size_t n = size - kHead;
  const bool be = tiff[0] == 'M';
  if (!(tiff[0] == 'M' && tiff[1] == 'M') && !(tiff[0] == 'I' && tiff[1] == 'I')) return;
  img::ByteReader r(tiff, n);
  r.Seek(4);
  const std::uint64_t ifd = r.U32(be);
  if (!r.Seek(ifd)) return;
  const std::uint64_t count = r.U16(be);
  if (!r.ok() || r.left() / 12 < count) return;
  img::ByteReader pictures(tiff, n);
  for (std::uint64_t k = 0; k < count; ++k) {
    const unsigned tag = r.U16(be);
    r.Skip(2);  // type
    const std::uint64_t bytes = r.U32(be);
    const std::uint64_t at = r.U32(be);
    if (tag != 0xB002) continue;  // the picture entries, 16 bytes each
    if (bytes % 16 != 0 || at > n || bytes > n - at) return;
    for (std::uint64_t p = at; p < at + bytes; p += 16) {
      pictures.Seek(p + 8);
      const std::int64_t old = pictures.U32(be);
      const std::int64_t moved = old + delta;
      // The first picture is the main one, at offset 0.
      if (old == 0 || moved <= 0 || moved > 0xFFFFFFFFll) continue;
      img::PutU32(tiff + p + 8, static_cast<std::uint32_t>(moved), be);
    }
  }
}

}  // namespace

bool SpliceJpeg(const std::vector<std::uint8_t>& source,
                const std::vector<std::vector<std::uint8_t>>& segments,
                std::vector<std::uint8_t>* out) {
  std::vector<Seg> segs;
  std::uint64_t scan = 0;
  if (source.size() < 4 || source[0] != 0xFF || source[1] != 0xD8 ||
      !ParseJpeg(source, &segs, &scan)) {
    return false;
  }
  out->clear();
  std::size_t extra = 0;
  for (const auto& s : segments) extra += s.size();
  out->reserve(source.size() + extra);
  out->push_back(0xFF);
  out->push_back(0xD8);
  bool placed = false;
  auto place = [&]() {
    if (placed) return;
    for (const auto& s : segments) out->insert(out->end(), s.begin(), s.end());
    placed = true;
  };
  struct Moved {
    std::size_t at, size;
    std::int64_t shift;
  };
  std::vector<Moved> mpf;
  for (const Seg& s : segs) {
    if (Segment(s.marker)) continue;
    if (s.marker != 0xE0) place();
    if (s.marker == 0xE2) {
      mpf.push_back({out->size(), static_cast<std::size_t>(s.size),
                     static_cast<std::int64_t>(out->size()) - static_cast<std::int64_t>(s.offset)});
    }
    const auto from = source.begin() + static_cast<std::ptrdiff_t>(s.offset);
    out->insert(out->end(), from, from + static_cast<std::ptrdiff_t>(s.size));
  }
  place();
  const std::int64_t tail =
      static_cast<std::int64_t>(out->size()) - static_cast<std::int64_t>(scan);
  out->insert(out->end(), source.begin() + static_cast<std::ptrdiff_t>(scan), source.end());
  for (const Moved& m : mpf) KeepMpfOffsets(out->data() + m.at, m.size, tail - m.shift);
  return true;
}

}  // namespace meta::detail
