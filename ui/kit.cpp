// The shared drawing kit.
#include "ui/kit.h"

#include <dwmapi.h>

namespace kit {

// GDI+ is started before any drawing; when startup fails the token is set to 0, so ok() reports
// false and the destructor skips the shutdown.
GdiplusSession::GdiplusSession() {
  GdiplusStartupInput input;  // version 1, no debug callback, background thread on
  if (GdiplusStartup(&token_, &input, nullptr) != Ok) token_ = 0;
}

GdiplusSession::~GdiplusSession() {
  if (token_) GdiplusShutdown(token_);
}

// Every shape and string drawn through this Graphics is in layout units. For example, at 144 dpi s
// is 1.5, so a point at (10, 10) lands on pixel (15, 15). Prepending the scale keeps it under any
// transform a caller adds later.
Graphics MakeGraphics(HDC dc, UINT dpi) {
  GpGraphics* g = nullptr;
  if (GdipCreateFromHDC(dc, &g) != Ok) return Graphics();
  GdipSetSmoothingMode(g, SmoothingModeAntiAlias);
  GdipSetTextRenderingHint(g, TextRenderingHintClearTypeGridFit);
  const float s = static_cast<float>(dpi) / 96.0f;
  GdipScaleWorldTransform(g, s, s, MatrixOrderPrepend);
  return Graphics(g);
}

FontFamily UiFontFamily() {
  // Systems without the usual UI face (older Windows, Wine) still have one
  // of these; the generic family is the last resort. The first that exists
  // is remembered, so later paints look up one name.
  static const wchar_t* const kFamilies[] = {L"Segoe UI", L"Tahoma",      L"Verdana",
                                             L"Arial",    L"DejaVu Sans", L"Liberation Sans"};
  // Holds the name that first opened, for the life of the process. If it stops opening, the loop
  // below searches again from the top of the list.
  static const wchar_t* found = nullptr;
  if (found) {
    GpFontFamily* f = nullptr;
    if (GdipCreateFontFamilyFromName(found, nullptr, &f) == Ok && f) return FontFamily(f);
  }
  for (const wchar_t* name : kFamilies) {
    GpFontFamily* f = nullptr;
    if (GdipCreateFontFamilyFromName(name, nullptr, &f) == Ok && f) {
      found = name;
      return FontFamily(f);
    }
  }
  // Reached only when none of the listed names opens. An empty FontFamily comes back when even
  // this fails, and MakeFont then returns an empty Font, which the drawing helpers skip.
  GpFontFamily* generic = nullptr;
  if (GdipGetGenericFontFamilySansSerif(&generic) == Ok && generic) {
    // The generic family is owned by GDI+; hand out a clone the caller deletes.
    GpFontFamily* clone = nullptr;
    if (GdipCloneFontFamily(generic, &clone) == Ok) return FontFamily(clone);
  }
  return FontFamily();
}

Font MakeFont(float size, INT style) {
  FontFamily family = UiFontFamily();
  GpFont* font = nullptr;
  if (!family || GdipCreateFont(family.get(), size, style, UnitPixel, &font) != Ok) {
    return Font();
  }
  return Font(font);
}

Brush SolidBrush(ARGB colour) {
  GpSolidFill* b = nullptr;
  if (GdipCreateSolidFill(colour, &b) != Ok) return Brush();
  return Brush(b);
}

// d is the diameter of each corner arc. The arcs run clockwise from the top-left corner at 180°,
// each sweeping 90°, and the figure is closed into one outline. For example, x 0, w 96, r 7 gives
// d 14, so the right-hand arcs sit in boxes starting at x 82.
void AddRoundRect(GpPath* path, float x, float y, float w, float h, float r) {
  const float d = 2 * r;
  GdipAddPathArc(path, x, y, d, d, 180, 90);
  GdipAddPathArc(path, x + w - d, y, d, d, 270, 90);
  GdipAddPathArc(path, x + w - d, y + h - d, d, d, 0, 90);
  GdipAddPathArc(path, x, y + h - d, d, d, 90, 90);
  GdipClosePathFigure(path);
}

// The HRESULTs are not checked. An attribute the system refuses leaves the other three in effect.
void ApplyDarkTitleBar(HWND hwnd) {
  const DWORD dark = 1, caption = tool_palette::COL_BAR, text = tool_palette::COL_BAR_TEXT,
              border = tool_palette::COL_BAR_HOT;
  DwmSetWindowAttribute(hwnd, 20, &dark, sizeof dark);
  DwmSetWindowAttribute(hwnd, 35, &caption, sizeof caption);
  DwmSetWindowAttribute(hwnd, 36, &text, sizeof text);
  DwmSetWindowAttribute(hwnd, 34, &border, sizeof border);
}

}  // namespace kit

