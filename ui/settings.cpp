// The settings window: one check box per file type for the "Open with"
// registration, the recorded program path, and the buttons to select all,
// none, or take the registrations over for this copy. Every click goes to the
// registry at once; the shell is told once, when the window closes.
#include "ui/settings.h"

#include <shlwapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "assoc/assoc.h"
#include "ui/kit.h"

namespace {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;
using namespace kit::tool_palette;

// Button ids start at 1000 so they can never equal a type index (0 to g_assocTypeCount - 1) in
// g_hot or g_focus. OnKey relies on this when it treats any focus of 1000 or more as a button.
constexpr int kSelectAll = 1000, kSelectNone = 1001, kUseThisCopy = 1002, kClose = 1003;

const wchar_t kClassName[] = L"NorvaneSettingsWnd";
const wchar_t kRefused[] =
    L"Windows refused the change to the registry, so that file type was not updated.";

HWND g_wnd = nullptr;
HWND g_owner = nullptr;
UINT g_dpi = 96;
// The type index or button id under the mouse, or -1 when there is none. Render draws that item
// highlighted.
int g_hot = -1;
// The type index or button id with keyboard focus, or -1 until something is focused.
int g_focus = -1;
// Set by keyboard navigation and cleared by a mouse click, so focus rings are drawn only while the
// keyboard is in use.
bool g_kbd = false;
// Recomputed on every Render. It decides whether Use this copy is drawn, hit tested and placed in
// the focus ring.
bool g_mismatch = false;
// Set by every change attempt, even a refused one, so the shell is notified once, after the window
// closes.
bool g_dirty = false;
bool g_classRegistered = false;
kit::BackBuffer g_buf;

// Types fill two columns, and the first column takes the extra type when the count is odd. For 7
// types this gives 4 rows.
int Rows() { return (g_assocTypeCount + 1) / 2; }
// The height of the type grid in layout units, 34 per row. Everything below the grid is shifted
// down by this amount.
int R() { return 34 * Rows(); }

RECT CellRect(int i) {
  const int column = i / Rows(), line = i % Rows();
  return RECT{16 + 234 * column, 114 + 34 * line, 250 + 234 * column, 148 + 34 * line};
}

// Any id other than the first three gets the rightmost slot, where Close sits.
RECT BtnRect(int id) {
  const int top = 228 + R(), bottom = 262 + R();
  switch (id) {
    case kSelectAll:
      return RECT{26, top, 112, bottom};
    case kSelectNone:
      return RECT{120, top, 216, bottom};
    case kUseThisCopy:
      return RECT{224, top, 340, bottom};
    default:
      return RECT{378, top, 474, bottom};
  }
}

// The layout is 500 units wide and 286 units plus the grid height tall, scaled to g_dpi.
int ClientW() { return kit::CeilPx(500, g_dpi); }
int ClientH() { return kit::CeilPx(static_cast<float>(286 + R()), g_dpi); }

// The focus ring: the types, then the buttons shown.
std::vector<int> FocusRing() {
  std::vector<int> ring;
  for (int i = 0; i < g_assocTypeCount; ++i) ring.push_back(i);
  ring.push_back(kSelectAll);
  ring.push_back(kSelectNone);
  // Use this copy is in the ring only while there is a mismatch, the same rule Render and
  // HitFromMouse apply.
  if (g_mismatch) ring.push_back(kUseThisCopy);
  ring.push_back(kClose);
  return ring;
}

// Draws the whole window into the back buffer. The screen changes only when WM_PAINT copies that
// buffer out.
void Render() {
  // The mismatch is refreshed before the early returns, so the focus adjustment below runs even
  // when there is no buffer.
  g_mismatch = !assoc_points_here();
  // Once the mismatch is gone and Use this copy is hidden, focus moves to Close so it does not
  // stay on a hidden button.
  if (!g_mismatch && g_focus == kUseThisCopy) g_focus = kClose;
  if (!g_buf.dc) return;
  kit::Graphics g = kit::MakeGraphics(g_buf.dc, g_dpi);
  if (!g) return;
  GpGraphics* gr = g.get();
  const float r = static_cast<float>(R());
  {
    kit::Brush panel = kit::SolidBrush(COL_PANEL);
    GdipFillRectangle(gr, panel.get(), 0, 0, 502, 288 + r);
  }
  kit::Font title = kit::MakeFont(19, FontStyleBold);
  kit::Font body = kit::MakeFont(12, FontStyleRegular);
  kit::Font ext = kit::MakeFont(13.5f, FontStyleBold);
  kit::Font small = kit::MakeFont(11.5f, FontStyleRegular);
  kit::Font button = kit::MakeFont(12.5f, FontStyleRegular);
  kit::DrawAt(gr, L"File associations", title, 26, 22, COL_ICE);
  kit::DrawAt(gr, L"Ticked types list Norvane in Windows' Open with menu.", body, 26, 56,
              COL_MUTED);
  kit::DrawAt(gr, L"Changes apply immediately, for this user account only.", body, 26, 75,
              COL_MUTED);
  kit::Line(gr, 26, 102, 474, 102, COL_RULE);
  kit::Line(gr, 26, 124 + r, 474, 124 + r, COL_RULE);

  for (int i = 0; i < g_assocTypeCount; ++i) {
    const RECT cell = CellRect(i);
    const float x = static_cast<float>(cell.left + 10), b = static_cast<float>(cell.top + 8);
    const bool hot = g_hot == i;
    if (hot) {
      kit::FillRound(gr, static_cast<float>(cell.left), static_cast<float>(cell.top), 234, 34, 6,
                     COL_ROWHOT);
    }
    // The check box state is read from the registry on every draw, so it shows exactly what
    // Activate managed to write.
    if (assoc_is_registered(g_assocTypes[i].ext)) {
      kit::FillRound(gr, x, b, 18, 18, 4, hot ? COL_ACCHOT : COL_ACCENT);
      GpPen* pen = nullptr;
      if (GdipCreatePen1(COL_WHITE, 2.2f, UnitWorld, &pen) == Ok) {
        kit::Pen owner(pen);
        GdipSetPenStartCap(pen, LineCapRound);
        GdipSetPenEndCap(pen, LineCapRound);
        GdipSetPenLineJoin(pen, LineJoinRound);
        const PointF tick[] = {{x + 4.5f, b + 9.5f}, {x + 7.6f, b + 12.8f}, {x + 13.5f, b + 5.4f}};
        GdipDrawLines(gr, pen, tick, 3);
      }
    } else {
      kit::StrokeRound(gr, x, b, 18, 18, 4, hot ? COL_ACCENT : COL_MUTED, 1.6f);
    }
    kit::DrawAt(gr, g_assocTypes[i].ext, ext, x + 32, b, COL_TEXT);
    kit::DrawAt(gr, g_assocTypes[i].description, body, x + 96, b + 1, COL_MUTED);
    if (g_kbd && g_focus == i) kit::DrawFocusRing(gr, cell, 6, COL_ICE);
  }

  kit::DrawAt(gr, L"Windows does not let an app make itself the default handler.", small, 26,
              136 + r, COL_MUTED);
  kit::DrawAt(gr, L"To set it: Settings  \u203A  Apps  \u203A  Default apps  \u203A  Norvane.",
              small, 26, 154 + r, COL_MUTED);
  kit::DrawAt(gr, L"To remove Norvane: Select none, or uninstall it in Windows Settings.", small,
              26, 172 + r, COL_MUTED);

  wchar_t recorded[MAX_PATH] = L"";
  if (assoc_registered_exe_path(recorded, MAX_PATH)) {
    wchar_t shortPath[54] = L"";
    // If compacting fails, the raw path is copied and truncated to fit the 54-character buffer.
    if (!PathCompactPathExW(shortPath, recorded, 54, 0)) wcsncpy_s(shortPath, recorded, _TRUNCATE);
    std::wstring line = (g_mismatch ? L"Opens with another copy:  " : L"Opens from:  ");
    line += shortPath;
    if (line.size() > 159) line.resize(159);
    kit::DrawAt(gr, line.c_str(), small, 26, 198 + r, g_mismatch ? COL_WARN : COL_PATH);
  }

  struct Button {
    int id;
    const wchar_t* label;
    bool accent;
  };
  const Button buttons[] = {{kSelectAll, L"Select all", false},
                            {kSelectNone, L"Select none", false},
                            {kUseThisCopy, L"Use this copy", false},
                            {kClose, L"Close", true}};
  for (const Button& btn : buttons) {
    // Skips the hidden button, so the drawn buttons match the hit test and the focus ring.
    if (btn.id == kUseThisCopy && !g_mismatch) continue;
    const RECT rc = BtnRect(btn.id);
    kit::DrawButton(gr, kit::ToRectF(rc), btn.label, btn.accent, g_hot == btn.id, button, COL_MUTED,
                    COL_ICE, COL_ROWHOT, COL_ACCENT, COL_ACCHOT);
    if (g_kbd && g_focus == btn.id) {
      if (btn.accent) {
        // Close is the accented button, so its ring sits 3 units outside its edges with a larger
        // corner radius.
        const RECT grown{rc.left - 3, rc.top - 3, rc.right + 3, rc.bottom + 3};
        kit::DrawFocusRing(gr, grown, 9, COL_ICE);
      } else {
        kit::DrawFocusRing(gr, rc, 7, COL_ICE);
      }
    }
  }
}

// The buffer is rebuilt before the invalidate. Background erase is suppressed, because
// WM_ERASEBKGND returns 1.
void Repaint(HWND hwnd) {
  Render();
  InvalidateRect(hwnd, nullptr, FALSE);
}

// Cells are tested before buttons, and the hidden Use this copy button cannot be hit.
int HitFromMouse(LPARAM lp) {
  const POINT p = kit::MouseUnits(lp, g_dpi);
  for (int i = 0; i < g_assocTypeCount; ++i) {
    const RECT r = CellRect(i);
    if (PtInRect(&r, p)) return i;
  }
  for (int id : {kSelectAll, kSelectNone, kUseThisCopy, kClose}) {
    if (id == kUseThisCopy && !g_mismatch) continue;
    const RECT r = BtnRect(id);
    if (PtInRect(&r, p)) return id;
  }
  return -1;
}

void MoveFocus(HWND hwnd, int direction) {
  g_focus = kit::NextInRing(FocusRing(), g_focus, direction);
  g_kbd = true;
  Repaint(hwnd);
}

void Warn(HWND hwnd) { MessageBoxW(hwnd, kRefused, L"Norvane", MB_ICONWARNING); }

// Each action writes to the registry at once and then repaints. Unknown items return before the
// repaint.
void Activate(HWND hwnd, int item) {
  if (item == kClose) {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return;
  }
  if (item == kSelectAll) {
    bool refused = false;
    for (int i = 0; i < g_assocTypeCount; ++i) {
      // Select all registers only the unticked types. If any write fails, one warning is shown
      // after the loop.
      if (assoc_is_registered(g_assocTypes[i].ext)) continue;
      if (!assoc_register(g_assocTypes[i].ext)) refused = true;
      g_dirty = true;
    }
    if (refused) Warn(hwnd);
  } else if (item == kSelectNone) {
    // The result of each unregister is not checked here, so Select none never shows a warning.
    for (int i = 0; i < g_assocTypeCount; ++i) {
      if (!assoc_is_registered(g_assocTypes[i].ext)) continue;
      assoc_unregister(g_assocTypes[i].ext);
      g_dirty = true;
    }
  } else if (item == kUseThisCopy) {
    if (!assoc_repoint_here()) Warn(hwnd);
    g_dirty = true;
  } else if (item >= 0 && item < g_assocTypeCount) {
    const wchar_t* ext = g_assocTypes[item].ext;
    if (assoc_is_registered(ext)) {
      assoc_unregister(ext);
    } else if (!assoc_register(ext)) {
      Warn(hwnd);
    }
    g_dirty = true;
  } else {
    return;
  }
  Repaint(hwnd);
}

void OnKey(HWND hwnd, WPARAM key) {
  switch (key) {
    case VK_TAB:
      MoveFocus(hwnd, GetKeyState(VK_SHIFT) < 0 ? -1 : 1);
      break;
    case VK_DOWN:
      MoveFocus(hwnd, 1);
      break;
    case VK_UP:
      MoveFocus(hwnd, -1);
      break;
    case VK_RIGHT:
    case VK_LEFT: {
      const bool right = key == VK_RIGHT;
      if (g_focus >= 0 && g_focus < g_assocTypeCount) {
        // Left and Right jump between columns on the same line. With 7 types and 4 rows, Right
        // moves focus 1 to 5, while Right from 3 (target 7) or Left from any cell in column 0 does
        // nothing.
        const int to = g_focus + (right ? Rows() : -Rows());
        if (to >= 0 && to < g_assocTypeCount) {
          g_focus = to;
          g_kbd = true;
          Repaint(hwnd);
        }
      } else {
        // When no type has focus, Left and Right step through the ring the same way Tab does.
        MoveFocus(hwnd, right ? 1 : -1);
      }
      break;
    }
    case VK_SPACE:
      if (g_focus != -1) {
        g_kbd = true;
        Activate(hwnd, g_focus);
      }
      break;
    case VK_RETURN:
      // Enter activates a focused button. On a type, or with nothing focused, it closes the
      // window.
      if (g_focus >= 1000) {
        Activate(hwnd, g_focus);
      } else {
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
      }
      break;
    case VK_ESCAPE:
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
}

LRESULT CALLBACK SettingsProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      kit::ApplyDarkTitleBar(hwnd);
      g_buf.Make(hwnd, ClientW(), ClientH());
      Render();
      return 0;
    case WM_DESTROY:
      g_buf.Release();
      // Clearing g_wnd lets the next settings_show call create a fresh window instead of bringing
      // this one forward.
      g_wnd = nullptr;
      return 0;
    case WM_PAINT:
      g_buf.Paint(hwnd);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_CLOSE:
      // The owner is enabled again before the destroy, so it can take activation when this window
      // goes away.
      EnableWindow(g_owner, TRUE);
      DestroyWindow(hwnd);
      return 0;
    case WM_KEYDOWN:
      OnKey(hwnd, wp);
      return 0;
    case WM_MOUSEMOVE: {
      kit::TrackMouseLeave(hwnd);
      if (kit::SetHot(&g_hot, HitFromMouse(lp))) Repaint(hwnd);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      const int h = HitFromMouse(lp);
      if (h != -1) {
        // A click moves focus to the item but hides the ring, then acts on the item at once.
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
      // Follows the new DPI, then resizes the back buffer and redraws at the new scale.
      g_dpi = kit::FollowDpiChange(hwnd, wp, lp);
      g_buf.Make(hwnd, ClientW(), ClientH());
      Repaint(hwnd);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

void settings_show(HWND owner) {
  // Only one settings window exists at a time. A second call just brings the existing one to the
  // foreground.
  if (g_wnd) {
    SetForegroundWindow(g_wnd);
    return;
  }
  if (!kit::RegisterToolClass(kClassName, SettingsProc, owner, &g_classRegistered)) return;
  g_owner = owner;
  g_dpi = GetDpiForWindow(owner);
  if (g_dpi == 0) g_dpi = 96;
  // The globals outlive each window, so hover, focus and change state are reset for every opening.
  g_hot = -1;
  g_focus = -1;
  g_kbd = false;
  g_dirty = false;
  g_wnd = kit::CreateToolWindow(kClassName, L"Settings", owner, g_dpi, ClientW(), ClientH());
  if (!g_wnd) {
    g_owner = nullptr;
    return;
  }
  // Blocks until the window is gone. The shell is then notified once, and only if something was
  // changed.
  kit::RunModal(owner, &g_wnd);
  if (g_dirty) assoc_notify_shell();
  g_owner = nullptr;
}
