// Win32 implementation of the platform functions.
#include <shlwapi.h>
#include <windows.h>

#include <new>

#include "platform/atomic_internal.h"
#include "platform/owned.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Traits for Owned: CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so that is the
// value named invalid here, and Release hands the handle to CloseHandle.
struct FileTraits {
  using Type = HANDLE;
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static void Release(HANDLE h) { CloseHandle(h); }
};
using FileHandle = Owned<FileTraits>;

// Shares read, write and delete, so another program may keep writing, renaming or deleting the
// file while it is read here; OPEN_EXISTING fails on a missing file instead of creating one.
HANDLE OpenForReading(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Two passes: the first call, with a null buffer, returns the byte count, and the second fills a
// string of exactly that size. Empty input returns early because a zero length makes the call
// fail, and a failed measure also yields an empty string.
std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Same two-pass form as WideToUtf8. Without MB_ERR_INVALID_CHARS, invalid UTF-8 becomes U+FFFD
// instead of failing, so this never reports an error.
std::wstring Utf8ToWide(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

// MB_ERR_INVALID_CHARS makes either call fail on any invalid sequence. Empty input succeeds with
// empty output, and sizes above INT_MAX are refused because the count is an int. A mismatch
// between the two calls clears the output, so a failure never leaves partial text behind.
bool Utf8ToWideStrict(const char* data, std::size_t size, std::wstring* out) {
  out->clear();
  if (size == 0) return true;
  if (size > 0x7FFFFFFF) return false;
  const int len = static_cast<int>(size);
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data, len, nullptr, 0);
  if (n <= 0) return false;
  out->assign(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data, len, out->data(), n) != n) {
    out->clear();
    return false;
  }
  return true;
}

// Decodes with the system ANSI code page. Empty or oversized input gives an empty string, and a
// failed second call shrinks the result to nothing.
std::wstring AnsiToWide(const char* data, std::size_t size) {
  if (size == 0 || size > 0x7FFFFFFF) return std::wstring();
  const int len = static_cast<int>(size);
  int n = MultiByteToWideChar(CP_ACP, 0, data, len, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = MultiByteToWideChar(CP_ACP, 0, data, len, out.data(), n);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// lastWrite is zeroed first and filled before the size check, so a file refused as BadSize still
// reports its time, while a failed open leaves 0. A size of 0 or above maxBytes is BadSize, and a
// short read clears the buffer.
ReadResult ReadWholeFile(const std::wstring& path, std::vector<std::uint8_t>* bytes,
                         std::uint64_t maxBytes, std::uint64_t* lastWrite) {
  if (lastWrite) *lastWrite = 0;
  FileHandle f(OpenForReading(path));
  if (!f) return ReadResult::CannotOpen;
  if (lastWrite) {
    FILETIME ft{};
    // The two DWORD halves form one count of 100-ns ticks since 1601, the same form that
    // ToFileTime builds from st_mtim in the POSIX version.
    if (GetFileTime(f.get(), nullptr, nullptr, &ft)) {
      *lastWrite = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    }
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f.get(), &size)) return ReadResult::CannotOpen;
  if (size.QuadPart < 1 || static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
    return ReadResult::BadSize;
  }
  try {
    bytes->resize(static_cast<std::size_t>(size.QuadPart));
  } catch (const std::bad_alloc&) {
    return ReadResult::NoMemory;
  }
  DWORD got = 0;
  if (!ReadFile(f.get(), bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr) ||
      got != bytes->size()) {
    bytes->clear();
    return ReadResult::ReadFailed;
  }
  return ReadResult::Ok;
}

// One ReadFile call: a file shorter than n yields fewer bytes, and a failed read leaves the vector
// empty but still returns true. Only a failed open returns false.
bool ReadFilePrefix(const std::wstring& path, std::size_t n, std::vector<std::uint8_t>* out) {
  FileHandle f(OpenForReading(path));
  if (!f) return false;
  out->assign(n, 0);
  DWORD got = 0;
  if (!ReadFile(f.get(), out->data(), static_cast<DWORD>(n), &got, nullptr)) got = 0;
  out->resize(got);
  return true;
}

// Reports at least one processor, even if the system says zero.
unsigned LogicalProcessors() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors < 1 ? 1u : static_cast<unsigned>(si.dwNumberOfProcessors);
}

// SYSTEMTIME seconds run 0 to 59, so, unlike the POSIX version, no clamp for a leap second is
// needed.
LocalTime LocalTimeNow() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  return t;
}

// Splits the 64-bit count into low and high DWORDs, so 0x0000000100000002 gives low 2 and high 1.
// The value is converted from UTC to local time, then to calendar fields. If either step fails,
// false is returned and out is left as it was.
bool FileTimeToLocal(std::uint64_t fileTime, LocalTime* out) {
  if (!out) return false;
  FILETIME utc{static_cast<DWORD>(fileTime & 0xFFFFFFFFu), static_cast<DWORD>(fileTime >> 32)};
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return false;
  out->year = st.wYear;
  out->month = st.wMonth;
  out->day = st.wDay;
  out->hour = st.wHour;
  out->minute = st.wMinute;
  out->second = st.wSecond;
  return true;
}

// Copies into a MAX_PATH buffer, truncating longer paths, and then strips the last component in
// place, so L"C:\\pictures\\a.jpg" becomes L"C:\\pictures".
std::wstring FolderPart(const std::wstring& path) {
  wchar_t buf[MAX_PATH];
  wcsncpy_s(buf, path.c_str(), _TRUNCATE);
  PathRemoveFileSpecW(buf);
  return buf;
}

