#include "contract/json_record.h"

#include "host/http_message.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace morvanta::contract {
namespace {

constexpr int kMaxDepth = 64;

// Deepest nesting of arrays and objects in `text`, brackets inside strings not counted. Stops
// counting once `limit` is passed.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Builds the document from the parser's events, appending every object member as it comes: a
// name given twice stays twice, in document order (the library's own builder would overwrite the
// first occurrence in place).
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool value) { return Put(value) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return Put(value) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return Put(value) != nullptr; }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return Put(value) != nullptr; }
  // Strings and names are copied, not moved: the parser reuses its buffer, whose capacity a move
  // would take away.
  bool string(Json::string_t& value) { return Put(std::as_const(value)) != nullptr; }
  bool binary(Json::binary_t&) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) {
    open_.push_back(Put(Json::object()));
    return true;
  }
  bool key(Json::string_t& name) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    static_cast<Json::object_t::Container&>(members).emplace_back(std::as_const(name), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(Put(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message_ = e.what();
    return false;
  }

  const std::string& Message() const { return message_; }

 private:
  // Places a value where the document stands: the root, the next array element, or the member
  // whose name was just read. Returns where it went.
  template <class V>
  Json* Put(V&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.emplace_back(std::forward<V>(value));
      return &elements.back();
    }
    *member_ = Json(std::forward<V>(value));
    return member_;
  }

  Json& root_;
  // The arrays and objects being filled, innermost last. Only the innermost one grows, so the
  // pointers to those around it stay valid.
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string message_;
};

}  // namespace

bool ParseJsonDocument(std::string_view text, Json& out, JsonReadError& error) {
  // Refusing the 65th level up front keeps deeply nested input from costing more than a bounded
  // amount of work in the parser.
  if (NestingDepth(text, kMaxDepth) > kMaxDepth) {
    error.message = "the JSON text is nested deeper than 64 levels";
    return false;
  }
  Json document;
  DocumentBuilder builder(document);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    error.message = e.what();
    return false;
  }
  if (!ok) {
    error.message = builder.Message().empty() ? "the text is not a JSON document" : builder.Message();
    return false;
  }
  out = std::move(document);
  return true;
}

bool JsonNameEquals(std::string_view a, std::string_view b) { return host::EqualsIgnoreCase(a, b); }

namespace json_detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ReadContext::Fail(std::string_view what) {
  std::string where = "$";
  for (const Step& step : path) {
    if (step.name.empty()) {
      where += "[" + std::to_string(step.index) + "]";
    } else {
      where += ".";
      where.append(step.name);
    }
  }
  error.message = where + ": " + std::string(what);
  return false;
}

bool ScanJsonNumber(std::string_view text, NumberText& out) {
  std::size_t i = 0;
  out = NumberText{};
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  const std::size_t digits_start = i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (i < text.size() && text[i] >= '1' && text[i] <= '9') {
    while (i < text.size() && IsDigit(text[i])) ++i;
  } else {
    return false;
  }
  out.integer_digits = text.substr(digits_start, i - digits_start);
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == start) return false;
    out.has_fraction_or_exponent = true;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == start) return false;
    out.has_fraction_or_exponent = true;
  }
  return i == text.size();
}

bool ReadInt64(const Json& node, std::int64_t min, std::int64_t max, std::int64_t& out, ReadContext& ctx) {
  if (node.is_number_integer() && !node.is_number_unsigned()) {
    const auto value = node.get<std::int64_t>();
    if (value < min || value > max) return ctx.Fail("integer out of range");
    out = value;
    return true;
  }
  if (node.is_number_unsigned()) {
    const auto value = node.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(max)) return ctx.Fail("integer out of range");
    out = static_cast<std::int64_t>(value);
    return true;
  }
  if (node.is_number_float()) return ctx.Fail("expected a whole number without fraction or exponent");
  if (!node.is_string()) return ctx.Fail("expected an integer");
  const std::string& text = node.get_ref<const std::string&>();
  NumberText number;
  if (!ScanJsonNumber(text, number)) return ctx.Fail("expected an integer");
  if (number.has_fraction_or_exponent) return ctx.Fail("expected a whole number without fraction or exponent");
  std::int64_t value = 0;
  const char* begin = text.data();
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max)
    return ctx.Fail("integer out of range");
  out = value;
  return true;
}

bool ReadDouble(const Json& node, double& out, ReadContext& ctx) {
  if (node.is_number()) {
    const double value = node.get<double>();
    if (!std::isfinite(value)) return ctx.Fail("number out of range");
    out = value;
    return true;
  }
  if (!node.is_string()) return ctx.Fail("expected a number");
  const std::string& text = node.get_ref<const std::string&>();
  NumberText number;
  if (!ScanJsonNumber(text, number)) return ctx.Fail("expected a number");
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value))
    return ctx.Fail("number out of range");
  out = value;
  return true;
}

}  // namespace json_detail
}  // namespace morvanta::contract
