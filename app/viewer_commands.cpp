// The viewer's commands: the menu ids and the keys that map to them, Copy
// (a DIB now, a PNG when a program asks for it) and Save as.
#include <windows.h>
// windows.h first.
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>
#include <cwchar>

#include "app/commands.h"
#include "app/menu.h"
#include "app/viewer.h"
#include "ui/help.h"
#include "ui/metadata.h"
#include "ui/settings.h"

namespace {

// --- clipboard -------------------------------------------------------------------

// A moveable global copy of the bytes, or null.
HGLOBAL GlobalCopy(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (!mem) return nullptr;
  void* p = GlobalLock(mem);
  if (!p) {
    GlobalFree(mem);
    return nullptr;
  }
  std::memcpy(p, bytes.data(), bytes.size());
  GlobalUnlock(mem);
  return mem;
}

// Another program may hold the clipboard for a moment (clipboard managers,
// remote desktop sharing): opening it is tried for about half a second.
bool OpenClipboardPatiently(HWND hwnd) {
  for (int attempt = 0; attempt < 25; ++attempt) {
    if (OpenClipboard(hwnd)) return true;
    Sleep(20);
  }
  return false;
}

// Whether the file on display is as it was opened.
bool Unchanged(const Viewer& v) {
  return v.g_openedStamp.known && platform::StampOf(v.g_currentFile) == v.g_openedStamp;
}

void CopyToClipboard(Viewer& v) {
  EnsureWhole(v);
  const Picture* pic = v.g_pic.get();
  const std::uint8_t* bits = pic ? picture_bits(pic) : nullptr;
  if (!bits) return;
  const int width = picture_pixel_width(pic), height = picture_pixel_height(pic);
  const SIZE_T row = static_cast<SIZE_T>(width) * 4;
  const SIZE_T bytes = 40 + row * static_cast<SIZE_T>(height);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!mem) {
    MessageBeep(MB_ICONWARNING);
    return;
  }
  auto* p = static_cast<std::uint8_t*>(GlobalLock(mem));
  if (!p) {
    GlobalFree(mem);
    MessageBeep(MB_ICONWARNING);
    return;
  }
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;  // positive: bottom-up rows
  h.biPlanes = 1;
  h.biBitCount = 32;
  h.biCompression = BI_RGB;
  std::memcpy(p, &h, sizeof h);
  for (int y = 0; y < height; ++y) {
    std::memcpy(p + 40 + row * static_cast<SIZE_T>(y),
                bits + row * static_cast<SIZE_T>(height - 1 - y), row);
  }
  GlobalUnlock(mem);
  if (!OpenClipboardPatiently(v.hwnd)) {
    GlobalFree(mem);
    MessageBeep(MB_ICONWARNING);
    return;
  }
  EmptyClipboard();
  const bool put = SetClipboardData(CF_DIB, mem) != nullptr;
  if (!put) GlobalFree(mem);
  // A still picture is also offered as PNG with its transparency, made from
  // the file only when a program asks for it. An animation's frame on display
  // is in the DIB alone.
  if (put && Unchanged(v) && !picture_animated(pic) && PngFormat()) {
    v.g_clipSource = v.g_currentFile;
    v.g_clipStamp = v.g_openedStamp;
    SetClipboardData(PngFormat(), nullptr);
  }
  CloseClipboard();
  if (!put) MessageBeep(MB_ICONWARNING);
}

// --- Save as ---------------------------------------------------------------------

// The Save as types, index 1 to 5.
const COMDLG_FILTERSPEC kTypes[] = {{L"PNG image", L"*.png"},
                                    {L"JPEG image", L"*.jpg;*.jpeg"},
                                    {L"Bitmap", L"*.bmp"},
                                    {L"TIFF image", L"*.tif;*.tiff"},
                                    {L"GIF image", L"*.gif"}};
const wchar_t* const kExts[] = {nullptr, L"png", L"jpg", L"bmp", L"tif", L"gif"};

struct TaskMemTraits {
  using Type = wchar_t*;
  static wchar_t* Invalid() { return nullptr; }
  static void Release(wchar_t* p) { CoTaskMemFree(p); }
};

int Ask(HWND hwnd, const std::wstring& text, UINT flags) {
  LightPopups light;
  return MessageBoxW(hwnd, text.c_str(), kAppName, flags);
}

