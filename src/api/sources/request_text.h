#pragma once
// Small checks of request text shared by the handlers of this group.
#include <optional>
#include <string>

#include "contract/unicode_text.h"

namespace morvanta::api::sources {

// True for none, the empty text and text of Unicode white space only.
inline bool IsBlank(const std::optional<std::string>& text) {
  return !text || contract::UnicodeText::IsBlank(*text);
}

}  // namespace morvanta::api::sources
