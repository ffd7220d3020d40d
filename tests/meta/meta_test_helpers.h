// Small lookups shared by the metadata save tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "meta/edit.h"
#include "meta/meta.h"
#include "meta/meta_internal.h"
#include "meta/parsers.h"
#include "platform/platform.h"

namespace meta_test {

using meta::MetaDoc;
using meta::MetaField;
using meta::MetaPreset;
using meta::detail::ParseBytes;

// A JPEG marker segment: the marker, the big-endian length and the body.
// Built in one go: gcc 12 warns falsely about inserting into a vector this
// small at -O3.
inline std::vector<std::uint8_t> Seg(std::uint8_t marker, const std::string& body) {
  std::vector<std::uint8_t> s(4 + body.size());
  s[0] = 0xFF;
  s[1] = marker;
  s[2] = static_cast<std::uint8_t>((body.size() + 2) >> 8);
  s[3] = static_cast<std::uint8_t>(body.size() + 2);
  std::copy(body.begin(), body.end(), s.begin() + 4);
  return s;
}

// The preset with this label from a format's list (its first one when none
// has it).
template <std::size_t N>
const MetaPreset& PresetIn(const MetaPreset (&presets)[N], const wchar_t* label) {
  for (const MetaPreset& p : presets) {
    if (std::wcscmp(p.label, label) == 0) return p;
  }
  return presets[0];
}

// The value of the field with this key, or "(missing)".
inline std::wstring ValueOf(const MetaDoc& doc, const std::wstring& key) {
  for (const MetaField& f : doc.fields) {
    if (f.key == key) return f.value;
  }
  return L"(missing)";
}

// The document of a file's bytes, which must be of `format` (and, when
// asked, editable).
inline MetaDoc ParseAs(const std::vector<std::uint8_t>& bytes, const wchar_t* format,
                       bool editable) {
  MetaDoc doc;
  doc.bytes = bytes;
  ParseBytes(&doc);
  EXPECT_EQ(doc.format, format);
  if (editable) {
    EXPECT_TRUE(doc.editable);
  }
  return doc;
}

// A path quoted for the shell.
inline std::string Quoted(const std::wstring& path) {
  return "'" + platform::WideToUtf8(path) + "'";
}

// The value of one tag in exiftool's JSON: a string, a number, or the
// strings of an array joined by "; "; "(missing)" when it is not there.
inline std::string JsonValue(const std::string& json, const std::string& tag) {
  const std::size_t at = json.find("\"" + tag + "\": ");
  if (at == std::string::npos) return "(missing)";
  std::size_t p = at + tag.size() + 4;
  std::string out;
  const bool array = json[p] == '[';
  if (array) ++p;
  while (p < json.size()) {
    if (json[p] == '"') {
      std::string s;
      for (++p; p < json.size() && json[p] != '"'; ++p) {
        if (json[p] == '\\' && p + 1 < json.size()) ++p;
        s += json[p];
      }
      ++p;
      if (!out.empty()) out += "; ";
      out += s;
    } else if (json[p] == ',' || json[p] == ' ') {
      ++p;
      continue;
    } else if (json[p] != ']' && json[p] != '\n' && !array) {
      const std::size_t e = json.find_first_of(",\n", p);
      out += json.substr(p, e - p);
      break;
    }
    if (!array || json[p] == ']' || json[p] == '\n') break;
  }
  return out;
}

// The PNG with a chunk put in front of its first chunk of type `before`.
inline std::vector<std::uint8_t> InsertChunk(const std::vector<std::uint8_t>& png,
                                             const std::vector<std::uint8_t>& chunk,
                                             const std::string& before) {
  std::vector<meta::detail::Chunk> list;
  EXPECT_TRUE(meta::detail::ParsePng(png, &list));
  for (const meta::detail::Chunk& c : list) {
    if (std::string(c.type) != before) continue;
    std::vector<std::uint8_t> out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(c.offset));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(c.offset), png.end());
    return out;
  }
  ADD_FAILURE() << "no " << before;
  return png;
}

}  // namespace meta_test
