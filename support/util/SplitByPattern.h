// Splitting wide text at a separator, shared by the driver and the adapter.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

// The pieces of `text` between the matches of `pattern`, in order: an empty piece at the start or
// between two adjacent separators is kept, none after a final separator. An empty pattern never
// matches (the whole text is one piece); an empty text has no pieces.
std::vector<std::u16string> SplitByPattern(const std::u16string& text, const std::u16string& pattern);
// The same for narrow text, where the pattern is a regular expression (ECMAScript grammar). A
// pattern that is not a valid expression, or a match of no characters, splits nothing.
std::vector<std::string> SplitByPatternNarrow(const std::string& text, const std::string& pattern);
