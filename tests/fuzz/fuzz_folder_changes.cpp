// Arbitrary bytes as a folder watch's change records: never a read outside
// the buffer, a refusal leaves the output alone, and what is read keeps a
// listing sorted and free of repeats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/folder.h"
#include "app/folder_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<FolderChange> changes(1);
  if (!ParseFolderChanges(data, size, &changes)) {
    if (changes.size() != 1) std::abort();
    return 0;
  }
  // Each record takes at least 14 bytes.
  if (changes.size() - 1 > size / 14) std::abort();
  FolderListing listing(LogicalCompare, IsImageName);
  listing.Reset(L"dir", {L"a.jpg", L"b.png"});
  listing.Apply(changes);
  const std::vector<std::wstring>& names = listing.Names();
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (LogicalCompare(names[i - 1], names[i]) > 0 || SameName(names[i - 1], names[i])) {
      std::abort();
    }
  }
  return 0;
}
