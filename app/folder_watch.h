// Watches one folder for files added, removed and renamed, without a
// thread: one overlapped read of the folder's change records stays queued,
// and each step collects what has completed since. The system keeps the
// records between reads; when more arrive than the buffer holds it drops
// them all, and the caller lists the folder again.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/folder_listing.h"
#include "platform/owned.h"

class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() { Stop(); }

  // Starts watching `folder` (and stops watching any other). False when the
  // folder cannot be watched; the caller then lists it at every step.
  bool Start(const std::wstring& folder);
  void Stop();
  // Whether `folder` is watched.
  bool Watching(const std::wstring& folder) const;
  // Appends the changes read since the last call. False when some were lost
  // (the buffer overflowed, a record was malformed, the watch failed): the
  // folder must then be listed again, and the watch goes on when it can.
  bool Collect(std::vector<FolderChange>* changes);

 private:
  struct HandleTraits {
    using Type = HANDLE;
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Release(HANDLE h) { CloseHandle(h); }
  };
  struct EventTraits {
    using Type = HANDLE;
    static HANDLE Invalid() { return nullptr; }
    static void Release(HANDLE h) { CloseHandle(h); }
  };

  bool Queue();
  void Cancel();

  std::wstring folder_;
  Owned<HandleTraits> dir_;
  Owned<EventTraits> event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  // DWORD-aligned, as the records require; 64 KB is the most a read of a
  // folder on a network share may ask for.
  std::vector<std::uint32_t> buffer_ = std::vector<std::uint32_t>(16384);
};
