#include "SplitByPattern.h"

std::vector<std::u16string> SplitByPattern(const std::u16string& text, const std::u16string& pattern) {
  std::vector<std::u16string> pieces;
  size_t start = 0;
  if (!pattern.empty()) {
    for (size_t at = text.find(pattern); at != std::u16string::npos; at = text.find(pattern, start)) {
      pieces.push_back(text.substr(start, at - start));
      start = at + pattern.size();
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}