namespace kit {

// The casts to short keep coordinates left of or above the client area negative, which happens
// while the mouse is captured. For example, at 144 dpi a pixel x of 150 becomes MulDiv(150, 96,
// 144) = 100 units.
POINT MouseUnits(LPARAM lp, UINT dpi) {
  const int x = static_cast<short>(LOWORD(lp)), y = static_cast<short>(HIWORD(lp));
  return POINT{MulDiv(x, 96, static_cast<int>(dpi)), MulDiv(y, 96, static_cast<int>(dpi))};
}

// Release comes first, so a resize never leaks the previous DC or bitmap. On any failure the
// buffer is left empty with w and h at 0, because Release has already zeroed them through Detach.
void BackBuffer::Make(HWND hwnd, int width, int height) {
  Release();
  HDC window = GetDC(hwnd);
  if (!window) return;
  dc = CreateCompatibleDC(window);
  if (dc) {
    // The bitmap is made compatible with the window DC, not with the new memory DC. The memory DC
    // only has a 1×1 monochrome bitmap selected at this point.
    bmp = CreateCompatibleBitmap(window, width, height);
    if (bmp) {
      oldBmp = SelectObject(dc, bmp);
      w = width;
      h = height;
    } else {
      DeleteDC(dc);
      dc = nullptr;
    }
  }
  ReleaseDC(hwnd, window);
}

// Releases what this side held before stealing the other side's handles. The source is left empty,
// so its destructor frees nothing. The move constructor relies on this with its members still at
// their defaults.
BackBuffer& BackBuffer::operator=(BackBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    dc = std::exchange(other.dc, nullptr);
    bmp = std::exchange(other.bmp, nullptr);
    oldBmp = std::exchange(other.oldBmp, nullptr);
    w = std::exchange(other.w, 0);
    h = std::exchange(other.h, 0);
  }
  return *this;
}

bool BackBuffer::Adopt(HBITMAP bitmap, int width, int height) {
  DropBitmap();
  // A DC compatible with the screen, made the first time a bitmap is adopted into an empty buffer.
  if (!dc) dc = CreateCompatibleDC(nullptr);
  if (!dc) {
    DeleteObject(bitmap);
    return false;
  }
  // oldBmp keeps what the DC had before, so Detach can put it back.
  oldBmp = SelectObject(dc, bitmap);
  bmp = bitmap;
  w = width;
  h = height;
  return true;
}

HBITMAP BackBuffer::Detach() {
  // Selecting oldBmp back frees the bitmap from the DC, so it can be deleted or selected
  // elsewhere. oldBmp is not cleared, because the DC still holds it for the next Adopt.
  if (dc && bmp) SelectObject(dc, oldBmp);
  w = h = 0;
  return std::exchange(bmp, nullptr);
}

void BackBuffer::DropBitmap() {
  if (HBITMAP old = Detach()) DeleteObject(old);
}

// DropBitmap restores the DC's original bitmap before the DC is deleted.
void BackBuffer::Release() {
  DropBitmap();
  if (dc) DeleteDC(dc);
  dc = nullptr;
  oldBmp = nullptr;
}

// BeginPaint and EndPaint run even without a DC, so the update region is still validated and
// WM_PAINT does not repeat. The whole buffer is copied regardless of ps.rcPaint.
void BackBuffer::Paint(HWND hwnd) const {
  PAINTSTRUCT ps;
  HDC target = BeginPaint(hwnd, &ps);
  if (dc) BitBlt(target, 0, 0, w, h, dc, 0, 0, SRCCOPY);
  EndPaint(hwnd, &ps);
}

