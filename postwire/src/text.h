// Small text helpers shared by the protocol code: ASCII case-insensitive
// comparison (keywords, mechanism names and header names are ASCII) and
// blank-separated word lists ("AUTH PLAIN LOGIN", "SASL PLAIN SCRAM-SHA-256").
#pragma once

#include <string_view>

namespace postwire {

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True when the blank-separated list holds the word (case-insensitive).
inline bool ListsWord(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    const std::size_t blank = words.find(' ');
    if (EqualsIgnoringCase(words.substr(0, blank), word)) return true;
    words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
  }
  return false;
}

}  // namespace postwire
