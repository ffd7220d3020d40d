// The metadata window: paints the list of fields from the document, follows
// the mouse, runs the one edit box, the "Add field" menu, the removal links
// and the save, and asks before unsaved changes are dropped. The list's
// geometry and document changes are plain functions (ui/meta_rows.h).
#include "ui/metadata.h"

#include <commctrl.h>

#include <cmath>
#include <string>
#include <vector>

#include "meta/edit.h"
#include "meta/entry.h"
#include "meta/meta.h"
#include "meta/photo.h"
#include "platform/platform.h"
#include "ui/kit.h"
#include "ui/meta_rows.h"

using meta::meta_dirty;
using meta::meta_field_changed;
using meta::meta_load;
using meta::meta_presets;
using meta::meta_remove_all;
using meta::meta_remove_gps;
using meta::meta_save;
using meta::meta_validate;
using meta::MetaDoc;
using meta::MetaField;
using meta::MetaPreset;
using meta::Num;
using meta::PhotoWritable;
using meta::ToUtf8;

namespace ui {
namespace {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;
using namespace kit::tool_palette;

constexpr COLORREF kMenuHotText = 0x00FAA560;
constexpr COLORREF kEditBack = 0x002E1C14;

// Posted by the edit box's subclass rather than calling EndEdit directly, so the box is destroyed
// only after its own key or focus message has returned; wParam 1 commits the text, 0 drops it.
constexpr UINT kEndEditMessage = WM_APP + 10;
// The same id must be given to SetWindowSubclass in OpenEdit and to RemoveWindowSubclass in
// EndEdit.
constexpr UINT_PTR kEditSubclass = 1;
// The client area is a square of 680 units; the window and back buffer are CeilPx(680) pixels on a
// side, e.g. 1020 at 144 DPI.
constexpr std::int32_t kClientUnits = 680;

const wchar_t kClassName[] = L"NorvaneMetaWnd";
const wchar_t kTitle[] = L"Metadata";
// Shown by StatusText only while no field is changed; EndEdit clears it, so it lasts until the
// next edit ends.
const wchar_t kSavedStatus[] = L"Saved. The picture itself was not changed.";

// Non-null while the window exists; Show uses it to bring that window forward instead of opening a
// second one, and WM_DESTROY clears it.
HWND g_wnd = nullptr;
HWND g_owner = nullptr;
// Every conversion between layout units and pixels (Trunc, CeilPx, MouseUnits) uses this value;
// WM_DPICHANGED replaces it.
UINT g_dpi = 96;
bool g_classRegistered = false;
// All painting goes into this buffer; WM_PAINT only copies it to the window.
kit::BackBuffer g_buf;
kit::GdiObject g_editFont;
kit::GdiObject g_editBrush;

// g_rows holds indices into g_doc.fields and g_photo, so each change to the document is followed
// by Rebuild before the rows are read again.
MetaDoc g_doc;
std::vector<meta::PhotoField> g_photo;  // the "Photo" group's fields, in row order
std::vector<Row> g_rows;
// 8 is the content height of a list with no rows (rows + 8).
std::int32_t g_total = 8;
std::int32_t g_scroll = 0;
// An index into g_rows, not a field index; g_hotPart follows HitRow's parts (0 none, 1 label, 2
// value, 3 link) and g_hotBtn is a button id; -1 means none.
std::int32_t g_hotRow = -1;
std::int32_t g_hotPart = 0;
std::int32_t g_hotBtn = -1;
// Null when no box is open; while one is, OpenEdit has set exactly one of g_editField and
// g_editPhoto, the other being -1.
HWND g_edit = nullptr;
std::int32_t g_editField = -1;
std::int32_t g_editPhoto = -1;  // the photo field being edited, as Row::photo
// True when the box edits the label (the keyword) rather than the value.
bool g_editName = false;
// Set for the whole of EndEdit: its message box takes focus from the edit box, whose WM_KILLFOCUS
// posts another end-edit message that may arrive during the box's message loop and must then
// return at once.
bool g_committing = false;
bool g_dragThumb = false;
// The pointer y and the scroll at the start of a drag; DragScroll works from these each time, so
// rounding does not pile up over many moves.
std::int32_t g_dragY = 0;
std::int32_t g_dragScroll = 0;
// Set by any successful save during this showing; Show returns it.
bool g_saved = false;
std::wstring g_status;

// The pixels per layout unit, e.g. 1.5 at 144 DPI.
float Scale() { return static_cast<float>(g_dpi) / 96.0f; }
// Truncates toward zero: 3 units at 120 DPI are 3.75 pixels and give 3.
int Trunc(float units) { return static_cast<int>(units * Scale()); }

// Null for -1 (heading and photo rows) and for any index past the fields.
const MetaField* FieldAt(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= g_doc.fields.size()) return nullptr;
  return &g_doc.fields[static_cast<std::size_t>(index)];
}

// The field of a row index of g_rows, or null for a heading or no row.
const MetaField* FieldOfRow(std::int32_t row) {
  if (row < 0 || static_cast<std::size_t>(row) >= g_rows.size()) return nullptr;
  return FieldAt(g_rows[static_cast<std::size_t>(row)].fieldIndex);
}

// The photo field of a row index of g_rows, or null.
const meta::PhotoField* PhotoOfRow(std::int32_t row) {
  if (row < 0 || static_cast<std::size_t>(row) >= g_rows.size()) return nullptr;
  const std::int32_t k = g_rows[static_cast<std::size_t>(row)].photo;
  if (k < 0 || static_cast<std::size_t>(k) >= g_photo.size()) return nullptr;
  return &g_photo[static_cast<std::size_t>(k)];
}

// The first row with that field index, or null; the pointer stays good only until the next
// Rebuild.
const Row* RowOfField(std::int32_t fieldIndex) {
  for (const Row& r : g_rows) {
    if (r.fieldIndex == fieldIndex) return &r;
  }
  return nullptr;
}

const Row* RowOfPhoto(std::int32_t photo) {
  for (const Row& r : g_rows) {
    if (r.photo == photo) return &r;
  }
  return nullptr;
}

// The row of the open edit box.
const Row* EditRow() {
  // A photo edit takes precedence over the field index.
  return g_editPhoto >= 0 ? RowOfPhoto(g_editPhoto) : RowOfField(g_editField);
}

// The photo fields are listed first because BuildRows reads them, and the rows' photo indices
// refer to this new list.
void Rebuild() {
  g_photo = ListedPhotoFields(g_doc);
  BuildRows(g_doc, &g_rows, &g_total, &g_scroll, &g_photo);
}

// --- painting ------------------------------------------------------------------

kit::StringFormat RowFormat(StringAlignment align) {
  GpStringFormat* f = nullptr;
  // An empty format is returned when GDI+ cannot make one.
  if (GdipCreateStringFormat(StringFormatFlagsNoWrap, LANG_NEUTRAL, &f) != Ok) return {};
  GdipSetStringFormatTrimming(f, StringTrimmingEllipsisCharacter);
  GdipSetStringFormatLineAlign(f, StringAlignmentCenter);
  GdipSetStringFormatAlign(f, align);
  return kit::StringFormat(f);
}

void Text(GpGraphics* g, const std::wstring& text, const kit::Font& font, float x, float y, float w,
          float h, const kit::StringFormat& format, ARGB colour) {
  // Nothing is drawn for a missing font or an empty text; a brush is made for each call.
  if (!font || text.empty()) return;
  kit::Brush brush = kit::SolidBrush(colour);
  const RectF r(x, y, w, h);
  GdipDrawString(g, text.c_str(), static_cast<INT>(text.size()), font.get(), &r, format.get(),
                 brush.get());
}

// Draws only into the back buffer; Repaint follows it with an invalidation so the window shows the
// result.
void Render() {
  if (!g_buf.dc) return;
  kit::Graphics graphics = kit::MakeGraphics(g_buf.dc, g_dpi);
  if (!graphics) return;
  GpGraphics* g = graphics.get();
  {
    kit::Brush panel = kit::SolidBrush(COL_PANEL);
    GdipFillRectangle(g, panel.get(), 0, 0, kClientUnits + 2, kClientUnits + 2);
  }
  kit::Font title = kit::MakeFont(19, FontStyleBold);
  kit::Font body = kit::MakeFont(12.5f, FontStyleRegular);
  kit::Font heading = kit::MakeFont(12.5f, FontStyleBold);
  kit::Font struck = kit::MakeFont(12.5f, FontStyleStrikeout);
  kit::Font small = kit::MakeFont(11.5f, FontStyleRegular);
  const kit::StringFormat row = RowFormat(StringAlignmentNear);
  const kit::StringFormat right = RowFormat(StringAlignmentFar);
  const kit::StringFormat centred = RowFormat(StringAlignmentCenter);

  // Rows partly scrolled out are cut at the viewport's edges; the clip is reset before the header,
  // thumb and buttons are drawn.
  GdipSetClipRectI(g, 0, kListTop, kClientUnits, kListHeight, CombineModeReplace);
  const std::int32_t bottom = kListTop + kListHeight;
  // Rows above the viewport are skipped: with scroll 40, a heading at 0…34 and a field at 34…60,
  // painting starts at the field.
  for (std::size_t i = FirstRowFrom(g_rows, g_scroll); i < g_rows.size(); ++i) {
    const Row& r = g_rows[i];
    const std::int32_t ry = kListTop + r.top - g_scroll;
    // Rows are in top order, so once one starts below the viewport none further down can show.
    if (ry > bottom) break;
    const float y = static_cast<float>(ry), h = static_cast<float>(r.height);
    if (r.heading()) {
      // The heading's text sits 8 units below its row top, leaving the space above it.
      Text(g, r.group, heading, 26, y + 8, 628, h - 8, row, COL_ACCENT);
      continue;
    }
    if (r.photo >= 0) {
      const meta::PhotoField& p = g_photo[static_cast<std::size_t>(r.photo)];
      // Label and value use the height of one field row even in a 44-unit row; the places' line
      // goes below.
      const float line = static_cast<float>(kFieldRowHeight);
      if (static_cast<std::int32_t>(i) == g_hotRow) kit::FillRound(g, 20, y, 630, h, 5, COL_ROWHOT);
      const bool changed = PhotoChanged(g_doc, p);
      if (changed) {
        kit::Brush dot = kit::SolidBrush(COL_ACCENT);
        GdipFillEllipse(g, dot.get(), 26, y + line / 2 - 2.5f, 5, 5);
      }
      Text(g, p.label, body, 38, y, 196, line, row, COL_MUTED);
      // While its edit box is open, the value is left undrawn so it does not show around the box.
      if (!(g_edit && g_editPhoto == r.photo)) {
        // An empty value is a dim dash, a changed one ice, otherwise text colour when photo fields
        // can be written and muted when not.
        const ARGB colour = p.value.empty()        ? COL_DIM
                            : changed              ? COL_ICE
                            : PhotoWritable(g_doc) ? COL_TEXT
                                                   : COL_MUTED;
        Text(g, p.value.empty() ? std::wstring(L"\u2014") : p.value, body, 246, y,
             p.disagree ? 340.0f : 400.0f, line, row, colour);
      }
      if (p.disagree) {
        // The places hold different values: each is named on a second line.
        Text(g, L"differs", small, 592, y, 54, line, right, COL_WARN);
        // The second line starts 5 units above the end of the first; in a 44-unit row it is 44 −
        // 26 + 3 = 21 units tall.
        Text(g, PhotoSourcesText(p), small, 38, y + line - 5, 608, h - line + 3, row, COL_MUTED);
      }
      continue;
    }
    const MetaField& f = g_doc.fields[static_cast<std::size_t>(r.fieldIndex)];
    const bool hot = static_cast<std::int32_t>(i) == g_hotRow;
    const bool changed = meta_field_changed(f);
    // g_editName then decides whether the label or the value column is the one hidden under the
    // box.
    const bool editing = g_edit && g_editField == r.fieldIndex;
    if (hot) kit::FillRound(g, 20, y, 630, h, 5, COL_ROWHOT);
    if (changed) {
      // The dot is the warning colour for a field marked for removal and the accent for any other
      // change.
      kit::Brush dot = kit::SolidBrush(f.removed ? COL_WARN : COL_ACCENT);
      GdipFillEllipse(g, dot.get(), 26, y + h / 2 - 2.5f, 5, 5);
    }
    if (!(editing && g_editName)) {
      Text(g, f.label, body, 38, y, 196, h, row, f.removed ? COL_DIM : COL_MUTED);
    }
    if (!(editing && !g_editName)) {
      // The meaning beside the stored value; the editor opens on the stored
      // value alone.
      const std::wstring shown = ValueColumnText(g_doc, f);
      if (f.removed) {
        Text(g, shown, struck, 246, y, 340, h, row, COL_DIM);
      } else {
        const ARGB colour = changed ? COL_ICE : f.editable ? COL_TEXT : COL_MUTED;
        Text(g, shown, body, 246, y, 340, h, row, colour);
      }
    }
    // Only removable fields have a link: "remove" or "undo" while hovered (ice over the link
    // itself), and "undo" at all times once removed, so the mark stays in sight.
    if (f.removable) {
      if (hot) {
        const ARGB idle = f.removed ? COL_WARN : COL_MUTED;
        Text(g, f.removed ? L"undo" : L"remove", small, 592, y, 54, h, right,
             g_hotPart == 3 ? COL_ICE : idle);
      } else if (f.removed) {
        Text(g, L"undo", small, 592, y, 54, h, right, COL_WARN);
      }
    }
  }
  GdipResetClip(g);

  const RowRect thumb = ThumbRect(g_total, g_scroll);
  if (!thumb.empty()) {
    kit::FillRound(g, static_cast<float>(thumb.left), static_cast<float>(thumb.top),
                   static_cast<float>(thumb.right - thumb.left),
                   static_cast<float>(thumb.bottom - thumb.top), 3,
                   g_dragThumb ? COL_ACCENT : COL_RULE);
  }
  if (title) {
    kit::Brush ice = kit::SolidBrush(COL_ICE);
    // A zero-size layout rectangle lets GDI+ draw the title from that point without wrapping or
    // clipping.
    const RectF at(26, 20, 0, 0);
    GdipDrawString(g, kTitle, -1, title.get(), &at, nullptr, ice.get());
  }
  Text(g, FileLine(g_doc), body, 26, 48, 628, 22, row, COL_MUTED);
  if (!g_doc.note.empty()) Text(g, g_doc.note, small, 26, 68, 628, 22, row, COL_WARN);
  kit::Line(g, 26, 98, 654, 98, COL_RULE);
  kit::Line(g, 26, 614, 654, 614, COL_RULE);

  for (const MetaButton& b : kMetaButtons) {
    const RectF rect(static_cast<float>(b.left), static_cast<float>(kButtonTop),
                     static_cast<float>(b.width), static_cast<float>(kButtonHeight));
    // Disabled buttons are drawn without hover, whatever g_hotBtn holds.
    if (BtnEnabled(g_doc, b.id)) {
      kit::DrawButton(g, rect, b.label, b.accent, g_hotBtn == b.id, body, COL_MUTED, COL_ICE,
                      COL_ROWHOT, COL_ACCENT, COL_ACCHOT);
    } else {
      kit::DrawDisabledButton(g, rect, b.label, b.accent, body, COL_DIM, COL_RULE);
    }
  }
  // The count is taken once and sets both the status text and its colour.
  const std::int32_t changed = ChangedCount(g_doc);
  const std::wstring status = StatusText(changed, g_status);
  const ARGB statusColour = changed > 0 ? COL_WARN : COL_MUTED;
  Text(g, status, small, 342, static_cast<float>(kButtonTop), 108,
       static_cast<float>(kButtonHeight), centred, statusColour);
}

// Where the edit box lies for a row, in pixels: 3 units inside the row's top
// and bottom, over the label column (38 … 234) or the value column
// (246 … 586).
RECT EditRect(const Row& r, bool byName) {
  // The box reaches 3 units past each side of its column: the label column 38…234 gives 35 and
  // 202, the value column 246…586 gives 243 and 346, a photo value 400 + 6 = 406.
  const float x = byName ? 35.0f : 243.0f;
  const float w = byName ? 202.0f : r.photo >= 0 ? 406.0f : 346.0f;
  // The box is 26 − 6 = 20 units tall, 3 units inside the row's top and bottom; a row at top 60
  // with no scroll gives y 167 at 96 DPI.
  const int top = Trunc(static_cast<float>(r.top - g_scroll + kListTop + 3));
  const int left = Trunc(x);
  // A two-line photo row is edited on its first line.
  return RECT{left, top, left + Trunc(w), top + Trunc(static_cast<float>(kFieldRowHeight - 6))};
}

// Gives the open edit box the current font and margins.
void StyleEdit() {
  // Called again after every DPI change, since MakeBuffer replaces g_editFont.
  SendMessageW(g_edit, WM_SETFONT, reinterpret_cast<WPARAM>(g_editFont.get()), TRUE);
  // The 3-unit inner margin matches the box's 3-unit overhang, so typed text starts where the
  // column's text is drawn.
  const int margin = kit::CeilPx(3, g_dpi);
  SendMessageW(g_edit, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(margin, margin));
}

// Puts the open edit box over its row at the current DPI and scroll, with
// the current font; hidden while its row is scrolled out of the list.
void PlaceEdit() {
  // Called after every scroll and DPI change, as the rectangle depends on both.
  if (!g_edit) return;
  const Row* r = EditRow();
  if (!r) return;
  const RECT rc = EditRect(*r, g_editName);
  MoveWindow(g_edit, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, TRUE);
  StyleEdit();
  const std::int32_t ry = r->top - g_scroll + kListTop;
  // Shown only when the whole row lies in the viewport; the painted row is clipped at the edge but
  // a window cannot be, so a partly visible row hides the box. SW_SHOWNA does not activate it.
  const bool inside = ry >= kListTop && ry + r->height <= kListTop + kListHeight;
  ShowWindow(g_edit, inside ? SW_SHOWNA : SW_HIDE);
}

void Repaint(HWND hwnd) {
  // No erase is asked for: the buffer covers the whole client area.
  Render();
  InvalidateRect(hwnd, nullptr, FALSE);
}

// The back buffer and the edit font for the current DPI. The open edit box
// is given the new font before the old one is deleted.
void MakeBuffer(HWND hwnd) {
  // The buffer is the client square rounded up in pixels, e.g. 850 at 120 DPI.
  const int side = kit::CeilPx(static_cast<float>(kClientUnits), g_dpi);
  g_buf.Make(hwnd, side, side);
  // A negative height asks for a character height of 13 units; MulDiv rounds, so 144 DPI gives
  // −20.
  kit::GdiObject font(CreateFontW(-MulDiv(13, static_cast<int>(g_dpi), 96), 0, 0, 0, FW_NORMAL,
                                  FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                  CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, VARIABLE_PITCH,
                                  L"Segoe UI"));
  // After the swap `font` holds the old font; PlaceEdit gives the open box the new one before
  // `font` goes out of scope and deletes the old.
  std::swap(g_editFont, font);
  PlaceEdit();
}

// --- the edit box ------------------------------------------------------------------

LRESULT CALLBACK EditProc(HWND edit, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  switch (msg) {
    case WM_GETDLGCODE:
      // Without this, Tab, Enter and Escape could be taken for dialog navigation and never reach
      // the box.
      return DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
      // Tab and Enter commit, Escape drops the text; both are posted so EndEdit runs after this
      // key message has returned.
      if (wp == VK_TAB || wp == VK_RETURN) {
        PostMessageW(GetParent(edit), kEndEditMessage, 1, 0);
        return 0;
      }
      if (wp == VK_ESCAPE) {
        PostMessageW(GetParent(edit), kEndEditMessage, 0, 0);
        return 0;
      }
      break;
    case WM_CHAR:
      // Swallows the characters those keys produce (tab, return, escape), so they are neither
      // inserted nor beeped at.
      if (wp == 9 || wp == 13 || wp == 27) return 0;
      break;
    case WM_KILLFOCUS:
      // Losing focus commits the text; the message still goes on to the default handler.
      PostMessageW(GetParent(edit), kEndEditMessage, 1, 0);
      break;
    default:
      break;
  }
  return DefSubclassProc(edit, msg, wp, lp);
}

std::wstring EditText() {
  const int n = GetWindowTextLengthW(g_edit);
  // One extra character for the terminator GetWindowTextW writes; the string is then cut to the
  // count actually copied, 0 when empty.
  std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0) + 1, L'\0');
  const int got = GetWindowTextW(g_edit, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return text;
}