// The path chosen in the dialog, with the type's extension added when the
// name has none it can be written as; empty when cancelled.
std::wstring ChooseSavePath(const Viewer& v, int type, bool* appended) {
  IFileSaveDialog* raw = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFileSaveDialog, reinterpret_cast<void**>(&raw)))) {
    return std::wstring();
  }
  Com<IFileSaveDialog> dialog(raw);
  dialog.get()->SetFileTypes(5, kTypes);
  const std::wstring& current = v.g_currentFile;
  UINT index = 1;
  if (type >= 1 && type <= 5) {
    index = static_cast<UINT>(type);
  } else if (_wcsicmp(platform::ExtensionPart(current).c_str(), L".png") == 0) {
    index = 2;  // a PNG is offered as JPEG, everything else as PNG
  }
  dialog.get()->SetFileTypeIndex(index);
  dialog.get()->SetDefaultExtension(kExts[index]);
  dialog.get()->SetTitle(L"Save as");
  std::wstring stem = platform::FileNamePart(current);
  const std::wstring ext = platform::ExtensionPart(current);
  stem.resize(stem.size() - ext.size());
  dialog.get()->SetFileName(stem.c_str());
  const std::wstring folder = platform::FolderPart(current);
  if (!folder.empty()) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(&item)))) {
      Com<IShellItem> owner(item);
      dialog.get()->SetFolder(item);
    }
  }
  HRESULT shown = E_FAIL;
  {
    LightPopups light;
    shown = dialog.get()->Show(v.hwnd);
  }
  std::wstring path;
  if (FAILED(shown)) return path;
  IShellItem* item = nullptr;
  if (SUCCEEDED(dialog.get()->GetResult(&item))) {
    Com<IShellItem> result(item);
    wchar_t* name = nullptr;
    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name))) {
      Owned<TaskMemTraits> owned(name);
      path = name;
    }
  }
  if (!path.empty() && !picture_can_write(path.c_str())) {
    UINT chosen = index;
    dialog.get()->GetFileTypeIndex(&chosen);
    if (chosen < 1 || chosen > 5) chosen = 1;
    path += L".";
    path += kExts[chosen];
    *appended = true;
  }
  return path;
}

void SaveAs(Viewer& v, int type) {
  if (!v.g_pic) return;
  EnsureWhole(v);
  bool appended = false;
  const std::wstring path = ChooseSavePath(v, type, &appended);
  if (path.empty()) return;
  // The dialog asked about replacing the name it was given, not the one with
  // the extension added here.
  if (appended && platform::FileExists(path)) {
    const std::wstring question =
        platform::FormatMessageText(L"\u201C%ls\u201D already exists. Do you want to replace it?",
                                    platform::FileNamePart(path));
    if (Ask(v.hwnd, question, MB_YESNO | MB_ICONWARNING) != IDYES) return;
  }
  wchar_t err[256] = L"";
  bool saved = false;
  {
    kit::WaitCursor wait;
    // A file replaced since it was opened is not decoded again: the picture
    // on screen is what is saved.
    saved = picture_save(v.g_pic.get(), Unchanged(v) ? v.g_currentFile.c_str() : nullptr,
                         path.c_str(), err, 256);
  }
  if (!saved) Ask(v.hwnd, err, MB_ICONWARNING);
}

}  // namespace

// The registered clipboard format other Windows programs read pictures with
// transparency from.
UINT PngFormat() {
  static const UINT format = RegisterClipboardFormatW(L"PNG");
  return format;
}

// WM_RENDERFORMAT: the clipboard is already open for whoever asked.
void RenderPng(Viewer& v) {
  if (v.g_clipSource.empty() || !(platform::StampOf(v.g_clipSource) == v.g_clipStamp)) return;
  std::vector<std::uint8_t> png;
  bool made = false;
  {
    kit::WaitCursor wait;
    made = picture_file_png(v.g_clipSource.c_str(), &png);
  }
  if (!made) return;
  HGLOBAL mem = GlobalCopy(png);
  if (mem && !SetClipboardData(PngFormat(), mem)) GlobalFree(mem);
}

// WM_RENDERALLFORMATS, as the window goes while it owns the clipboard.
void RenderAllFormats(Viewer& v) {
  if (!OpenClipboard(v.hwnd)) return;
  if (GetClipboardOwner() == v.hwnd) RenderPng(v);
  CloseClipboard();
}

