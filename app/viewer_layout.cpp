// The viewer's layout: the window's size and place for the picture, zoom and
// pan around an anchor, and full screen.
#include <windows.h>

#include "app/viewer.h"

namespace {

// What a layout starts from: the monitor, the frame and the window's place.
struct LayoutBase {
  bool fullscreen = false;
  int monitorW = 0, monitorH = 0;
  LayoutIn in;
};

LayoutBase LayoutBaseOf(const Viewer& v) {
  LayoutBase b;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(v.hwnd, MONITOR_DEFAULTTONEAREST), &mi);
  b.fullscreen = v.g_fullscreen;
  b.monitorW = mi.rcMonitor.right - mi.rcMonitor.left;
  b.monitorH = mi.rcMonitor.bottom - mi.rcMonitor.top;
  RECT frame{};
  // Adjusting an empty rectangle yields only the frame's own width and height (borders, caption,
  // and the menu bar when the window has one) at the window's dpi.
  AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongW(v.hwnd, GWL_STYLE)),
                           GetMenu(v.hwnd) != nullptr,
                           static_cast<DWORD>(GetWindowLongW(v.hwnd, GWL_EXSTYLE)), v.g_dpi);
  b.in.dpi = static_cast<int>(v.g_dpi);
  b.in.workL = mi.rcWork.left;
  b.in.workT = mi.rcWork.top;
  b.in.workR = mi.rcWork.right;
  b.in.workB = mi.rcWork.bottom;
  b.in.frameW = frame.right - frame.left;
  b.in.frameH = frame.bottom - frame.top;
  b.in.placed = v.g_placed;
  RECT wr;
  GetWindowRect(v.hwnd, &wr);
  // The window's centre as an integer midpoint: left 100 and right 901 give 500.
  b.in.centreX = (wr.left + wr.right) / 2;
  b.in.centreY = (wr.top + wr.bottom) / 2;
  return b;
}

// The zoom a picture of w × h gets when it is opened: fitted, and capped
// outside full screen, as Layout computes it.
double OpenZoom(const LayoutBase& base, int w, int h) {
  // Full screen skips ComputeLayout and fits the picture to the whole monitor.
  if (base.fullscreen) return FitZoom(w, h, base.monitorW, base.monitorH);
  // The base is copied, so one LayoutBase can serve every call of the lambdas below.
  LayoutIn in = base.in;
  in.havePicture = true;
  in.imgW = w;
  in.imgH = h;
  in.fit = true;
  in.fitCap = true;
  in.zoom = 1.0;
  return ComputeLayout(in).zoom;
}

// The client point a zoom keeps still; with no screen point it is the client centre, so an 800 ×
// 600 client gives (400, 300).
POINT Anchor(const Viewer& v, const POINT* screen) {
  RECT rc;
  GetClientRect(v.hwnd, &rc);
  if (!screen) return POINT{rc.right / 2, rc.bottom / 2};
  POINT p = *screen;
  ScreenToClient(v.hwnd, &p);
  return p;
}

}  // namespace

// Full screen has no footer, so the picture gets the whole height.
int FooterHeight(const Viewer& v) { return v.g_fullscreen ? 0 : kit::Px(kFooterUnits, v.g_dpi); }

ViewBox Geom(const Viewer& v, int cw, int ch) {
  return ViewGeom(v.g_imgW, v.g_imgH, v.g_zoom, cw, ch, FooterHeight(v));
}

ViewBox ClientGeom(const Viewer& v) {
  RECT rc;
  GetClientRect(v.hwnd, &rc);
  return Geom(v, rc.right - rc.left, rc.bottom - rc.top);
}

bool CanPanNow(const Viewer& v) { return v.g_pic && CanPan(ClientGeom(v)); }

std::function<double(int, int)> OpenZoomFor(const Viewer& v) {
  // The layout is read once, now; the lambda uses only its copy and no member of the Viewer.
  const LayoutBase base = LayoutBaseOf(v);
  return [base](int w, int h) { return OpenZoom(base, w, h); };
}

ViewSizeFn ViewSizeFor(const Viewer& v) {
  const LayoutBase base = LayoutBaseOf(v);
  return [base](int w, int h, int* viewW, int* viewH) {
    const double zoom = OpenZoom(base, w, h);
    *viewW = ScaledSide(w, zoom);
    *viewH = ScaledSide(h, zoom);
  };
}

