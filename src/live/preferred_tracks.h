#pragma once
// Language labels of audio and subtitle tracks turned into one canonical code (eng, English,
// en-US and "English (Forced)" are all "en"), and the choice of the track to pre-select from
// what a viewer profile chose before. Pure functions over read-only tables.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvanta::live {

// One remembered choice of a profile: the label as chosen, its canonical code (or ""), and how
// many times it was chosen.
struct LanguageChoice {
  std::string tag;
  std::string language;
  int64_t chosen = 0;

  bool operator==(const LanguageChoice&) const = default;
};
std::ostream& operator<<(std::ostream& out, const LanguageChoice& choice);

class PreferredTracks {
 public:
  using Json = nlohmann::ordered_json;

  // The canonical code of a label: the alias table's code for its head (the label trimmed, cut
  // at the first of - _ blank ( ) , / ; [ ], trimmed again and lower-cased), else the head
  // itself when it is exactly two ASCII letters; none otherwise.
  static std::optional<std::string> Normalize(std::string_view label);
  // 2 to 8 characters after trimming, ASCII letters and at most one "-" between two parts of at
  // least two letters each.
  static bool IsLanguageTag(std::string_view text);
  // The tag trimmed and lower-cased when IsLanguageTag holds; none otherwise. No aliases.
  static std::optional<std::string> Canonical(std::string_view text);
  // {"audio": index, "subtitle": index}: the track to pre-select in each of "audio_tracks" and
  // "subtitle_tracks" of `tracks`, from the choices (most chosen first; "off" gives -1), else
  // from the profile's language; null when nothing fits.
  static Json Counted(const Json& tracks, const std::optional<std::string>& language,
                      const std::vector<LanguageChoice>& audio_choices,
                      const std::vector<LanguageChoice>& subtitle_choices);

  // The trimmed label cut at the first separator, trimmed again and lower-cased; none when empty.
  static std::optional<std::string> HeadOf(std::string_view label);
  // The tags of `choices` grouped by language (or "off", or the tag itself) and ordered by how
  // often each group was chosen (most first, then by key); each group gives its most chosen tag.
  static std::vector<std::string> InOrderOfHowOftenItWasChosen(const std::vector<LanguageChoice>& choices);

 private:
  static std::optional<int32_t> Pick(const Json& tracks, const std::optional<std::string>& language);
  static std::optional<int32_t> PickCounted(const Json& tracks, const std::vector<LanguageChoice>& choices,
                                            const std::optional<std::string>& language);
  static std::optional<int32_t> ExactlyThatTag(const Json& tracks, std::string_view tag);
  static std::optional<int32_t> MatchOn(const Json& tracks, std::string_view code, std::string_view member);
  static std::optional<int32_t> NumberOf(const Json* value);
  static Json Index(std::optional<int32_t> index);
  static std::optional<std::string> Text(const Json* value);
};

}  // namespace morvanta::live
