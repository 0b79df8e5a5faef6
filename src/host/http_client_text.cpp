/*
 * Turns body bytes into well-formed UTF-8 and trims the result. DecodeBodyText picks the decoder:
 * a declared charset first, then a byte-order mark, then plain UTF-8. UTF-8 input goes through the
 * scanner here, which validation shares; other charsets pass through ICU by way of UTF-16. The
 * trimming helpers decode code points without checking them, so they expect text that is already
 * well-formed. The functions keep no state between calls.
 */
#include "host/http_client_text.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/http_message.h"

namespace morvanta::host {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Reads the multi-byte UTF-8 sequence that starts at s[i] (a byte of 0x80 or more). Returns the
// index after it; `whole` tells whether it was a complete, well-formed sequence. A bad sequence
// ends before the first byte that does not fit, so that byte is read again as a new start.
std::size_t Utf8Sequence(const unsigned char* s, std::size_t n, std::size_t i, bool& whole) {
  const unsigned char lead = s[i];
  int needed = 0;
  // These bounds apply to the second byte only. The special leads narrow them to shut out overlong
  // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). E0 80 80 therefore ends right
  // after E0, and each 80 is then bad by itself.
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    // A stray continuation byte or a byte that can't lead is consumed alone. The index returned is
    // always past `i`, which is what lets the callers' loops end.
    whole = false;
    return i + 1;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < needed; ++k, ++j) {
    // Input cut short ends here too: E2 82 at the very end is one bad sequence of two bytes, hence
    // one replacement.
    if (j >= n || s[j] < lower || s[j] > upper) {
      whole = false;
      return j;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  whole = true;
  return j;
}
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes `bytes` with the ICU converter named `charset`; none when ICU does not know the name.
std::optional<std::string> DecodeWith(const char* charset, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(charset, &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // Malformed input is replaced by a substitution character instead of stopping the conversion.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  // A first guess at the size. If it is too small, ICU reports the length it needs and the
  // conversion runs once more with that much room.
  std::vector<UChar> utf16(bytes.size() * 2 + 16);
  auto to_utf16 = [&] {
    status = U_ZERO_ERROR;
    return ucnv_toUChars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                         static_cast<int32_t>(bytes.size()), &status);
  };
  int32_t length = to_utf16();
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    utf16.resize(static_cast<std::size_t>(length) + 1);
    ucnv_resetToUnicode(converter.get());
    length = to_utf16();
  }
  if (U_FAILURE(status)) return std::nullopt;

  // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two
  // units. Unpaired surrogates become U+FFFD below.
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, utf16.data(), length, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string WithoutLeadingBom(std::string text) {
  if (text.starts_with(kUtf8Bom)) text.erase(0, kUtf8Bom.size());
  return text;
}

// Decodes one code point of well-formed UTF-8 at `i`; advances `i`.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  // The mask keeps the payload bits of the lead. For E2 82 AC, `extra` is 2 and the mask 0x0F, so
  // c goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  char32_t c = b0 & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

// The code point that ends just before `end`, and where it starts.
char32_t PreviousCodePoint(std::string_view s, std::size_t end, std::size_t& start) {
  // Needs `end` above zero. Steps back over continuation bytes to the lead, at most four bytes in
  // all, the longest UTF-8 sequence.
  start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  std::size_t i = start;
  return NextCodePoint(s, i);
}

}  // namespace

std::string ToValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy runs of ASCII at once.
    std::size_t run = i;
    while (run < n && s[run] < 0x80) ++run;
    if (run > i) {
      out.append(bytes.data() + i, run - i);
      i = run;
      if (i >= n) break;
    }
    bool whole = false;
    const std::size_t next = Utf8Sequence(s, n, i, whole);
    if (whole) {
      out.append(bytes.data() + i, next - i);
    } else {
      // One replacement for the whole bad part, not one per byte.
      out.append(kReplacement);
    }
    i = next;
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    bool whole = false;
    i = Utf8Sequence(s, n, i, whole);
    if (!whole) return false;
  }
  return true;
}

std::optional<std::string> CharsetOf(std::string_view content_type) {
  // What stands before the first semicolon is the media type and is passed over. From text/html;
  // Charset="ISO-8859-1" the result is ISO-8859-1.
  auto semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    auto rest = content_type.substr(semicolon + 1);
    auto next = rest.find(';');
    auto parameter = TrimAscii(rest.substr(0, next));
    auto equals = parameter.find('=');
    if (equals != std::string_view::npos && EqualsIgnoreCase(TrimAscii(parameter.substr(0, equals)), "charset")) {
      auto value = TrimAscii(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      value = TrimAscii(value);
      // The first charset parameter decides, even when it is empty; later ones are not looked at.
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    // `next` counts from the character after the semicolon. In "a/b; x=1; y=2" the first is at 3
    // and `next` is 4, so the second is at 3 + 1 + 4 = 8.
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return std::nullopt;
}

std::string DecodeBodyText(std::string_view bytes, std::optional<std::string_view> content_type) {
  if (content_type) {
    if (auto charset = CharsetOf(*content_type)) {
      if (EqualsIgnoreCase(*charset, "utf-8") || EqualsIgnoreCase(*charset, "utf8"))
        return WithoutLeadingBom(ToValidUtf8(bytes));
      if (auto text = DecodeWith(charset->c_str(), bytes)) return WithoutLeadingBom(std::move(*text));
      // A charset nobody knows: read the body as if none had been declared.
    }
  }
  struct Bom {
    std::string_view mark;
    const char* charset;
  };
  // The UTF-32LE mark begins with the UTF-16LE one, so it must be tried first. The explicit
  // lengths keep the zero bytes, at which a plain literal would be cut.
  static constexpr Bom kBoms[] = {{kUtf8Bom, nullptr},
                                  {std::string_view("\xFF\xFE\x00\x00", 4), "UTF-32LE"},
                                  {std::string_view("\xFF\xFE", 2), "UTF-16LE"},
                                  {std::string_view("\xFE\xFF", 2), "UTF-16BE"},
                                  {std::string_view("\x00\x00\xFE\xFF", 4), "UTF-32BE"}};
  for (const auto& bom : kBoms) {
    if (!bytes.starts_with(bom.mark)) continue;
    auto rest = bytes.substr(bom.mark.size());
    // No charset name marks the UTF-8 entry, which needs no converter.
    if (!bom.charset) return ToValidUtf8(rest);
    // The mark was cut off before decoding, so a second one directly after it stays in the text.
    if (auto text = DecodeWith(bom.charset, rest)) return std::move(*text);
  }
  return ToValidUtf8(bytes);
}

bool IsWhiteSpace(char32_t c) {
  // Settles all ASCII controls and the space, so the switch sees only higher values.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result points into the caller's text and is valid only as long as that is.
std::string_view TrimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    std::size_t i = 0;
    if (!IsWhiteSpace(NextCodePoint(text, i))) break;
    // `i` is the byte length of the character just read, for example 3 for U+3000.
    text.remove_prefix(i);
  }
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80) {
      if (!IsWhiteSpace(last)) break;
      text.remove_suffix(1);
      continue;
    }
    // For text ending in C2 A0, the step back from A0 finds C2 and reads U+00A0, so both bytes go
    // together and no half character is left.
    std::size_t start = 0;
    if (!IsWhiteSpace(PreviousCodePoint(text, text.size(), start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace morvanta::host
