// Opening pictures: a file or a folder, the Open dialog, stepping through
// the folder in the shell's order, deleting to the Recycle Bin, and the
// pictures the worker decodes ahead and in whole.
#include <windows.h>
// windows.h first.
#include <commdlg.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <cwchar>

#include "app/folder.h"
#include "app/menu.h"
#include "app/viewer.h"
#include "assoc/assoc.h"

int ShellCompare(const std::wstring& a, const std::wstring& b) {
  return StrCmpLogicalW(a.c_str(), b.c_str());
}

namespace {

const wchar_t kMsgPathTooLong[] =
    L"The path of this file is 260 characters or longer, which is too long to open here. Move "
    L"it to a shorter path.";

// --- folders -----------------------------------------------------------------

// The pictures of a folder, in the order the folder gives them.
void ListImages(const std::wstring& folder, std::vector<std::wstring>* names) {
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (IsImageName(fd.cFileName)) names->push_back(fd.cFileName);
  } while (FindNextFileW(find, &fd));
  FindClose(find);
}

// The pictures of `folder` in the shell's order: the kept listing brought
// up to date while the folder is watched; otherwise listed afresh, and
// watched from then on. Valid until the next call.
const std::vector<std::wstring>& FolderNames(Viewer& v, const std::wstring& folder) {
  if (v.g_listing.Holds(folder) && v.g_watch.Watching(folder)) {
    std::vector<FolderChange> changes;
    const bool whole = v.g_watch.Collect(&changes);
    if (v.g_listing.Update(changes, whole, platform::StampOf(folder).time)) {
      return v.g_listing.Names();
    }
  }
  // Watched before it is listed, and its write time read, so that nothing
  // that changes meanwhile is missed (a change the listing has already seen
  // is taken once).
  if (!v.g_watch.Watching(folder)) v.g_watch.Start(folder);
  const std::uint64_t time = platform::StampOf(folder).time;
  std::vector<std::wstring> names;
  ListImages(folder, &names);
  v.g_listing.Reset(folder, std::move(names), time);
  return v.g_listing.Names();
}

// The folder of the file on display and its pictures in the shell's order
// (`listed` when given), or null when the file is in no folder. Valid until
// the folder is listed again.
const std::vector<std::wstring>* FolderOfCurrent(
    Viewer& v, std::wstring* folder, std::wstring* name,
    const std::vector<std::wstring>* listed = nullptr) {
  const std::wstring& current = v.g_currentFile;
  if (current.empty()) return nullptr;
  std::size_t cut = current.rfind(L'\\');
  if (cut == std::wstring::npos) cut = current.rfind(L'/');
  if (cut == std::wstring::npos) return nullptr;
  *folder = current.substr(0, cut);
  *name = current.substr(cut + 1);
  return listed ? listed : &FolderNames(v, *folder);
}

// --- the picture on display --------------------------------------------------

// Puts a ready-scaled copy of the picture in place of the view.
void AdoptView(Viewer& v, PictureBitmap view, int w, int h) {
  v.g_viewStale = !v.g_view.Adopt(view, w, h);
}

// The picture on display as a record the neighbour cache may keep (a whole,
// still picture of an unchanged file, with its scaled view), or null. The
// window no longer holds it.
DecodedPtr DetachPicture(Viewer& v) {
  if (!v.g_pic || !v.g_haveFile || !v.g_openedStamp.known ||
      picture_reduction(v.g_pic.get()) != 1 || picture_animated(v.g_pic.get())) {
    return nullptr;
  }
  auto d = std::make_unique<Decoded>();
  d->path = v.g_currentFile;
  d->stamp = v.g_openedStamp;
  d->picture = std::move(v.g_pic);
  if (v.g_view.bmp && !v.g_viewStale) {
    d->viewW = v.g_view.w;
    d->viewH = v.g_view.h;
    d->view = v.g_view.Detach();
  }
  return d;
}

