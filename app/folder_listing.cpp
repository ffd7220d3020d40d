// The kept folder listing and the reading of change records.
#include "app/folder_listing.h"

#include <algorithm>

#include "app/folder.h"
#include "imaging/byte_reader.h"
#include "platform/platform.h"

// Records go into a local vector and are appended only once the whole chain has parsed, so a bad
// record anywhere leaves *out as it was.
bool ParseFolderChanges(const std::uint8_t* data, std::size_t size,
                        std::vector<FolderChange>* out) {
  // Each record: next offset (4), action (4), name length in bytes (4),
  // then the name; records start on 4-byte boundaries.
  constexpr std::size_t kHead = 12;
  constexpr std::uint32_t kAdded = 1, kRemoved = 2, kRenamedFrom = 4, kRenamedTo = 5;
  std::vector<FolderChange> found;
  std::size_t at = 0;
  for (;;) {
    // `size < kHead` is tested first so that `size - kHead` cannot wrap below zero. The head must
    // then fit at a 4-byte-aligned offset.
    if (size < kHead || at > size - kHead || at % 4 != 0) return false;
    const std::uint32_t next = img::Load32(data + at, false);
    const std::uint32_t action = img::Load32(data + at + 4, false);
    const std::uint32_t length = img::Load32(data + at + 8, false);
    // A UTF-16 name has a non-zero, even byte count that must fit after this record's head.
    if (length == 0 || length % 2 != 0 || length > size - at - kHead) return false;
    // A non-zero next offset must pass this record's name and stay inside the buffer: a 10-byte
    // name needs next >= 22. Every step is therefore at least 14 bytes, so the loop always moves
    // forward.
    if (next != 0 && (next < kHead + length || next > size - at)) return false;
    FolderChange c;
    c.name = platform::Utf16LeToWide(data + at + kHead, length);
    bool known = true;
    switch (action) {
      case kAdded:
        c.kind = FolderChange::Kind::Added;
        break;
      case kRemoved:
        c.kind = FolderChange::Kind::Removed;
        break;
      case kRenamedFrom:
        c.kind = FolderChange::Kind::RenamedFrom;
        break;
      case kRenamedTo:
        c.kind = FolderChange::Kind::RenamedTo;
        break;
      // An unknown action is dropped, but the chain still advances past its record.
      default:
        known = false;
        break;
    }
    if (known) found.push_back(std::move(c));
    if (next == 0) break;
    at += next;
  }
  out->insert(out->end(), std::make_move_iterator(found.begin()),
              std::make_move_iterator(found.end()));
  return true;
}

FolderListing::FolderListing(NameCompare compare, bool (*keep)(const std::wstring&))
    : compare_(compare), keep_(keep) {}

void FolderListing::Reset(const std::wstring& folder, std::vector<std::wstring> names,
                          std::uint64_t folderTime) {
  folder_ = folder;
  folderTime_ = folderTime;
  names_ = std::move(names);
  // Non-pictures are filtered out before sorting, so the vector holds only kept names in compare_
  // order, which Add and Remove rely on.
  std::erase_if(names_, [this](const std::wstring& n) { return !keep_(n); });
  std::sort(names_.begin(), names_.end(),
            [this](const std::wstring& a, const std::wstring& b) { return compare_(a, b) < 0; });
  // Until this point Apply, Update and Holds treat the listing as absent.
  valid_ = true;
}

void FolderListing::Apply(const std::vector<FolderChange>& changes) {
  if (!valid_) return;
  for (const FolderChange& c : changes) {
    // A name with a folder part belongs to a sub-folder.
    if (c.name.find_first_of(L"\\/") != std::wstring::npos) continue;
    if (c.kind == FolderChange::Kind::Added || c.kind == FolderChange::Kind::RenamedTo) {
      Add(c.name);
    } else {
      // Removed and RenamedFrom both take the name out; a rename arrives as a RenamedFrom and
      // RenamedTo pair.
      Remove(c.name);
    }
  }
}

bool FolderListing::Update(const std::vector<FolderChange>& changes, bool whole,
                           std::uint64_t folderTime) {
  // With lost records or no listing there is nothing to patch, and false makes the caller list the
  // folder again.
  if (!valid_ || !whole) return false;
  Apply(changes);
  // Changes are applied before the time check, so a matching time with records read still keeps
  // them.
  if (folderTime == folderTime_) return true;
  // The time moved but no record was read: the records are late or lost, so the stored time is
  // left as it was and the folder is listed again.
  if (changes.empty()) return false;
  folderTime_ = folderTime;
  return true;
}

void FolderListing::Drop() {
  valid_ = false;
  folder_.clear();
  names_.clear();
}

bool FolderListing::Holds(const std::wstring& folder) const {
  return valid_ && SameName(folder_, folder);
}

void FolderListing::Add(const std::wstring& name) {
  // Only Add filters with keep_; a non-picture passed to Remove simply finds no match.
  if (!keep_(name)) return;
  const auto less = [this](const std::wstring& a, const std::wstring& b) {
    return compare_(a, b) < 0;
  };
  // lower_bound is valid only because names_ is kept sorted by compare_ at every insert.
  auto it = std::lower_bound(names_.begin(), names_.end(), name, less);
  // Names the order holds equal (the same letters in other case, "a01"
  // and "a1") may stand in either order; the same name is listed once.
  for (auto j = it; j != names_.end() && compare_(*j, name) == 0; ++j) {
    // A case-insensitive duplicate within the run of order-equal names is not added twice.
    if (SameName(*j, name)) return;
  }
  // Inserting at the lower bound keeps the order; an order-equal but different name goes before
  // its equals.
  names_.insert(it, name);
}

void FolderListing::Remove(const std::wstring& name) {
  const auto less = [this](const std::wstring& a, const std::wstring& b) {
    return compare_(a, b) < 0;
  };
  for (auto j = std::lower_bound(names_.begin(), names_.end(), name, less);
       j != names_.end() && compare_(*j, name) == 0; ++j) {
    if (SameName(*j, name)) {
      // Only one entry is erased; since Add never lists the same name twice, there is at most one.
      names_.erase(j);
      return;
    }
  }
}