// Uses the shell's localized size text and falls back to ByteSizeText, which the POSIX version
// always uses, if the call fails.
std::wstring FormatByteSize(std::uint64_t bytes) {
  wchar_t buf[128] = {};
  if (!StrFormatByteSizeW(static_cast<LONGLONG>(bytes), buf, 128)) return ByteSizeText(bytes);
  return buf;
}

}  // namespace platform

// ---------------------------------------------------------------------------
// Writing files.
namespace platform {

// Only "file not found" and "path not found" count as absent. Any other failure, such as access
// denied, reports the entry as present.
bool FileExists(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD e = GetLastError();
  return e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND;
}

FileStamp StampOf(const std::wstring& path) {
  FileStamp stamp;
  // Opened for its attributes only, sharing everything, so that looking
  // never stands in another program's way.
  FileHandle f(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  // The handle gives the full identity: size, last-write time, volume serial number and file
  // index.
  if (f && GetFileInformationByHandle(f.get(), &info)) {
    stamp.known = true;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.time = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                 info.ftLastWriteTime.dwLowDateTime;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return stamp;
  }
  // If the file cannot be opened, only size and time are filled, and volume and id stay as
  // FileStamp starts them.
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return stamp;
  stamp.known = true;
  stamp.size = (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  stamp.time = (static_cast<std::uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
               d.ftLastWriteTime.dwLowDateTime;
  return stamp;
}

namespace {

bool WriteAll(HANDLE f, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // WriteFile takes a DWORD count; large files go in pieces of 1 GiB.
    const DWORD chunk = static_cast<DWORD>(size - done < (1u << 30) ? size - done : (1u << 30));
    DWORD put = 0;
    // A write that reports zero bytes counts as failure, so the loop cannot spin without progress.
    if (!WriteFile(f, data + done, chunk, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

}  // namespace

namespace atomic {

// Windows takes the wide path as it is.
SystemName ToSystemName(const std::wstring& path) { return path; }

// Share mode 0 keeps every other opener out while the temporary file is written. FlushFileBuffers
// puts the data on disk before the result is reported. release() passes the handle to CloseHandle,
// so Owned does not close it a second time, and a failed close fails the write.
Created CreateAndWrite(const SystemName& name, const SystemName& /*like*/, const std::uint8_t* data,
                       std::size_t size) noexcept {
  // The replaced file's security and attributes come with ReplaceFileW.
  // CREATE_NEW fails on any existing entry instead of opening it.
  FileHandle f(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  // An existing entry is reported as kTaken, which keeps it apart from every other failure to
  // create.
  if (!f) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Created::kTaken
                                                                       : Created::kNotCreated;
  }
  bool ok = WriteAll(f.get(), data, size) && FlushFileBuffers(f.get());
  if (!CloseHandle(f.release())) ok = false;
  return ok ? Created::kWritten : Created::kWriteFailed;
}

Swapped SwapIn(const SystemName& temp, const SystemName& dest) {
  // The destination's attributes decide the path: INVALID_FILE_ATTRIBUTES means nothing is there
  // to replace, and the code goes straight to MoveFileExW.
  const DWORD attributes = GetFileAttributesW(dest.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Refused outright: a read-only file is never replaced, whichever of the
    // two calls below would have got to it, and a folder is never replaced by
    // a file (Wine's ReplaceFileW would move the folder aside and do it).
    if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) return Swapped::kRefused;
    // Keeps the replaced file's attributes, streams and security.
    if (ReplaceFileW(dest.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr)) {
      return Swapped::kDone;
    }
  }
  // No file to replace, or ReplaceFileW failed: some of its failures have
  // already deleted the old file and left the new one under its temporary
  // name, so it is moved in place here whatever the reason.
  return MoveFileExW(temp.c_str(), dest.c_str(), MOVEFILE_REPLACE_EXISTING) ? Swapped::kDone
                                                                            : Swapped::kRefused;
}

std::wstring FinalPath(const std::wstring& path) {
  // Only symbolic links are followed: other reparse points (cloud files,
  // deduplicated files) are the file itself.
  WIN32_FIND_DATAW found{};
  // FindFirstFileW is used because its dwReserved0 carries the reparse tag. A path it cannot find
  // is returned unchanged.
  const HANDLE find = FindFirstFileW(path.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return path;
  FindClose(find);
  if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      found.dwReserved0 != IO_REPARSE_TAG_SYMLINK) {
    return path;
  }
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows the link to its target, and
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too.
  FileHandle f(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f) return std::wstring();
  std::wstring out(MAX_PATH, L'\0');
  // On success the call returns the length without the terminator, and when the buffer is too
  // small it returns the size needed including it. So with a 260-unit buffer a 300-character path
  // returns 301, the buffer grows to 301, and the retry returns 300. If the path grows again
  // between the two calls, the result is empty.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(f.get(), out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::wstring();
    if (n < out.size()) {
      out.resize(n);
      // "\\?\C:\..." and "\\?\UNC\server\..." as ordinary paths.
      if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
      // "\\\\?\\C:\\x" drops the 4-character prefix, giving "C:\\x".
      if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
      return out;
    }
    out.assign(n, L'\0');
  }
  return std::wstring();
}

// The result is ignored: the temporary file may already be gone.
void DeleteTemporary(const SystemName& name) noexcept { DeleteFileW(name.c_str()); }

}  // namespace atomic

// True only when DeleteFileW succeeds.
bool RemoveFile(const std::wstring& path) { return DeleteFileW(path.c_str()) != 0; }

}  // namespace platform
