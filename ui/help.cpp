// The help windows. "Keyboard shortcuts" lists what every key and mouse
// action does in the viewer and the tool windows, in two columns; "About
// Norvane" shows the version, the maker's page and, on request, the
// third-party notices compiled into the program. Both are tool windows in the
// kit's look, modal over the viewer like the settings window.
#include "ui/help.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "norvane_version.h"
#include "ui/help_keys.h"
#include "ui/kit.h"

namespace {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;
using namespace kit::tool_palette;

// Window class name for the help window; kit::RegisterToolClass is passed g_classRegistered with
// it, and help_show returns early if registration fails.
const wchar_t kClassName[] = L"NorvaneHelpWnd";

// Buttons and the link; -1 is nothing.
constexpr int kNotices = 1000, kClose = 1001, kLink = 1002;

// Layout units for the key list: one row per key, a taller step under each section heading, a gap
// between sections sharing a column, and the list's top edge.
constexpr float kRowStep = 20, kHeadStep = 30, kSectionGap = 10, kListTop = 100;
// A column: the keys, then the action 190 units to the right.
constexpr float kColumnW = 540, kKeysW = 190;

// Reads an RCDATA resource from the program's own module as raw bytes. Any failed step (not found,
// not loaded, not locked, zero or oversized length) gives an empty string, so callers only need to
// handle "empty".
std::string ResourceText(int id) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_RCDATA);
  HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  const DWORD size = found ? SizeofResource(nullptr, found) : 0;
  if (!bytes || size == 0 || size > 0x7FFFFFFF) return std::string();
  return std::string(bytes, size);
}

// Converts UTF-8 to UTF-16 in two passes: the first call only measures, the second fills a string
// of that size. If measuring fails (n is 0), the result is empty, just as for empty input.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

// The key list, read once: the first section fills the left column, the
// others follow one another in the right.
const std::vector<ui::KeySection>& KeyList() {
  // Parsed on the first call only and then reused. The language makes the initialisation of this
  // function-local static happen once, so ListHeight, PageOf and DrawKeyList all see the same
  // list.
  static const std::vector<ui::KeySection> list = ui::ParseKeyList(ResourceText(kKeysResource));
  return list;
}

// Example: a heading over 5 rows takes 30 + 5 × 20 = 130 units.
float SectionHeight(const ui::KeySection& s) {
  return kHeadStep + kRowStep * static_cast<float>(s.rows.size());
}

// Follows the same placement rule as DrawKeyList: section 0 goes in the left column and every
// later section stacks in the right, with kSectionGap between sections but not before the first.
// Example: left 130; right sections of 3 and 4 rows give 90 + 10 + 110 = 210; the result is 210.
float ListHeight() {
  const auto& list = KeyList();
  float left = 0, right = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    float& column = i == 0 ? left : right;
    if (column > 0) column += kSectionGap;
    column += SectionHeight(list[i]);
  }
  return left > right ? left : right;
}

struct Page {
  int w, h;  // client size in layout units
  const wchar_t* title;
};

// The shortcuts page is 26 + 540 + 30 + 540 + 26 = 1162 units wide: two columns with margins and a
// gutter. Its height is the list top plus the taller column plus 84 for the button strip. Example:
// a list height of 210 gives 100 + 210 + 84 = 394.
Page PageOf(HelpPage page) {
  if (page == HelpPage::kAbout) return {620, 420, L"About Norvane"};
  return {static_cast<int>(26 + kColumnW + 30 + kColumnW + 26),
          static_cast<int>(kListTop + ListHeight() + 84), L"Keyboard shortcuts"};
}

// State for the single help window. A non-null g_wnd means it is open, and help_show will only
// bring it forward.
HWND g_wnd = nullptr;
HWND g_owner = nullptr;
HWND g_text = nullptr;  // the notices, once asked for
HelpPage g_page = HelpPage::kShortcuts;
UINT g_dpi = 96;
// g_hot and g_focus hold an item id or -1. g_kbd controls whether focus rings are drawn: keys set
// it, and a mouse click clears it.
int g_hot = -1;
int g_focus = -1;
bool g_kbd = false;
bool g_classRegistered = false;
kit::BackBuffer g_buf;
kit::GdiObject g_textFont;
kit::GdiObject g_textBrush;

