// The metadata window's list: rows, thumb, hit tests, button rules and the
// document changes of the list's links and the "Add field" menu.
#include "ui/meta_rows.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "meta/edit.h"
#include "meta/meaning.h"
#include "platform/platform.h"

namespace ui {

using meta::meta_add;
using meta::meta_dirty;
using meta::meta_field_changed;
using meta::MetaDoc;
using meta::MetaField;
using meta::MetaPreset;

// HitButton scans these entries in order and returns the first whose rectangle holds the point.
const MetaButton kMetaButtons[kMetaButtonCount] = {
    {kBtnAddField, L"Add field", 26, 96, false},    {kBtnRemoveGps, L"Remove GPS", 130, 104, false},
    {kBtnRemoveAll, L"Remove all", 242, 96, false}, {kBtnSave, L"Save", 454, 96, true},
    {kBtnClose, L"Close", 558, 96, false},
};

// BuildRows lays groups out in this order. Groups whose names are not listed follow afterwards, in
// the order their first field appears.
const wchar_t* const kGroupOrder[kGroupCount] = {
    L"File",
    L"Description and credits",
    L"Camera and exposure",
    L"GPS",
    L"Image",
    L"Comment",
    L"PNG text",
    L"XMP",
    L"IPTC and Photoshop",
    L"Embedded thumbnail",
    L"Other",
    L"Technical",
};

namespace {

// A field the user added and removed again is not shown at all.
bool Hidden(const MetaField& f) { return f.added && f.removed; }

// Appends the heading and rows of one group, placing its fields.
void GroupStep(const MetaDoc& doc, const std::wstring& name, std::vector<bool>* placed,
               std::vector<Row>* rows, std::int32_t* y) {
  // The heading is added only once a visible, unplaced field of the group is found, so empty
  // groups get no heading.
  bool heading = false;
  for (std::size_t j = 0; j < doc.fields.size(); ++j) {
    const MetaField& f = doc.fields[j];
    // The placed flags stop a field from being listed twice when the leftover pass in BuildRows
    // reaches a group already laid out.
    if ((*placed)[j] || f.group != name || Hidden(f)) continue;
    if (!heading) {
      rows->push_back(Row{-1, name, *y, kHeadingHeight, -1});
      *y += kHeadingHeight;
      heading = true;
    }
    rows->push_back(Row{static_cast<std::int32_t>(j), name, *y, kFieldRowHeight, -1});
    *y += kFieldRowHeight;
    (*placed)[j] = true;
  }
}

}  // namespace

// A GIF gets no photo rows. When the photo fields cannot be written, only those that already have
// a value are listed.
std::vector<meta::PhotoField> ListedPhotoFields(const MetaDoc& doc) {
  std::vector<meta::PhotoField> fields;
  if (doc.format == L"GIF") return fields;
  fields = meta::PhotoFields(doc);
  if (!meta::PhotoWritable(doc)) {
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [](const meta::PhotoField& f) { return f.value.empty(); }),
                 fields.end());
  }
  return fields;
}

void BuildRows(const MetaDoc& doc, std::vector<Row>* rows, std::int32_t* total,
               std::int32_t* scroll, const std::vector<meta::PhotoField>* photo) {
  rows->clear();
  std::vector<bool> placed(doc.fields.size(), false);
  // Each row starts where the previous one ended, so rows never gap or overlap. FirstRowFrom's
  // binary search relies on this.
  std::int32_t y = 0;
  if (photo && !photo->empty()) {
    rows->push_back(Row{-1, kPhotoGroup, y, kHeadingHeight, -1});
    y += kHeadingHeight;
    for (std::size_t k = 0; k < photo->size(); ++k) {
      // A field whose sources disagree takes the two-line height.
      const std::int32_t h = (*photo)[k].disagree ? kPhotoTwoLineHeight : kFieldRowHeight;
      rows->push_back(Row{-1, kPhotoGroup, y, h, static_cast<std::int32_t>(k)});
      y += h;
    }
  }
  for (const wchar_t* name : kGroupOrder) GroupStep(doc, name, &placed, rows, &y);
  // The first unplaced field of an unlisted group pulls in all the group's other fields at once.
  for (std::size_t j = 0; j < doc.fields.size(); ++j) {
    if (placed[j] || Hidden(doc.fields[j])) continue;
    GroupStep(doc, doc.fields[j].group, &placed, rows, &y);
  }
  *total = y + 8;
  *scroll = std::min(*scroll, MaxScroll(*total));
}

// Zero when everything fits in the list.
std::int32_t MaxScroll(std::int32_t total) { return std::max(total, kListHeight) - kListHeight; }

// Takes a 64-bit value so callers can pass sums that would overflow 32 bits.
std::int32_t ClampScroll(std::int32_t total, std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, MaxScroll(total)));
}

