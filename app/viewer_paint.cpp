// Painting the viewer: the picture at its zoom (1:1, a high-quality reduced
// view, or sharp enlarged pixels), the empty state, and the footer with its
// link, all into the back buffer that WM_PAINT copies in one BitBlt.
#include <windows.h>

#include <algorithm>
#include <cmath>

#include "app/viewer.h"

namespace {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;
using namespace kit::tool_palette;

// Shown under the title of the empty state whenever no error text is set.
const wchar_t kHint[] = L"Drop an image here   \u00B7   Ctrl+O to open";
// The footer: a credit line whose middle segment links to the maker's page.
const wchar_t kFooterLead[] = L"Norvane \u00B7 made by ";
const wchar_t kFooterLink[] = L"Ombrefield";
const wchar_t kFooterTail[] = L" \u00B7 \u00A9 2026";

// The brush exists only for this one fill; kit::GdiObject holds it for the call.
void FillRectColour(HDC dc, int l, int t, int r, int b, COLORREF c) {
  RECT rc{l, t, r, b};
  kit::GdiObject brush(CreateSolidBrush(c));
  FillRect(dc, &rc, static_cast<HBRUSH>(brush.get()));
}

// Whether the view needs more pixels than a reduced first look holds.
bool NeedsWhole(const Viewer& v, const ViewBox& g) {
  // The check applies only while the whole picture is still pending. It fires when the scaled size
  // is larger than the pixels held on either axis, or when the zoom is at or above 1:1 (the 0.9995
  // threshold DrawPicture also uses). Example: 2000 pixels held and scaledW 2400 gives true.
  return v.g_wholePending && (g.scaledW > picture_pixel_width(v.g_pic.get()) ||
                              g.scaledH > picture_pixel_height(v.g_pic.get()) || v.g_zoom > 0.9995);
}

// The reduced view at the size on screen, scaled again when stale.
bool ViewReady(Viewer& v, const ViewBox& g) {
  kit::BackBuffer& view = v.g_view;
  // The cached view is reused only when it has a bitmap, is not marked stale and matches the
  // scaled size exactly. Any zoom step changes scaledW/scaledH and forces a new scale.
  const bool valid = view.bmp && !v.g_viewStale && view.w == g.scaledW && view.h == g.scaledH;
  if (!valid) {
    // The old bitmap is dropped first. If scaling fails, no bitmap of the wrong size stays behind,
    // and the return below reports false.
    view.DropBitmap();
    if (PictureBitmap scaled = picture_scaled(v.g_pic.get(), g.scaledW, g.scaledH)) {
      view.Adopt(scaled, g.scaledW, g.scaledH);
    }
    // This is cleared even when scaling failed. A later paint still retries, because a missing
    // bitmap alone makes valid false.
    v.g_viewStale = false;
  }
  // False sends DrawPicture to its direct stretch from the picture.
  return view.bmp && view.dc;
}

void DrawPicture(Viewer& v) {
  HDC mem = v.g_mem.dc;
  ViewBox g = Geom(v, v.g_mem.w, v.g_mem.h);
  if (NeedsWhole(v, g)) {
    EnsureWhole(v);
    // EnsureWhole can change the picture's pixel size, so the geometry is taken again before the
    // pan is clamped.
    g = Geom(v, v.g_mem.w, v.g_mem.h);
  }
  // Clamps the stored pan in place for this geometry before it is read.
  ClampPan(g, &v.g_panX, &v.g_panY);
  const double z = v.g_zoom;
  const int panX = v.g_panX, panY = v.g_panY;
  HDC source = picture_dc(v.g_pic.get());
  // A zoom within 0.0005 of 1 counts as 1:1: the pan is the source offset into the picture's own
  // DC.
  if (z > 0.9995 && z < 1.0005) {
    BitBlt(mem, g.offX, g.offY, g.visW, g.visH, source, panX, panY, SRCCOPY);
  } else if (z <= 0.9995) {
    if (ViewReady(v, g)) {
      // The cached view is already at the scaled size, so the pan offsets apply to it unchanged.
      BitBlt(mem, g.offX, g.offY, g.visW, g.visH, v.g_view.dc, panX, panY, SRCCOPY);
    } else {
      // Stretches the whole picture to the scaled size, shifted back by the pan and clipped to the
      // visible box. SaveDC/RestoreDC undo the clip and the stretch mode afterwards.
      const int saved = SaveDC(mem);
      IntersectClipRect(mem, g.offX, g.offY, g.offX + g.visW, g.offY + g.visH);
      SetStretchBltMode(mem, HALFTONE);
      // Win32 requires the brush origin to be set again after choosing HALFTONE.
      SetBrushOrgEx(mem, 0, 0, nullptr);
      StretchBlt(mem, g.offX - panX, g.offY - panY, g.scaledW, g.scaledH, source, 0, 0,
                 picture_pixel_width(v.g_pic.get()), picture_pixel_height(v.g_pic.get()), SRCCOPY);
      RestoreDC(mem, saved);
    }
  } else {
    // Enlarged: only the visible picture pixels, each a sharp block.
    const int x0 = static_cast<int>(std::floor(panX / z));
    // The source range covers every picture pixel that touches the view. Example: z 4, panX 10,
    // visW 100 gives x0 floor(2.5)=2 and x1 ceil(27.5)=28, capped at the image width.
    const int y0 = static_cast<int>(std::floor(panY / z));
    const int x1 = std::min(v.g_imgW, static_cast<int>(std::ceil((panX + g.visW) / z)));
    const int y1 = std::min(v.g_imgH, static_cast<int>(std::ceil((panY + g.visH) / z)));
    if (x0 < x1 && y0 < y1) {
      // Each block edge is the rounded screen position of a pixel boundary. With z 4, R(2)=8, so
      // the blit starts at offX-2 and is R(28)-R(2)=104 wide. The clip hides the partial pixel,
      // and at fractional zooms neighbouring blocks differ by at most one pixel.
      auto R = [z](int n) { return static_cast<int>(std::floor(n * z + 0.5)); };
      const int saved = SaveDC(mem);
      IntersectClipRect(mem, g.offX, g.offY, g.offX + g.visW, g.offY + g.visH);
      // COLORONCOLOR copies source pixels without blending, so each one stays a hard-edged block.
      SetStretchBltMode(mem, COLORONCOLOR);
      StretchBlt(mem, g.offX + R(x0) - panX, g.offY + R(y0) - panY, R(x1) - R(x0), R(y1) - R(y0),
                 source, x0, y0, x1 - x0, y1 - y0, SRCCOPY);
      RestoreDC(mem, saved);
    }
  }
}

kit::StringFormat CenteredFormat() {
  GpStringFormat* f = nullptr;
  // On failure this returns an empty StringFormat rather than null.
  if (GdipCreateStringFormat(0, LANG_NEUTRAL, &f) != Ok) return kit::StringFormat();
  GdipSetStringFormatAlign(f, StringAlignmentCenter);
  return kit::StringFormat(f);
}

void DrawLabel(GpGraphics* g, const wchar_t* text, const kit::Font& font, float x, float y, float w,
               float h, ARGB colour, GpStringFormat* format) {
  // A font that failed to load draws nothing.
  if (!font) return;
  kit::Brush brush = kit::SolidBrush(colour);
  const RectF rect(x, y, w, h);
  GdipDrawString(g, text, -1, font.get(), &rect, format, brush.get());
}

void DrawEmptyState(const Viewer& v) {
  // s converts the back buffer's pixels to 96-dpi units (1.5 at 144 dpi). LW and AH are the width
  // and the height above the footer in those units, which all the coordinates below use.
  kit::Graphics g = kit::MakeGraphics(v.g_mem.dc, v.g_dpi);
  if (!g) return;
  const float s = static_cast<float>(v.g_dpi) / 96.0f;
  const float LW = v.g_mem.w / s;
  const float AH = (v.g_mem.h - FooterHeight(v)) / s;
  const float cx = LW / 2, cy = AH / 2;
  // The frame is 132 × 104 units, so 66 centres it horizontally. 98 above the centre leaves room
  // for the title at cy+34 and the text at cy+70.
  const float L = cx - 66, T = cy - 98;

  // The mountains, cut off by the inside of the frame.
  GpPath* clip = nullptr;
  if (GdipCreatePath(FillModeAlternate, &clip) == Ok) {
    kit::Path owner(clip);
    // The clip is the frame's rounded shape inset by 3 units, so the peaks stay inside the stroke.
    kit::AddRoundRect(clip, L + 3, T + 3, 126, 98, 11);
    GdipSetClipPath(g.get(), clip, CombineModeReplace);
    const PointF peaks[] = {
        {L + 8, T + 104}, {L + 42, T + 56}, {L + 62, T + 74}, {L + 86, T + 42}, {L + 124, T + 104}};
    // The accent colour with its alpha byte replaced, leaving the mountains partly transparent.
    kit::Brush fill = kit::SolidBrush((COL_ACCENT & 0x00FFFFFF) | 0x96000000);
    GdipFillPolygon(g.get(), fill.get(), peaks, 5, FillModeAlternate);
    // Reset here so the sun and the frame are drawn unclipped.
    GdipResetClip(g.get());
  }
  kit::Brush sun = kit::SolidBrush(COL_ICE);
  GdipFillEllipse(g.get(), sun.get(), L + 30, T + 22, 20, 20);
  GpPath* frame = nullptr;
  GpPen* pen = nullptr;
  if (GdipCreatePath(FillModeAlternate, &frame) == Ok) {
    kit::Path owner(frame);
    kit::AddRoundRect(frame, L, T, 132, 104, 14);
    if (GdipCreatePen1(COL_ACCENT, 5, UnitWorld, &pen) == Ok) {
      kit::Pen penOwner(pen);
      GdipSetPenLineJoin(pen, LineJoinRound);
      GdipDrawPath(g.get(), pen, frame);
    }
  }
  kit::StringFormat centred = CenteredFormat();
  kit::Font title = kit::MakeFont(22, FontStyleBold);
  DrawLabel(g.get(), kAppName, title, 0, cy + 34, LW, 32, COL_ICE, centred.get());
  kit::Font body = kit::MakeFont(13, FontStyleRegular);
  // Any non-empty error text takes the hint's place and uses the error colour.
  const bool failed = v.g_errorText[0] != 0;
  DrawLabel(g.get(), failed ? v.g_errorText : kHint, body, 16, cy + 70, LW - 32, 60,
            failed ? COL_ERROR : COL_MUTED, centred.get());
}

void DrawFooter(Viewer& v) {
  // Cleared first, so any early return below (fullscreen, zero height, failed font or format)
  // leaves no stale link area.
  v.g_linkRect = RECT{};
  if (v.g_fullscreen) return;
  const int f = kit::Px(kFooterUnits, v.g_dpi);
  const int memW = v.g_mem.w, memH = v.g_mem.h;
  if (f <= 0 || !v.g_mem.dc) return;
  // The bar is filled in device pixels with GDI before the text is drawn over it with GDI+.
  FillRectColour(v.g_mem.dc, 0, memH - f, memW, memH, COL_BAR);
  kit::Graphics g = kit::MakeGraphics(v.g_mem.dc, v.g_dpi);
  if (!g) return;
  GdipSetSmoothingMode(g.get(), SmoothingModeDefault);
  const float s = static_cast<float>(v.g_dpi) / 96.0f;
  kit::Font regular = kit::MakeFont(12, FontStyleRegular);
  kit::Font underlined = kit::MakeFont(12, FontStyleUnderline);
  if (!regular || !underlined) return;
  GpStringFormat* generic = nullptr;
  GpStringFormat* cloned = nullptr;
  GdipStringFormatGetGenericTypographic(&generic);
  // The flag is set on a clone, which leaves the generic typographic format itself unchanged.
  if (!generic || GdipCloneStringFormat(generic, &cloned) != Ok) return;
  kit::StringFormat format(cloned);
  INT flags = 0;
  GdipGetStringFormatFlags(cloned, &flags);
  // Trailing spaces must count in the measured widths, or the lead's final space would vanish and
  // the link would start too early.
  GdipSetStringFormatFlags(cloned, flags | StringFormatFlagsMeasureTrailingSpaces);

  const wchar_t* parts[3] = {kFooterLead, kFooterLink, kFooterTail};
  const kit::Font* fonts[3] = {&regular, &underlined, &regular};
  float widths[3] = {};
  for (int i = 0; i < 3; ++i) {
    // A 10000-unit layout width keeps each part on one line while it is measured.
    const RectF layout(0, 0, 10000, 100);
    RectF bound;
    GdipMeasureString(g.get(), parts[i], -1, fonts[i]->get(), &layout, cloned, &bound, nullptr,
                      nullptr);
    widths[i] = bound.Width;
  }
  const float LW = memW / s;
  float t = widths[0] + widths[1] + widths[2];
  // When the whole line does not fit within the width less 8 units, only the link is drawn,
  // centred on its own.
  const bool onlyLink = t > LW - 8;
  if (onlyLink) t = widths[1];
  float x = (LW - t) / 2;
  const float y = (memH - f) / s + 4;
  for (int i = 0; i < 3; ++i) {
    if (onlyLink && i != 1) continue;
    // One extra unit of width keeps rounding from clipping or wrapping the last glyph.
    DrawLabel(g.get(), parts[i], *fonts[i], x, y, widths[i] + 1, 20,
              i == 1 ? COL_ACCENT : COL_MUTED, cloned);
    if (i == 1) {
      // Converted back to device pixels, padded by 3 on each side, over the footer's full height.
      // Example: s 1.5, x 100 and width 60 give left 147 and right 243.
      v.g_linkRect = RECT{static_cast<int>(s * x) - 3, memH - f,
                          static_cast<int>((x + widths[1]) * s) + 3, memH};
    }
    x += widths[i];
  }
}

}  // namespace

