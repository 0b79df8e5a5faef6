/*
 * Turns free-form language labels into comparable codes and uses them to choose which audio and
 * subtitle track to pre-select. Counted handles the two track lists separately through
 * PickCounted, which ranks a profile's past choices with InOrderOfHowOftenItWasChosen, looks for a
 * track for each in turn, and falls back to Pick with the profile's language. Stored choices and
 * track labels both go through Normalize, so "eng" on one side meets "English" on the other. The
 * functions keep no state apart from the alias table, which is built on first use and then only
 * read.
 */
#include "live/preferred_tracks.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "contract/unicode_text.h"
#include "host/http_client_text.h"

namespace morvanta::live {
namespace {

using contract::UnicodeText;

// Canonical code → the lower-case labels that mean it. "dod" under "bn" is kept because stored
// choices may hold it; "ben" is Bengali's own three-letter code.
const std::unordered_map<std::string, std::string>& Aliases() {
  // The static local is initialised once, even when several threads arrive together, and is never
  // changed afterwards, so readers need no lock.
  static const std::unordered_map<std::string, std::string> aliases = [] {
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
        {"tr", {"tr", "tur", "turkish", "turkce", "türkçe"}},
        {"en", {"en", "eng", "english", "ingilizce"}},
        {"de", {"de", "ger", "deu", "german", "almanca"}},
        {"fr", {"fr", "fre", "fra", "french", "fransizca"}},
        {"es", {"es", "spa", "spanish", "ispanyolca"}},
        {"it", {"it", "ita", "italian"}},
        {"ru", {"ru", "rus", "russian"}},
        {"ar", {"ar", "ara", "arabic", "arapca"}},
        {"pt", {"pt", "por", "portuguese"}},
        {"nl", {"nl", "dut", "nld", "dutch"}},
        {"el", {"el", "gre", "ell", "greek"}},
        {"ku", {"ku", "kur", "kurdish"}},
        {"az", {"az", "aze"}},
        {"fa", {"fa", "per", "fas", "persian"}},
        {"ja", {"ja", "jpn", "japanese"}},
        {"ko", {"ko", "kor", "korean"}},
        {"zh", {"zh", "chi", "zho", "chinese"}},
        {"hi", {"hi", "hin"}},
        {"pl", {"pl", "pol"}},
        {"ro", {"ro", "rum", "ron"}},
        {"bg", {"bg", "bul"}},
        {"sr", {"sr", "srp"}},
        {"hr", {"hr", "hrv"}},
        {"bs", {"bs", "bos"}},
        {"sv", {"sv", "swe"}},
        {"no", {"nb", "no", "nor"}},
        {"da", {"da", "dan"}},
        {"fi", {"fi", "fin"}},
        {"he", {"he", "heb"}},
        {"hu", {"hu", "hun"}},
        {"cs", {"cs", "cze", "ces"}},
        {"sq", {"sq", "alb", "sqi"}},
        {"bn", {"bn", "ben", "dod"}},
        {"uk", {"uk", "ukr"}},
        {"ur", {"ur", "urd"}},
    };
    std::unordered_map<std::string, std::string> map;
    for (const auto& [code, keys] : table) {
      // Keys are lower-cased because HeadOf lower-cases what is looked up. emplace keeps the first
      // entry, so a label listed under two codes would stay with the earlier row.
      for (const auto key : keys) map.emplace(UnicodeText::ToLowerInvariant(key), code);
    }
    return map;
  }();
  return aliases;
}

// All of these are ASCII, so cutting at one never splits a multi-byte UTF-8 character.
constexpr std::string_view kSeparators = "-_ (),/;[]";

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "türkçe" is 8 bytes but 6
// characters.
std::size_t CharacterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Lower(std::string_view text) { return UnicodeText::ToLowerInvariant(text); }

}  // namespace

std::ostream& operator<<(std::ostream& out, const LanguageChoice& choice) {
  return out << "LanguageChoice { Tag = " << choice.tag << ", Language = " << choice.language
             << ", Chosen = " << choice.chosen << " }";
}

// "English (Forced)" is cut at the blank and gives "english". A label that begins with a
// separator, such as "(Forced)", has an empty head and gives none.
std::optional<std::string> PreferredTracks::HeadOf(std::string_view label) {
  std::string_view head = host::TrimWhiteSpace(label);
  if (head.empty()) return std::nullopt;
  if (const auto cut = head.find_first_of(kSeparators); cut != std::string_view::npos) head = head.substr(0, cut);
  // The cut can leave white space that is not itself a separator: a tab before "(" would otherwise
  // stay on the head and make the alias lookup miss.
  head = host::TrimWhiteSpace(head);
  if (head.empty()) return std::nullopt;
  return Lower(head);
}