constexpr COLORREF kEditBack = 0x002E1C14;

// Pixel client size at the current DPI. CeilPx rounds up, so the buffer is never smaller than the
// page.
int ClientW() { return kit::CeilPx(static_cast<float>(PageOf(g_page).w), g_dpi); }
int ClientH() { return kit::CeilPx(static_cast<float>(PageOf(g_page).h), g_dpi); }

RECT BtnRect(int id) {
  const Page p = PageOf(g_page);
  const int top = p.h - 54, bottom = p.h - 20;
  switch (id) {
    case kNotices:
      return RECT{26, top, 182, bottom};
    case kLink:
      return RECT{26, 196, 226, 216};
    default:
      return RECT{p.w - 122, top, p.w - 26, bottom};
  }
}

// The ids the page shows, in focus order.
std::vector<int> Items() {
  // Once the notices box is shown, the link and the notices button drop out of this list. They are
  // then no longer drawn, hit-tested or reachable with Tab.
  if (g_page == HelpPage::kShortcuts) return {kClose};
  if (g_text) return {kClose};
  return {kLink, kNotices, kClose};
}

// Text clipped to a width, ending in an ellipsis when it does not fit.
void DrawClipped(GpGraphics* g, const std::wstring& text, const kit::Font& font, float x, float y,
                 float w, ARGB colour) {
  // Drawn on a single line (NoWrap) inside a box one row high and w wide.
  if (!font || text.empty()) return;
  GpStringFormat* f = nullptr;
  if (GdipCreateStringFormat(StringFormatFlagsNoWrap, LANG_NEUTRAL, &f) != Ok) return;
  kit::StringFormat format(f);
  GdipSetStringFormatTrimming(f, StringTrimmingEllipsisCharacter);
  kit::Brush brush = kit::SolidBrush(colour);
  const RectF at(x, y, w, kRowStep);
  GdipDrawString(g, text.c_str(), -1, font.get(), &at, f, brush.get());
}

// Each section's heading is followed by rows. The keys are clipped 8 units short of the 190-unit
// keys column, and the action gets the remaining 350 units of the column.
void DrawKeyList(GpGraphics* g) {
  kit::Font head = kit::MakeFont(13.5f, FontStyleBold);
  kit::Font key = kit::MakeFont(12, FontStyleBold);
  kit::Font body = kit::MakeFont(12, FontStyleRegular);
  const auto& list = KeyList();
  float leftY = kListTop, rightY = kListTop;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const float x = i == 0 ? 26 : 26 + kColumnW + 30;
    float& y = i == 0 ? leftY : rightY;
    if (y > kListTop) y += kSectionGap;
    DrawClipped(g, Wide(list[i].title), head, x, y, kColumnW, COL_ACCENT);
    y += kHeadStep;
    for (const ui::KeyRow& row : list[i].rows) {
      DrawClipped(g, Wide(row.keys), key, x, y, kKeysW - 8, COL_TEXT);
      DrawClipped(g, Wide(row.action), body, x + kKeysW, y, kColumnW - kKeysW, COL_MUTED);
      y += kRowStep;
    }
  }
  if (list.empty()) {
    DrawClipped(g, L"The list of keys is missing from this copy of the program.", body, 26,
                kListTop, kColumnW, COL_WARN);
  }
}