// With no scrolling, the thumb has zero height at the list top. Otherwise its length is
// proportional to the visible share, at least 28. For example, a list height of 400 and a total of
// 1600 give a length of 100, and scroll at its maximum of 1200 moves the thumb 300 down.
RowRect ThumbRect(std::int32_t total, std::int32_t scroll) {
  if (total <= kListHeight) return RowRect{668, kListTop, 674, kListTop};
  const std::int32_t len = std::max(28, kListHeight * kListHeight / total);
  const double moved = static_cast<double>(kListHeight - len) * scroll / (total - kListHeight);
  const std::int32_t top = kListTop + static_cast<std::int32_t>(moved);
  return RowRect{668, top, 674, top + len};
}

// Maps the mouse's travel since the drag began onto the scroll range, with the thumb's free track
// spanning MaxScroll. A thumb that fills the list gives no movement and avoids dividing by zero.
// Using the numbers above, moving 30 units scrolls 30 × 1200 / 300 = 120.
std::int32_t DragScroll(std::int32_t total, std::int32_t dragScroll, std::int32_t dragY,
                        std::int32_t y, std::int32_t thumbLen) {
  if (thumbLen > kListHeight - 1) return dragScroll;
  const std::int32_t m = MaxScroll(total);
  const double moved = static_cast<double>(y - dragY) * m / (kListHeight - thumbLen);
  return ClampScroll(total,
                     static_cast<std::int64_t>(dragScroll) + static_cast<std::int64_t>(moved));
}

// A row above the view is aligned to the top and one below it to the bottom. A row taller than the
// list ends up bottom-aligned, because that test runs second.
std::int32_t ScrollToShow(const Row& row, std::int32_t scroll, std::int32_t total) {
  std::int64_t v = scroll;
  if (row.top < v) v = row.top;
  if (static_cast<std::int64_t>(row.top) + row.height > v + kListHeight) {
    v = static_cast<std::int64_t>(row.top) + row.height - kListHeight;
  }
  return ClampScroll(total, v);
}

// 120 is one wheel notch, worth 78 units. Forward (positive) scrolls up. Division truncates, so a
// fine-grained delta of 60 gives −39.
std::int32_t WheelUnits(std::int32_t delta) { return delta * -78 / 120; }

std::int32_t HitRow(const std::vector<Row>& rows, std::int32_t scroll, std::int32_t x,
                    std::int32_t y, std::int32_t* part) {
  *part = 0;
  if (y < kListTop || y > kListTop + kListHeight - 1 || x < 16 || x > 654) return -1;
  const std::int32_t cy = y - kListTop + scroll;
  // Finds the first row whose bottom exceeds cy. A point on a row's bottom edge belongs to the
  // next row: with a row at top 0 and height 30, cy 30 skips it.
  const std::size_t i = FirstRowFrom(rows, cy + 1);
  if (i == rows.size() || rows[i].top > cy) return -1;
  if (rows[i].heading()) return -1;
  *part = x >= 592 && rows[i].photo < 0 ? 3 : x >= 246 ? 2 : 1;
  return static_cast<std::int32_t>(i);
}

std::size_t FirstRowFrom(const std::vector<Row>& rows, std::int32_t y) {
  // Rows are stacked without gaps, so their bottoms ascend.
  const auto it = std::lower_bound(rows.begin(), rows.end(), y, [](const Row& r, std::int32_t v) {
    // Compared in 64 bits so top + height cannot overflow. Returns rows.size() when no bottom
    // reaches y.
    return static_cast<std::int64_t>(r.top) + r.height < v;
  });
  return static_cast<std::size_t>(it - rows.begin());
}

std::int32_t HitButton(std::int32_t x, std::int32_t y) {
  for (const MetaButton& b : kMetaButtons) {
    // The edges are half-open, so adjacent buttons cannot both match.
    if (x >= b.left && x < b.left + b.width && y >= kButtonTop && y < kButtonTop + kButtonHeight) {
      return b.id;
    }
  }
  return -1;
}

bool BtnEnabled(const MetaDoc& doc, std::int32_t id) {
  switch (id) {
    case kBtnAddField:
    case kBtnRemoveAll:
      return doc.editable;
    // Remove GPS needs at least one removable GPS field not yet marked; ids not listed below, such
    // as Close, are always enabled.
    case kBtnRemoveGps:
      return doc.editable &&
             std::any_of(doc.fields.begin(), doc.fields.end(), [](const MetaField& f) {
               return f.group == L"GPS" && f.removable && !f.removed;
             });
    case kBtnSave:
      return doc.editable && meta_dirty(doc);
    default:
      return true;
  }
}

std::wstring ValueColumnText(const MetaDoc& doc, const MetaField& field) {
  return meta::DisplayValue(doc, field);
}