// "en-US" has the head "en" and gives "en"; "lt" is not in the table but passes as two letters;
// "klingon" gives none.
std::optional<std::string> PreferredTracks::Normalize(std::string_view label) {
  auto head = HeadOf(label);
  if (!head) return std::nullopt;
  const auto& aliases = Aliases();
  if (const auto it = aliases.find(*head); it != aliases.end()) return it->second;
  // size() counts bytes, so a single two-byte character gets this far and is turned away by the
  // letter tests.
  if (head->size() == 2 && IsAsciiLetter((*head)[0]) && IsAsciiLetter((*head)[1])) return head;
  return std::nullopt;
}

// "pt-BR" passes with two parts. "en-" fails on its empty second part, "a-bc" on its one-letter
// first part, and "en-us-xx" on its third.
bool PreferredTracks::IsLanguageTag(std::string_view text) {
  const std::string_view tag = host::TrimWhiteSpace(text);
  const std::size_t length = CharacterCount(tag);
  if (length < 2 || length > 8) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = tag.find('-', start);
    const std::string_view part = tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (++parts > 2 || CharacterCount(part) < 2) return false;
    if (end == std::string_view::npos) break;
    // After a trailing "-" this equals tag.size(), which substr still accepts, giving an empty
    // part that the length test rejects.
    start = end + 1;
  }
  // The loop checks only lengths and the number of parts; this is what rejects digits and other
  // characters, as in "e1".
  return std::all_of(tag.begin(), tag.end(), [](char c) { return IsAsciiLetter(c) || c == '-'; });
}

std::optional<std::string> PreferredTracks::Canonical(std::string_view text) {
  if (!IsLanguageTag(text)) return std::nullopt;
  return Lower(host::TrimWhiteSpace(text));
}

// The type is tested first because get<std::string> throws on a value that is not a string.
std::optional<std::string> PreferredTracks::Text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Gives none for anything that does not fit int32_t exactly as an integer, including
// floating-point values such as 2.0, so FirstTrack falls back to the position.
std::optional<int32_t> PreferredTracks::NumberOf(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned values come first because is_number_integer holds for them too, and reading one above
  // the int64_t range as signed would wrap it.
  if (value->is_number_unsigned()) {
    const auto number = value->get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(number);
  }
  if (value->is_number_integer()) {
    const auto number = value->get<int64_t>();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(number);
  }
  return std::nullopt;
}