// Draws the whole page into the back buffer g_buf; WM_PAINT only copies that buffer to the screen.
// The fill reaches 2 units past the page size in each direction.
void Render() {
  if (!g_buf.dc) return;
  kit::Graphics g = kit::MakeGraphics(g_buf.dc, g_dpi);
  if (!g) return;
  GpGraphics* gr = g.get();
  const Page p = PageOf(g_page);
  {
    kit::Brush panel = kit::SolidBrush(COL_PANEL);
    GdipFillRectangle(gr, panel.get(), 0, 0, static_cast<float>(p.w + 2),
                      static_cast<float>(p.h + 2));
  }
  kit::Font title = kit::MakeFont(19, FontStyleBold);
  kit::Font body = kit::MakeFont(12, FontStyleRegular);
  kit::Font button = kit::MakeFont(12.5f, FontStyleRegular);
  if (g_page == HelpPage::kShortcuts) {
    kit::DrawAt(gr, L"Keyboard shortcuts", title, 26, 22, COL_ICE);
    kit::DrawAt(gr, L"What the keys and the mouse do in Norvane's windows.", body, 26, 56,
                COL_MUTED);
    kit::Line(gr, 26, 84, static_cast<float>(p.w - 26), 84, COL_RULE);
    DrawKeyList(gr);
  } else if (g_text) {
    kit::DrawAt(gr, L"Third-party notices", title, 26, 22, COL_ICE);
    kit::DrawAt(gr, L"The libraries built into Norvane and their licences.", body, 26, 56,
                COL_MUTED);
  } else {
    kit::Font big = kit::MakeFont(24, FontStyleBold);
    kit::DrawAt(gr, L"Norvane", big, 26, 22, COL_ICE);
    kit::DrawAt(gr, L"Version " NORVANE_VERSION_W, body, 28, 60, COL_MUTED);
    kit::Line(gr, 26, 90, static_cast<float>(p.w - 26), 90, COL_RULE);
    kit::DrawAt(gr, L"A fast, exact picture viewer, with a metadata editor that", body, 26, 108,
                COL_TEXT);
    kit::DrawAt(gr, L"never changes a picture's pixels.", body, 26, 127, COL_TEXT);
    kit::DrawAt(gr, L"\u00A9 2026 Ombrefield", body, 26, 170, COL_MUTED);
    const RECT link = BtnRect(kLink);
    kit::DrawAt(gr, L"www.ombrefield.com/norvane", body, static_cast<float>(link.left),
                static_cast<float>(link.top), g_hot == kLink ? COL_ACCHOT : COL_ACCENT);
    // The link's focus ring appears only while keyboard navigation is active.
    if (g_kbd && g_focus == kLink) kit::DrawFocusRing(gr, RECT{22, 193, 230, 219}, 4, COL_ICE);
    kit::DrawAt(gr, L"Norvane is built with libraries whose licences travel with it:", body, 26,
                250, COL_MUTED);
    kit::DrawAt(gr, L"see the third-party notices.", body, 26, 269, COL_MUTED);
  }
  struct Button {
    int id;
    const wchar_t* label;
    bool accent;
  };
  const Button buttons[] = {{kNotices, L"Third-party notices", false}, {kClose, L"Close", true}};
  const std::vector<int> items = Items();
  for (const Button& btn : buttons) {
    // Only the buttons in Items() are drawn. The accent Close button's ring grows 3 units on each
    // side and uses a larger corner radius.
    if (std::find(items.begin(), items.end(), btn.id) == items.end()) continue;
    const RECT rc = BtnRect(btn.id);
    kit::DrawButton(gr, kit::ToRectF(rc), btn.label, btn.accent, g_hot == btn.id, button, COL_MUTED,
                    COL_ICE, COL_ROWHOT, COL_ACCENT, COL_ACCHOT);
    if (g_kbd && g_focus == btn.id) {
      const int grow = btn.accent ? 3 : 0;
      const RECT ring{rc.left - grow, rc.top - grow, rc.right + grow, rc.bottom + grow};
      kit::DrawFocusRing(gr, ring, btn.accent ? 9.0f : 7.0f, COL_ICE);
    }
  }
}

// Renders first, then invalidates without erasing. WM_ERASEBKGND returns 1, so the buffer copy is
// the only drawing on screen.
void Repaint(HWND hwnd) {
  Render();
  InvalidateRect(hwnd, nullptr, FALSE);
}

// Converts the mouse position to layout units and tests only the current items. A point over none
// of them gives -1.
int HitFromMouse(LPARAM lp) {
  const POINT pt = kit::MouseUnits(lp, g_dpi);
  for (int id : Items()) {
    const RECT r = BtnRect(id);
    if (PtInRect(&r, pt)) return id;
  }
  return -1;
}

