#pragma once
// The provider's short per-channel guide ("get_short_epg"): its listings as programmes.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/epg_programme.h"
#include "providers/xtream_answer.h"

namespace morvanta::providers {

// The JSON type of provider answers.
using XtreamPayload = std::remove_const_t<decltype(XtreamAnswer::payload)::element_type>;

class XtreamShortEpg {
 public:
  // The listings of `payload` under the guide key `key`, in order. Empty for an empty key, a payload
  // that is not an object, or "epg_listings" that is not an array. A listing is dropped unless
  // 0 < "start_timestamp" < "stop_timestamp" (numbers or numeric text, whole seconds) and its
  // "title" decodes to text that is not blank; an undecodable "description" becomes "". A listing
  // with the title and start of an earlier one takes that one's place.
  static std::vector<EpgProgramme> Parse(const XtreamPayload* payload, std::string_view key);

  // Standard base64 of strict UTF-8 text, decoded; none for absent or blank text, text that is
  // not base64 (blanks and line ends inside are ignored) or bytes that are not valid UTF-8.
  static std::optional<std::string> Decode(std::optional<std::string_view> text);

  // The text of a JSON string value; none for anything else.
  static std::optional<std::string_view> Text(const XtreamPayload* node);
};

}  // namespace morvanta::providers
