// The pictures of the folder on display, kept in natural order between
// steps and brought up to date from the system's change records instead of
// listing the folder again for every step. Free of any window: the Windows
// build feeds it what its folder watch reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One change of a folder's file names.
struct FolderChange {
  enum class Kind { Added, Removed, RenamedFrom, RenamedTo };
  Kind kind = Kind::Added;
  std::wstring name;
};

// The change records of one read of a folder watch, in the system's layout
// (little-endian: the offset of the next record or 0, the action, the
// name's length in bytes, the name in UTF-16): appended to *out. Actions
// other than added, removed and renamed (a file written to) are skipped.
// False, with *out as it was, when a record does not fit the buffer, is not
// aligned or names nothing: the caller then lists the folder again.
bool ParseFolderChanges(const std::uint8_t* data, std::size_t size, std::vector<FolderChange>* out);

using NameCompare = int (*)(const std::wstring&, const std::wstring&);

class FolderListing {
 public:
  // `compare` is the natural order; `keep` says which names are pictures.
  FolderListing(NameCompare compare, bool (*keep)(const std::wstring&));

  // The folder's names as just listed, in any order (those that are not
  // pictures are left out), with the folder's write time read before it was
  // listed (0 when unknown).
  void Reset(const std::wstring& folder, std::vector<std::wstring> names,
             std::uint64_t folderTime = 0);
  // Changes read since: added and renamed-to names join in order (once),
  // removed and renamed-from names leave; names that are not pictures are
  // ignored.
  void Apply(const std::vector<FolderChange>& changes);
  // Brings the listing up to date at a step: `changes` as read since the
  // last step (`whole` false when some were lost) and the folder's write
  // time now. The write time moves whenever a name is added, removed or
  // renamed, so an unchanged time means nothing happened; a changed time
  // with nothing read means the records are late or lost. False when the
  // listing cannot be trusted: the caller lists the folder again.
  bool Update(const std::vector<FolderChange>& changes, bool whole, std::uint64_t folderTime);
  // Forgets the listing: the next use lists the folder again.
  void Drop();

  // Whether the listing is of `folder` (compared without regard to case).
  bool Holds(const std::wstring& folder) const;
  const std::vector<std::wstring>& Names() const { return names_; }

 private:
  void Add(const std::wstring& name);
  void Remove(const std::wstring& name);

  NameCompare compare_;
  bool (*keep_)(const std::wstring&);
  bool valid_ = false;
  std::uint64_t folderTime_ = 0;
  std::wstring folder_;
  std::vector<std::wstring> names_;
};