// The notices as the program carries them (UTF-8), with Windows line ends
// for the text box; a note when they are missing.
std::wstring NoticesText() {
  std::wstring text = L"Norvane " NORVANE_VERSION_W L"\r\n\r\n";
  const std::wstring notices = Wide(ResourceText(kNoticesResource));
  if (notices.empty()) return text + L"The notices are missing from this copy of the program.";
  text.reserve(text.size() + notices.size() + notices.size() / 16);
  for (wchar_t c : notices) {
    if (c == L'\r') continue;
    if (c == L'\n') text += L'\r';
    text += c;
  }
  return text;
}

// Recreates the monospaced font at the current DPI and resizes the box. It runs on creation and
// again after each DPI change. The box spans from 84 units below the top to 70 units above the
// bottom, clear of the buttons; on the About page that is 568 × 266 units.
void PlaceText() {
  if (!g_text) return;
  const Page p = PageOf(g_page);
  const int x = kit::Px(26, g_dpi), y = kit::Px(84, g_dpi);
  const int w = kit::Px(p.w - 52, g_dpi), h = kit::Px(p.h - 84 - 70, g_dpi);
  g_textFont.reset(CreateFontW(-MulDiv(12, static_cast<int>(g_dpi), 96), 0, 0, 0, FW_NORMAL, FALSE,
                               FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FIXED_PITCH | FF_MODERN,
                               L"Consolas"));
  SendMessageW(g_text, WM_SETFONT, reinterpret_cast<WPARAM>(g_textFont.get()), TRUE);
  SetWindowPos(g_text, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Declared ahead because ShowNotices installs it as the box's subclass procedure.
LRESULT CALLBACK TextProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR);

// Shows the notices box at most once per window. A limit of 0 in EM_SETLIMITTEXT lifts the edit
// control's default text limit before the text is set. Focus on the link or notices button is
// cleared because those items disappear, and keyboard input moves to the box.
void ShowNotices(HWND hwnd) {
  if (g_text) return;
  g_text = CreateWindowExW(0, L"Edit", L"",
                           WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                               ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                           0, 0, 0, 0, hwnd, nullptr,
                           reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE)),
                           nullptr);
  if (!g_text) return;
  SetWindowSubclass(g_text, TextProc, 1, 0);
  SendMessageW(g_text, EM_SETLIMITTEXT, 0, 0);
  PlaceText();
  SetWindowTextW(g_text, NoticesText().c_str());
  if (g_focus != kClose) g_focus = -1;
  SetFocus(g_text);
  Repaint(hwnd);
}

// Close is posted rather than handled directly, so the current message finishes before the window
// is destroyed.
void Activate(HWND hwnd, int item) {
  if (item == kClose) {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  } else if (item == kNotices) {
    ShowNotices(hwnd);
  } else if (item == kLink) {
    ShellExecuteW(hwnd, L"open", kMakerPage, nullptr, nullptr, SW_SHOWNORMAL);
  }
}

// Cycles through the current items in the direction given and turns focus rings on.
void MoveFocus(HWND hwnd, int direction) {
  g_focus = kit::NextInRing(Items(), g_focus, direction);
  g_kbd = true;
  Repaint(hwnd);
}

// Keys of the window and of the notices box: Esc closes, Tab moves the
// focus, Enter and Space press the focused item (Enter closes otherwise).
bool OnKey(HWND hwnd, WPARAM key) {
  // Returns true when the key was handled. Enter with nothing focused closes the window; Space
  // with nothing focused is left unhandled.
  switch (key) {
    case VK_ESCAPE:
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
      return true;
    case VK_TAB:
      MoveFocus(hwnd, GetKeyState(VK_SHIFT) < 0 ? -1 : 1);
      return true;
    case VK_RETURN:
      Activate(hwnd, g_focus == -1 ? kClose : g_focus);
      return true;
    case VK_SPACE:
      if (g_focus == -1) return false;
      g_kbd = true;
      Activate(hwnd, g_focus);
      return true;
    default:
      return false;
  }
}