void EndEdit(HWND hwnd, bool commit) {
  // Nothing to do without a box, or while an earlier call is still committing.
  if (!g_edit || g_committing) return;
  g_committing = true;
  if (commit && g_editPhoto >= 0 && static_cast<std::size_t>(g_editPhoto) < g_photo.size()) {
    // A copy, because Rebuild replaces g_photo.
    const meta::PhotoField shown = g_photo[static_cast<std::size_t>(g_editPhoto)];
    const std::wstring text = EditText();
    std::wstring err;
    // On refusal the warning is shown, focus goes back to the box and it stays open with the typed
    // text; g_committing is reset so a later end-edit can go ahead.
    if (!CommitPhoto(&g_doc, shown, text, &err)) {
      const std::wstring message = RefusedValueMessage(text, shown.label, err);
      MessageBoxW(hwnd, message.c_str(), kTitle, MB_ICONWARNING);
      SetFocus(g_edit);
      g_committing = false;
      return;
    }
    Rebuild();
  } else if (commit && FieldAt(g_editField)) {
    MetaField& f = g_doc.fields[static_cast<std::size_t>(g_editField)];
    const std::wstring text = EditText();
    if (g_editName) {
      // A label that trims to nothing leaves the old one in place, and the box closes all the
      // same.
      RenameField(&f, text);
    } else {
      // The value is stored in the field's own form; a coordinate may also
      // set (or add) its reference and the GPS version.
      wchar_t err[512] = L"";
      // meta_commit can add fields (a reference, the GPS version), hence the Rebuild after it.
      if (!meta::meta_commit(&g_doc, static_cast<std::size_t>(g_editField), text, err, 512)) {
        const std::wstring message = RefusedValueMessage(text, f.label, err);
        MessageBoxW(hwnd, message.c_str(), kTitle, MB_ICONWARNING);
        SetFocus(g_edit);
        g_committing = false;
        return;
      }
      Rebuild();
    }
  }
  // The box is dropped from the state before it is destroyed, so the end-edit message posted by
  // its WM_KILLFOCUS finds no box and returns.
  HWND edit = g_edit;
  g_edit = nullptr;
  g_editField = -1;
  g_editPhoto = -1;
  RemoveWindowSubclass(edit, EditProc, kEditSubclass);
  DestroyWindow(edit);
  g_status.clear();
  // Focus returns to the window so keys reach OnKey again.
  SetFocus(hwnd);
  Repaint(hwnd);
  g_committing = false;
}

