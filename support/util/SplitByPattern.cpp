/*
 * Splits text at separators: the wide form looks for a literal substring, the narrow form for
 * matches of an ECMAScript regular expression. Both cut pieces from a running start offset and add
 * the tail only when characters remain after the last separator.
 */
#include "SplitByPattern.h"

#include <regex>

std::vector<std::u16string> SplitByPattern(const std::u16string& text, const std::u16string& pattern) {
  std::vector<std::u16string> pieces;
  size_t start = 0;
  if (!pattern.empty()) {
    // Each search resumes at start, just past the previous separator, so matches never overlap:
    // "a,,b" split at "," gives "a", "", "b".
    for (size_t at = text.find(pattern); at != std::u16string::npos; at = text.find(pattern, start)) {
      pieces.push_back(text.substr(start, at - start));
      start = at + pattern.size();
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string> SplitByPatternNarrow(const std::string& text, const std::string& pattern) {
  std::vector<std::string> pieces;
  size_t start = 0;
  if (!pattern.empty()) {
    try {
      const std::regex separator(pattern, std::regex::ECMAScript);
      for (auto it = std::sregex_iterator(text.begin(), text.end(), separator); it != std::sregex_iterator(); ++it) {
        // Empty matches are skipped, so they neither add pieces nor move start.
        if (it->length() == 0) continue;
        const size_t at = static_cast<size_t>(it->position());
        pieces.push_back(text.substr(start, at - start));
        start = at + static_cast<size_t>(it->length());
      }
    } catch (const std::regex_error&) {
      // Any regex error drops what was gathered and resets start, so the whole text comes back as
      // one piece.
      pieces.clear();
      start = 0;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}
