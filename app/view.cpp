// The viewer's arithmetic: geometry, fit, zoom ladder, wheel, pan, layout and
// title.
#include "app/view.h"

#include <algorithm>
#include <cmath>

#include "platform/platform.h"

// Window-free arithmetic for the viewer, in 32-bit pixels with zoom as a double. ViewGeom places
// the scaled picture in the client area less the footer. ClampPan limits panning, and the anchor
// pair keeps the point under the mouse fixed across a zoom. ZoomStepFrom walks the kZoomSteps
// ladder and WheelStep turns wheel deltas into single steps. ComputeLayout sizes and centres the
// window in the work area, GrowForMenuWrap corrects its height afterwards, and TitleText builds
// the caption.
const double kZoomSteps[kZoomStepCount] = {0.05, 0.1, 0.15, 0.2, 0.25, 0.33, 0.5, 0.67, 0.75,
                                           1,    1.5, 2,    3,   4,    6,    8,   12,   16};

std::int32_t ScaleUnits(std::int32_t n, std::int32_t numerator, std::int32_t denominator) {
  if (denominator == 0) return -1;
  const std::int64_t p = static_cast<std::int64_t>(n) * numerator;
  // Rounds |p| half up and restores the sign, so ties go away from zero: 25 × 3 / 2 = 37.5 gives
  // 38, and −37.5 gives −38. The 64-bit product cannot overflow for 32-bit inputs.
  const std::int64_t half = std::llabs(static_cast<long long>(denominator)) / 2;
  std::int64_t q = (std::llabs(static_cast<long long>(p)) + half) /
                   std::llabs(static_cast<long long>(denominator));
  if ((p < 0) != (denominator < 0)) q = -q;
  if (q > INT32_MAX || q < INT32_MIN) return -1;
  return static_cast<std::int32_t>(q);
}

std::int32_t ScaledSide(std::int32_t side, double zoom) {
  const double v = side * zoom + 0.5;
  // Values at or above 2^31 − 1 are clamped before the cast. A tiny result such as 100 × 0.001 +
  // 0.5 = 0.6 truncates to 0 and becomes 1.
  const std::int32_t s = v >= 2147483647.0 ? INT32_MAX : static_cast<std::int32_t>(v);
  return s < 1 ? 1 : s;
}

ViewBox ViewGeom(std::int32_t imgW, std::int32_t imgH, double zoom, std::int32_t cw,
                 std::int32_t ch, std::int32_t footer) {
  std::int32_t areaH = ch - footer;
  // A footer as tall as the client leaves a 1-pixel area rather than none.
  if (areaH <= 0) areaH = 1;
  ViewBox g;
  g.scaledW = ScaledSide(imgW, zoom);
  g.scaledH = ScaledSide(imgH, zoom);
  g.visW = std::min(g.scaledW, cw);
  g.visH = std::min(g.scaledH, areaH);
  // Integer halving puts an odd spare pixel on the right or bottom: a spare of 401 gives offX 200.
  g.offX = (cw - g.visW) / 2;
  g.offY = (areaH - g.visH) / 2;
  return g;
}

bool CanPan(const ViewBox& g) { return g.scaledW > g.visW || g.scaledH > g.visH; }

double FitZoom(std::int32_t imgW, std::int32_t imgH, std::int32_t boxW, std::int32_t boxH) {
  // Never enlarges. Otherwise the tighter ratio wins: 4000 × 3000 in 1000 × 1000 gives min(0.25,
  // 0.333) = 0.25.
  if (imgW <= boxW && imgH <= boxH) return 1.0;
  return std::min(static_cast<double>(boxW) / imgW, static_cast<double>(boxH) / imgH);
}

// Example: from a fit zoom of 0.3302, zooming in gives 0.5 (0.33 is within 0.1 %), and zooming out
// gives 0.25. The result is 0 when zooming in from 16 or out from 0.05.
double ZoomStepFrom(double zoom, int direction) {
  if (direction == 1) {
    for (double s : kZoomSteps) {
      if (s > zoom * 1.001) return s;
    }
    return 0;
  }
  for (int i = kZoomStepCount - 1; i >= 0; --i) {
    if (kZoomSteps[i] < zoom * 0.999) return kZoomSteps[i];
  }
  return 0;
}

// With a ViewBox from ViewGeom the upper limit is never negative, so a picture that fits gets pan
// 0.
void ClampPan(const ViewBox& g, std::int32_t* panX, std::int32_t* panY) {
  *panX = std::max(0, std::min(*panX, g.scaledW - g.visW));
  *panY = std::max(0, std::min(*panY, g.scaledH - g.visH));
}

double AnchorPosition(std::int32_t pan, std::int32_t anchor, std::int32_t off, double zoom) {
  // Unscaled picture coordinate under the anchor: pan 100, anchor 300 and offset 0 at zoom 2 give
  // 200. At zoom 4, PanForAnchor turns 200 back into 800 − 300 = 500.
  return (static_cast<double>(pan) + anchor - off) / zoom;
}