// Opens the edit box over a row on `text`: the row of a field (fieldIndex)
// or of a photo field (photo).
void OpenEdit(HWND hwnd, std::int32_t fieldIndex, std::int32_t photo, bool byName,
              const std::wstring& text) {
  const Row* r = photo >= 0 ? RowOfPhoto(photo) : RowOfField(fieldIndex);
  if (!r) return;
  // The row is scrolled into view before EditRect reads g_scroll, so the box opens over it.
  g_scroll = ScrollToShow(*r, g_scroll, g_total);
  g_editField = fieldIndex;
  g_editPhoto = photo;
  g_editName = byName;
  const RECT rc = EditRect(*r, byName);
  g_edit = CreateWindowExW(0, L"EDIT", text.c_str(), WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL,
                           rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, hwnd, nullptr,
                           reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE)),
                           nullptr);
  // On failure the indices are reset, so no edit appears to be open.
  if (!g_edit) {
    g_editField = -1;
    g_editPhoto = -1;
    return;
  }
  StyleEdit();
  // Labels are held to 79 characters, the longest PNG keyword; values to 32000.
  SendMessageW(g_edit, EM_LIMITTEXT, byName ? 79 : 32000, 0);
  SetWindowSubclass(g_edit, EditProc, kEditSubclass, 0);
  // All text is selected, so typing replaces the value.
  SendMessageW(g_edit, EM_SETSEL, 0, -1);
  SetFocus(g_edit);
  Repaint(hwnd);
}

