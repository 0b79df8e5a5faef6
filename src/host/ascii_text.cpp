/*
 * Finds the first and last non-blank characters and returns the view between them.
 */
#include "host/ascii_text.h"

namespace morvanta::host {

std::string_view TrimAsciiWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  // For " ab " first is 1 and last is 2, so the length is 2.
  return text.substr(first, last - first + 1);
}

}  // namespace morvanta::host
