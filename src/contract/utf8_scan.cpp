/*
 * Decodes UTF-8 one code point at a time and builds repair and trimming on top of that. Repair and
 * TrimWhiteSpace walk a text by handing Next an offset, which it moves by at least one byte, so
 * their loops end on ill-formed input too. TrimWhiteSpace returns a view into the caller's bytes,
 * which must outlive it.
 */
#include "contract/utf8_scan.h"

namespace morvanta::contract {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t Utf8Scan::Next(std::string_view text, std::size_t& offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80) {
    ++offset;
    return lead;
  }
  std::size_t length;
  char32_t value;
  // For three- and four-byte forms this range does the work of a check on the finished value: E0
  // 80 80 fails at its second byte, since 0x80 is below 0xA0.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++offset;
    return kReplacement;
  }
  std::size_t i = 1;
  for (; i < length; ++i) {
    if (offset + i >= text.size()) break;
    const auto b = static_cast<unsigned char>(text[offset + i]);
    if (i == 1 ? (b < low || b > high) : !IsContinuation(b)) break;
    value = (value << 6) | (b & 0x3F);
  }
  // The byte that broke the sequence is not consumed: E2 82 41 moves the offset by 2, and the next
  // call reads "A".
  if (i < length) {
    offset += i;
    return kReplacement;
  }
  offset += length;
  return value;
}

std::string Utf8Scan::Repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const char32_t c = Next(text, offset);
    // A genuine U+FFFD decodes to the same value. A truncated F0 9F 98 is also three bytes long,
    // so the bytes are compared as well as the length.
    if (c == kReplacement && !(offset - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
      Append(out, kReplacement);
    } else {
      out.append(text.substr(start, offset - start));
    }
  }
  return out;
}

void Utf8Scan::Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+FFFD also takes three bytes, so the swap can happen inside this branch.
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    Append(out, kReplacement);
  }
}

std::string_view Utf8Scan::TrimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!IsWhiteSpace(Next(text, next))) break;
    begin = next;
  }
  text.remove_prefix(begin);
  // From the end: find the last code point that is not white space.
  std::size_t end = 0, offset = 0;
  // Next reads only forwards, so the whole rest is scanned. For "a b " end becomes 1, then 3; if
  // nothing but white space was there it stays 0.
  while (offset < text.size()) {
    const char32_t c = Next(text, offset);
    if (!IsWhiteSpace(c)) end = offset;
  }
  return text.substr(0, end);
}

}  // namespace morvanta::contract
