#include "parental/reply_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <simdjson.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "contract/json_writer.h"

namespace morvanta::parental {
namespace {

namespace dom = simdjson::dom;

// A parser borrowed for one reply. A fresh parser maps and first touches its buffers (several
// times the reply's size) on every use, which costs more than the parse of a large list itself;
// so one parser is kept for the next reply, unless its buffers grew past kKeptCapacity. Only the
// buffers are kept: nothing of a reply or of the rules outlives the call.
class KeptParser {
 public:
  KeptParser() {
    const std::lock_guard lock(mutex_);
    if (idle_) parser_ = std::move(idle_);
  }
  ~KeptParser() {
    if (parser_->capacity() > kKeptCapacity) return;
    const std::lock_guard lock(mutex_);
    if (!idle_) idle_ = std::move(parser_);
  }
  KeptParser(const KeptParser&) = delete;
  KeptParser& operator=(const KeptParser&) = delete;
  dom::parser* operator->() const { return parser_.get(); }

 private:
  static constexpr std::size_t kKeptCapacity = 16 * 1024 * 1024;
  static inline std::mutex mutex_;
  static inline std::unique_ptr<dom::parser> idle_;
  std::unique_ptr<dom::parser> parser_ = std::make_unique<dom::parser>();
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the first '"' at or after `at` in `data`, `size` or more when there is none.
// Reads up to 15 bytes past `size`, which the padding of a simdjson::padded_string allows. The
// strings of a list are short, so this beats a call to memchr for each.
std::size_t NextQuote(const char* data, std::size_t at, std::size_t size) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  for (; at < size; at += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, quote)));
    if (found != 0) return at + static_cast<std::size_t>(std::countr_zero(found));
  }
  return size;
#else
  const void* found = at < size ? std::memchr(data + at, '"', size - at) : nullptr;
  return found == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(found) - data);
#endif
}

// The [begin, end) offsets of every element of the top-level array of `text`, which must be held
// in a padded_string. The offsets mean something only for valid JSON whose top level is an array;
// any other text is read safely (a long reply is scanned while it is still being parsed), and
// its offsets are not used. Strings hold most of the bytes, and are skipped from quote to quote.
using Elements = std::vector<std::pair<std::size_t, std::size_t>>;
Elements ArrayElements(std::string_view text) {
  Elements elements;
  std::size_t i = text.find('[');
  if (i == std::string_view::npos) return elements;
  ++i;
  const char* const data = text.data();
  const std::size_t size = text.size();
  int depth = 1;
  std::size_t start = std::string_view::npos;
  auto close = [&](std::size_t end) {
    while (end > start && IsJsonSpace(data[end - 1])) --end;
    elements.emplace_back(start, end);
  };
  for (; i < size && depth > 0; ++i) {
    const char c = data[i];
    if (IsJsonSpace(c)) continue;
    if (start == std::string_view::npos && !(depth == 1 && c == ']')) start = i;
    switch (c) {
      case '"': {
        // To the closing quote: the first quote not preceded by an odd run of backslashes.
        std::size_t at = i + 1;
        for (;;) {
          at = NextQuote(data, at, size);
          if (at >= size) return elements;
          std::size_t slashes = 0;
          while (data[at - 1 - slashes] == '\\') ++slashes;
          if (slashes % 2 == 0) break;
          ++at;
        }
        i = at;
        break;
      }
      case '[':
      case '{': ++depth; break;
      case ']':
      case '}':
        if (--depth == 0 && start != std::string_view::npos) close(i);
        break;
      case ',':
        if (depth == 1) {
          close(i);
          start = std::string_view::npos;
        }
        break;
      default: break;
    }
  }
  return elements;
}

// The text of a value as ContentRating::Text gives it for the same value.
std::optional<std::string> RatedText(dom::element value) {
  switch (value.type()) {
    case dom::element_type::NULL_VALUE: return std::nullopt;
    case dom::element_type::STRING: return std::string(value.get_string().value_unsafe());
    case dom::element_type::INT64: return std::to_string(value.get_int64().value_unsafe());
    case dom::element_type::UINT64: return std::to_string(value.get_uint64().value_unsafe());
    case dom::element_type::BOOL: return std::string(value.get_bool().value_unsafe() ? "true" : "false");
    case dom::element_type::DOUBLE: {
      std::string text;
      contract::JsonWriter(text, contract::JsonEscaping::kMinimal).Double(value.get_double().value_unsafe());
      return text;
    }
    default: return simdjson::minify(value);
  }
}

std::optional<std::string> StringOf(dom::element value) {
  if (!value.is_string()) return std::nullopt;
  return std::string(value.get_string().value_unsafe());
}

std::optional<std::int64_t> IntegerOf(dom::element value) {
  if (value.type() != dom::element_type::INT64) return std::nullopt;
  return value.get_int64().value_unsafe();
}

// The members a row is judged by: text members count only as strings, number members only as
// integers that fit 64 bits; rated members may be anything.
enum Slot { kType, kContentType, kServer, kCategory, kCatId, kStream, kSeries, kContent, kAgeRating, kAge, kGenre,
            kName, kTitle, kCategoryName, kSlots };