namespace {

// The label of a button, centred both ways in its rectangle.
void DrawLabel(GpGraphics* g, const RectF& rect, const wchar_t* label, const Font& font,
               ARGB colour) {
  if (!font) return;
  GpStringFormat* f = nullptr;
  if (GdipCreateStringFormat(0, LANG_NEUTRAL, &f) != Ok) return;
  // Owns the format, so every return path after this deletes it.
  StringFormat format(f);
  GdipSetStringFormatAlign(f, StringAlignmentCenter);
  GdipSetStringFormatLineAlign(f, StringAlignmentCenter);
  Brush brush = SolidBrush(colour);
  GdipDrawString(g, label, -1, font.get(), &rect, f, brush.get());
}

}  // namespace

void FillRound(GpGraphics* g, float x, float y, float w, float h, float r, ARGB colour) {
  GpPath* path = nullptr;
  if (GdipCreatePath(FillModeAlternate, &path) != Ok) return;
  // The owner deletes the path when the function returns, including when a later step fails.
  Path owner(path);
  AddRoundRect(path, x, y, w, h, r);
  Brush brush = SolidBrush(colour);
  GdipFillPath(g, brush.get(), path);
}

void StrokeRound(GpGraphics* g, float x, float y, float w, float h, float r, ARGB colour,
                 float width) {
  GpPath* path = nullptr;
  GpPen* pen = nullptr;
  if (GdipCreatePath(FillModeAlternate, &path) != Ok) return;
  Path owner(path);
  AddRoundRect(path, x, y, w, h, r);
  // A failed pen returns after the path owner exists, so the path is still freed.
  if (GdipCreatePen1(colour, width, UnitWorld, &pen) != Ok) return;
  Pen penOwner(pen);
  GdipDrawPath(g, pen, path);
}

void Line(GpGraphics* g, float x1, float y1, float x2, float y2, ARGB colour) {
  GpPen* pen = nullptr;
  if (GdipCreatePen1(colour, 1, UnitWorld, &pen) != Ok) return;
  Pen owner(pen);
  GdipDrawLine(g, pen, x1, y1, x2, y2);
}

void DrawButton(GpGraphics* g, const RectF& rect, const wchar_t* label, bool accent, bool hot,
                const Font& font, ARGB plainText, ARGB hotText, ARGB hotFill, ARGB accentFill,
                ARGB accentHotFill) {
  ARGB text = plainText;
  if (accent) {
    FillRound(g, rect.X, rect.Y, rect.Width, rect.Height, 7, hot ? accentHotFill : accentFill);
    // An accent button's label always uses this fixed colour; plainText and hotText are ignored
    // for it.
    text = 0xFF080C14;
  } else if (hot) {
    FillRound(g, rect.X, rect.Y, rect.Width, rect.Height, 7, hotFill);
    text = hotText;
  }
  DrawLabel(g, rect, label, font, text);
}

void DrawDisabledButton(GpGraphics* g, const RectF& rect, const wchar_t* label, bool accent,
                        const Font& font, ARGB dimText, ARGB outline) {
  if (accent) StrokeRound(g, rect.X, rect.Y, rect.Width, rect.Height, 7, outline, 1);
  DrawLabel(g, rect, label, font, dimText);
}

void DrawFocusRing(GpGraphics* g, const RECT& rect, float r, ARGB colour) {
  GpPath* path = nullptr;
  GpPen* pen = nullptr;
  if (GdipCreatePath(FillModeAlternate, &path) != Ok) return;
  Path owner(path);
  // Inset one unit on each side and shrunk by two, so the 1.4-unit pen stays inside the rectangle.
  AddRoundRect(path, static_cast<float>(rect.left + 1), static_cast<float>(rect.top + 1),
               static_cast<float>(rect.right - rect.left - 2),
               static_cast<float>(rect.bottom - rect.top - 2), r);
  if (GdipCreatePen1(colour, 1.4f, UnitWorld, &pen) != Ok) return;
  Pen penOwner(pen);
  GdipDrawPath(g, pen, path);
}

// *registered belongs to the caller and makes repeat calls free. On failure it stays false, so the
// next call tries again. No background brush is set, so the window procedure must paint its whole
// client area.
bool RegisterToolClass(const wchar_t* className, WNDPROC proc, HWND owner, bool* registered) {
  if (*registered) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner, GWLP_HINSTANCE));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = className;
  if (!RegisterClassExW(&wc)) return false;
  *registered = true;
  return true;
}

