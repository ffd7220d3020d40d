// Folder stepping: natural order and the target of a step.
#include "app/folder.h"

#include <cwctype>

#include "assoc/assoc.h"

namespace {

// Only the ASCII digits '0' to '9' start a numeric run; other Unicode digits fall through to Rank
// as letters.
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Spaces and punctuation, then digits, then letters and everything else.
int Rank(wchar_t c) {
  if (IsDigit(c)) return 1;
  // Any character above 0x7F ranks as a letter whatever its class, so accented and non-Latin names
  // sort after digits along with Latin letters.
  if (std::iswalpha(static_cast<wint_t>(c)) || c > 0x7F) return 2;
  return 0;
}

// Folding is per character to lower case; SameName, Rank ties and LogicalCompare all rely on this
// one fold.
wchar_t Fold(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

}  // namespace

bool SameName(const std::wstring& a, const std::wstring& b) {
  // Lengths must match before folding, so "a.png" never equals "a.png " however they fold.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

bool IsImageName(const std::wstring& name) {
  // Only the part from the last dot is tested, dot included, so "x.tar.png" is checked as ".png"
  // and a name without a dot is never a picture.
  const std::size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  const std::wstring ext = name.substr(dot);
  for (int i = 0; i < g_assocTypeCount; ++i) {
    if (SameName(ext, g_assocTypes[i].ext)) return true;
  }
  for (int i = 0; i < g_rawTypeCount; ++i) {
    if (SameName(ext, g_rawTypes[i].ext)) return true;
  }
  return false;
}

std::wstring OpenDialogPatterns() {
  std::wstring patterns;
  for (int i = 0; i < g_assocTypeCount; ++i) {
    // Only the first pattern has no leading ';': ".png" then ".jpg" give "*.png;*.jpg".
    patterns += (i ? L";*" : L"*") + std::wstring(g_assocTypes[i].ext);
  }
  for (int i = 0; i < g_rawTypeCount; ++i) patterns += L";*" + std::wstring(g_rawTypes[i].ext);
  return patterns;
}

int LogicalCompare(const std::wstring& a, const std::wstring& b) {
  std::size_t i = 0, j = 0;
  int zeros = 0;  // leading-zero difference of the first equal-valued runs
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t za = i, zb = j;
      while (za < a.size() && a[za] == L'0') ++za;
      while (zb < b.size() && b[zb] == L'0') ++zb;
      std::size_t ea = za, eb = zb;
      while (ea < a.size() && IsDigit(a[ea])) ++ea;
      while (eb < b.size() && IsDigit(b[eb])) ++eb;
      // Values compare by their significant digits: more digits is larger,
      // then digit by digit.
      if (ea - za != eb - zb) return ea - za < eb - zb ? -1 : 1;
      // Equal counts of significant digits: the first differing digit decides, so "12" sorts
      // before "19". An all-zero run has no significant digits, so "00" and "0" are equal in
      // value.
      for (std::size_t k = 0; k < ea - za; ++k) {
        if (a[za + k] != b[zb + k]) return a[za + k] < b[zb + k] ? -1 : 1;
      }
      // Only the first run whose padding differs is remembered, and it decides only when
      // everything else compares equal: "a01" against "a1" gives 1.
      if (zeros == 0 && za - i != zb - j) zeros = za - i < zb - j ? -1 : 1;
      i = ea;
      j = eb;
      continue;
    }
    const int ra = Rank(a[i]), rb = Rank(b[j]);
    if (ra != rb) return ra < rb ? -1 : 1;
    const wchar_t ca = Fold(a[i]), cb = Fold(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // A name that is a prefix of the other sorts first: "img" before "img2".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return zeros;
}

int SiblingTarget(const std::vector<std::wstring>& list, const std::wstring& name, int step,
                  int (*compare)(const std::wstring&, const std::wstring&)) {
  const int n = static_cast<int>(list.size());
  if (n == 0) return -1;
  int found = -1;
  for (int k = 0; k < n; ++k) {
    if (SameName(list[static_cast<std::size_t>(k)], name)) {
      found = k;
      break;
    }
  }
  // First and last ignore whether the name was found; they open nothing only when that entry is
  // already the one shown.
  if (step == 2) return found == 0 ? -1 : 0;
  if (step == 3) return found == n - 1 ? -1 : n - 1;
  if (found >= 0) {
    if (n == 1) return -1;
    // Wraps both ways: n = 5, found = 0, step = -1 gives ((-1 % 5) + 5) % 5 = 4.
    const int target = ((found + step) % n + n) % n;
    return target == found ? -1 : target;
  }
  // Where the name would stand: the number of entries that sort before it.
  int lo = 0, hi = n;
  // Binary search needs `list` sorted by `compare`; lo ends as the count of entries sorting before
  // `name`.
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (compare(list[static_cast<std::size_t>(mid)], name) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Next opens the entry at lo, wrapping to 0 past the end; previous opens the one before it. With
  // n = 4 and lo = 4, next gives 0 and previous gives 3.
  return step == 1 ? lo % n : (lo + n - 1) % n;
}