bool IsFolder(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The full path, however long; the path as given when it cannot be made.
std::wstring FullPathOf(const std::wstring& path) {
  const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return path;
  std::wstring full(need, L'\0');
  const DWORD n = GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return path;
  full.resize(n);
  return full;
}

// Has the neighbours of the file on display decoded ahead; `left` is the
// picture that was on display before.
void WantNeighbours(Viewer& v, DecodedPtr left, const std::vector<std::wstring>* listed) {
  std::wstring folder, name;
  std::vector<std::wstring> paths;
  const std::vector<std::wstring>* list =
      v.g_haveFile ? FolderOfCurrent(v, &folder, &name, listed) : nullptr;
  if (list) {
    for (int i : NeighbourIndices(*list, name, ShellCompare)) {
      paths.push_back(folder + L"\\" + (*list)[static_cast<std::size_t>(i)]);
    }
  }
  v.g_prefetch->Want(paths, std::move(left), ViewSizeFor(v));
}

}  // namespace

void UpdateTitle(Viewer& v) {
  SetWindowTextW(v.hwnd, TitleText(v.g_currentFile, v.g_pic != nullptr, v.g_imgW, v.g_imgH,
                                   v.g_zoom, v.g_fit, picture_embedded_preview(v.g_pic.get()))
                             .c_str());
}

void ReleasePicture(Viewer& v) {
  v.g_pic.reset();
  v.g_wholePending = false;
  v.g_view.DropBitmap();
  v.g_viewStale = true;
  v.g_imgW = v.g_imgH = 0;
  v.g_fit = true;
  v.g_fitCap = true;
  v.g_zoom = 1.0;
  v.g_panX = v.g_panY = 0;
  if (v.g_dragging) {
    ReleaseCapture();
    v.g_dragging = false;
  }
}

void TryOpen(Viewer& v, const std::wstring& path, const std::vector<std::wstring>* listed) {
  if (IsFolder(path)) {
    const std::vector<std::wstring> names = FolderNames(v, path);
    if (!names.empty()) {
      TryOpen(v, path + L"\\" + names.front(), &names);
      return;
    }
  }
  const std::wstring use = FullPathOf(path);
  kit::WaitCursor wait;
  KillTimer(v.hwnd, kAnimTimer);
  // Work for the picture that was on display stops counting; the picture
  // itself may stay as a neighbour of the new one.
  v.g_prefetch->Begin();
  DecodedPtr left = DetachPicture(v);
  ReleasePicture(v);
  v.g_currentFile = use;
  v.g_errorText[0] = 0;
  v.g_haveFile = false;
  DecodedPtr ready;
  if (use.size() >= MAX_PATH) {
    // The shell's calls (the Recycle Bin among them) take no longer paths, so
    // such a file is neither loaded nor ever acted on under a shortened name.
    wcsncpy_s(v.g_errorText, kMsgPathTooLong, _TRUNCATE);
  } else {
    v.g_openedStamp = platform::StampOf(use);
    ready = v.g_prefetch->Take(use);
    if (ready) {
      // Decoded ahead, and the file is as it was then.
      v.g_pic = std::move(ready->picture);
    } else {
      // A large JPEG shows a reduced decode first; the whole picture follows
      // from the worker.
      v.g_pic.reset(picture_open(use.c_str(), OpenZoomFor(v), v.g_errorText, 256));
      if (v.g_pic && picture_reduction(v.g_pic.get()) > 1) {
        v.g_wholePending = true;
        v.g_prefetch->DecodeWhole(use, ViewSizeFor(v));
      }
    }
    v.g_haveFile = !IsFolder(use);
  }
  if (v.g_pic) {
    v.g_imgW = picture_width(v.g_pic.get());
    v.g_imgH = picture_height(v.g_pic.get());
    if (picture_animated(v.g_pic.get())) {
      SetTimer(v.hwnd, kAnimTimer, picture_delay_ms(v.g_pic.get()), nullptr);
    }
  }
  Layout(v);
  UpdateTitle(v);
  if (ready && ready->view) {
    AdoptView(v, std::exchange(ready->view, nullptr), ready->viewW, ready->viewH);
  }
  // Painted before anything else: what the neighbours free and queue waits.
  UpdateWindow(v.hwnd);
  WantNeighbours(v, std::move(left), listed);
}

