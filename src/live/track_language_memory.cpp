/*
 * Counts how often a profile picked each audio or subtitle tag and returns those picks, most
 * frequent first. Remember writes one row per profile, kind and tag, and Choices reads the rows
 * back for one profile and kind.
 */
#include "live/track_language_memory.h"

#include "contract/unicode_text.h"
#include "host/http_client_text.h"

namespace morvanta::live {

void TrackLanguageMemory::Remember(int64_t profile_id, std::string_view kind, std::string_view tag,
                                   std::stop_token cancel) {
  const std::string_view trimmed = host::TrimWhiteSpace(tag);
  // Blank tags, unknown kinds and non-positive profile ids are ignored silently.
  if (profile_id <= 0 || trimmed.empty() || (kind != "audio" && kind != "subtitle")) return;
  // Selecting through EXISTS writes nothing for a profile that is not in the table. The
  // lower-cased, trimmed tag is part of the key, so " ENG " and "eng" raise the same count.
  database_.Execute(
      "INSERT INTO track_language_choices (profile_id, kind, tag, language, chosen, chosen_at) "
      "SELECT @p0, @p1, @p2, @p3, 1, @p4 WHERE EXISTS (SELECT 1 FROM profiles WHERE id = @p0) "
      "ON CONFLICT (profile_id, kind, tag) DO UPDATE SET chosen = chosen + 1, "
      "chosen_at = excluded.chosen_at, language = excluded.language",
      {profile_id, kind, contract::UnicodeText::ToLowerInvariant(trimmed),
       PreferredTracks::Normalize(tag).value_or(""), clock_.UnixSeconds()},
      std::move(cancel));
}

std::vector<LanguageChoice> TrackLanguageMemory::Choices(int64_t profile_id, std::string_view kind,
                                                         std::stop_token cancel) {
  std::vector<LanguageChoice> choices;
  if (profile_id <= 0) return choices;
  const auto rows = database_.Query(
      "SELECT tag, language, chosen FROM track_language_choices WHERE profile_id = @p0 AND kind = @p1 "
      "ORDER BY chosen DESC, chosen_at DESC",
      {profile_id, kind}, std::move(cancel));
  // A column of an unexpected type leaves that field at its default instead of throwing.
  for (const auto& row : rows) {
    LanguageChoice choice;
    if (row["tag"].is_string()) choice.tag = row["tag"].get<std::string>();
    if (row["language"].is_string()) choice.language = row["language"].get<std::string>();
    if (row["chosen"].is_number_integer()) choice.chosen = row["chosen"].get<int64_t>();
    choices.push_back(std::move(choice));
  }
  return choices;
}

}  // namespace morvanta::live
