// Arbitrary bytes through the JPEG metadata rewrite: the listing, one edit,
// removal or addition chosen by the input's last bytes, the rewrite, and the
// listing of the result. Whenever the rewrite succeeds, its output must be a
// JPEG that lists again and keeps every byte from the scan on.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "meta/edit.h"
#include "meta/entry.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "tests/fuzz/rewrite_fuzz.h"

using namespace meta;
using namespace meta::detail;

namespace {

std::vector<std::uint8_t> ScanOf(const std::vector<std::uint8_t>& jpeg) {
  std::vector<meta::detail::Seg> segs;
  std::uint64_t scan = 0;
  if (!meta::detail::ParseJpeg(jpeg, &segs, &scan)) return {};
  return std::vector<std::uint8_t>(jpeg.begin() + static_cast<std::ptrdiff_t>(scan), jpeg.end());
}

// IPTC datasets an edit may add or set, with values at and past their
// limits among the values below.
const wchar_t* const kIptcNames[] = {L"Caption-Abstract", L"Keywords",    L"By-line", L"City",
                                     L"DateCreated",      L"TimeCreated", L"Category"};

const wchar_t* const kValues[] = {
    L"",
    L"a; b;; c ",
    L"2024-07-15",
    L"14:30:00+02:00",
    L"über; café",
    L"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
    L"x",
    L"Norvane Tester",
    L"12",
    L"1/250",
    L"-3",
    L"1 2 3",
    L"2024:01:02 03:04:05",
    L"\u00E9t\u00E9 \U0001F600"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The last three bytes choose what to do; the rest is the file.
  if (size < 4) return 0;
  const std::uint8_t op = data[size - 3], pick = data[size - 2], value = data[size - 1];
  size -= 3;
  MetaDoc doc;
  doc.bytes.assign(data, data + size);
  ParseBytes(&doc);
  if (doc.format != L"JPEG") return 0;
  const std::wstring text = kValues[value % (sizeof kValues / sizeof kValues[0])];
  std::vector<std::size_t> editable;
  for (std::size_t i = 0; i < doc.fields.size(); ++i) {
    if (doc.fields[i].editable || doc.fields[i].removable) editable.push_back(i);
  }
  switch (op % 5) {
    case 0:  // change one field's value
      if (!editable.empty()) doc.fields[editable[pick % editable.size()]].value = text;
      break;
    case 1:  // remove one field
      if (!editable.empty()) doc.fields[editable[pick % editable.size()]].removed = true;
      break;
    case 2: {  // add a preset field
      const std::int32_t i = meta_add(&doc, kJpegPresets[pick % kJpegPresetCount]);
      if (i >= 0) doc.fields[static_cast<std::size_t>(i)].value = text.empty() ? L"v" : text;
      break;
    }
    case 3: {  // set an IPTC dataset, as the window commits it
      const std::wstring key = std::wstring(L"/app13/irb/8bimiptc/iptc/") +
                               kIptcNames[pick % (sizeof kIptcNames / sizeof kIptcNames[0])];
      const MetaPreset row{L"", key.c_str(), L"", img::kVtLpstr};
      std::int32_t i = meta_add(&doc, row);
      for (std::size_t k = 0; i < 0 && k < doc.fields.size(); ++k) {
        if (doc.fields[k].key == key) i = static_cast<std::int32_t>(k);
      }
      if (i >= 0) {
        wchar_t err[256] = L"";
        meta_commit(&doc, static_cast<std::size_t>(i), text, err, 256);
      }
      break;
    }
    default:
      if (pick & 1) {
        meta_remove_gps(&doc);
      } else {
        meta_remove_all(&doc);
      }
      break;
  }
  std::vector<std::vector<std::uint8_t>> segments;
  std::wstring err;
  if (AnyMetaKept(doc) && !EditJpegMeta(doc.bytes, doc, L"", &segments, &err)) {
    if (err.empty()) std::abort();  // every refusal says why
    return 0;
  }
  for (const auto& s : segments) {
    if (s.size() < 4 || s[0] != 0xFF || (s[1] != 0xE1 && s[1] != 0xED && s[1] != 0xFE)) {
      std::abort();
    }
    if (static_cast<std::size_t>((s[2] << 8) | s[3]) + 2 != s.size()) std::abort();
  }
  std::vector<std::uint8_t> out;
  if (!SpliceJpeg(doc.bytes, segments, &out)) return 0;
  if (ScanOf(out).empty() || ScanOf(out) != ScanOf(doc.bytes)) std::abort();
  MetaDoc again;
  again.bytes = out;
  ParseBytes(&again);
  if (again.format != L"JPEG") std::abort();
  // The check of the result runs without trouble too, and every IPTC value
  // written is in place (what the save's read-back check confirms).
  err.clear();
  const bool checked = CheckRemoved(doc, &out, &err);
  if (out != again.bytes) std::abort();
  for (const MetaField& f : doc.fields) {
    const img::IptcDatasetInfo* info = IptcDatasetFor(f.key);
    if (!info || info->form == img::IptcForm::Binary || f.removed || !meta_field_changed(f)) {
      continue;
    }
    std::wstring expected;
    if (!StoredText(f, f.value, &expected, nullptr)) continue;
    bool found = expected.empty();
    for (const MetaField& g : again.fields) {
      if (g.key == f.key) found = g.value == expected;
    }
    // A value of the first block that the rewrite took must be in place,
    // and the save's check must then pass.
    if (StartsWith(f.key, L"/app13/") && !found) std::abort();
    if (found && !checked && err.find(L"could not be written") != std::wstring::npos) {
      std::abort();
    }
  }
  fuzz_rewrite::CheckOutput(doc, out, SamePicture);
  return 0;
}