Slot SlotOf(std::string_view key) {
  switch (key.size()) {
    case 3: return key == "age" ? kAge : kSlots;
    case 4: return key == "type" ? kType : key == "name" ? kName : kSlots;
    case 5: return key == "genre" ? kGenre : key == "title" ? kTitle : kSlots;
    case 6: return key == "cat_id" ? kCatId : kSlots;
    case 9: return key == "server_id" ? kServer : key == "stream_id" ? kStream : key == "series_id" ? kSeries : kSlots;
    case 10: return key == "content_id" ? kContent : key == "age_rating" ? kAgeRating : kSlots;
    case 11: return key == "category_id" ? kCategory : kSlots;
    case 12: return key == "content_type" ? kContentType : kSlots;
    case 13: return key == "category_name" ? kCategoryName : kSlots;
    default: return kSlots;
  }
}

// The row's fields, each from the first member of its name.
RowFields FieldsOf(dom::object row, bool with_ratings, bool rate_category_name) {
  dom::element found[kSlots];
  bool seen[kSlots] = {};
  const int slots = !with_ratings ? kAgeRating : rate_category_name ? kSlots : kCategoryName;
  for (const auto field : row) {
    const Slot slot = SlotOf(field.key);
    if (slot < slots && !seen[slot]) {
      seen[slot] = true;
      found[slot] = field.value;
    }
  }
  auto text = [&](Slot slot) { return seen[slot] ? StringOf(found[slot]) : std::nullopt; };
  auto integer = [&](Slot slot) { return seen[slot] ? IntegerOf(found[slot]) : std::nullopt; };
  auto rated = [&](Slot slot) { return seen[slot] ? RatedText(found[slot]) : std::nullopt; };
  RowFields fields;
  fields.type = text(kType);
  if (!fields.type) fields.type = text(kContentType);
  fields.server_id = integer(kServer);
  fields.category = text(kCategory);
  if (!fields.category) fields.category = text(kCatId);
  fields.id = integer(kStream);
  if (!fields.id) fields.id = integer(kSeries);
  if (!fields.id) fields.id = integer(kContent);
  if (with_ratings) {
    fields.rated = RatedTexts{rated(kAgeRating), rated(kAge),   rated(kGenre),
                              rated(kName),      rated(kTitle), rated(kCategoryName)};
  }
  return fields;
}

// Rows from which on a list is judged in two halves at once, the second on a thread of its own
// (on this one when no thread can be had). Rows are judged independently and the rules only read.
constexpr std::size_t kRowsForTwoThreads = 4096;
// Replies from which on the offsets of a list's elements are found while the list is parsed.
constexpr std::size_t kBytesForTwoThreads = 1 << 20;

template <class Judge>
void InHalves(std::size_t count, const Judge& judge) {
  if (count < kRowsForTwoThreads) return judge(0, count);
  const std::size_t half = count / 2;
  std::exception_ptr failure;
  std::jthread second;
  try {
    second = std::jthread([&] {
      try {
        judge(half, count);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    judge(half, count);
  }
  judge(0, half);
  if (second.joinable()) second.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::optional<std::string> ReplyFilter::Apply(const ParentalRules& rules, std::string_view body,
                                              std::optional<std::string_view> fallback_type,
                                              std::optional<std::int64_t> fallback_server, bool rate_category_name) {
  return Apply([&rules]() -> const ParentalRules& { return rules; }, rules.IsChild(), body, fallback_type,
               fallback_server, rate_category_name);
}

std::optional<std::string> ReplyFilter::Apply(const std::function<const ParentalRules&()>& loaded_rules, bool child,
                                              std::string_view body, std::optional<std::string_view> fallback_type,
                                              std::optional<std::int64_t> fallback_server, bool rate_category_name) {
  const KeptParser parser;
  const simdjson::padded_string padded(body);
  const std::string_view text(padded.data(), padded.size());
  // A long list's element offsets are found on a second thread while this one parses.
  Elements elements;
  std::jthread scanner;
  const std::size_t opening = text.find_first_not_of(" \t\r\n");
  if (text.size() >= kBytesForTwoThreads && opening != std::string_view::npos && text[opening] == '[') {
    try {
      scanner = std::jthread([&] { elements = ArrayElements(text); });
    } catch (const std::system_error&) {
    }
  }
  dom::element document;
  if (parser->parse(padded).get(document) != simdjson::SUCCESS) return std::nullopt;
  const bool with_ratings = child;
  const ParentalRules* rules = nullptr;
  auto blocks = [&](dom::object row) {
    return rules->Blocks(FieldsOf(row, with_ratings, rate_category_name), fallback_type, fallback_server);
  };

  if (document.is_object()) {
    const dom::object row = document.get_object().value_unsafe();
    rules = &loaded_rules();
    if (blocks(row)) return std::string("{}");
    return std::string(body);
  }
  if (!document.is_array()) return std::string(body);

  if (scanner.joinable()) {
    scanner.join();
  } else {
    elements = ArrayElements(text);
  }
  std::vector<dom::element> rows;
  rows.reserve(elements.size());
  const dom::array array = document.get_array().value_unsafe();
  for (const dom::element element : array) rows.push_back(element);
  if (rows.size() != elements.size()) return std::nullopt;  // cannot happen for valid JSON
  rules = &loaded_rules();
  std::vector<char> keep(rows.size(), 1);
  InHalves(rows.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      dom::object row;
      if (rows[i].get_object().get(row) == simdjson::SUCCESS && blocks(row)) keep[i] = 0;
    }
  });
  if (std::find(keep.begin(), keep.end(), 0) == keep.end()) return std::string(body);

  std::string out;
  out.reserve(body.size());
  out.push_back('[');
  bool first = true;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!keep[i]) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(body.substr(elements[i].first, elements[i].second - elements[i].first));
  }
  out.push_back(']');
  return out;
}

}  // namespace morvanta::parental
