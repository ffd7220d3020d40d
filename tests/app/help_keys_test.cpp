// The list of keys the help window shows, read from the text the program
// carries (docs/keys.txt).
#include "ui/help_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using ui::KeySection;
using ui::ParseKeyList;

TEST(HelpKeys, ReadsSectionsRowsAndContinuations) {
  const struct {
    const char* name;
    const char* text;
    const char* want;  // sections as "title|keys=action|..." joined by "#"
  } cases[] = {
      {"one section", "Viewer\n  F1      keyboard shortcuts\n", "Viewer|F1=keyboard shortcuts"},
      {"CRLF and blank lines", "A\r\n\r\n  Esc  close\r\n\r\nB\r\n  Tab  next\r\n",
       "A|Esc=close#B|Tab=next"},
      {"keys with single spaces", "V\n  Ctrl + wheel   zoom in or out\n",
       "V|Ctrl + wheel=zoom in or out"},
      {"a continued action", "M\n  Ctrl+S   save: only the\n           metadata\n",
       "M|Ctrl+S=save: only the|=metadata"},
      {"a row without an action", "M\n  Drag\n", "M|Drag="},
      {"rows before any heading", "  F1  help\nV\n  0  fit\n", "|F1=help#V|0=fit"},
      {"an empty section is dropped", "Empty\nV\n  1  100 %\n", "V|1=100 %"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const KeySection& s : ParseKeyList(c.text)) {
      if (!got.empty()) got += "#";
      got += s.title;
      for (const auto& r : s.rows) got += "|" + r.keys + "=" + r.action;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The shipped list reads as the help window needs it: the viewer first, every
// row with keys has an action, and the keys users look for are there.
TEST(HelpKeys, TheShippedListReads) {
  std::ifstream in(NORVANE_FIXTURES "/../../docs/keys.txt", std::ios::binary);
  ASSERT_TRUE(in) << "docs/keys.txt";
  std::stringstream s;
  s << in.rdbuf();
  const auto sections = ParseKeyList(s.str());
  ASSERT_GE(sections.size(), 2u);
  EXPECT_EQ(sections[0].title, "Viewer");
  std::string keys;
  for (const auto& section : sections) {
    for (const auto& r : section.rows) {
      if (!r.keys.empty()) {
        EXPECT_FALSE(r.action.empty()) << r.keys;
      }
      keys += r.keys + "\n";
    }
  }
  for (const char* k : {"F1", "F11", "Ctrl+S", "Ctrl+C", "Delete", "Esc"}) {
    EXPECT_NE(keys.find(k), std::string::npos) << k;
  }
}

}  // namespace