// The whole picture behind a reduced first look takes its place; neighbours
// go to the cache.
void OnDecoded(Viewer& v, Decoded* raw) {
  DecodedPtr whole = v.g_prefetch->Receive(raw);
  if (!whole) return;
  v.g_wholePending = false;
  // A whole decode that failed leaves the first look on display.
  if (!whole->picture || !v.g_pic) return;
  v.g_pic = std::move(whole->picture);
  if (whole->stamp.known) v.g_openedStamp = whole->stamp;
  if (picture_width(v.g_pic.get()) != v.g_imgW || picture_height(v.g_pic.get()) != v.g_imgH) {
    v.g_imgW = picture_width(v.g_pic.get());
    v.g_imgH = picture_height(v.g_pic.get());
    Layout(v);
    UpdateTitle(v);
  }
  if (whole->view) {
    AdoptView(v, std::exchange(whole->view, nullptr), whole->viewW, whole->viewH);
  } else {
    v.g_viewStale = true;
  }
  v.g_frameDirty = true;
  InvalidateRect(v.hwnd, nullptr, FALSE);
}

void EnsureWhole(Viewer& v) {
  if (!v.g_wholePending) return;
  kit::WaitCursor wait;
  while (v.g_wholePending) {
    // Read before looking at the queue: the worker posts a record before it
    // stops counting as busy, so once it was idle here, the look finds
    // everything it will ever post for this file.
    const bool busy = v.g_prefetch->Worker().Busy(v.g_currentFile);
    MSG m;
    if (PeekMessageW(&m, v.hwnd, kMsgDecoded, kMsgDecoded, PM_REMOVE)) {
      OnDecoded(v, reinterpret_cast<Decoded*>(m.lParam));
      continue;
    }
    if (!busy) {
      v.g_wholePending = false;
      break;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
  }
}

void OpenFileDialog(Viewer& v) {
  wchar_t file[MAX_PATH] = L"";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = v.hwnd;
  // "Images", the picture types' patterns, then every file; each part ends
  // in a zero, and the list in a second one.
  std::wstring filter(L"Images");
  filter.push_back(L'\0');
  filter += OpenDialogPatterns();
  filter.push_back(L'\0');
  filter += L"All files";
  filter.push_back(L'\0');
  filter += L"*.*";
  filter.push_back(L'\0');
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
  BOOL chosen = FALSE;
  {
    LightPopups light;
    chosen = GetOpenFileNameW(&ofn);
  }
  if (chosen) TryOpen(v, file);
}

bool OpenSibling(Viewer& v, int step) {
  std::wstring folder, name;
  const std::vector<std::wstring>* list = FolderOfCurrent(v, &folder, &name);
  if (!list) return false;
  const int target = SiblingTarget(*list, name, step, ShellCompare);
  if (target < 0) return false;
  // The listing is not listed again until the neighbours are chosen.
  TryOpen(v, folder + L"\\" + (*list)[static_cast<std::size_t>(target)], list);
  return true;
}

void DeleteCurrent(Viewer& v) {
  if (!v.g_haveFile || v.g_fullscreen) return;
  const std::wstring question = platform::FormatMessageText(
      L"Move \u201C%ls\u201D to the Recycle Bin?", platform::FileNamePart(v.g_currentFile));
  int answer = IDNO;
  {
    LightPopups light;
    answer = MessageBoxW(v.hwnd, question.c_str(), kAppName, MB_YESNO | MB_ICONQUESTION);
  }
  if (answer != IDYES) return;
  wchar_t from[MAX_PATH + 2] = {};
  wcsncpy_s(from, MAX_PATH, v.g_currentFile.c_str(), _TRUNCATE);
  SHFILEOPSTRUCTW op{};
  op.hwnd = v.hwnd;
  op.wFunc = FO_DELETE;
  op.pFrom = from;
  op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_WANTNUKEWARNING;
  if (SHFileOperationW(&op) != 0 || op.fAnyOperationsAborted) return;
  // The folder watch reports the removal too, but perhaps only after the
  // step below.
  v.g_listing.Apply({{FolderChange::Kind::Removed, platform::FileNamePart(v.g_currentFile)}});
  // The picture of the file now in the Recycle Bin is never kept.
  KillTimer(v.hwnd, kAnimTimer);
  ReleasePicture(v);
  if (OpenSibling(v, 1)) return;
  v.g_prefetch->Begin();
  v.g_prefetch->Want({}, nullptr, nullptr);
  v.g_currentFile.clear();
  v.g_haveFile = false;
  v.g_errorText[0] = 0;
  Layout(v);
  SetWindowTextW(v.hwnd, kAppName);
}