void BeginEdit(HWND hwnd, std::int32_t fieldIndex, bool byName) {
  // An open box is committed first; if its value is refused it stays open and this edit is not
  // started.
  if (g_edit) {
    EndEdit(hwnd, true);
    if (g_edit) return;
  }
  const MetaField* f = FieldAt(fieldIndex);
  // Removed fields are never edited; a label only when renamable, a value only when editable.
  if (!f || f->removed || (byName && !f->renamable) || (!byName && !f->editable)) return;
  // The box opens on the stored value, not the ValueColumnText shown in the list.
  OpenEdit(hwnd, fieldIndex, -1, byName, byName ? f->label : f->value);
}

// A photo field is edited as the value the list shows; ending the edit
// writes it to every place it is kept.
void BeginPhotoEdit(HWND hwnd, std::int32_t photo) {
  if (g_edit) {
    EndEdit(hwnd, true);
    if (g_edit) return;
  }
  // Photo fields are edited only while they can be written, and only for an index in the listed
  // photo fields.
  if (!PhotoWritable(g_doc) || photo < 0 || static_cast<std::size_t>(photo) >= g_photo.size()) {
    return;
  }
  OpenEdit(hwnd, -1, photo, false, g_photo[static_cast<std::size_t>(photo)].value);
}

void ScrollBy(HWND hwnd, std::int64_t delta) {
  // A scroll commits an open edit first; when the value is refused the box stays, and PlaceEdit
  // moves or hides it with the list.
  if (g_edit) EndEdit(hwnd, true);
  // A 64-bit delta keeps g_scroll + g_total from overflowing; ClampScroll brings the sum back into
  // 0 … MaxScroll.
  const std::int32_t v = ClampScroll(g_total, g_scroll + delta);
  if (v == g_scroll) return;
  g_scroll = v;
  PlaceEdit();
  Repaint(hwnd);
}

