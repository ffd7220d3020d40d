#include "ui/help_keys.h"

namespace ui {
namespace {

// A row's keys are indented by two spaces; more than this marks a line that
// continues the action of the row above.
constexpr std::size_t kContinuationIndent = 4;

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::vector<KeySection> ParseKeyList(std::string_view text) {
  std::vector<KeySection> sections;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimRight(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == 0) {
      sections.push_back({std::string(line), {}});
      continue;
    }
    if (sections.empty()) sections.push_back({});
    std::vector<KeyRow>& rows = sections.back().rows;
    const std::string_view body = line.substr(indent);
    if (indent > kContinuationIndent) {
      rows.push_back({"", std::string(body)});
      continue;
    }
    // The keys end at the first run of two spaces.
    const std::size_t gap = body.find("  ");
    if (gap == std::string_view::npos) {
      rows.push_back({std::string(body), ""});
      continue;
    }
    const std::size_t action = body.find_first_not_of(' ', gap);
    rows.push_back({std::string(body.substr(0, gap)), std::string(body.substr(action))});
  }
  std::vector<KeySection> kept;
  for (KeySection& s : sections) {
    if (!s.rows.empty()) kept.push_back(std::move(s));
  }
  return kept;
}

}  // namespace ui
