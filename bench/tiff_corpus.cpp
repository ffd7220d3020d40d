// tiff_corpus: every TIFF file named on the command line saved with Artist
// changed, the way the metadata window saves it (the rewrite, the removal
// check and the picture check), into a folder of results, one line a file:
//
//   tiff_corpus OUT-DIR FILE...
//
//   saved   FILE -> OUT-DIR/N.tif
//   refused FILE: the message the window would show
//   skipped FILE: not a TIFF, or listed as not editable
//
// bench/tiff_corpus.sh runs it over the TIFF files of the test data and
// compares exiftool's listing of each saved file with the original's.
#include <cstdio>
#include <string>
#include <vector>

#include "meta/edit.h"
#include "meta/meta_internal.h"
#include "platform/platform.h"

using namespace meta;
using namespace meta::detail;

namespace {

constexpr wchar_t kArtist[] = L"/ifd/{ushort=315}";

bool SetArtist(MetaDoc* doc) {
  for (MetaField& f : doc->fields) {
    if (f.key == kArtist) {
      f.value = L"Corpus Artist";
      return true;
    }
  }
  for (const MetaPreset& p : kTiffPresets) {
    if (std::wstring(p.label) != L"Artist") continue;
    const std::int32_t at = meta_add(doc, p);
    if (at < 0) return false;
    doc->fields[static_cast<std::size_t>(at)].value = L"Corpus Artist";
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tiff_corpus OUT-DIR FILE...\n");
    return 2;
  }
  const std::string outDir = argv[1];
  int saved = 0, refused = 0, skipped = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string file = argv[i];
    MetaDoc doc;
    std::vector<std::uint8_t> bytes;
    if (platform::ReadWholeFile(platform::Utf8ToWide(file), &bytes) != platform::ReadResult::Ok) {
      std::printf("skipped %s: unreadable\n", file.c_str());
      ++skipped;
      continue;
    }
    doc.bytes = std::move(bytes);
    ParseBytes(&doc);
    if (doc.format != L"TIFF" || !doc.editable || !SetArtist(&doc)) {
      std::printf("skipped %s: %s\n", file.c_str(),
                  doc.format != L"TIFF" ? "not a TIFF" : "not editable");
      ++skipped;
      continue;
    }
    std::vector<std::uint8_t> out;
    std::wstring err;
    bool ok = SaveTiff(doc, &out, &err) && CheckRemoved(doc, &out, &err);
    if (ok && !SameTiff(doc.bytes, out)) {
      err = L"the picture check failed";
      ok = false;
    }
    if (!ok) {
      std::printf("refused %s: %s\n", file.c_str(), platform::WideToUtf8(err).c_str());
      ++refused;
      continue;
    }
    const std::string target = outDir + "/" + std::to_string(i - 1) + ".tif";
    if (std::FILE* f = std::fopen(target.c_str(), "wb")) {
      const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
      if (std::fclose(f) == 0 && written) {
        std::printf("saved %s -> %s\n", file.c_str(), target.c_str());
        ++saved;
        continue;
      }
    }
    std::printf("refused %s: could not write %s\n", file.c_str(), target.c_str());
    ++refused;
  }
  std::fprintf(stderr, "saved %d, refused %d, skipped %d\n", saved, refused, skipped);
  return 0;
}
