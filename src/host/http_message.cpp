/*
 * Looks headers up by a linear scan that folds only ASCII letters, so repeated lines are joined in
 * list order.
 */
#include "host/http_message.h"

namespace morvanta::host {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII capitals sit 32 below their small letters ('A' is 65, 'a' 97); other bytes pass
    // unchanged, whatever the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> Request::Header(std::string_view name) const { return JoinedHeader(headers, name); }

std::optional<std::string> JoinedHeader(const HeaderList& headers, std::string_view name) {
  std::optional<std::string> joined;
  for (const auto& [key, value] : headers) {
    if (!EqualsIgnoreCase(key, name)) continue;
    // Tests for presence, not emptiness: the values "" and "b" give ",b".
    if (joined) {
      joined->push_back(',');
      joined->append(value);
    } else {
      joined = value;
    }
  }
  return joined;
}

std::size_t Request::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers)
    if (EqualsIgnoreCase(key, name)) ++n;
  return n;
}

}  // namespace morvanta::host