HWND CreateToolWindow(const wchar_t* className, const wchar_t* title, HWND owner, UINT dpi,
                      int clientW, int clientH) {
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  RECT r{0, 0, clientW, clientH};
  // Turns the wanted client size into the outer window size at this DPI, caption and frame
  // included.
  AdjustWindowRectExForDpi(&r, style, FALSE, WS_EX_DLGMODALFRAME, dpi);
  const int w = r.right - r.left, h = r.bottom - r.top;
  RECT o{};
  GetWindowRect(owner, &o);
  // Centred over the owner: an owner spanning 0 to 1000 and a window 400 wide give x = 300.
  int x = o.left + ((o.right - o.left) - w) / 2;
  int y = o.top + ((o.bottom - o.top) - h) / 2;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &mi)) {
    const RECT& wa = mi.rcWork;
    // The right and bottom edges are pulled in first and the top and left last. So a window larger
    // than the work area keeps its top-left corner, and the caption stays reachable.
    if (x + w > wa.right) x = wa.right - w;
    if (y + h > wa.bottom) y = wa.bottom - h;
    if (y < wa.top) y = wa.top;
    if (x < wa.left) x = wa.left;
  }
  return CreateWindowExW(WS_EX_DLGMODALFRAME, className, title, style, x, y, w, h, owner, nullptr,
                         reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner, GWLP_HINSTANCE)),
                         nullptr);
}

void DrawAt(GpGraphics* g, const wchar_t* text, const Font& font, float x, float y, ARGB colour) {
  if (!font) return;
  Brush brush = SolidBrush(colour);
  // A rectangle of zero width and height makes GDI+ treat the text origin as a point, with no
  // wrapping or clipping.
  const RectF at(x, y, 0, 0);
  GdipDrawString(g, text, -1, font.get(), &at, nullptr, brush.get());
}

int NextInRing(const std::vector<int>& ring, int focus, int direction) {
  const int n = static_cast<int>(ring.size());
  if (n == 0) return focus;
  // Starting p just outside the ring makes an unknown focus step onto the first item going
  // forward, or the last going back.
  int p = direction > 0 ? -1 : n;
  for (int k = 0; k < n; ++k) {
    if (ring[static_cast<std::size_t>(k)] == focus) p = k;
  }
  // The double modulo keeps the index positive going back. For ring {3, 5, 8}: focus 8 with +1
  // gives 3, focus 3 with −1 gives 8, and focus 9 with −1 gives 8. If focus appears twice, the
  // later match is used.
  return ring[static_cast<std::size_t>(((p + direction) % n + n) % n)];
}

// Tracking is one-shot, so it has to be requested again after each WM_MOUSELEAVE.
void TrackMouseLeave(HWND hwnd) {
  TRACKMOUSEEVENT tme{};
  tme.cbSize = sizeof tme;
  tme.dwFlags = TME_LEAVE;
  tme.hwndTrack = hwnd;
  TrackMouseEvent(&tme);
}

// lp points at the rectangle the system suggests for the new DPI. The high word of wp is the new
// vertical DPI, which equals the horizontal one.
UINT FollowDpiChange(HWND hwnd, WPARAM wp, LPARAM lp) {
  const RECT* r = reinterpret_cast<const RECT*>(lp);
  SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  return HIWORD(wp);
}

void RunModal(HWND owner, HWND* wnd) {
  // Disabling the owner routes all input to the tool window while this loop pumps messages for the
  // whole thread.
  EnableWindow(owner, FALSE);
  ShowWindow(*wnd, SW_SHOW);
  UpdateWindow(*wnd);
  MSG msg{};
  // Ends once *wnd has been cleared or the window no longer exists.
  while (*wnd && IsWindow(*wnd)) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW returns 0 for WM_QUIT and −1 on error. The quit is re-posted so the outer loop
    // also ends.
    if (got < 1) {
      // Hand the quit on to the main loop.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The owner is enabled again before it is activated, since a disabled window cannot become
  // active.
  EnableWindow(owner, TRUE);
  SetActiveWindow(owner);
}

}  // namespace kit
