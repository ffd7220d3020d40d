// The folder watch: ReadDirectoryChangesW with one overlapped read queued.
#include "app/folder_watch.h"

#include "app/folder.h"

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME;
// At most this many completed reads are taken in one collection; a folder
// that changes faster than that is listed again.
constexpr int kMaxReads = 64;

}  // namespace

bool FolderWatch::Start(const std::wstring& folder) {
  Stop();
  dir_.reset(CreateFileW(
      folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!dir_ || !event_ || !Queue()) {
    Stop();
    return false;
  }
  folder_ = folder;
  return true;
}

void FolderWatch::Cancel() {
  if (!pending_) return;
  // The read must be over before its buffer and OVERLAPPED go.
  CancelIoEx(dir_.get(), &overlapped_);
  DWORD bytes = 0;
  GetOverlappedResult(dir_.get(), &overlapped_, &bytes, TRUE);
  pending_ = false;
}

void FolderWatch::Stop() {
  Cancel();
  dir_.reset();
  event_.reset();
  folder_.clear();
}

bool FolderWatch::Watching(const std::wstring& folder) const {
  return dir_.valid() && SameName(folder_, folder);
}

bool FolderWatch::Queue() {
  overlapped_ = OVERLAPPED{};
  overlapped_.hEvent = event_.get();
  pending_ = ReadDirectoryChangesW(dir_.get(), buffer_.data(),
                                   static_cast<DWORD>(buffer_.size() * sizeof(std::uint32_t)),
                                   FALSE, kFilter, nullptr, &overlapped_, nullptr) != FALSE;
  return pending_;
}

bool FolderWatch::Collect(std::vector<FolderChange>* changes) {
  if (!dir_ || !pending_) return false;
  for (int reads = 0; reads < kMaxReads; ++reads) {
    DWORD bytes = 0;
    if (!GetOverlappedResult(dir_.get(), &overlapped_, &bytes, FALSE)) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_INCOMPLETE) return true;  // nothing more has happened
      pending_ = false;
      // The records overflowed (ERROR_NOTIFY_ENUM_DIR) or the read failed:
      // list again, and watch on from now when the folder is still there.
      if (!Queue()) Stop();
      return false;
    }
    pending_ = false;
    // A read that completes with nothing means the records overflowed.
    const bool whole =
        bytes > 0 && bytes <= buffer_.size() * sizeof(std::uint32_t) &&
        ParseFolderChanges(reinterpret_cast<const std::uint8_t*>(buffer_.data()), bytes, changes);
    if (!Queue()) {
      Stop();
      return false;
    }
    if (!whole) return false;
  }
  return false;
}
