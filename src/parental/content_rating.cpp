#include "parental/content_rating.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contract/json_writer.h"
#include "contract/unicode_text.h"
#include "providers/catalogue_filters.h"

namespace morvanta::parental {
namespace {

const std::unordered_map<std::string, std::int32_t>& RatingWords() {
  static const std::unordered_map<std::string, std::int32_t> words = {
      {"g", 0},      {"u", 0},    {"tv-g", 0},  {"tv-y", 0},  {"all", 0},   {"genel", 0},
      {"pg", 7},     {"tv-pg", 7}, {"tv-y7", 7}, {"tv-14", 13}, {"tv14", 13}, {"r", 18},
      {"ma", 18},    {"tv-ma", 18}, {"nc-17", 18}, {"x", 18},    {"xxx", 18},
  };
  return words;
}

// Scanned in order: every 18 comes before every 16, so a text with both rates 18.
constexpr std::array<std::pair<std::string_view, std::int32_t>, 13> kKeywords = {{
    {"+18", 18}, {"adult", 18}, {"yetiskin", 18}, {"erotik", 18}, {"hentai", 18}, {"softcore", 18},
    {"hardcore", 18}, {"nsfw", 18}, {"horror", 16}, {"korku", 16}, {"thriller", 16}, {"gerilim", 16},
    {"slasher", 16},
}};

// The words FromText looks for (the adult words and the keywords) that are plain ASCII, filed by
// their first letter, so that an ASCII text is rated in one pass without being copied.
struct AsciiWord {
  std::string_view word;  // lower case
  std::int32_t age;
};

class AsciiWords {
 public:
  AsciiWords() {
    for (const std::string& word : providers::CatalogueFilters::FoldedAdultWords()) Add(word, 18);
    for (const auto& [keyword, age] : kKeywords) Add(keyword, age);
  }

  // The highest age of the words `text` holds in any ASCII letter case; none when it holds none.
  // Every byte of `text` must be below 0x80.
  Age Scan(std::string_view text) const {
    Age found;
    const std::size_t size = text.size();
    for (std::size_t at = 0; at < size; ++at) {
      for (const AsciiWord& entry : by_first_[Lower(text[at])]) {
        if (size - at < entry.word.size() || (found && *found >= entry.age)) continue;
        std::size_t i = 1;
        while (i < entry.word.size() && Lower(text[at + i]) == entry.word[i]) ++i;
        if (i == entry.word.size()) {
          found = entry.age;
          if (entry.age >= 18) return found;
        }
      }
    }
    return found;
  }

 private:
  static unsigned char Lower(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
  }
  void Add(std::string_view word, std::int32_t age) {
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return;
    }
    by_first_[static_cast<unsigned char>(word.front())].push_back({word, age});
  }

  std::array<std::vector<AsciiWord>, 128> by_first_;
};

const AsciiWords& AsciiRatingWords() {
  static const AsciiWords words;
  return words;
}

Age KeywordAge(std::string_view lowered) {
  for (const auto& [keyword, age] : kKeywords) {
    if (lowered.find(keyword) != std::string_view::npos) return age;
  }
  return std::nullopt;
}

}  // namespace

Age ContentRating::Parse(std::optional<std::string_view> text) {
  if (!text || contract::UnicodeText::IsBlank(*text)) return std::nullopt;
  // Folded as category names are, so that a capital dotted or a dotless I reads as "i".
  const std::string lowered = providers::CatalogueFilters::Folded(contract::UnicodeText::TrimWhiteSpace(*text));
  const auto& words = RatingWords();
  if (const auto word = words.find(lowered); word != words.end()) return word->second;
  const std::size_t first = lowered.find_first_of("0123456789");
  if (first != std::string::npos) {
    std::size_t last = first;
    while (last < lowered.size() && lowered[last] >= '0' && lowered[last] <= '9') ++last;
    if (last - first <= 2) {
      const std::int32_t value = std::stoi(lowered.substr(first, last - first));
      if (value > 21) return std::nullopt;
      return value;
    }
  }
  return FromText(lowered);
}

Age ContentRating::FromText(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // ASCII text (most of it) folds to its ASCII lower case: every word is looked for in one pass.
  // The highest age found is the answer, as every 18 comes before every 16 in the keyword order.
  if (std::all_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return AsciiRatingWords().Scan(*text);
  }
  if (contract::UnicodeText::IsBlank(*text)) return std::nullopt;
  const std::string folded = providers::CatalogueFilters::Folded(*text);
  if (providers::CatalogueFilters::IsAdultFolded(folded)) return 18;
  return KeywordAge(folded);
}

Age ContentRating::Required(const RatedTexts& texts) {
  Age age = Parse(texts.age_rating);
  age = Higher(age, Parse(texts.age));
  age = Higher(age, FromText(texts.genre));
  age = Higher(age, FromText(texts.name));
  age = Higher(age, FromText(texts.title));
  return Higher(age, FromText(texts.category_name));
}

Age ContentRating::Required(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto member = [&](const char* name) -> std::optional<std::string> {
    const auto it = row.find(name);
    return Text(it == row.end() ? nullptr : &*it);
  };
  return Required(RatedTexts{member("age_rating"), member("age"), member("genre"), member("name"), member("title"), std::nullopt});
}

Age ContentRating::Higher(Age a, Age b) {
  if (a && b) return *a > *b ? a : b;
  return a ? a : b;
}

std::optional<std::string> ContentRating::Text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  std::string text;
  contract::JsonWriter writer(text, contract::JsonEscaping::kMinimal);
  writer.Node(*value);
  if (!text.empty() && (text.front() == '"' || text.back() == '"')) {
    const std::size_t begin = text.find_first_not_of('"');
    if (begin == std::string::npos) return std::string();
    const std::size_t end = text.find_last_not_of('"');
    text = text.substr(begin, end - begin + 1);
  }
  return text;
}

}  // namespace morvanta::parental
