// The list of keys and mouse actions as the program carries it: a plain text
// (also the users' README's list) of sections, each a heading line followed
// by indented rows "keys  action"; a row indented further continues the
// action above it. Portable, so the reading is tested natively.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct KeyRow {
  std::string keys;  // empty: the action continues the row above
  std::string action;
};

struct KeySection {
  std::string title;
  std::vector<KeyRow> rows;
};

// Reads the list (UTF-8, LF or CRLF). Rows before the first heading go to a
// section without a title; empty sections are dropped.
std::vector<KeySection> ParseKeyList(std::string_view text);

}  // namespace ui