// The back buffer is redrawn only when the frame is dirty or the client size changed. Otherwise
// the existing buffer is copied again.
void Paint(Viewer& v) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(v.hwnd, &ps);
  RECT rc;
  GetClientRect(v.hwnd, &rc);
  const int cw = rc.right - rc.left, ch = rc.bottom - rc.top;
  kit::BackBuffer& mem = v.g_mem;
  if (v.g_frameDirty || cw != mem.w || ch != mem.h) {
    // The buffer is remade only for a non-zero size that differs from it or when it has no bitmap.
    // A zero-size client, as when minimized, keeps the old buffer.
    if (cw > 0 && ch > 0 && (!mem.bmp || cw != mem.w || ch != mem.h)) mem.Make(v.hwnd, cw, ch);
    if (mem.dc && mem.bmp) {
      FillRectColour(mem.dc, 0, 0, mem.w, mem.h, COL_BACKGROUND);
      if (v.g_pic) {
        DrawPicture(v);
      } else {
        DrawEmptyState(v);
      }
      DrawFooter(v);
    }
    // The dirty flag is cleared even when no buffer exists, so nothing redraws until it is set
    // again or the size changes.
    v.g_frameDirty = false;
  }
  if (mem.dc && mem.bmp) BitBlt(dc, 0, 0, mem.w, mem.h, mem.dc, 0, 0, SRCCOPY);
  EndPaint(v.hwnd, &ps);
}
