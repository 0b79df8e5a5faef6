#include "contract/shared_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <stdexcept>

#include "contract/unicode_text.h"

namespace morvanta::contract {
namespace {

// PCRE2's own \w and \b take every Unicode number as a word character and leave out marks and
// connector punctuation, so the patterns spell the word characters out: letters, non-spacing
// marks, decimal digits and connector punctuation; word boundaries also treat the zero-width
// (non-)joiners as part of a word. Every marker alternative begins and ends with a word
// character, so "\b(...)\b" is written as "not after a word character ... not before one".
#define MV_WORD_CLASS "\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}"
#define MV_BOUNDARY_CLASS MV_WORD_CLASS "\\x{200C}\\x{200D}"
#define MV_WORD_START "(?<![" MV_BOUNDARY_CLASS "])"
#define MV_WORD_END "(?![" MV_BOUNDARY_CLASS "])"
// White space: the separator categories plus tab, line feed, vertical tab, form feed, carriage
// return and next line.
#define MV_SPACE_CLASS "[\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]"

constexpr std::string_view kEditionMarkers0 =
    "[\\[(][^\\])]*[\\])]|" MV_WORD_START
    "(4k|uhd|fhd|hd|sd|1080p?|720p?|2160p?|bluray|remux|tr[ -]?sub|altyazi|altyazılı|dublaj)" MV_WORD_END;
constexpr std::string_view kFtsSpecials1 = "[\"*():^-]";
constexpr std::string_view kEditionMarkers2 =
    "[\\[(][^\\])]*[\\])]|" MV_WORD_START
    "(4k|uhd|fhd|hd|sd|imax|1080p?|720p?|2160p?|bluray|remux|tr[ -]?sub|altyazi|altyazılı|dublaj|sinema[ -]?çekim)"
    MV_WORD_END;
constexpr std::string_view kAttributeRegex3 = "([" MV_WORD_CLASS "-]+)=\"([^\"]*)\"";
constexpr std::string_view kCountryPrefix4 = "^([\\p{L}\\p{N}]{2,4})" MV_SPACE_CLASS "*[|:]" MV_SPACE_CLASS "*";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

struct SharedRegex::Compiled {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
};

std::string SharedRegex::Match::Group(std::size_t n) const {
  return n < groups.size() && groups[n] ? *groups[n] : std::string();
}

SharedRegex::SharedRegex(std::string_view pattern, bool ignore_case) : compiled_(std::make_unique<Compiled>()) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (ignore_case) options |= PCRE2_CASELESS;
  compiled_->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                      &error_offset, nullptr));
  if (!compiled_->code)
    throw std::logic_error("regular expression does not compile at " + std::to_string(error_offset) + ": " +
                           ErrorText(error));
  // Without JIT support the interpreter serves the same matches.
  pcre2_jit_compile(compiled_->code.get(), PCRE2_JIT_COMPLETE);
}

SharedRegex::~SharedRegex() = default;

const SharedRegex& SharedRegex::EditionMarkers_0() {
  static const SharedRegex regex(kEditionMarkers0, true);
  return regex;
}
const SharedRegex& SharedRegex::FtsSpecials_1() {
  static const SharedRegex regex(kFtsSpecials1, false);
  return regex;
}
const SharedRegex& SharedRegex::EditionMarkers_2() {
  // Case is compared by Unicode simple case folding in every expression, so the culture-invariant
  // rule needs nothing further.
  static const SharedRegex regex(kEditionMarkers2, true);
  return regex;
}
const SharedRegex& SharedRegex::AttributeRegex_3() {
  static const SharedRegex regex(kAttributeRegex3, false);
  return regex;
}
const SharedRegex& SharedRegex::CountryPrefix_4() {
  static const SharedRegex regex(kCountryPrefix4, false);
  return regex;
}

// Calls on_match(subject, ovector, pairs) for the first match, or for every match when `all`.
// `subject` must be valid UTF-8.
template <typename OnMatch>
void SharedRegex::Scan(std::string_view subject, bool all, OnMatch on_match) const {
  if (subject.data() == nullptr) subject = std::string_view("", 0);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled_->code.get(), nullptr));
  if (!data) throw std::bad_alloc();
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    const int rc = pcre2_match(compiled_->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               offset, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return;
    if (rc < 0) throw std::runtime_error("regular expression match failed: " + ErrorText(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    on_match(subject, ovector, static_cast<std::size_t>(pcre2_get_ovector_count(data.get())));
    if (!all) return;
    std::size_t next = ovector[1];
    if (next == ovector[0]) {  // an empty match: move on by one character
      if (next >= subject.size()) return;
      UnicodeText::NextCodePoint(subject, next);
    }
    offset = next;
  }
}

namespace {

// Valid UTF-8 to search: the text itself, or its repaired copy kept in `storage`.
std::string_view ValidSubject(std::string_view text, std::string& storage) {
  if (UnicodeText::IsValidUtf8(text)) return text;
  storage = UnicodeText::ToValidUtf8(text);
  return storage;
}

SharedRegex::Match MakeMatch(std::string_view subject, const PCRE2_SIZE* ovector, std::size_t pairs) {
  SharedRegex::Match match;
  match.position = ovector[0];
  match.length = ovector[1] - ovector[0];
  match.groups.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET)
      match.groups.emplace_back(std::nullopt);
    else
      match.groups.emplace_back(std::string(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i])));
  }
  return match;
}

}  // namespace

bool SharedRegex::IsMatch(std::string_view text) const {
  bool found = false;
  std::string storage;
  Scan(ValidSubject(text, storage), false, [&](std::string_view, const PCRE2_SIZE*, std::size_t) { found = true; });
  return found;
}

std::optional<SharedRegex::Match> SharedRegex::Find(std::string_view text) const {
  std::optional<Match> found;
  std::string storage;
  Scan(ValidSubject(text, storage), false, [&](std::string_view subject, const PCRE2_SIZE* ovector, std::size_t pairs) {
    found = MakeMatch(subject, ovector, pairs);
  });
  return found;
}

std::vector<SharedRegex::Match> SharedRegex::FindAll(std::string_view text) const {
  std::vector<Match> matches;
  std::string storage;
  Scan(ValidSubject(text, storage), true, [&](std::string_view subject, const PCRE2_SIZE* ovector, std::size_t pairs) {
    matches.push_back(MakeMatch(subject, ovector, pairs));
  });
  return matches;
}

std::string SharedRegex::Replace(std::string_view text, std::string_view replacement) const {
  std::string storage;
  const std::string_view valid = ValidSubject(text, storage);
  std::string out;
  std::size_t copied = 0;
  Scan(valid, true, [&](std::string_view subject, const PCRE2_SIZE* ovector, std::size_t pairs) {
    out.append(subject.substr(copied, ovector[0] - copied));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      if (c == '$' && i + 1 < replacement.size()) {
        const char next = replacement[i + 1];
        if (next == '$') {
          out.push_back('$');
          ++i;
          continue;
        }
        if (next >= '0' && next <= '9') {
          const std::size_t n = static_cast<std::size_t>(next - '0');
          if (n < pairs && ovector[2 * n] != PCRE2_UNSET)
            out.append(subject.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]));
          ++i;
          continue;
        }
      }
      out.push_back(c);
    }
    copied = ovector[1];
  });
  out.append(valid.substr(std::min(copied, valid.size())));
  return out;
}

}  // namespace morvanta::contract
