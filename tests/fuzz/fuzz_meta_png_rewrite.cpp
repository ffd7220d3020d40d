// Arbitrary bytes through the PNG metadata rewrite: the listing, an edit,
// removal, addition or photo field edit chosen by the input's last bytes,
// and the rewrite. Whenever it succeeds, the result must split again into
// chunks, every chunk that carries no metadata must be there unchanged and
// in order, and a photo field edit must read back from the new packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meta/parsers.h"
#include "tests/fuzz/rewrite_fuzz.h"

using namespace meta;
using namespace meta::detail;

namespace {

bool Metadata(const meta::detail::Chunk& c) {
  const std::string t = c.type;
  return meta::detail::IsTextChunk(c.type) || t == "tIME" || t == "eXIf";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MetaDoc doc;
  std::uint8_t op = 0, pick = 0;
  if (!fuzz_rewrite::Load(data, size, L"PNG", &doc, &op, &pick)) return 0;
  // The top bit of the edit byte asks for a photo field edit instead.
  const fuzz_rewrite::PhotoOp photo = fuzz_rewrite::Photo(&doc, op, pick);
  if (!(op & 0x80)) fuzz_rewrite::Edit(&doc, op, pick, kPngPresets, kPngPresetCount);
  std::vector<std::uint8_t> out;
  std::wstring err;
  if (!SavePng(doc, &out, &err)) {
    if (err.empty()) std::abort();
    return 0;
  }
  std::vector<meta::detail::Chunk> a, b;
  if (!meta::detail::ParsePng(doc.bytes, &a) || !meta::detail::ParsePng(out, &b)) std::abort();
  std::size_t j = 0;
  for (const meta::detail::Chunk& x : a) {
    if (Metadata(x)) continue;
    while (j < b.size() && Metadata(b[j])) ++j;
    if (j == b.size() || b[j].length != x.length ||
        std::memcmp(doc.bytes.data() + x.offset, out.data() + b[j].offset,
                    static_cast<std::size_t>(x.length + 12)) != 0) {
      std::abort();
    }
    ++j;
  }
  fuzz_rewrite::CheckOutput(doc, out, SamePicture);
  fuzz_rewrite::CheckPhoto(photo, out);
  return 0;
}