void Layout(Viewer& v) {
  const LayoutBase base = LayoutBaseOf(v);
  if (v.g_fullscreen) {
    if (v.g_pic && v.g_fit) v.g_zoom = FitZoom(v.g_imgW, v.g_imgH, base.monitorW, base.monitorH);
  } else {
    LayoutIn in = base.in;
    in.havePicture = v.g_pic != nullptr;
    in.imgW = v.g_imgW;
    in.imgH = v.g_imgH;
    in.fit = v.g_fit;
    in.fitCap = v.g_fitCap;
    in.zoom = v.g_zoom;
    // Set after the base was read, so this call still sees whether the window had been placed, and
    // every later layout sees it placed.
    v.g_placed = true;
    const LayoutOut out = ComputeLayout(in);
    // With no picture, g_zoom keeps its value.
    if (v.g_pic) v.g_zoom = out.zoom;
    const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    SetWindowPos(v.hwnd, nullptr, out.x, out.y, out.winW, out.winH, flags);
    RECT rc;
    GetClientRect(v.hwnd, &rc);
    // The client area can come out shorter than ComputeLayout asked for: out.clientH 600 and an
    // actual 580 give shortBy 20, and the window is set again at the top and height
    // GrowForMenuWrap gives.
    const int shortBy = out.clientH - (rc.bottom - rc.top);
    if (shortBy > 0) {
      int y = 0, h = 0;
      GrowForMenuWrap(out, shortBy, &y, &h);
      SetWindowPos(v.hwnd, nullptr, out.x, y, out.winW, h, flags);
    }
  }
  v.g_frameDirty = true;
  // FALSE: the background is not erased, since Paint draws the whole frame.
  InvalidateRect(v.hwnd, nullptr, FALSE);
}

void SetZoom(Viewer& v, double zoom, bool fit, const POINT* screen) {
  // The picture point under the anchor is taken at the old zoom. After Layout, which may resize
  // the window, the anchor and geometry are read again, and the pan is chosen so that the same
  // point lies under the anchor at the new zoom.
  POINT a = Anchor(v, screen);
  ViewBox g = ClientGeom(v);
  const double x = AnchorPosition(v.g_panX, a.x, g.offX, v.g_zoom);
  const double y = AnchorPosition(v.g_panY, a.y, g.offY, v.g_zoom);
  v.g_fit = fit;
  // A zoom chosen by the user is no longer capped.
  v.g_fitCap = false;
  // With fit, the zoom argument is ignored and Layout computes the zoom.
  if (!fit) v.g_zoom = zoom;
  Layout(v);
  a = Anchor(v, screen);
  g = ClientGeom(v);
  v.g_panX = PanForAnchor(x, v.g_zoom, a.x, g.offX);
  v.g_panY = PanForAnchor(y, v.g_zoom, a.y, g.offY);
  ClampPan(g, &v.g_panX, &v.g_panY);
  UpdateTitle(v);
  v.g_frameDirty = true;
  InvalidateRect(v.hwnd, nullptr, FALSE);
}

void ZoomStep(Viewer& v, int direction, const POINT* screen) {
  if (!v.g_pic) return;
  const double s = ZoomStepFrom(v.g_zoom, direction);
  // A result of zero or less leaves the zoom as it is.
  if (s > 0) SetZoom(v, s, false, screen);
}

void ToggleFullscreen(Viewer& v) {
  if (!v.g_fullscreen) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(v.hwnd, MONITOR_DEFAULTTONEAREST), &mi);
    // The style and place kept here are restored when full screen is left.
    v.g_savedStyle = GetWindowLongW(v.hwnd, GWL_STYLE);
    GetWindowRect(v.hwnd, &v.g_savedRect);
    v.g_fullscreen = true;
    SetWindowLongW(v.hwnd, GWL_STYLE, static_cast<LONG>(WS_POPUP | WS_VISIBLE));
    SetMenu(v.hwnd, nullptr);
    const RECT& m = mi.rcMonitor;
    SetWindowPos(v.hwnd, HWND_TOP, m.left, m.top, m.right - m.left, m.bottom - m.top,
                 SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
  } else {
    v.g_fullscreen = false;
    // WS_VISIBLE is added so that the window stays shown after the style is restored.
    SetWindowLongW(v.hwnd, GWL_STYLE, v.g_savedStyle | WS_VISIBLE);
    SetMenu(v.hwnd, v.g_menu);
    const RECT& r = v.g_savedRect;
    SetWindowPos(v.hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_FRAMECHANGED);
  }
  // Pan is reset, since the view's size changes completely.
  v.g_panX = v.g_panY = 0;
  Layout(v);
  UpdateTitle(v);
}