void OnCommand(Viewer& v, int id) {
  switch (id) {
    case kCmdOpen:
      OpenFileDialog(v);
      break;
    case kCmdSaveAs:
    case kCmdSavePng:
    case kCmdSaveJpeg:
    case kCmdSaveBmp:
    case kCmdSaveTiff:
    case kCmdSaveGif:
      SaveAs(v, SaveAsFormat(static_cast<unsigned>(id)));
      break;
    case kCmdCopy:
      CopyToClipboard(v);
      break;
    case kCmdDelete:
      DeleteCurrent(v);
      break;
    case kCmdExit:
      PostMessageW(v.hwnd, WM_CLOSE, 0, 0);
      break;
    case kCmdZoomIn:
      ZoomStep(v, 1, nullptr);
      break;
    case kCmdZoomOut:
      ZoomStep(v, -1, nullptr);
      break;
    case kCmdActualSize:
      if (v.g_pic) SetZoom(v, 1.0, false, nullptr);
      break;
    case kCmdFit:
      if (v.g_pic) SetZoom(v, 1.0, true, nullptr);
      break;
    case kCmdFullScreen:
      ToggleFullscreen(v);
      break;
    case kCmdAssociations:
      settings_show(v.hwnd);
      break;
    case kCmdShortcuts:
      help_show(v.hwnd, HelpPage::kShortcuts);
      break;
    case kCmdAbout:
      help_show(v.hwnd, HelpPage::kAbout);
      break;
    case kCmdMetadata:
      if (v.g_haveFile && !v.g_fullscreen) {
        // The window works on a copy: opening the file again replaces the
        // current path.
        const std::wstring path = v.g_currentFile;
        EnsureWhole(v);
        if (metadata_show(v.hwnd, path.c_str())) TryOpen(v, path);
      }
      break;
    default:
      break;
  }
}

void OnKey(Viewer& v, WPARAM key) {
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  switch (key) {
    case VK_RIGHT:
    case VK_SPACE:
    case VK_NEXT:
      OpenSibling(v, 1);
      break;
    case VK_LEFT:
    case VK_BACK:
    case VK_PRIOR:
      OpenSibling(v, -1);
      break;
    case VK_HOME:
      OpenSibling(v, 2);
      break;
    case VK_END:
      OpenSibling(v, 3);
      break;
    case VK_DELETE:
      DeleteCurrent(v);
      break;
    case 'I':
      OnCommand(v, kCmdMetadata);
      break;
    case '0':
    case VK_NUMPAD0:
      OnCommand(v, kCmdFit);
      break;
    case '1':
    case VK_NUMPAD1:
      OnCommand(v, kCmdActualSize);
      break;
    case VK_ADD:
    case VK_OEM_PLUS:
      ZoomStep(v, 1, nullptr);
      break;
    case VK_SUBTRACT:
    case VK_OEM_MINUS:
      ZoomStep(v, -1, nullptr);
      break;
    case VK_F11:
      ToggleFullscreen(v);
      break;
    case VK_F1:
      OnCommand(v, kCmdShortcuts);
      break;
    case VK_ESCAPE:
      if (v.g_fullscreen) {
        ToggleFullscreen(v);
      } else {
        PostMessageW(v.hwnd, WM_CLOSE, 0, 0);
      }
      break;
    case 'C':
      if (ctrl) CopyToClipboard(v);
      break;
    case 'O':
      if (ctrl) OpenFileDialog(v);
      break;
    case 'S':
      if (ctrl) SaveAs(v, 0);
      break;
    default:
      break;
  }
}

void EnableItems(const Viewer& v, HMENU popup) {
  auto set = [popup](UINT id, bool on) {
    EnableMenuItem(popup, id, MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED));
  };
  const bool picture = v.g_pic != nullptr;
  const bool file = v.g_haveFile;
  for (UINT id : {kCmdCopy, kCmdZoomIn, kCmdZoomOut, kCmdActualSize, kCmdFit}) set(id, picture);
  for (UINT id : {kCmdMetadata, kCmdDelete}) set(id, file);
  // The "Save as" submenu is the second item of the File popup.
  if (GetSubMenu(popup, 1) && GetMenuItemID(popup, 0) == kCmdOpen) {
    EnableMenuItem(popup, 1, MF_BYPOSITION | (picture ? MF_ENABLED : MF_GRAYED));
  }
}