LRESULT CALLBACK HelpProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      kit::ApplyDarkTitleBar(hwnd);
      g_buf.Make(hwnd, ClientW(), ClientH());
      Render();
      return 0;
    case WM_DESTROY:
      g_text = nullptr;  // a child: destroyed with the window
      g_buf.Release();
      g_wnd = nullptr;
      return 0;
    case WM_PAINT:
      g_buf.Paint(hwnd);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_CLOSE:
      // The owner is enabled again before the window is destroyed, so activation can return to it.
      EnableWindow(g_owner, TRUE);
      DestroyWindow(hwnd);
      return 0;
    case WM_KEYDOWN:
      OnKey(hwnd, wp);
      return 0;
    case WM_CTLCOLORSTATIC:
    // A read-only edit asks for its colours through WM_CTLCOLORSTATIC, so both messages get the
    // same colours. The brush is made once and kept until help_show ends.
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, COL_BAR_TEXT);
      SetBkColor(dc, kEditBack);
      if (!g_textBrush) g_textBrush.reset(CreateSolidBrush(kEditBack));
      return reinterpret_cast<LRESULT>(g_textBrush.get());
    }
    case WM_SETCURSOR:
      // The hand cursor shows only while the link is the hot item set by WM_MOUSEMOVE.
      if (LOWORD(lp) == HTCLIENT && g_hot == kLink) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_MOUSEMOVE: {
      kit::TrackMouseLeave(hwnd);
      // Repaints only when SetHot reports that the hot item changed.
      if (kit::SetHot(&g_hot, HitFromMouse(lp))) Repaint(hwnd);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      const int h = HitFromMouse(lp);
      if (h != -1) {
        // A click focuses the item but hides the focus ring.
        g_focus = h;
        g_kbd = false;
        Activate(hwnd, h);
      }
      return 0;
    }
    case WM_MOUSELEAVE:
      if (kit::SetHot(&g_hot, -1)) Repaint(hwnd);
      return 0;
    case WM_DPICHANGED: {
      // After a DPI change, the buffer is rebuilt at the new pixel size and the notices box gets a
      // new font and position before the repaint.
      g_dpi = kit::FollowDpiChange(hwnd, wp, lp);
      g_buf.Make(hwnd, ClientW(), ClientH());
      PlaceText();
      Repaint(hwnd);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The notices box is read-only; its Esc, Tab and Enter act for the window.
LRESULT CALLBACK TextProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  // Forwards Esc, Tab and Enter to the window's OnKey. The matching WM_CHAR codes are swallowed so
  // the edit box does not act on them too.
  if (msg == WM_KEYDOWN && (wp == VK_ESCAPE || wp == VK_TAB || wp == VK_RETURN)) {
    OnKey(GetParent(hwnd), wp);
    return 0;
  }
  if (msg == WM_CHAR && (wp == 27 || wp == 9 || wp == 13)) return 0;
  return DefSubclassProc(hwnd, msg, wp, lp);
}

}  // namespace

// A second call while the window is open only brings it forward. Otherwise state is reset and the
// window is created. RunModal receives &g_wnd, which WM_DESTROY clears, and help_show returns only
// after the window has gone.
void help_show(HWND owner, HelpPage page) {
  if (g_wnd) {
    SetForegroundWindow(g_wnd);
    return;
  }
  if (!kit::RegisterToolClass(kClassName, HelpProc, owner, &g_classRegistered)) return;
  g_owner = owner;
  g_page = page;
  g_dpi = GetDpiForWindow(owner);
  // GetDpiForWindow returns 0 on failure; 96 is used instead.
  if (g_dpi == 0) g_dpi = 96;
  g_hot = -1;
  g_focus = -1;
  g_kbd = false;
  g_wnd = kit::CreateToolWindow(kClassName, PageOf(page).title, owner, g_dpi, ClientW(), ClientH());
  if (!g_wnd) {
    g_owner = nullptr;
    return;
  }
  kit::RunModal(owner, &g_wnd);
  // The text box went with the window; its font and brush can go now.
  g_textFont.reset();
  // The brush was created lazily by WM_CTLCOLOREDIT or WM_CTLCOLORSTATIC. It is released here so
  // the next window starts without one.
  g_textBrush.reset();
  g_owner = nullptr;
}
