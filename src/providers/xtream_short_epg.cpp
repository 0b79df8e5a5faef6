/*
 * Turns the provider's short guide answer into programmes ready for storing. Parse walks the
 * listings, reads both time stamps, decodes the base64 texts, cleans them, and merges repeats as
 * it goes. A bad listing is dropped on its own and does not spoil the rest. The functions share no
 * state, so the result depends on the arguments alone.
 */
#include "providers/xtream_short_epg.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include "contract/unicode_text.h"
#include "data/json_numbers.h"
#include "providers/xmltv_reader.h"
#include "security/base64.h"

namespace morvanta::providers {
namespace {

// Gives nullptr for a missing member, which Text accepts as an absent value.
const XtreamPayload* EpgMember(const XtreamPayload& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A JSON number or numeric text, truncated to whole seconds; 0 for anything else, and for values
// that do not fit.
int64_t Seconds(const XtreamPayload* value) {
  const double number = data::JsonNumbers::Read(value);
  // Converting a double outside the int64 range is undefined, so the limits sit just inside 2^63,
  // about 9.223e18. The 0 returned here makes Parse drop the listing, as it wants 0 < start <
  // stop.
  if (!std::isfinite(number) || number <= -9.2e18 || number >= 9.2e18) return 0;
  return static_cast<int64_t>(number);
}

}  // namespace

// The view points into the JSON node, so it is valid only while the payload lives unchanged.
std::optional<std::string_view> XtreamShortEpg::Text(const XtreamPayload* node) {
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return std::string_view(node->get_ref<const std::string&>());
}

std::optional<std::string> XtreamShortEpg::Decode(std::optional<std::string_view> text) {
  if (!text || contract::UnicodeText::IsBlank(*text)) return std::nullopt;
  std::string compact;
  compact.reserve(text->size());
  for (char c : *text) {
    // Base64::Decode refuses white space, so it is taken out first: "SGVs", a line end and "bG8="
    // join to "SGVsbG8=", which decodes to "Hello".
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  auto bytes = security::Base64::Decode(compact);
  if (!bytes) return std::nullopt;
  std::string decoded(bytes->begin(), bytes->end());
  if (!contract::UnicodeText::IsValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::vector<EpgProgramme> XtreamShortEpg::Parse(const XtreamPayload* payload, std::string_view key) {
  std::vector<EpgProgramme> programmes;
  if (key.empty() || payload == nullptr || !payload->is_object()) return programmes;
  const XtreamPayload* listings = EpgMember(*payload, "epg_listings");
  if (listings == nullptr || !listings->is_array()) return programmes;

  // Finds repeats without searching the list. Indexes stay valid because programmes only grows and
  // is never reordered.
  std::map<std::pair<int64_t, std::string>, std::size_t> placed;  // (start, title) → index
  for (const auto& listing : *listings) {
    if (!listing.is_object()) continue;
    const int64_t start = Seconds(EpgMember(listing, "start_timestamp"));
    const int64_t stop = Seconds(EpgMember(listing, "stop_timestamp"));
    if (!(0 < start && start < stop)) continue;
    auto title = Decode(Text(EpgMember(listing, "title")));
    if (!title || contract::UnicodeText::IsBlank(*title)) continue;
    EpgProgramme programme;
    programme.channel_id = std::string(key);
    programme.start_time = start;
    programme.end_time = stop;
    programme.title = EpgParser::Clean(*title);
    programme.description = EpgParser::Clean(Decode(Text(EpgMember(listing, "description"))));
    // The key holds the cleaned title, so titles that become equal by cleaning count as the same.
    // It is built before programme is moved from.
    auto [where, added] = placed.try_emplace({start, programme.title}, programmes.size());
    if (added) {
      programmes.push_back(std::move(programme));
    } else {
      // A repeat overwrites in place: listings A, B, A with equal start and title for both A give
      // two programmes, the later A first.
      programmes[where->second] = std::move(programme);
    }
  }
  return programmes;
}

}  // namespace morvanta::providers
