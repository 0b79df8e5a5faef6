#pragma once
// Small checks of request text shared by the handlers of this group.
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::api::sources {

// ASCII white space: blank, tab, line ends, vertical tab, form feed.
inline bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// True for none, the empty text and text of white space only.
inline bool IsBlank(const std::optional<std::string>& text) {
  if (!text) return true;
  for (const char c : *text) {
    if (!IsBlankChar(c)) return false;
  }
  return true;
}

}  // namespace morvanta::api::sources
