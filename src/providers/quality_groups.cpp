/*
 * Splits channel names into a base name and a quality label, then groups rows that share a base
 * name. Split normalises the name, takes quality words off its right end and tidies what is left;
 * Fill stores the outcome in the rows. Group reads the stored "base_name" and "quality" and does
 * not work them out itself, so rows need Fill first. Words are matched against constant tables
 * through case-folded keys.
 */
#include "providers/quality_groups.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "contract/shared_regex.h"
#include "contract/unicode_text.h"

namespace morvanta::providers {
namespace {

using contract::UnicodeText;
using Json = nlohmann::ordered_json;

constexpr std::string_view k4K = "4K", kFhd = "FHD", kHd = "HD", kSd = "SD";
// The position in this array is the rank, so reordering it changes which row leads a group.
constexpr std::array<std::string_view, 4> kQualityOrder = {k4K, kFhd, kHd, kSd};

struct Tables {
  // Keys and labels are views of string constants, so they stay valid as long as the tables. A key
  // must be written in folded (lower) case and take at most kLongestKey bytes, otherwise Lookup
  // can never find it.
  std::unordered_map<std::string_view, std::string_view> quality_words;
  std::unordered_map<std::string_view, std::string_view> extra_tags;

  Tables() {
    for (auto word : {"4k", "uhd", "4kuhd", "uhd4k", "2160", "2160p", "2160i"}) quality_words.emplace(word, k4K);
    for (auto word : {"fhd", "fullhd", "1080", "1080p", "1080i"}) quality_words.emplace(word, kFhd);
    for (auto word : {"hd", "hq", "hdtv", "720", "720p", "720i"}) quality_words.emplace(word, kHd);
    for (auto word : {"sd", "ld", "low", "480", "480p", "576", "576p"}) quality_words.emplace(word, kSd);
    extra_tags.emplace("raw", "RAW");
    extra_tags.emplace("avrupa", "Avrupa");
    extra_tags.emplace("europe", "Avrupa");
    extra_tags.emplace("\xC2\xB0", "2. kopya");  // the degree sign marks a second copy
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

// The plain character of a superscript digit or a modifier letter (small ones become capitals),
// or 0 when the code point is none of them.
char PlainOf(char32_t c) {
  switch (c) {
    case 0x1D2C: return 'A';
    case 0x1D30: return 'D';
    case 0x1D31: return 'E';
    case 0x1D33: return 'G';
    case 0x1D34: return 'H';
    case 0x1D35: return 'I';
    case 0x1D37: return 'K';
    case 0x1D38: return 'L';
    case 0x1D3C: return 'O';
    case 0x1D3E: return 'P';
    case 0x1D3F: return 'R';
    case 0x1D40: return 'T';
    case 0x1D41: return 'U';
    case 0x2C7D: return 'V';
    case 0x1D42: return 'W';
    case 0x1DA0: return 'F';
    case 0x02E2: return 'S';
    case 0x1D48: return 'D';
    case 0x02B0: return 'H';
    case 0x1D4F: return 'K';
    case 0x02E1: return 'L';
    case 0x1D56: return 'P';
    case 0x1D57: return 'T';
    case 0x1D58: return 'U';
    case 0x2070: return '0';
    case 0x00B9: return '1';
    case 0x00B2: return '2';
    case 0x00B3: return '3';
    case 0x2074: return '4';
    case 0x2075: return '5';
    case 0x2076: return '6';
    case 0x2077: return '7';
    case 0x2078: return '8';
    case 0x2079: return '9';
    default: return 0;
  }
}

// The 21 characters stripped from both ends of a word before it is looked up.
bool IsAsciiEdge(char c) {
  switch (c) {
    case '(': case ')': case '[': case ']': case '{': case '}': case '<': case '>': case '-':
    case '|': case ':': case '.': case ',': case '*': case '"': case '\'': case '/': case '\\': case '+':
      return true;
    default:
      return false;
  }
}
constexpr std::string_view kEnDashUtf8 = "\xE2\x80\x93";
constexpr std::string_view kEmDashUtf8 = "\xE2\x80\x94";

std::string_view StripEdges(std::string_view word) {
  // One loop handles both kinds because ASCII edges and dashes can be mixed, as in "(–HD". The
  // dashes take three bytes each in UTF-8 and must go whole. A word made of edge characters alone
  // ends up empty.
  for (;;) {
    if (!word.empty() && IsAsciiEdge(word.front())) word.remove_prefix(1);
    else if (word.starts_with(kEnDashUtf8) || word.starts_with(kEmDashUtf8)) word.remove_prefix(3);
    else break;
  }
  for (;;) {
    if (!word.empty() && IsAsciiEdge(word.back())) word.remove_suffix(1);
    else if (word.ends_with(kEnDashUtf8) || word.ends_with(kEmDashUtf8)) word.remove_suffix(3);
    else break;
  }
  return word;
}

std::string_view TrimWhiteSpace(std::string_view text) {
  // Normalised text holds no white space but single blanks.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Folds the concatenation of `parts` into `buffer` for a case-insensitive lookup; false when the
// result would be longer than any table key.
constexpr std::size_t kLongestKey = 8;
// The parts are joined with nothing between them, so "4K" and "UHD" give "4kuhd". On success `key`
// points into `buffer` and is valid only as long as the buffer is unchanged.
bool FoldKey(std::initializer_list<std::string_view> parts, std::array<char, kLongestKey + 4>& buffer,
             std::string_view& key) {
  std::size_t length = 0;
  std::string encoded;
  for (auto part : parts) {
    for (std::size_t i = 0; i < part.size();) {
      const auto byte = static_cast<unsigned char>(part[i]);
      if (byte < 0x80) {
        if (length >= kLongestKey) return false;
        buffer[length++] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
        ++i;
        continue;
      }
      encoded.clear();
      UnicodeText::AppendUtf8(encoded, UnicodeText::FoldCodePoint(UnicodeText::NextCodePoint(part, i)));
      // Checked before the copy, so a multi-byte character is never cut and nothing is written
      // past the buffer.
      if (length + encoded.size() > kLongestKey) return false;
      std::copy(encoded.begin(), encoded.end(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
      length += encoded.size();
    }
  }
  key = std::string_view(buffer.data(), length);
  return true;
}

std::optional<std::string_view> Lookup(const std::unordered_map<std::string_view, std::string_view>& table,
                                       std::initializer_list<std::string_view> parts) {
  std::array<char, kLongestKey + 4> buffer;
  std::string_view key;
  if (!FoldKey(parts, buffer, key)) return std::nullopt;
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  // The label refers to the table's constant text, not to the local buffer, so it may outlive this
  // call.
  return it->second;
}

const Json* Member(const Json& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &*it;
}

void FillRow(Json& row) {
  // The temporary string from Text lives until this whole expression ends, which keeps the view
  // given to Split valid during the call.
  const ChannelName split = QualityGroups::Split(QualityGroups::Text(Member(row, "name")));
  row["base_name"] = split.base_name;
  row["quality"] = split.quality ? Json(*split.quality) : Json(nullptr);
}

}  // namespace

std::string QualityGroups::Normalise(std::optional<std::string_view> name) {
  std::string out;
  if (!name) return out;
  out.reserve(name->size());
  bool blank_pending = false;
  for (std::size_t i = 0; i < name->size();) {
    const auto byte = static_cast<unsigned char>((*name)[i]);
    char32_t c;
    if (byte < 0x80) {
      c = byte;
      ++i;
    } else {
      c = UnicodeText::NextCodePoint(*name, i);
    }
    if (UnicodeText::IsWhiteSpace(c)) {
      // A blank is only noted here and written before the next visible character. Leading blanks
      // are dropped because `out` is still empty, and trailing ones are never written: "  TR:
      // News " becomes "TR: News".
      blank_pending = !out.empty();
      continue;
    }
    if (blank_pending) {
      out.push_back(' ');
      blank_pending = false;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (char plain = PlainOf(c)) {
      out.push_back(plain);
    } else {
      UnicodeText::AppendUtf8(out, c);
    }
  }
  return out;
}

ChannelName QualityGroups::Split(std::optional<std::string_view> name) {
  const std::string normalised = Normalise(name);
  if (normalised.empty()) return {};
  const Tables& tables = GetTables();

  std::vector<std::string_view> words;
  words.reserve(8);
  for (std::size_t start = 0; start <= normalised.size();) {
    auto blank = normalised.find(' ', start);
    if (blank == std::string::npos) blank = normalised.size();
    // The words are views into `normalised`, which must stay unchanged until the result has been
    // copied out.
    words.push_back(std::string_view(normalised).substr(start, blank - start));
    start = blank + 1;
  }

  // Trailing quality words are removed from the right; the rightmost one gives the label.
  std::optional<std::string_view> quality;
  // Stopping at one word keeps the first in place: a channel named just "HD" keeps that as its
  // base name and gets no label.
  while (words.size() > 1) {
    const std::size_t n = words.size();
    // Pairs are tried before single words, so "News Full HD" matches "fullhd" and gives FHD; the
    // single word first would give HD and leave "Full" behind. The pair also absorbs a stray
    // separator: in "News HD -" the last word strips to nothing and the pair reads "hd". More than
    // two words are required so that one remains.
    if (n > 2) {
      if (auto label = Lookup(tables.quality_words, {StripEdges(words[n - 2]), StripEdges(words[n - 1])})) {
        words.resize(n - 2);
        if (!quality) quality = label;
        continue;
      }
    }
    const std::string_view last = StripEdges(words[n - 1]);
    auto label = Lookup(tables.quality_words, {last});
    // Extra tags serve as labels as well: "News HD RAW" is labelled RAW, and HD is then removed
    // without replacing it.
    if (!label) label = Lookup(tables.extra_tags, {last});
    if (!label) break;
    words.pop_back();
    if (!quality) quality = label;
  }

  // The remaining words are the head of the normalised text, already joined by single blanks.
  const std::string_view& last_word = words.back();
  // Valid because the last word left is still a view into `normalised`; its end marks where the
  // kept head stops.
  std::string_view rest(normalised.data(), static_cast<std::size_t>(last_word.data() + last_word.size() - normalised.data()));
  // Stripping can expose a blank, so the trim comes second: "- News" becomes " News", then "News".
  rest = TrimWhiteSpace(StripEdges(rest));

  ChannelName result;
  // A name such as "*** HD" has nothing left after stripping, so the full normalised text serves
  // as base name, while the label HD is still set.
  if (rest.empty()) {
    result.base_name = normalised;
  } else if (rest.find_first_of("|:") != std::string_view::npos) {
    result.base_name = contract::SharedRegex::CountryPrefix_4().Replace(rest, "$1| ");
  } else {
    result.base_name = std::string(rest);
  }
  if (quality) result.quality = std::string(*quality);
  return result;
}

int QualityGroups::Rank(std::optional<std::string_view> label) {
  if (!label) return static_cast<int>(kQualityOrder.size());
  for (std::size_t i = 0; i < kQualityOrder.size(); ++i)
    if (*label == kQualityOrder[i]) return static_cast<int>(i);
  return static_cast<int>(kQualityOrder.size());
}

void QualityGroups::Fill(Json& rows_or_row) {
  if (rows_or_row.is_object()) {
    FillRow(rows_or_row);
  } else if (rows_or_row.is_array()) {
    for (auto& row : rows_or_row)
      if (row.is_object()) FillRow(row);
  }
}

std::vector<Json> QualityGroups::Group(const Json& rows) {
  std::vector<std::vector<const Json*>> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_object()) continue;
      // Rows whose "base_name" is missing or not a string share the empty key and so form one
      // group.
      const std::string key = UnicodeText::FoldCase(Text(Member(row, "base_name")).value_or(std::string()));
      // For a known key emplace changes nothing and returns the stored index. For a new key the
      // index equals the position of the group added next, which keeps the map and `groups` in
      // step.
      auto [it, inserted] = group_of.emplace(key, groups.size());
      if (inserted) groups.emplace_back();
      groups[it->second].push_back(&row);
    }
  }

  std::vector<Json> entries;
  entries.reserve(groups.size());
  for (auto& members : groups) {
    std::vector<std::pair<int, const Json*>> ranked;
    ranked.reserve(members.size());
    for (const Json* row : members) ranked.emplace_back(Rank(Text(Member(*row, "quality"))), row);
    // Rows of equal rank keep their input order. With "News HD" before "News FHD" the ranks are 2
    // and 1, so the FHD row comes first and supplies the entry.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json variants = Json::array();
    for (const auto& [rank, row] : ranked) {
      Json variant = Json::object();
      for (const char* name : {"stream_id", "quality", "name"}) {
        const Json* value = Member(*row, name);
        // An absent member is written as null, so each variant has the same three keys.
        variant[name] = value ? *value : Json(nullptr);
      }
      variants.push_back(std::move(variant));
    }
    // `ranked` cannot be empty, since a group is created together with its first row.
    Json entry = *ranked.front().second;
    entry["variants"] = std::move(variants);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> QualityGroups::Text(const Json* node) {
  // Numbers are not converted: a row whose "name" is 123 counts as having no name.
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

}  // namespace morvanta::providers
