/*
 * Looks up an item's languages in `content_tracks` and falls back to track discovery only when no
 * row exists and the caller allows learning. On that path the discovered track lists are reduced
 * to language codes, joined with commas, written to the table and returned. On later calls the row
 * is split back into lists, so Joined and Split must agree on the separator and a code must not
 * contain a comma.
 */
#include "live/track_catalogue.h"

#include <algorithm>

#include "host/http_client_text.h"
#include "live/preferred_tracks.h"

namespace morvanta::live {
namespace {

using Json = nlohmann::ordered_json;

// A JSON string's text; nothing for any other value.
std::optional<std::string> StringOf(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string Joined(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  return joined;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ContentLanguages& languages) {
  return out << "ContentLanguages { Audio = [" << Joined(languages.audio) << "], Subtitle = ["
             << Joined(languages.subtitle) << "], Known = " << (languages.known ? "True" : "False") << " }";
}

// Without a comma left, `substr(0, npos)` takes the whole remainder, so the last piece is handled
// before the loop ends. "en, ,de" gives "en" and "de"; an empty text gives an empty list.
std::vector<std::string> TrackCatalogue::Split(std::string_view joined) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = joined.find(',');
    const std::string_view piece = host::TrimWhiteSpace(joined.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
  return pieces;
}

std::vector<std::string> TrackCatalogue::LanguagesIn(const Json* tracks) {
  std::vector<std::string> languages;
  if (tracks == nullptr || !tracks->is_array()) return languages;
  for (const auto& track : *tracks) {
    if (!track.is_object()) continue;
    std::optional<std::string> language;
    // The title is consulted only if the language member is absent, is not a string or cannot be
    // normalised. A track that yields nothing from either is left out.
    if (const auto text = StringOf(TrackDiscovery::Member(track, "language"))) language = PreferredTracks::Normalize(*text);
    if (!language) {
      if (const auto title = StringOf(TrackDiscovery::Member(track, "title"))) language = PreferredTracks::Normalize(*title);
    }
    // Comparison happens after normalising, so two spellings that normalise to one code are kept
    // once, at the place of the first.
    if (language && std::find(languages.begin(), languages.end(), *language) == languages.end()) {
      languages.push_back(std::move(*language));
    }
  }
  return languages;
}

ContentLanguages TrackCatalogue::Languages(const Json& server, std::string_view content_type, int64_t content_id,
                                           bool learn, std::stop_token cancel) {
  const int64_t server_id = TrackDiscovery::Number(TrackDiscovery::Member(server, "id")).value_or(0);
  const auto row = database_.QuerySingle(
      "SELECT audio, subtitle FROM content_tracks WHERE server_id = @p0 AND content_type = @p1 AND content_id = @p2",
      {server_id, content_type, content_id}, cancel);
  // The row's existence decides, not its contents: two empty columns still answer as known, so an
  // item without recognisable languages is not discovered again.
  if (row) {
    return {Split(StringOf(TrackDiscovery::Member(*row, "audio")).value_or("")),
            Split(StringOf(TrackDiscovery::Member(*row, "subtitle")).value_or("")), true};
  }
  if (!learn) return {{}, {}, false};
  // `tracks` must stay alive while both lists are read, because Member returns pointers into it.
  const Json tracks = discovery_.Tracks(server, content_type, content_id, cancel, true);
  ContentLanguages languages{LanguagesIn(TrackDiscovery::Member(tracks, "audio_tracks")),
                             LanguagesIn(TrackDiscovery::Member(tracks, "subtitle_tracks")), true};
  // The upsert lets a second caller that learned the same item meanwhile replace the row instead
  // of failing on the key.
  database_.Execute(
      "INSERT INTO content_tracks (server_id, content_type, content_id, audio, subtitle, learned_at) "
      "VALUES (@p0, @p1, @p2, @p3, @p4, @p5) "
      "ON CONFLICT (server_id, content_type, content_id) DO UPDATE SET audio = excluded.audio, "
      "subtitle = excluded.subtitle, learned_at = excluded.learned_at",
      {server_id, content_type, content_id, Joined(languages.audio), Joined(languages.subtitle), clock_.UnixSeconds()},
      std::move(cancel));
  return languages;
}

}  // namespace morvanta::live