// --- commands ------------------------------------------------------------------------

void DoSave(HWND hwnd) {
  if (g_edit) {
    EndEdit(hwnd, true);
    if (g_edit) return;
  }
  // Nothing is saved for a view-only document or one with no changes.
  if (!g_doc.editable || !meta_dirty(g_doc)) return;
  wchar_t err[512] = {};
  bool ok = false;
  {
    // The wait cursor lasts only for the save, so it is gone before any error box.
    kit::WaitCursor wait;
    ok = meta_save(g_doc, err, 512);
  }
  if (!ok) {
    MessageBoxW(hwnd, err, kTitle, MB_ICONWARNING);
    return;
  }
  g_saved = true;
  // After saving, the file is read again so the list shows what was written; the scroll is kept
  // and then clamped to the new height, e.g. 300 against a total of 700 gives 194.
  const std::int32_t scroll = g_scroll;
  const std::wstring path = g_doc.path;
  {
    kit::WaitCursor wait;
    meta_load(path, &g_doc);
  }
  // Row indices may not match the reloaded rows, so the hover state is cleared.
  g_hotRow = -1;
  g_hotPart = 0;
  g_scroll = 0;
  Rebuild();
  g_scroll = ClampScroll(g_total, scroll);
  g_status = kSavedStatus;
  Repaint(hwnd);
}

void ShowAddMenu(HWND hwnd) {
  const MetaPreset* presets = nullptr;
  const std::int32_t n = meta_presets(g_doc, &presets);
  if (n <= 0) return;
  // Lets Owned hold the menu and destroy it with DestroyMenu.
  struct MenuTraits {
    using Type = HMENU;
    static HMENU Invalid() { return nullptr; }
    static void Release(HMENU m) { DestroyMenu(m); }
  };
  Owned<MenuTraits> menu(CreatePopupMenu());
  if (!menu) return;
  for (std::int32_t k = 0; k < n; ++k) {
    // Ids start at 1 because TrackPopupMenu with TPM_RETURNCMD returns 0 when nothing is chosen;
    // with MF_OWNERDRAW the last argument is item data, the label pointer read by OnMeasureItem
    // and OnDrawItem.
    AppendMenuW(menu.get(), MF_OWNERDRAW, static_cast<UINT_PTR>(k + 1),
                reinterpret_cast<const wchar_t*>(presets[k].label));
  }
  // The background brush is held until the function ends, past the menu's life.
  kit::GdiObject back(CreateSolidBrush(COL_BAR));
  MENUINFO info{};
  info.cbSize = sizeof info;
  info.fMask = MIM_BACKGROUND;
  info.hbrBack = static_cast<HBRUSH>(back.get());
  SetMenuInfo(menu.get(), &info);
  // Anchored at the left of the button row's top and bottom-aligned, so the menu opens upward over
  // the list.
  POINT at{Trunc(26), Trunc(static_cast<float>(kButtonTop))};
  ClientToScreen(hwnd, &at);
  const int k = static_cast<int>(
      TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd, nullptr));
  menu.reset();
  // 0 (cancelled) or any id outside 1 … n changes nothing.
  if (k < 1 || k > n) return;
  bool byName = false;
  const std::int32_t i = AddFromPreset(&g_doc, presets[k - 1], &byName);
  Rebuild();
  Repaint(hwnd);
  // Opens the new field, or the existing one AddFromPreset returned, by name for the PNG "Custom"
  // entries.
  if (i >= 0) BeginEdit(hwnd, i, byName);
}

