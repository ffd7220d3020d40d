// The metadata document: change tests.
#include "meta/meta.h"

namespace meta {

namespace {

// Fields that live in an embedded metadata block rather than in the
// container's own chunks.
bool IsBlockField(const std::wstring& key) {
  return StartsWith(key, L"/app1") || StartsWith(key, L"/app13") || StartsWith(key, L"/xmp") ||
         StartsWith(key, L"/com") || Contains(key, L"]com/") || Contains(key, L"unknown/");
}

}  // namespace

bool meta_field_changed(const MetaField& field) {
  if (field.added) return !field.removed && !field.value.empty();
  if (field.removed) return true;
  if (field.value != field.loadedValue) return true;
  return field.label != field.loadedLabel;
}

bool meta_dirty(const MetaDoc& doc) {
  for (const MetaField& f : doc.fields) {
    if (meta_field_changed(f)) return true;
  }
  return false;
}

bool AnyMetaKept(const MetaDoc& doc) {
  for (const MetaField& f : doc.fields) {
    if (!IsBlockField(f.key)) continue;
    if (f.removed || (f.added && f.value.empty())) continue;
    // A block the engine only passes through keeps the metadata alive only
    // when the user could have removed it and chose not to.
    if (!Contains(f.key, L"unknown/")) return true;
    if (f.removable) return true;
  }
  return false;
}

}  // namespace meta