namespace {

// The pointer refers into `object` and is good only while that object lives unchanged. Callers
// check that it is an object beforehand.
const PreferredTracks::Json* Member(const PreferredTracks::Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Walks the object elements of `tracks`, position counted among them; the first for which
// `matches` holds gives its "index" member, or its position when that is not a 32-bit integer.
template <class Matches, class NumberOf>
std::optional<int32_t> FirstTrack(const PreferredTracks::Json& tracks, Matches matches, NumberOf number_of) {
  if (!tracks.is_array()) return std::nullopt;
  int32_t position = 0;
  for (const auto& track : tracks) {
    // Skipped elements do not advance the position: in [null, A, B], a match on B without an
    // "index" gives 1, not 2.
    if (!track.is_object()) continue;
    if (matches(track)) return number_of(Member(track, "index")).value_or(position);
    ++position;
  }
  return std::nullopt;
}

}  // namespace

// Only the head of the member's text counts: a title "English (Forced)" matches "en", while
// "Director English" has the head "director" and does not.
std::optional<int32_t> PreferredTracks::MatchOn(const Json& tracks, std::string_view code, std::string_view member) {
  return FirstTrack(
      tracks,
      [&](const Json& track) {
        const auto text = Text(Member(track, member));
        if (!text) return false;
        const auto normalized = Normalize(*text);
        return normalized && *normalized == code;
      },
      &NumberOf);
}

// Only the track's side is trimmed here, so `tag` must arrive trimmed, as the tags from
// InOrderOfHowOftenItWasChosen do. Without aliases or cutting, "pt-br" finds "pt-BR" but not "pt".
std::optional<int32_t> PreferredTracks::ExactlyThatTag(const Json& tracks, std::string_view tag) {
  return FirstTrack(
      tracks,
      [&](const Json& track) {
        const auto text = Text(Member(track, "language"));
        return text && UnicodeText::EqualsIgnoreCase(host::TrimWhiteSpace(*text), tag);
      },
      &NumberOf);
}

std::optional<int32_t> PreferredTracks::Pick(const Json& tracks, const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  const auto code = Normalize(*language);
  if (!code || !tracks.is_array()) return std::nullopt;
  // Every track's language is tried before any title, so a later track with the right language
  // wins over an earlier one that only has a fitting title.
  if (auto index = MatchOn(tracks, *code, "language")) return index;
  return MatchOn(tracks, *code, "title");
}

// For example, en-US chosen 3 times, eng 4 times and tr 5 times form the groups en (7) and tr (5),
// giving "eng", "tr".
std::vector<std::string> PreferredTracks::InOrderOfHowOftenItWasChosen(const std::vector<LanguageChoice>& choices) {
  struct Group {
    int64_t total = 0;
    std::string best_tag;
    int64_t best_chosen = 0;
    bool has_best = false;
  };
  std::map<std::string, Group> groups;  // by folded key
  std::map<std::string, std::string> spelling;  // folded key → the key as first met
  for (const auto& choice : choices) {
    const std::string tag = Lower(host::TrimWhiteSpace(choice.tag));
    if (tag.empty()) continue;
    // A label without a code forms a group under its own lower-case text, so it can still be found
    // by ExactlyThatTag.
    const std::string key = tag == "off" ? tag : Normalize(tag).value_or(tag);
    const std::string folded = UnicodeText::FoldCase(key);
    spelling.try_emplace(folded, key);
    Group& group = groups[folded];
    group.total += choice.chosen;
    // On equal counts the tag met first stays. has_best lets the first tag in whatever its count,
    // even 0.
    if (!group.has_best || choice.chosen > group.best_chosen) {
      group.best_tag = tag;
      group.best_chosen = choice.chosen;
      group.has_best = true;
    }
  }
  std::vector<std::pair<std::string, const Group*>> ordered;
  ordered.reserve(groups.size());
  // The pointers stay valid because std::map does not move its nodes and `groups` is not changed
  // after this point.
  for (const auto& [folded, group] : groups) ordered.emplace_back(spelling[folded], &group);
  // Equal totals are ordered by key, which differs between groups, so the result does not depend
  // on how sort places equal elements.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.second->total != b.second->total) return a.second->total > b.second->total;
    return a.first < b.first;
  });
  std::vector<std::string> tags;
  tags.reserve(ordered.size());
  for (const auto& entry : ordered) tags.push_back(entry.second->best_tag);
  return tags;
}

std::optional<int32_t> PreferredTracks::PickCounted(const Json& tracks, const std::vector<LanguageChoice>& choices,
                                                    const std::optional<std::string>& language) {
  if (!tracks.is_array()) return std::nullopt;
  for (const auto& tag : InOrderOfHowOftenItWasChosen(choices)) {
    // "off" ends the search at its rank: languages chosen less often and the profile's language
    // are no longer consulted.
    if (tag == "off") return -1;
    // The exact tag goes first, so a viewer who chose "pt-br" gets that track even when a plain
    // "pt" track precedes it. A tag without a code has only this chance.
    if (auto index = ExactlyThatTag(tracks, tag)) return index;
    if (const auto code = Normalize(tag)) {
      if (auto index = MatchOn(tracks, *code, "language")) return index;
      if (auto index = MatchOn(tracks, *code, "title")) return index;
    }
  }
  // Reached when there are no usable choices or none of them fits a track.
  return Pick(tracks, language);
}

// 0 is a real index and -1 means off, so "no track" needs a null of its own.
PreferredTracks::Json PreferredTracks::Index(std::optional<int32_t> index) {
  return index ? Json(*index) : Json(nullptr);
}

PreferredTracks::Json PreferredTracks::Counted(const Json& tracks, const std::optional<std::string>& language,
                                               const std::vector<LanguageChoice>& audio_choices,
                                               const std::vector<LanguageChoice>& subtitle_choices) {
  // A null value stands in for a missing list. PickCounted rejects whatever is not an array before
  // it looks at the choices, so that side is null even when "off" ranks first; an empty array
  // still gives -1.
  static const Json kAbsent;
  const Json* audio = tracks.is_object() ? Member(tracks, "audio_tracks") : nullptr;
  const Json* subtitles = tracks.is_object() ? Member(tracks, "subtitle_tracks") : nullptr;
  Json answer = Json::object();
  answer["audio"] = Index(PickCounted(audio ? *audio : kAbsent, audio_choices, language));
  answer["subtitle"] = Index(PickCounted(subtitles ? *subtitles : kAbsent, subtitle_choices, language));
  return answer;
}

}  // namespace morvanta::live
