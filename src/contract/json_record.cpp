#include "contract/json_record.h"

#include "host/http_message.h"

#include <charconv>
#include <cmath>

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

}  // namespace

bool ParseJsonDocument(std::string_view text, Json& out, JsonReadError& error) {
  // Refusing the 65th level up front keeps deeply nested input from costing more than a bounded
  // amount of work in the parser.
  if (NestingDepth(text, kMaxDepth) > kMaxDepth) {
    error.message = "the JSON text is nested deeper than 64 levels";
    return false;
  }
  try {
    out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    return true;
  } catch (const nlohmann::json::exception& e) {
    error.message = e.what();
  }
  return false;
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
