/*
 * Splits a raw query into decoded pairs kept in request order, duplicates included; Get joins them
 * only when asked.
 */
#include "contract/query_string.h"

#include "contract/unicode_text.h"
#include "host/http_message.h"
#include "host/url.h"

namespace morvanta::contract {

QueryString QueryString::Parse(std::string_view raw) {
  QueryString query;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Decoding comes after splitting, so an encoded "%26" or "%3D" ends up inside the text and
    // does not act as a separator.
    query.entries_.emplace_back(UnicodeText::ToValidUtf8(host::PercentDecode(name, true)),
                                UnicodeText::ToValidUtf8(host::PercentDecode(value, true)));
  }
  return query;
}

std::optional<std::string> QueryString::Get(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [key, value] : entries_) {
    if (!host::EqualsIgnoreCase(key, name)) continue;
    // Set before the empty check, so a key present without a value differs from an absent one.
    // "a=1&a=&a=2" gives "1,2".
    if (!joined) joined.emplace();
    if (value.empty()) continue;
    if (!joined->empty()) joined->push_back(',');
    joined->append(value);
  }
  return joined;
}

}  // namespace morvanta::contract