std::wstring PhotoSourcesText(const meta::PhotoField& field) {
  std::wstring text;
  for (const meta::PhotoPlace& p : field.places) {
    // Joins the sources in the order held, for example EXIF “a” · XMP “b”. Any standard other than
    // EXIF or IPTC is labelled XMP.
    if (!text.empty()) text += L"   \u00B7   ";
    text += p.standard == meta::PhotoStandard::Exif   ? L"EXIF"
            : p.standard == meta::PhotoStandard::Iptc ? L"IPTC"
                                                      : L"XMP";
    text += L" \u201C" + p.value + L"\u201D";
  }
  return text;
}

bool PhotoChanged(const MetaDoc& doc, const meta::PhotoField& field) {
  for (const meta::PhotoPlace& p : field.places) {
    // Indices past the end of doc.fields are ignored, not treated as changes.
    for (std::size_t i : p.indices) {
      if (i < doc.fields.size() && meta_field_changed(doc.fields[i])) return true;
    }
  }
  return false;
}

bool CommitPhoto(MetaDoc* doc, const meta::PhotoField& shown, const std::wstring& text,
                 std::wstring* err) {
  // Cleared first, so a stale message never survives a success.
  err->clear();
  // Unchanged text is a no-op only while the sources agree. A field whose sources disagree always
  // goes to PhotoEdit, even with its shown text unchanged.
  if (text == shown.value && !shown.disagree) return true;
  return meta::PhotoEdit(doc, shown.kind, text, err);
}

std::int32_t ChangedCount(const MetaDoc& doc) {
  return static_cast<std::int32_t>(
      std::count_if(doc.fields.begin(), doc.fields.end(), meta_field_changed));
}

std::wstring FileLine(const MetaDoc& doc) {
  std::wstring line = platform::FileNamePart(doc.path);
  if (!doc.format.empty()) line += L"   \u00B7   " + doc.format;
  line += doc.editable ? L"   \u00B7   click a value to change it" : L"   \u00B7   view only";
  return line;
}

std::wstring StatusText(const MetaDoc& doc, const std::wstring& status) {
  return StatusText(ChangedCount(doc), status);
}

// Any unsaved change replaces the given status with the count; 64 wide characters hold any 32-bit
// count.
std::wstring StatusText(std::int32_t n, const std::wstring& status) {
  if (n == 0) return status;
  wchar_t text[64];
  std::swprintf(text, 64, n == 1 ? L"%d unsaved change" : L"%d unsaved changes", n);
  return text;
}

std::wstring RefusedValueMessage(const std::wstring& text, const std::wstring& label,
                                 const std::wstring& reason) {
  return L"\u201C" + text + L"\u201D is not a valid value for " + label + L".\n\n" + reason;
}

bool ToggleRemoval(MetaDoc* doc, std::int32_t fieldIndex) {
  if (fieldIndex < 0 || static_cast<std::size_t>(fieldIndex) >= doc->fields.size()) return false;
  MetaField& clicked = doc->fields[static_cast<std::size_t>(fieldIndex)];
  if (!clicked.removable) return false;
  // The clicked field's state decides the new mark. In the two groups below, every removable field
  // takes that mark together, so clicking a kept field in a partly removed group removes them all.
  const bool mark = !clicked.removed;
  if (clicked.group == L"Embedded thumbnail" || clicked.group == L"IPTC and Photoshop") {
    const std::wstring group = clicked.group;
    for (MetaField& f : doc->fields) {
      if (f.group == group && f.removable) f.removed = mark;
    }
  } else {
    clicked.removed = mark;
  }
  return true;
}

bool RenameField(MetaField* field, const std::wstring& text) {
  // Trims spaces only, not tabs. An all-space name is refused and the label stays unchanged.
  const std::size_t first = text.find_first_not_of(L' ');
  if (first == std::wstring::npos) return false;
  const std::size_t last = text.find_last_not_of(L' ');
  field->label = text.substr(first, last - first + 1);
  return true;
}

std::int32_t AddFromPreset(MetaDoc* doc, const MetaPreset& preset, bool* byName) {
  *byName = false;
  if (!doc->editable) return -1;
  const std::int32_t i = meta_add(doc, preset);
  if (i >= 0) {
    const MetaField& f = doc->fields[static_cast<std::size_t>(i)];
    *byName = f.renamable && std::wcsncmp(preset.label, L"Custom", 6) == 0;
    return i;
  }
  // When meta_add refuses, the field already holding the preset's key is returned instead. A null
  // key is compared as an empty string.
  const std::wstring key = preset.key ? preset.key : L"";
  for (std::size_t j = 0; j < doc->fields.size(); ++j) {
    if (doc->fields[j].key == key) return static_cast<std::int32_t>(j);
  }
  return -1;
}

}  // namespace ui
