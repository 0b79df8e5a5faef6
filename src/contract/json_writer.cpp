/*
 * Appends JSON text to a string owned by the caller. Node walks a document recursively and hands
 * each scalar to the matching writer, while String decodes its input one code point at a time and
 * escapes it by the chosen mode. The writer keeps no record of nesting or of what came before, so
 * whoever calls the token methods directly must place commas and closing brackets in the right
 * order.
 */
#include "contract/json_writer.h"

#include <charconv>
#include <cmath>

#include "contract/unicode_text.h"

namespace morvanta::contract {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendU16Escape(std::string& out, char32_t unit) {
  out.append("\\u");
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// Includes DEL and the range 0x80 to 0x9F, which JSON would allow unescaped; both modes escape
// them through WriteCommonEscape.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Escapes shared by both modes; true when `c` was written.
bool WriteCommonEscape(std::string& out, char32_t c) {
  switch (c) {
    case '\\': out.append("\\\\"); return true;
    case '\n': out.append("\\n"); return true;
    case '\r': out.append("\\r"); return true;
    case '\t': out.append("\\t"); return true;
    case '\b': out.append("\\b"); return true;
    case '\f': out.append("\\f"); return true;
    default: break;
  }
  if (IsControl(c)) {
    AppendU16Escape(out, c);
    return true;
  }
  return false;
}

bool NeedsDefaultEscape(char32_t c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case '"': case '<': case '>': case '&': case '\'': case '+': case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

void JsonWriter::Int(std::int64_t value) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room and ec needs no test.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void JsonWriter::UInt(std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void JsonWriter::Double(double value) {
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  // Shortest round-trip digits, then laid out in the general form: plain notation while the
  // decimal exponent stays within [-4, max(15, digits)), exponent notation otherwise.
  char buffer[64];
  // Scientific form separates digits from magnitude: 1234.5 gives "1.2345e+03", hence digits
  // "12345", exponent 3 and scale 4.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' has to be stepped over first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) out_.push_back('-');
  // The sign is already out at this point, so negative zero is written as "-0".
  if (digits == "0") {
    out_.push_back('0');
    return;
  }
  const int scale = exponent + 1;  // position of the decimal point after the first digit
  const int digit_count = static_cast<int>(digits.size());
  // The limit grows with the digits, so a 17-digit integer stays in plain notation, while 1e15,
  // with one digit and scale 16, exceeds 15 and becomes "1E+15". At the small end 0.0001 has scale
  // -3 and stays plain; 0.00001 has scale -4 and becomes "1E-05".
  const int max_digits = digit_count > 15 ? digit_count : 15;
  if (scale > max_digits || scale < -3) {
    out_.push_back(digits[0]);
    if (digit_count > 1) {
      out_.push_back('.');
      out_.append(digits, 1);
    }
    out_.push_back('E');
    out_.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // Pads the exponent to at least two digits; three-digit exponents are written in full.
    if (magnitude < 10) out_.push_back('0');
    out_.append(std::to_string(magnitude));
    return;
  }
  if (scale <= 0) {
    // For 0.00012 the digits are "12" and scale is -3, so three zeros go between the point and the
    // digits.
    out_.append("0.");
    out_.append(static_cast<std::size_t>(-scale), '0');
    out_.append(digits);
  } else if (scale >= digit_count) {
    // For 1500 the digits are "15" and scale is 4, so two zeros restore the magnitude.
    out_.append(digits);
    out_.append(static_cast<std::size_t>(scale - digit_count), '0');
  } else {
    out_.append(digits, 0, static_cast<std::size_t>(scale));
    out_.push_back('.');
    out_.append(digits, static_cast<std::size_t>(scale));
  }
}

void JsonWriter::String(std::string_view text) {
  out_.push_back('"');
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    // Fast path for plain ASCII that neither mode escapes.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\' &&
        (escaping_ == JsonEscaping::kMinimal || !NeedsDefaultEscape(byte))) {
      out_.push_back(static_cast<char>(byte));
      ++offset;
      continue;
    }
    // Remembered so that the original bytes can be copied unchanged once NextCodePoint has moved
    // offset past them. That advance is the loop's only progress on this path.
    const std::size_t start = offset;
    const char32_t c = UnicodeText::NextCodePoint(text, offset);
    if (escaping_ == JsonEscaping::kMinimal) {
      if (c == '"') {
        out_.append("\\\"");
      } else if (!WriteCommonEscape(out_, c)) {
        if (c == 0xFFFD) {
          UnicodeText::AppendUtf8(out_, c);  // ill-formed input becomes a well-formed U+FFFD
        } else {
          out_.append(text.substr(start, offset - start));
        }
      }
      continue;
    }
    if (WriteCommonEscape(out_, c)) continue;
    if (!NeedsDefaultEscape(c)) {
      out_.push_back(static_cast<char>(c));
    } else if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      AppendU16Escape(out_, 0xD800 + (v >> 10));
      AppendU16Escape(out_, 0xDC00 + (v & 0x3FF));
    } else {
      AppendU16Escape(out_, c);
    }
  }
  out_.push_back('"');
}

void JsonWriter::Name(std::string_view name) {
  // Names made only of ASCII letters, digits and underscores need no escape in either mode, so
  // they are copied whole; one other character sends the entire name through String.
  bool plain = true;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (c >= 'A' && c <= 'Z'))) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  } else {
    String(name);
    out_.push_back(':');
  }
}

void JsonWriter::Node(const nlohmann::ordered_json& node) {
  using value_t = nlohmann::json::value_t;
  switch (node.type()) {
    case value_t::object: {
      BeginObject();
      bool first = true;
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (!first) Comma();
        first = false;
        Name(it.key());
        Node(it.value());
      }
      EndObject();
      return;
    }
    case value_t::array: {
      BeginArray();
      bool first = true;
      for (const auto& element : node) {
        if (!first) Comma();
        first = false;
        Node(element);
      }
      EndArray();
      return;
    }
    case value_t::string:
      String(node.get_ref<const std::string&>());
      return;
    case value_t::boolean:
      Bool(node.get<bool>());
      return;
    case value_t::number_integer:
      Int(node.get<std::int64_t>());
      return;
    // Kept apart from the signed case so that values above the signed 64-bit maximum are written
    // correctly.
    case value_t::number_unsigned:
      UInt(node.get<std::uint64_t>());
      return;
    case value_t::number_float:
      Double(node.get<double>());
      return;
    default:  // null, discarded, binary
      Null();
      return;
  }
}

}  // namespace morvanta::contract
