#pragma once
// The fixed regular expressions that recognise provider text: edition and quality markers in
// film titles, the characters the full-text query syntax reserves, M3U attributes and a country
// prefix at the head of a channel name. Each is compiled once, on first use, and shared by every
// thread; none is ever built from outside input.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::contract {

class SharedRegex {
 public:
  // One match: where it lies in the searched text and the text of each numbered group
  // (group 0 is the whole match; a group that took no part is none).
  struct Match {
    std::size_t position = 0;
    std::size_t length = 0;
    std::vector<std::optional<std::string>> groups;

    // The text of group `n`, or the empty text when it took no part or does not exist.
    std::string Group(std::size_t n) const;
  };

  // A bracketed or parenthesised part, or a whole-word edition or quality marker (4k, uhd, fhd, hd,
  // sd, 1080p, 720p, 2160p, bluray, remux, tr sub, altyazi, altyazılı, dublaj); letter case ignored.
  static const SharedRegex& EditionMarkers_0();
  // Any one of the characters  " * ( ) : ^ -  that the full-text query syntax reserves.
  static const SharedRegex& FtsSpecials_1();
  // What EditionMarkers_0 matches, and the whole words imax and sinema çekim.
  static const SharedRegex& EditionMarkers_2();
  // key="value" of an M3U attribute line: group 1 the key (word characters and "-"), group 2 the value.
  static const SharedRegex& AttributeRegex_3();
  // At the very start only: two to four letters or digits (group 1), optional white space, "|" or ":",
  // optional white space.
  static const SharedRegex& CountryPrefix_4();

  ~SharedRegex();
  SharedRegex(const SharedRegex&) = delete;
  SharedRegex& operator=(const SharedRegex&) = delete;

  // True when the expression matches somewhere in `text`.
  bool IsMatch(std::string_view text) const;

  // The first match, or none.
  std::optional<Match> Find(std::string_view text) const;

  // Every match from left to right; each search resumes after the previous match.
  std::vector<Match> FindAll(std::string_view text) const;

  // `text` with every match replaced by `replacement`, in which "$0" to "$9" stand for the
  // numbered groups (empty when they took no part) and "$$" for one "$".
  std::string Replace(std::string_view text, std::string_view replacement) const;

  // Text that is not valid UTF-8 is searched as if every ill-formed byte sequence were U+FFFD;
  // positions then refer to that repaired text.

 private:
  struct Compiled;
  SharedRegex(std::string_view pattern, bool ignore_case);
  template <typename OnMatch>
  void Scan(std::string_view text, bool all, OnMatch on_match) const;

  std::unique_ptr<Compiled> compiled_;
};

}  // namespace morvanta::contract
