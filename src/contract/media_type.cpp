/*
 * Reads a media type from left to right with one index that the helpers advance, and answers
 * questions about the result. Parse stores type, subtype and parameter names in lower case, and
 * the Is... tests depend on that because they compare exactly.
 */
#include "contract/media_type.h"

#include "host/http_message.h"

namespace morvanta::contract {
namespace {

bool IsTokenChar(char c) {
  // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
  // above 127.
  if (c <= 32 || c >= 127) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

void SkipBlanks(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

std::string_view Token(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  while (i < text.size() && IsTokenChar(text[i])) ++i;
  return text.substr(start, i - start);
}

}  // namespace

std::optional<MediaType> MediaType::Parse(std::string_view text) {
  std::size_t i = 0;
  SkipBlanks(text, i);
  MediaType media;
  const auto type = Token(text, i);
  if (type.empty() || i >= text.size() || text[i] != '/') return std::nullopt;
  ++i;
  const auto subtype = Token(text, i);
  if (subtype.empty()) return std::nullopt;
  media.type = Lower(type);
  media.subtype = Lower(subtype);
  SkipBlanks(text, i);
  while (i < text.size()) {
    if (text[i] != ';') return std::nullopt;
    ++i;
    SkipBlanks(text, i);
    // A semicolon with nothing after it is accepted, so "text/plain;" parses without parameters.
    if (i >= text.size()) break;
    const auto name = Token(text, i);
    if (name.empty() || i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        // A backslash makes the next character literal, so an escaped quotation mark does not end
        // the value. As the very last character it is taken as ordinary text, and the unclosed
        // string is then refused.
        if (text[i] == '\\' && i + 1 < text.size()) {
          value.push_back(text[i + 1]);
          i += 2;
        } else if (text[i] == '"') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(text[i++]);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // An unquoted value may be empty: "charset=" yields a parameter with empty text.
      value = std::string(Token(text, i));
    }
    media.parameters.emplace_back(Lower(name), std::move(value));
    SkipBlanks(text, i);
  }
  return media;
}

std::optional<std::string> MediaType::Parameter(std::string_view name) const {
  // When a name occurs more than once, the first occurrence wins.
  for (const auto& [key, value] : parameters)
    if (host::EqualsIgnoreCase(key, name)) return value;
  return std::nullopt;
}

bool MediaType::IsJson() const {
  if (type == "application" && subtype == "json") return true;
  // The length test demands something before the suffix, so a bare "+json" does not count.
  return subtype.size() > 5 && subtype.ends_with("+json");
}

bool MediaType::IsMultipartForm() const { return type == "multipart" && subtype == "form-data"; }

bool MediaType::IsForm() const {
  return IsMultipartForm() || (type == "application" && subtype == "x-www-form-urlencoded");
}

}  // namespace morvanta::contract
