// The viewer window: its procedure (mouse, drag and drop, DPI changes, the
// decode-ahead records), creation and teardown, and start-up.
#include <windows.h>
// windows.h first.
#include <shellapi.h>

#include <memory>
#include <new>
#include <string>

#include "app/menu.h"
#include "app/viewer.h"
#include "assoc/assoc.h"
#include "ui/help.h"

namespace {

// This is the window class registered in wWinMain and named again in CreateWindowExW.
const wchar_t kClassName[] = L"NorvaneMainWnd";

void OnCreate(Viewer& v) {
  HWND hwnd = v.hwnd;
  // GetDpiForWindow returns 0 on failure; 96 is then used as the unscaled DPI.
  v.g_dpi = GetDpiForWindow(hwnd);
  if (v.g_dpi == 0) v.g_dpi = 96;
  DragAcceptFiles(hwnd, TRUE);
  // The library stays loaded. Its export is looked up by ordinal only, and when the lookup fails
  // nothing is called.
  if (HMODULE ux = LoadLibraryW(L"uxtheme.dll")) {
    using AllowDark = int(WINAPI*)(int);
    auto fn = reinterpret_cast<AllowDark>(
        reinterpret_cast<void*>(GetProcAddress(ux, MAKEINTRESOURCEA(135))));
    if (fn) fn(1);
  }
  // The hook goes in before the menu is built, so every popup created afterwards passes through
  // it.
  InstallPopupHook();
  kit::ApplyDarkTitleBar(hwnd);
  v.g_menu = BuildMenu(v.g_dpi);
  SetMenu(hwnd, v.g_menu);
  // Neighbours take at most a quarter of physical memory.
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  // If the memory query fails, PrefetchBudget is given 0.
  const std::uint64_t physical = GlobalMemoryStatusEx(&ms) ? ms.ullTotalPhys : 0;
  // Finished records reach the window as kMsgDecoded with the pointer in lParam. The callback
  // reports whether the post succeeded.
  v.g_prefetch = std::make_unique<Prefetcher>(PrefetchBudget(physical), [hwnd](Decoded* d) {
    return PostMessageW(hwnd, kMsgDecoded, 0, reinterpret_cast<LPARAM>(d)) != FALSE;
  });
}

void OnDestroy(Viewer& v) {
  // The timer is killed first, so no frame advance runs while the picture is being released.
  KillTimer(v.hwnd, kAnimTimer);
  // The worker ends (a decode in progress is stopped where its codec allows,
  // then freed); records it posted and nobody took are freed here.
  if (v.g_prefetch) v.g_prefetch->Stop();
  MSG m;
  // The drain runs after Stop, so the worker cannot post new records during it. Without it,
  // records still queued would leak, because no window is left to receive them.
  while (PeekMessageW(&m, v.hwnd, kMsgDecoded, kMsgDecoded, PM_REMOVE)) {
    delete reinterpret_cast<Decoded*>(m.lParam);
  }
  // The prefetcher is destroyed only after its queued records are freed.
  v.g_prefetch.reset();
  ReleasePicture(v);
  v.g_view.Release();
  v.g_mem.Release();
  // In full screen the menu is detached from the window, so the window's destruction would not
  // free it. While attached, the system destroys it with the window.
  if (v.g_fullscreen && v.g_menu) DestroyMenu(v.g_menu);
  v.g_menu = nullptr;
  ReleaseMenuResources();
  // The quit message ends the GetMessageW loop in wWinMain with exit code 0.
  PostQuitMessage(0);
}

void OnTimer(Viewer& v) {
  if (v.g_pic && picture_advance(v.g_pic.get())) {
    // The view is marked stale even when minimized; only the repaint waits until the window is
    // restored.
    v.g_viewStale = true;
    if (!IsIconic(v.hwnd)) {
      v.g_frameDirty = true;
      InvalidateRect(v.hwnd, nullptr, FALSE);
    }
    // The timer is rearmed after every frame with that frame's own delay, so frames of different
    // lengths keep their timing.
    SetTimer(v.hwnd, kAnimTimer, picture_delay_ms(v.g_pic.get()), nullptr);
  } else {
    KillTimer(v.hwnd, kAnimTimer);
  }
}

POINT LParamPoint(LPARAM lp) {
  // The short casts keep negative coordinates on monitors left of or above the primary: a raw
  // 0xFFF6 becomes -10.
  return POINT{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
}

void OnDpiChanged(Viewer& v, WPARAM wp, LPARAM lp) {
  // The new DPI is in the high word; lParam holds the suggested window rectangle.
  v.g_dpi = HIWORD(wp);
  HMENU old = v.g_menu;
  v.g_menu = BuildMenu(v.g_dpi);
  // In full screen the menu is rebuilt but neither attached nor used to resize the window; it is
  // ready for when full screen ends.
  if (!v.g_fullscreen) {
    SetMenu(v.hwnd, v.g_menu);
    const RECT* r = reinterpret_cast<const RECT*>(lp);
    SetWindowPos(v.hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The old menu is destroyed only after the new one is set, so the window never holds a destroyed
  // menu.
  if (old) DestroyMenu(old);
  Layout(v);
}

// The window's state, made with the window (WM_NCCREATE) and deleted as it
// goes (WM_NCDESTROY).
Viewer* ViewerOf(HWND hwnd) {
  return reinterpret_cast<Viewer*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

LRESULT ViewerProc(Viewer& v, UINT msg, WPARAM wp, LPARAM lp) {
  HWND hwnd = v.hwnd;
  LRESULT menuResult = 0;
  // Owner-draw and menu-bar paint messages are taken first; anything handled there returns its own
  // result.
  if (MenuMessage(hwnd, msg, wp, lp, v.g_dpi, &menuResult)) return menuResult;
  switch (msg) {
    case WM_INITMENUPOPUP:
      // Enabled states are refreshed each time a popup opens, from the viewer's current state.
      EnableItems(v, reinterpret_cast<HMENU>(wp));
      return 0;
    case WM_CREATE:
      OnCreate(v);
      return 0;
    case WM_DESTROY:
      OnDestroy(v);
      return 0;
    case WM_SIZE:
      v.g_frameDirty = true;
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_PAINT:
      Paint(v);
      return 0;
    case kMsgDecoded:
      OnDecoded(v, reinterpret_cast<Decoded*>(lp));
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_ERASEBKGND:
      // Returning 1 reports the background as erased, so erasing is left to WM_PAINT.
      return 1;
    case WM_SETCURSOR:
      if (LOWORD(lp) == HTCLIENT) {
        POINT p;
        GetCursorPos(&p);
        ScreenToClient(hwnd, &p);
        if (PtInRect(&v.g_linkRect, p)) {
          SetCursor(LoadCursorW(nullptr, IDC_HAND));
          return TRUE;
        }
        if (CanPanNow(v)) {
          SetCursor(LoadCursorW(nullptr, IDC_SIZEALL));
          return TRUE;
        }
      }
      // Outside the link and with no pan possible, DefWindowProcW sets the class arrow cursor.
      break;
    case WM_KEYDOWN:
      OnKey(v, wp);
      return 0;
    case WM_COMMAND:
      OnCommand(v, LOWORD(wp));
      return 0;
    case WM_RENDERFORMAT:
      // Delayed clipboard rendering: only the PNG format is produced on request.
      if (static_cast<UINT>(wp) == PngFormat()) RenderPng(v);
      return 0;
    case WM_RENDERALLFORMATS:
      RenderAllFormats(v);
      return 0;
    case WM_DESTROYCLIPBOARD:
      // Another program took the clipboard, so the data kept for delayed rendering is dropped.
      v.g_clipSource.clear();
      return 0;
    case WM_TIMER:
      if (wp == kAnimTimer) {
        OnTimer(v);
        return 0;
      }
      break;
    case WM_MOUSEMOVE:
      if (v.g_dragging) {
        const POINT p = LParamPoint(lp);
        // The pan moves against the drag from its value at the press: dragging 30 px right lowers
        // panX by 30.
        v.g_panX = v.g_dragPanX - (p.x - v.g_dragFrom.x);
        v.g_panY = v.g_dragPanY - (p.y - v.g_dragFrom.y);
        v.g_frameDirty = true;
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONDOWN: {
      const POINT p = LParamPoint(lp);
      if (PtInRect(&v.g_linkRect, p)) {
        ShellExecuteW(hwnd, L"open", kMakerPage, nullptr, nullptr, SW_SHOWNORMAL);
      } else if (CanPanNow(v)) {
        v.g_dragFrom = p;
        v.g_dragPanX = v.g_panX;
        v.g_dragPanY = v.g_panY;
        v.g_dragging = true;
        // Capture keeps the moves and the button-up coming while the pointer is outside the
        // window.
        SetCapture(hwnd);
      }
      return 0;
    }
    case WM_LBUTTONUP:
      if (v.g_dragging) {
        v.g_dragging = false;
        ReleaseCapture();
      }
      return 0;
    case WM_LBUTTONDBLCLK: {
      const POINT p = LParamPoint(lp);
      if (!PtInRect(&v.g_linkRect, p)) ToggleFullscreen(v);
      return 0;
    }
    case WM_CAPTURECHANGED:
      // Capture lost without a button-up, for example to another window, still ends the drag.
      v.g_dragging = false;
      return 0;
    case WM_MOUSEWHEEL: {
      const int step = WheelStep(GET_WHEEL_DELTA_WPARAM(wp), &v.g_wheelAcc);
      // A step of 0 means not enough wheel travel has built up in g_wheelAcc yet.
      if (step == 0) return 0;
      if (GET_KEYSTATE_WPARAM(wp) & MK_CONTROL) {
        const POINT screen = LParamPoint(lp);
        // Wheel messages carry screen coordinates, so the point is passed as a screen point.
        ZoomStep(v, step > 0 ? 1 : -1, &screen);
      } else {
        // Rolling towards the user moves forward through the folder.
        OpenSibling(v, step > 0 ? -1 : 1);
      }
      return 0;
    }
    case WM_DROPFILES: {
      HDROP drop = reinterpret_cast<HDROP>(wp);
      wchar_t path[MAX_PATH] = L"";
      // Only the first dropped file is opened; the rest are ignored.
      DragQueryFileW(drop, 0, path, MAX_PATH);
      if (path[0]) TryOpen(v, path);
      // The drop handle must be released whether or not a file was opened.
      DragFinish(drop);
      SetForegroundWindow(hwnd);
      return 0;
    }
    case WM_DPICHANGED:
      OnDpiChanged(v, wp, lp);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    // Returning FALSE from WM_NCCREATE makes CreateWindowExW fail, so wWinMain returns 1.
    auto* v = new (std::nothrow) Viewer;
    if (!v) return FALSE;
    v->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(v));
  }
  Viewer* v = ViewerOf(hwnd);
  // Messages that arrive before WM_NCCREATE, and after WM_NCDESTROY, find no Viewer and get the
  // default handling.
  if (!v) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    // The user data is cleared before the Viewer is deleted on return, so any later message finds
    // no state.
    std::unique_ptr<Viewer> gone(v);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  return ViewerProc(*v, msg, wp, lp);
}

class ComApartment {
 public:
  // ok_ records whether initialization succeeded, and only then is CoUninitialize called. S_FALSE
  // also counts as success.
  ComApartment()
      : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ~ComApartment() {
    if (ok_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool ok_;
};

struct ArgvTraits {
  using Type = LPWSTR*;
  static LPWSTR* Invalid() { return nullptr; }
  // The array from CommandLineToArgvW is one block freed with LocalFree.
  static void Release(LPWSTR* p) { LocalFree(p); }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int show) {
  // COM and GDI+ live for the whole message loop and end in reverse order as wWinMain returns.
  ComApartment com;
  kit::GdiplusSession gdiplus;
  if (!gdiplus.ok()) return 1;
  // A copy that was moved takes over registrations whose program is gone.
  assoc_heal_if_moved();

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // Without CS_DBLCLKS the window would receive no WM_LBUTTONDBLCLK, and double-click full screen
  // would not work.
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(101), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  // When the program's icon fails to load, the system application icon is used.
  if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(101), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  // When no small icon loads, the large one is used for both sizes.
  if (!wc.hIconSm) wc.hIconSm = wc.hIcon;
  wc.lpszClassName = kClassName;
  HWND hwnd = nullptr;
  if (RegisterClassExW(&wc)) {
    // With no thick frame and no maximize box, the window cannot be resized by dragging.
    hwnd = CreateWindowExW(WS_EX_ACCEPTFILES, kClassName, kAppName,
                           WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, CW_USEDEFAULT,
                           1024, 1024, nullptr, nullptr, instance, nullptr);
  }
  if (!hwnd) return 1;

  int argc = 0;
  Owned<ArgvTraits> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  // The Viewer exists here, because window creation succeeded, which requires WM_NCCREATE to have
  // made it.
  Viewer& v = *ViewerOf(hwnd);
  // argv[1] is the file passed on the command line; an empty argument opens nothing.
  if (argv && argc >= 2 && argv.get()[1][0] != 0) {
    TryOpen(v, argv.get()[1]);
  } else {
    // With nothing to open, the empty window is laid out before it is first shown.
    Layout(v);
  }
  // The argument array is freed before the message loop, since it is not needed after the first
  // open.
  argv.reset();
  ShowWindow(hwnd, show);
  UpdateWindow(hwnd);

  MSG msg{};
  // The loop ends on WM_QUIT (0) and also on an error (-1).
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // This is the WM_QUIT exit code; PostQuitMessage(0) gives 0.
  return static_cast<int>(msg.wParam);
}
