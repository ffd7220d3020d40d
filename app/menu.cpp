// Owner-drawn menus in the program's dark look.
#include "app/menu.h"

#include "app/commands.h"
#include "ui/kit.h"

#include <uxtheme.h>

#include <cstring>
#include <cwctype>

// While this is true, the hook leaves new popups in the system's default light theme.
bool g_lightPopups = false;

namespace {

// Each owner-drawn item carries a pointer to a MenuLabel as its item data. The labels are static,
// since menus keep the pointer for as long as they exist.
struct MenuLabel {
  const wchar_t* text;      // null for a separator
  const wchar_t* shortcut;  // drawn right-aligned in a popup
  bool onBar;
  // MenuChar compares this against the upper-cased typed character; within one popup the first
  // enabled item whose letter matches wins.
  wchar_t mnemonic;  // upper-case access letter
};

const MenuLabel kLblFile = {L"File", nullptr, true, L'F'};
const MenuLabel kLblOpen = {L"Open...", L"Ctrl+O", false, L'O'};
// The shortcut column shows a single right angle quote as the submenu mark, since Draw keeps the
// system from drawing its arrow.
const MenuLabel kLblSaveAs = {L"Save as", L"\u203A", false, L'S'};
const MenuLabel kLblPng = {L"PNG image...", L"Ctrl+S", false, L'P'};
const MenuLabel kLblJpeg = {L"JPEG image...", nullptr, false, L'J'};
const MenuLabel kLblBmp = {L"Bitmap...", nullptr, false, L'B'};
const MenuLabel kLblTiff = {L"TIFF image...", nullptr, false, L'T'};
const MenuLabel kLblGif = {L"GIF image...", nullptr, false, L'G'};
const MenuLabel kLblMeta = {L"Metadata...", L"I", false, L'M'};
// Null text marks a separator for Measure and Draw.
const MenuLabel kLblSep = {nullptr, nullptr, false, 0};
const MenuLabel kLblCopy = {L"Copy", L"Ctrl+C", false, L'C'};
const MenuLabel kLblDelete = {L"Delete", L"Del", false, L'D'};
const MenuLabel kLblExit = {L"Exit", L"Esc", false, L'X'};
const MenuLabel kLblView = {L"View", nullptr, true, L'V'};
const MenuLabel kLblZoomIn = {L"Zoom in", L"+", false, L'I'};
const MenuLabel kLblZoomOut = {L"Zoom out", L"-", false, L'O'};
const MenuLabel kLblActual = {L"Actual size", L"1", false, L'A'};
const MenuLabel kLblFit = {L"Fit to screen", L"0", false, L'F'};
const MenuLabel kLblFull = {L"Full screen", L"F11", false, L'S'};
const MenuLabel kLblSet = {L"Settings", nullptr, true, L'S'};
const MenuLabel kLblAssoc = {L"File associations...", nullptr, false, L'F'};
const MenuLabel kLblHelp = {L"Help", nullptr, true, L'H'};
const MenuLabel kLblKeys = {L"Keyboard shortcuts", L"F1", false, L'K'};
const MenuLabel kLblAbout = {L"About Norvane", nullptr, false, L'A'};

using namespace kit::tool_palette;
constexpr COLORREF kHotText = 0x00FAA560;
constexpr COLORREF kShortcut = 0x0096867A;
constexpr COLORREF kDisabled = 0x0062544A;

// The font is rebuilt for each DPI in BuildMenu and shared by Measure and Draw.
HFONT g_menuFont = nullptr;
HBRUSH g_menuBrush = nullptr;
HHOOK g_popupHook = nullptr;

// This converts 96-DPI pixels to the given DPI: M(16, 144) is 24.
int M(int n, UINT dpi) { return MulDiv(n, static_cast<int>(dpi), 96); }

HFONT MenuFont() {
  // The stock GUI font is used when no menu font could be made.
  return g_menuFont ? g_menuFont : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void Append(HMENU menu, UINT id, const MenuLabel& label) {
  // With MF_OWNERDRAW, the last argument is item data rather than text; it comes back as itemData
  // in WM_MEASUREITEM and WM_DRAWITEM.
  AppendMenuW(menu, MF_OWNERDRAW, id, reinterpret_cast<LPCWSTR>(&label));
}

void AppendSeparator(HMENU menu) {
  // The separator is owner-drawn too, with kLblSep as data, so Measure and Draw give it a
  // separator's size and line.
  MENUITEMINFOW mi{};
  mi.cbSize = sizeof mi;
  mi.fMask = MIIM_FTYPE | MIIM_DATA;
  mi.fType = MFT_SEPARATOR | MFT_OWNERDRAW;
  mi.dwItemData = reinterpret_cast<ULONG_PTR>(&kLblSep);
  // Inserting by position at the item count appends at the end.
  InsertMenuItemW(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &mi);
}

void FillColour(HDC dc, const RECT& r, COLORREF c) {
  // A brush is made for each fill and deleted straight after, so none are kept.
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// This paints a 2-pixel band in the bar colour just below the menu bar, in window-DC coordinates.
void PaintMenuBottomStrip(HWND hwnd) {
  MENUBARINFO mbi{};
  mbi.cbSize = sizeof mbi;
  if (!GetMenu(hwnd) || !GetMenuBarInfo(hwnd, OBJID_MENU, 0, &mbi)) return;
  RECT wr;
  GetWindowRect(hwnd, &wr);
  HDC dc = GetWindowDC(hwnd);
  if (!dc) return;
  // The bar rectangle is in screen coordinates; subtracting the window top gives the band's row in
  // the window DC.
  const int y = mbi.rcBar.bottom - wr.top;
  FillColour(dc, RECT{0, y, wr.right - wr.left, y + 2}, COL_BAR);
  ReleaseDC(hwnd, dc);
}

LRESULT CALLBACK PopupCBTProc(int code, WPARAM wp, LPARAM lp) {
  // The hook sees every window created on this thread; only windows of the system popup-menu class
  // "#32768" get the dark theme.
  if (code == HCBT_CREATEWND && !g_lightPopups) {
    HWND w = reinterpret_cast<HWND>(wp);
    // The 17-character buffer holds "#32768"; a longer class name is truncated and does not match.
    wchar_t cls[17] = L"";
    GetClassNameW(w, cls, 17);
    if (lstrcmpW(cls, L"#32768") == 0) SetWindowTheme(w, L"DarkMode_Explorer", nullptr);
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT Measure(HWND hwnd, MEASUREITEMSTRUCT* m, UINT dpi) {
  const auto* label = reinterpret_cast<const MenuLabel*>(m->itemData);
  // An item with no label data keeps the system's default size.
  if (!label) return TRUE;
  if (!label->text) {
    // At 120 DPI a separator measures MulDiv(40,120,96) = 50 by MulDiv(9,120,96) = 11.
    m->itemWidth = static_cast<UINT>(M(40, dpi));
    m->itemHeight = static_cast<UINT>(M(9, dpi));
    return TRUE;
  }
  // Text is measured in the same font that Draw selects, so widths match what gets drawn.
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = SelectObject(dc, MenuFont());
  SIZE t{}, s{};
  GetTextExtentPoint32W(dc, label->text, lstrlenW(label->text), &t);
  if (label->shortcut) GetTextExtentPoint32W(dc, label->shortcut, lstrlenW(label->shortcut), &s);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  if (label->onBar) {
    // A bar item is its text plus 14 px of padding, centred by Draw.
    m->itemWidth = static_cast<UINT>(t.cx + M(14, dpi));
    m->itemHeight = static_cast<UINT>(t.cy + M(4, dpi));
  } else {
    // A popup item is a 16 px left margin, the text, a 44 px gap, the shortcut and a 16 px right
    // margin: a 60 px text and a 30 px shortcut at 96 DPI make 166.
    m->itemWidth = static_cast<UINT>(M(16, dpi) + t.cx + M(44, dpi) + s.cx + M(16, dpi));
    m->itemHeight = static_cast<UINT>(t.cy + M(10, dpi));
  }
  return TRUE;
}

LRESULT Draw(const DRAWITEMSTRUCT* d, UINT dpi) {
  const auto* label = reinterpret_cast<const MenuLabel*>(d->itemData);
  if (!label) return TRUE;
  HDC dc = d->hDC;
  RECT r = d->rcItem;
  if (!label->text) {
    FillColour(dc, r, COL_BAR);
    const int y = (r.top + r.bottom) / 2;
    // A one-pixel line across the middle, inset 12 px on each side.
    FillColour(dc, RECT{r.left + M(12, dpi), y, r.right - M(12, dpi), y + 1}, COL_BAR_HOT);
    ExcludeClipRect(dc, r.left, r.top, r.right, r.bottom);
    return TRUE;
  }
  const bool enabled = !(d->itemState & (ODS_GRAYED | ODS_DISABLED));
  // A disabled item is never highlighted, even when selected.
  const bool hot = enabled && (d->itemState & (ODS_SELECTED | ODS_HOTLIGHT));
  FillColour(dc, r, hot ? COL_BAR_HOT : COL_BAR);
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ old = SelectObject(dc, MenuFont());
  // The text colour is chosen in this order: highlighted, otherwise enabled, otherwise greyed.
  SetTextColor(dc, hot ? kHotText : enabled ? COL_BAR_TEXT : kDisabled);
  if (label->onBar) {
    // DT_NOPREFIX draws '&' literally; access letters come from the label's mnemonic instead.
    DrawTextW(dc, label->text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  } else {
    RECT tr = r;
    tr.left += M(16, dpi);
    DrawTextW(dc, label->text, -1, &tr, DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (label->shortcut) {
      SetTextColor(dc, hot ? kHotText : enabled ? kShortcut : kDisabled);
      RECT sr = r;
      // The shortcut's right margin matches the text's 16 px left margin.
      sr.right -= M(16, dpi);
      DrawTextW(dc, label->shortcut, -1, &sr, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
  }
  SelectObject(dc, old);
  // The system draws nothing over a popup item, not even a submenu arrow.
  if (!label->onBar) ExcludeClipRect(dc, r.left, r.top, r.right, r.bottom);
  return TRUE;
}

bool MenuChar(WPARAM wp, LPARAM lp, LRESULT* result) {
  // The typed character is upper-cased to match the stored mnemonics: 'o' finds 'O'.
  const wchar_t c = static_cast<wchar_t>(std::towupper(LOWORD(wp)));
  HMENU menu = reinterpret_cast<HMENU>(lp);
  const int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_STATE | MIIM_DATA;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mi)) continue;
    const auto* label = reinterpret_cast<const MenuLabel*>(mi.dwItemData);
    // Separators, items without labels and disabled items never take a mnemonic.
    if (!label || !label->text || (mi.fState & (MFS_GRAYED | MFS_DISABLED))) continue;
    if (label->mnemonic == c) {
      *result = MAKELRESULT(i, MNC_EXECUTE);
      return true;
    }
  }
  // No match: the message is left to default handling.
  return false;
}

}  // namespace

HMENU BuildMenu(UINT dpi) {
  // The previous font is deleted before the one for the new DPI is made.
  if (g_menuFont) DeleteObject(g_menuFont);
  g_menuFont = nullptr;
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  // The menu font comes from the metrics for this DPI; on failure MenuFont falls back to the stock
  // font.
  if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0, dpi)) {
    g_menuFont = CreateFontIndirectW(&ncm.lfMenuFont);
  }
  HMENU bar = CreateMenu();
  HMENU file = CreatePopupMenu();
  HMENU saveAs = CreatePopupMenu();
  HMENU view = CreatePopupMenu();
  HMENU settings = CreatePopupMenu();
  HMENU help = CreatePopupMenu();
  // For MF_POPUP, the id argument carries the submenu handle; bar items are owner-drawn too.
  AppendMenuW(bar, MF_OWNERDRAW | MF_POPUP, reinterpret_cast<UINT_PTR>(file),
              reinterpret_cast<LPCWSTR>(&kLblFile));
  Append(file, kCmdOpen, kLblOpen);
  AppendMenuW(file, MF_OWNERDRAW | MF_POPUP, reinterpret_cast<UINT_PTR>(saveAs),
              reinterpret_cast<LPCWSTR>(&kLblSaveAs));
  Append(saveAs, kCmdSavePng, kLblPng);
  Append(saveAs, kCmdSaveJpeg, kLblJpeg);
  Append(saveAs, kCmdSaveBmp, kLblBmp);
  Append(saveAs, kCmdSaveTiff, kLblTiff);
  Append(saveAs, kCmdSaveGif, kLblGif);
  Append(file, kCmdMetadata, kLblMeta);
  AppendSeparator(file);
  Append(file, kCmdCopy, kLblCopy);
  Append(file, kCmdDelete, kLblDelete);
  AppendSeparator(file);
  Append(file, kCmdExit, kLblExit);
  AppendMenuW(bar, MF_OWNERDRAW | MF_POPUP, reinterpret_cast<UINT_PTR>(view),
              reinterpret_cast<LPCWSTR>(&kLblView));
  Append(view, kCmdZoomIn, kLblZoomIn);
  Append(view, kCmdZoomOut, kLblZoomOut);
  Append(view, kCmdActualSize, kLblActual);
  Append(view, kCmdFit, kLblFit);
  AppendSeparator(view);
  Append(view, kCmdFullScreen, kLblFull);
  AppendMenuW(bar, MF_OWNERDRAW | MF_POPUP, reinterpret_cast<UINT_PTR>(settings),
              reinterpret_cast<LPCWSTR>(&kLblSet));
  Append(settings, kCmdAssociations, kLblAssoc);
  AppendMenuW(bar, MF_OWNERDRAW | MF_POPUP, reinterpret_cast<UINT_PTR>(help),
              reinterpret_cast<LPCWSTR>(&kLblHelp));
  Append(help, kCmdShortcuts, kLblKeys);
  Append(help, kCmdAbout, kLblAbout);
  // The brush is made once and reused across rebuilds; ReleaseMenuResources frees it.
  if (!g_menuBrush) g_menuBrush = CreateSolidBrush(COL_BAR);
  MENUINFO info{};
  info.cbSize = sizeof info;
  // MIM_APPLYTOSUBMENUS gives every popup under the bar the same background.
  info.fMask = MIM_BACKGROUND | MIM_APPLYTOSUBMENUS;
  info.hbrBack = g_menuBrush;
  SetMenuInfo(bar, &info);
  return bar;
}

// Returns true when the message is consumed, with *result holding what the window procedure
// returns; false leaves it to the caller.
bool MenuMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT dpi, LRESULT* result) {
  switch (msg) {
    case WM_MEASUREITEM: {
      auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
      // Owner-draw messages from non-menu controls are left to the caller.
      if (m->CtlType != ODT_MENU) return false;
      *result = Measure(hwnd, m, dpi);
      return true;
    }
    case WM_DRAWITEM: {
      const auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (d->CtlType != ODT_MENU) return false;
      *result = Draw(d, dpi);
      return true;
    }
    case WM_MENUCHAR:
      return MenuChar(wp, lp, result);
    case 0x91: {  // the bar background is about to be painted
      struct BarPaint {
        HMENU menu;
        HDC dc;
        DWORD flags;
      };
      const auto* p = reinterpret_cast<const BarPaint*>(lp);
      MENUBARINFO mbi{};
      mbi.cbSize = sizeof mbi;
      if (p && GetMenuBarInfo(hwnd, OBJID_MENU, 0, &mbi)) {
        RECT wr;
        GetWindowRect(hwnd, &wr);
        RECT r = mbi.rcBar;
        // rcBar is in screen coordinates; offsetting by the window's origin puts it in the
        // coordinates of the DC the bar paints into.
        OffsetRect(&r, -wr.left, -wr.top);
        FillColour(p->dc, r, COL_BAR);
      }
      PaintMenuBottomStrip(hwnd);
      *result = 0;
      return true;
    }
    case 0x92: {  // a bar item is about to be painted
      const auto* bytes = reinterpret_cast<const unsigned char*>(lp);
      if (bytes) {
        RECT r;
        HDC dc;
        std::memcpy(&r, bytes + 40, sizeof r);
        std::memcpy(&dc, bytes + 72, sizeof dc);
        FillColour(dc, r, COL_BAR);
      }
      *result = 0;
      return true;
    }
    case WM_NCPAINT:
    case WM_NCACTIVATE:
      *result = DefWindowProcW(hwnd, msg, wp, lp);
      PaintMenuBottomStrip(hwnd);
      return true;
    case WM_EXITMENULOOP:
      // The strip is repainted after a menu closes.
      PaintMenuBottomStrip(hwnd);
      *result = 0;
      return true;
    default:
      return false;
  }
}

void InstallPopupHook() {
  if (!g_popupHook) {
    // The CBT hook covers only this thread and is installed once; later calls do nothing.
    g_popupHook = SetWindowsHookExW(WH_CBT, PopupCBTProc, nullptr, GetCurrentThreadId());
  }
}

// The hook is removed and the GDI objects deleted; the globals are reset so BuildMenu and
// InstallPopupHook can run again.
void ReleaseMenuResources() {
  if (g_popupHook) UnhookWindowsHookEx(g_popupHook);
  g_popupHook = nullptr;
  if (g_menuFont) DeleteObject(g_menuFont);
  g_menuFont = nullptr;
  if (g_menuBrush) DeleteObject(g_menuBrush);
  g_menuBrush = nullptr;
}