std::int32_t PanForAnchor(double position, double zoom, std::int32_t anchor, std::int32_t off) {
  const double v = position * zoom - (anchor - off) + 0.5;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(v);  // toward zero, as the cast does
}

int WheelStep(std::int32_t delta, std::int32_t* acc) {
  const std::int32_t u = delta + *acc;
  // Division truncates toward zero, so part notches of either sign stay in *acc. A delta of 300
  // returns 1 and leaves 60, so the second notch is not counted.
  const std::int32_t q = u / 120;
  if (q == 0) {
    *acc = u;
    return 0;
  }
  *acc = u - 120 * q;
  return u >= 120 ? 1 : -1;
}

LayoutOut ComputeLayout(const LayoutIn& in) {
  LayoutOut out;
  // At 144 DPI the margin is 57 pixels and the footer 36.
  const std::int32_t margin = ScaleUnits(kMarginUnits, in.dpi, 96);
  const std::int32_t footer = ScaleUnits(kFooterUnits, in.dpi, 96);
  std::int32_t wl = in.workL, wt = in.workT, wr = in.workR, wb = in.workB;
  // Margins are taken only from a work area more than six margins wide and tall.
  if (wr - wl > 6 * margin && wb - wt > 6 * margin) {
    wl += margin;
    wt += margin;
    wr -= margin;
    wb -= margin;
  }
  // Each side stays at least 64 pixels even when the frame and footer exceed the work area.
  const std::int32_t availW = std::max(64, (wr - wl) - in.frameW);
  const std::int32_t availH = std::max(64, (wb - wt) - in.frameH - footer);
  const std::int32_t cap = ScaleUnits(kFitCapUnits, in.dpi, 96);
  out.zoom = in.zoom;
  if (in.havePicture) {
    if (in.fit) {
      std::int32_t boxW = availW, boxH = availH;
      if (in.fitCap) {
        boxW = std::min(boxW, cap);
        boxH = std::min(boxH, cap);
      }
      out.zoom = FitZoom(in.imgW, in.imgH, boxW, boxH);
    }
    out.clientW = std::min(availW, ScaledSide(in.imgW, out.zoom));
    out.clientH = std::min(availH, ScaledSide(in.imgH, out.zoom));
  } else {
    // The empty window takes the cap as its size.
    out.clientW = std::min(availW, cap);
    out.clientH = std::min(availH, cap);
  }
  out.clientH += footer;
  out.winW = out.clientW + in.frameW;
  out.winH = out.clientH + in.frameH;
  const std::int32_t cx = in.placed ? in.centreX : (wl + wr) / 2;
  const std::int32_t cy = in.placed ? in.centreY : (wt + wb) / 2;
  std::int32_t x = cx - out.winW / 2, y = cy - out.winH / 2;
  // Right and bottom are pulled in first, then left and top, so a window larger than the work area
  // keeps its top-left corner in it.
  if (x + out.winW > wr) x = wr - out.winW;
  if (y + out.winH > wb) y = wb - out.winH;
  if (x < wl) x = wl;
  if (y < wt) y = wt;
  out.x = x;
  out.y = y;
  out.workT = wt;
  out.workB = wb;
  return out;
}

void GrowForMenuWrap(const LayoutOut& placed, std::int32_t shortBy, std::int32_t* y,
                     std::int32_t* winH) {
  *y = placed.y;
  *winH = placed.winH;
  if (shortBy <= 0) return;
  *winH += shortBy;
  // Moves up only as far as needed, never above the work top: y 500, height 600 and bottom 1040,
  // grown by 20, give y 420.
  if (*y + *winH > placed.workB) *y = std::max(placed.workT, placed.workB - *winH);
}

std::wstring TitleText(const std::wstring& currentFile, bool havePicture, std::int32_t imgW,
                       std::int32_t imgH, double zoom, bool fit, bool embeddedPreview) {
  if (currentFile.empty()) return L"Norvane";
  const std::wstring name = platform::FileNamePart(currentFile);
  const std::wstring sep = L"   \u00B7   ";
  std::wstring t;
  if (!havePicture) {
    t = name + sep + L"unreadable";
  } else {
    // Percent rounded half up: 0.333 shows 33%, and exactly 1 adds no zoom part.
    const int p = static_cast<int>(100 * zoom + 0.5);
    t = name + sep + (embeddedPreview ? L"embedded preview " : L"") + std::to_wstring(imgW) +
        L" \u00D7 " + std::to_wstring(imgH);
    if (p != 100) t += sep + (fit ? L"fit " : L"") + std::to_wstring(p) + L"%";
  }
  // The title buffer holds 355 characters.
  if (t.size() > 355) t.resize(355);
  return t;
}