void OnButton(HWND hwnd, std::int32_t id) {
  // A disabled button's click is ignored before any open edit is committed.
  if (!BtnEnabled(g_doc, id)) return;
  if (g_edit) {
    EndEdit(hwnd, true);
    if (g_edit) return;
  }
  switch (id) {
    case kBtnAddField:
      ShowAddMenu(hwnd);
      break;
    case kBtnRemoveGps:
      meta_remove_gps(&g_doc);
      Rebuild();
      Repaint(hwnd);
      break;
    case kBtnRemoveAll:
      meta_remove_all(&g_doc);
      Rebuild();
      Repaint(hwnd);
      break;
    case kBtnSave:
      DoSave(hwnd);
      break;
    case kBtnClose:
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
}

// The thumb is tested first, then the buttons, then the rows.
void OnLButtonDown(HWND hwnd, LPARAM lp) {
  const POINT p = kit::MouseUnits(lp, g_dpi);
  const std::int32_t x = p.x, y = p.y;
  const RowRect thumb = ThumbRect(g_total, g_scroll);
  // The thumb takes clicks 6 units beyond each side of its column, x 662 … 679.
  if (!thumb.empty() && x >= thumb.left - 6 && x < thumb.right + 6 && y >= thumb.top &&
      y < thumb.bottom) {
    if (g_edit) EndEdit(hwnd, true);
    g_dragY = y;
    g_dragScroll = g_scroll;
    g_dragThumb = true;
    // Capture keeps the drag going outside the window; WM_LBUTTONUP or WM_CAPTURECHANGED ends it.
    SetCapture(hwnd);
    Repaint(hwnd);
    return;
  }
  const std::int32_t button = HitButton(x, y);
  if (button != -1) {
    OnButton(hwnd, button);
    return;
  }
  std::int32_t part = 0;
  const std::int32_t row = HitRow(g_rows, g_scroll, x, y, &part);
  // A click outside every row commits an open edit.
  if (row == -1) {
    if (g_edit) EndEdit(hwnd, true);
    return;
  }
  const std::int32_t field = g_rows[static_cast<std::size_t>(row)].fieldIndex;
  const std::int32_t photo = g_rows[static_cast<std::size_t>(row)].photo;
  // Any part of a photo row opens its editor, as it has no link.
  if (photo >= 0) {
    BeginPhotoEdit(hwnd, photo);
    return;
  }
  // The link commits an open edit first; a refused value stops the toggle.
  if (part == 3) {
    if (g_edit) {
      EndEdit(hwnd, true);
      if (g_edit) return;
    }
    if (ToggleRemoval(&g_doc, field)) {
      Rebuild();
      Repaint(hwnd);
    }
    return;
  }
  // Part 1 (the label) edits the name, part 2 the value; BeginEdit turns away what the field does
  // not allow.
  BeginEdit(hwnd, field, part == 1);
}

void OnMouseMove(HWND hwnd, LPARAM lp) {
  const POINT p = kit::MouseUnits(lp, g_dpi);
  if (g_dragThumb) {
    const RowRect t = ThumbRect(g_total, g_scroll);
    // The thumb's current length is passed, and the scroll is worked out from where the drag
    // began.
    const std::int32_t v = DragScroll(g_total, g_dragScroll, g_dragY, p.y, t.bottom - t.top);
    if (v != g_scroll) {
      g_scroll = v;
      PlaceEdit();
      Repaint(hwnd);
    }
    return;
  }
  // Asks for WM_MOUSELEAVE, which clears the hover state when the pointer leaves.
  kit::TrackMouseLeave(hwnd);
  std::int32_t part = 0;
  const std::int32_t row = HitRow(g_rows, g_scroll, p.x, p.y, &part);
  const std::int32_t button = HitButton(p.x, p.y);
  // Repaints only when the row, part or button under the pointer changed.
  if (row != g_hotRow || part != g_hotPart || button != g_hotBtn) {
    g_hotRow = row;
    g_hotPart = part;
    g_hotBtn = button;
    Repaint(hwnd);
  }
}

bool OnSetCursor(LPARAM lp) {
  // Outside the client area, or with no cursor chosen here, false lets DefWindowProc set the
  // cursor.
  if (LOWORD(lp) != HTCLIENT) return false;
  // The whole of a writable photo row is an edit area.
  if (PhotoOfRow(g_hotRow) && PhotoWritable(g_doc)) {
    SetCursor(LoadCursorW(nullptr, IDC_IBEAM));
    return true;
  }
  const MetaField* f = FieldOfRow(g_hotRow);
  if (!f) return false;
  const wchar_t* id = nullptr;
  // A removed field offers only its "undo" link: its label and value cannot be edited.
  if (f->removed) {
    if (g_hotPart == 3 && f->removable) id = IDC_HAND;
  } else if (g_hotPart == 2 && f->editable) {
    id = IDC_IBEAM;
  } else if (g_hotPart == 1 && f->renamable) {
    id = IDC_IBEAM;
  } else if (g_hotPart == 3 && f->removable) {
    id = IDC_HAND;
  }
  if (!id) return false;
  SetCursor(LoadCursorW(nullptr, id));
  return true;
}

void OnClose(HWND hwnd) {
  if (g_edit) {
    EndEdit(hwnd, true);
    if (g_edit) return;
  }
  if (g_doc.editable && meta_dirty(g_doc)) {
    const int answer = MessageBoxW(hwnd, L"Save the changes to this file's metadata?", kTitle,
                                   MB_YESNOCANCEL | MB_ICONQUESTION);
    // Cancel, or closing the question box, keeps the window open.
    if (answer != IDYES && answer != IDNO) return;
    if (answer == IDYES) {
      DoSave(hwnd);
      // A failed save leaves the document changed, and the window stays open.
      if (meta_dirty(g_doc)) return;
    }
  }
  // The owner is enabled again before this window is destroyed, so activation can return to it.
  EnableWindow(g_owner, TRUE);
  DestroyWindow(hwnd);
}

void OnKey(HWND hwnd, WPARAM key) {
  switch (key) {
    case VK_ESCAPE:
      // Escape goes through WM_CLOSE so that unsaved changes are asked about.
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
      break;
    case VK_PRIOR:
      // A page is 480 units, a little less than the 506-unit viewport; the arrow keys move one
      // 26-unit field row.
      ScrollBy(hwnd, -480);
      break;
    case VK_NEXT:
      ScrollBy(hwnd, 480);
      break;
    case VK_HOME:
      // Home and End move by the whole content height, which clamping turns into the top or the
      // bottom.
      ScrollBy(hwnd, -static_cast<std::int64_t>(g_total));
      break;
    case VK_END:
      ScrollBy(hwnd, g_total);
      break;
    case VK_UP:
      ScrollBy(hwnd, -26);
      break;
    case VK_DOWN:
      ScrollBy(hwnd, 26);
      break;
    case 'S':
      // GetKeyState's high bit, making it negative, means Ctrl is held.
      if (GetKeyState(VK_CONTROL) < 0) DoSave(hwnd);
      break;
    default:
      break;
  }
}

// The owner-drawn "Add field" items carry their label as item data.
LRESULT OnMeasureItem(HWND hwnd, MEASUREITEMSTRUCT* mi) {
  // Only menu items that carry a label are measured.
  if (mi->CtlType != ODT_MENU || !mi->itemData) return FALSE;
  const wchar_t* label = reinterpret_cast<const wchar_t*>(mi->itemData);
  HDC dc = GetDC(hwnd);
  if (!dc) return FALSE;
  // Measured with the edit font, the font OnDrawItem draws with, plus 40 units of width and 10 of
  // height.
  HGDIOBJ old = SelectObject(dc, g_editFont.get());
  SIZE size{};
  GetTextExtentPoint32W(dc, label, static_cast<int>(wcslen(label)), &size);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  mi->itemWidth = static_cast<UINT>(size.cx + kit::CeilPx(40, g_dpi));
  mi->itemHeight = static_cast<UINT>(size.cy + kit::CeilPx(10, g_dpi));
  return TRUE;
}

LRESULT OnDrawItem(DRAWITEMSTRUCT* di) {
  if (di->CtlType != ODT_MENU || !di->itemData) return FALSE;
  // Selected or hot-lit items are drawn highlighted.
  const bool selected = (di->itemState & (ODS_SELECTED | ODS_HOTLIGHT)) != 0;
  kit::GdiObject fill(CreateSolidBrush(selected ? COL_BAR_HOT : COL_BAR));
  FillRect(di->hDC, &di->rcItem, static_cast<HBRUSH>(fill.get()));
  SetBkMode(di->hDC, TRANSPARENT);
  SetTextColor(di->hDC, selected ? kMenuHotText : COL_BAR_TEXT);
  HGDIOBJ old = SelectObject(di->hDC, g_editFont.get());
  RECT r = di->rcItem;
  r.left += kit::CeilPx(16, g_dpi);
  DrawTextW(di->hDC, reinterpret_cast<const wchar_t*>(di->itemData), -1, &r,
            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  SelectObject(di->hDC, old);
  return TRUE;
}

// --- the test query ------------------------------------------------------------------

std::wstring Escaped(const std::wstring& text) {
  // Backslashes are doubled so that the escapes for tab and line ends, which separate the state
  // file's fields and records, read back without doubt.
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\\') {
      out += L"\\\\";
    } else if (c == L'\t') {
      out += L"\\t";
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\r') {
      out += L"\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// One line per record, fields split by tabs: file, note, status, scroll and total, the edit box,
// the hover state, a "btn" line for each button, then an H, P or F line for each row.
bool WriteState(const std::wstring& path) {
  std::wstring s;
  s += L"file\t" + Escaped(FileLine(g_doc)) + L"\n";
  s += L"note\t" + Escaped(g_doc.note) + L"\n";
  s += L"status\t" + Escaped(StatusText(g_doc, g_status)) + L"\n";
  s += L"scroll\t" + Num(g_scroll) + L"\t" + Num(g_total) + L"\n";
  // Whether the edit box draws with the window's current font.
  const bool currentFont = g_edit && reinterpret_cast<HGDIOBJ>(SendMessageW(g_edit, WM_GETFONT, 0,
                                                                            0)) == g_editFont.get();
  // Field index, name flag, typed text, font flag and photo index; -1, 0 and an empty text when no
  // box is open.
  s += L"edit\t" + Num(g_edit ? g_editField : -1) + L"\t" + (g_editName ? L"1" : L"0") + L"\t" +
       (g_edit ? Escaped(EditText()) : std::wstring()) + L"\t" + (currentFont ? L"1" : L"0") +
       L"\t" + Num(g_edit ? g_editPhoto : -1) + L"\n";
  s += L"hot\t" + Num(g_hotRow) + L"\t" + Num(g_hotPart) + L"\t" + Num(g_hotBtn) + L"\n";
  for (const MetaButton& b : kMetaButtons) {
    s += L"btn\t" + Num(b.id) + L"\t" + (BtnEnabled(g_doc, b.id) ? L"1" : L"0") + L"\n";
  }
  for (const Row& r : g_rows) {
    if (r.heading()) {
      s += L"H\t" + Num(r.top) + L"\t" + Escaped(r.group) + L"\n";
      continue;
    }
    if (r.photo >= 0) {
      // P, top, photo index, label, value, flags (e writable, d the places
      // disagree, c changed), the places' line, the row's height.
      const meta::PhotoField& p = g_photo[static_cast<std::size_t>(r.photo)];
      std::wstring flags;
      if (PhotoWritable(g_doc)) flags += L'e';
      if (p.disagree) flags += L'd';
      if (PhotoChanged(g_doc, p)) flags += L'c';
      s += L"P\t" + Num(r.top) + L"\t" + Num(r.photo) + L"\t" + Escaped(p.label) + L"\t" +
           Escaped(p.value) + L"\t" + flags + L"\t" + Escaped(PhotoSourcesText(p)) + L"\t" +
           Num(r.height) + L"\n";
      continue;
    }
    const MetaField& f = g_doc.fields[static_cast<std::size_t>(r.fieldIndex)];
    std::wstring flags;
    // Flags: e editable, n renamable, r removable, x removed, a added, c changed.
    if (f.editable) flags += L'e';
    if (f.renamable) flags += L'n';
    if (f.removable) flags += L'r';
    if (f.removed) flags += L'x';
    if (f.added) flags += L'a';
    if (meta_field_changed(f)) flags += L'c';
    s += L"F\t" + Num(r.top) + L"\t" + Num(r.fieldIndex) + L"\t" + Escaped(f.group) + L"\t" +
         Escaped(f.label) + L"\t" + Escaped(f.value) + L"\t" + flags + L"\t" +
         Escaped(ValueColumnText(g_doc, f)) + L"\n";
  }
  const std::string bytes = ToUtf8(s);
  // Sent as UTF-8 and written in one atomic step; true only on success.
  return platform::WriteAtomically(path, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size()) == platform::AtomicResult::Ok;
}

LRESULT OnCopyData(const COPYDATASTRUCT* cds) {
  // Refused: another tag, no data, an odd byte count (not whole UTF-16 units), or over 65536
  // bytes.
  if (!cds || cds->dwData != kMetaStateQuery || !cds->lpData || cds->cbData % 2 != 0 ||
      cds->cbData > 65536) {
    return FALSE;
  }
  const wchar_t* chars = static_cast<const wchar_t*>(cds->lpData);
  std::wstring path(chars, cds->cbData / 2);
  while (!path.empty() && path.back() == L'\0') path.pop_back();
  return WriteState(path) ? TRUE : FALSE;
}

LRESULT CALLBACK MetaProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      kit::ApplyDarkTitleBar(hwnd);
      // The brush WM_CTLCOLOREDIT returns for the edit box, in the same colour as its text
      // background.
      g_editBrush = kit::GdiObject(CreateSolidBrush(kEditBack));
      MakeBuffer(hwnd);
      Render();
      return 0;
    case WM_DESTROY:
      g_buf.Release();
      // Child windows go with their parent, so the box is only forgotten, without EndEdit: nothing
      // is committed.
      g_edit = nullptr;
      g_editFont.reset();
      g_editBrush.reset();
      g_wnd = nullptr;
      return 0;
    case WM_PAINT:
      g_buf.Paint(hwnd);
      return 0;
    case WM_ERASEBKGND:
      // Background erasing is skipped; the copied buffer covers the client area.
      return 1;
    case WM_CLOSE:
      OnClose(hwnd);
      return 0;
    case WM_SETCURSOR:
      if (OnSetCursor(lp)) return TRUE;
      break;
    case WM_MEASUREITEM:
      return OnMeasureItem(hwnd, reinterpret_cast<MEASUREITEMSTRUCT*>(lp));
    case WM_DRAWITEM:
      return OnDrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lp));
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, COL_BAR_TEXT);
      SetBkColor(dc, kEditBack);
      // The returned brush fills the rest of the box behind its text.
      return reinterpret_cast<LRESULT>(g_editBrush.get());
    }
    case WM_KEYDOWN:
      OnKey(hwnd, wp);
      return 0;
    case WM_MOUSEMOVE:
      OnMouseMove(hwnd, lp);
      return 0;
    case WM_LBUTTONDOWN:
      OnLButtonDown(hwnd, lp);
      return 0;
    case WM_LBUTTONUP:
      if (g_dragThumb) {
        g_dragThumb = false;
        ReleaseCapture();
        Repaint(hwnd);
      }
      return 0;
    case WM_CAPTURECHANGED:
      // Losing capture some other way ends the drag without calling ReleaseCapture.
      if (g_dragThumb) {
        g_dragThumb = false;
        Repaint(hwnd);
      }
      return 0;
    case WM_MOUSEWHEEL:
      // The high word is a signed wheel delta, hence the cast to short; WheelUnits turns 120 into
      // 78 units.
      ScrollBy(hwnd, WheelUnits(static_cast<short>(HIWORD(wp))));
      return 0;
    case WM_MOUSELEAVE:
      if (g_hotRow != -1 || g_hotBtn != -1) {
        g_hotRow = -1;
        g_hotPart = 0;
        g_hotBtn = -1;
        Repaint(hwnd);
      }
      return 0;
    case WM_DPICHANGED: {
      // The box's position and font depend on the DPI, so an open edit is committed before it
      // changes.
      if (g_edit) EndEdit(hwnd, true);
      g_dpi = kit::FollowDpiChange(hwnd, wp, lp);
      MakeBuffer(hwnd);
      Repaint(hwnd);
      return 0;
    }
    case kEndEditMessage:
      EndEdit(hwnd, wp != 0);
      return 0;
    case WM_COPYDATA:
      return OnCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lp));
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The window of one file, open until it is closed; true when it saved.
bool Show(HWND owner, const wchar_t* path) {
  if (g_wnd) {
    SetForegroundWindow(g_wnd);
    return false;
  }
  if (!kit::RegisterToolClass(kClassName, MetaProc, owner, &g_classRegistered)) return false;
  {
    kit::WaitCursor wait;
    // A null path is loaded as an empty one.
    meta_load(path ? path : L"", &g_doc);
  }
  g_owner = owner;
  g_dpi = GetDpiForWindow(owner);
  // 0 from GetDpiForWindow falls back to 96.
  if (g_dpi == 0) g_dpi = 96;
  // The globals outlive a showing, so all state is reset before each one.
  g_scroll = 0;
  g_hotRow = -1;
  g_hotPart = 0;
  g_hotBtn = -1;
  g_status.clear();
  g_edit = nullptr;
  g_editField = -1;
  g_editPhoto = -1;
  g_committing = false;
  g_saved = false;
  g_dragThumb = false;
  // The rows are built before the window is made, so the first Render in WM_CREATE has them.
  Rebuild();
  const int side = kit::CeilPx(static_cast<float>(kClientUnits), g_dpi);
  g_wnd = kit::CreateToolWindow(kClassName, kTitle, owner, g_dpi, side, side);
  if (g_wnd) kit::RunModal(owner, &g_wnd);
  // The document and rows are released once the window is gone, so nothing is kept between
  // showings.
  g_doc = MetaDoc();
  g_photo.clear();
  g_rows.clear();
  g_owner = nullptr;
  return g_saved;
}

}  // namespace
}  // namespace ui

bool metadata_show(HWND owner, const wchar_t* path) { return ui::Show(owner, path); }
