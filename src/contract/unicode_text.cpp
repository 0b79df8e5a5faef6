/*
 * Decodes, repairs, compares, case-maps, normalises and trims UTF-8 text, with ICU supplying the
 * Unicode data. Work that goes one code point at a time steps through NextCodePoint, which moves
 * the caller's offset and reads ill-formed bytes as U+FFFD; AppendUtf8 writes the results back.
 * Mappings that need the whole string go through MapWholeString instead: to UTF-16, through an ICU
 * call, and back to UTF-8. Nothing here keeps state between calls.
 */
#include "contract/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <stdexcept>
#include <vector>

namespace morvanta::contract {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

void ThrowOnIcuError(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  // One unit per byte is always enough: sequences of one to three bytes become one unit and four
  // bytes become two.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = UnicodeText::NextCodePoint(text, i);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Beyond U+FFFF a surrogate pair is needed: U+1F600 becomes D83D DE00.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    // An unpaired surrogate comes out of U16_NEXT as itself, and AppendUtf8 then writes U+FFFD for
    // it.
    UnicodeText::AppendUtf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// Runs one of ICU's whole-string case mappings, growing the buffer once when it was too small.
template <typename Mapping>
std::string MapWholeString(std::string_view text, Mapping mapping, const char* what) {
  const std::u16string source = ToUtf16(text);
  std::u16string target(source.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset on each attempt, because ICU functions return at once when handed a status that
    // already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = mapping(reinterpret_cast<UChar*>(target.data()), static_cast<int32_t>(target.size()),
                             reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                             &status);
    // On overflow ICU still returns the full length needed, so the second attempt fits. U+FDFA in
    // NFKD is one unit growing to 18: the first buffer holds 9, the next exactly 18.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      target.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    ThrowOnIcuError(status, what);
    target.resize(static_cast<std::size_t>(length));
    return ToUtf8(target);
  }
  throw std::runtime_error(std::string(what) + ": buffer size");
}

// ICU's whole-string case mappings (u_strToLower, u_strToUpper) share this signature.
using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// `text` in one case: ASCII text by flipping the letters `first` to `last`, other text whole by
// ICU's `mapping` in the root locale.
std::string MapCase(std::string_view text, char first, char last, CaseMapping mapping, const char* what) {
  // The root locale maps ASCII letters just as this shortcut does, so both paths agree. Upper and
  // lower case differ only in bit 0x20: 'A' is 0x41 and 'a' is 0x61.
  if (IsAscii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= first && c <= last) c = static_cast<char>(c ^ 0x20);
    return out;
  }
  return MapWholeString(
      text,
      [mapping](UChar* dest, int32_t capacity, const UChar* src, int32_t length, UErrorCode* status) {
        return mapping(dest, capacity, src, length, "", status);
      },
      what);
}

// Simple folding gives one code point for one, so "ß" stays "ß" and does not become "ss".
char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

// `offset` must be below text.size(), since U8_NEXT reads a byte before any check. It moves on by
// at least one byte even over ill-formed input, which is what ends the callers' loops.
char32_t UnicodeText::NextCodePoint(std::string_view text, std::size_t& offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = static_cast<int32_t>(offset);
  UChar32 c;
  U8_NEXT(bytes, i, length, c);
  offset = static_cast<std::size_t>(i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

void UnicodeText::AppendUtf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the output
  // valid. As an example of the branches below, U+20AC takes the three-byte one and gives E2 82
  // AC.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool UnicodeText::IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t at = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(bytes, at, static_cast<int32_t>(text.size()), c);
    // U8_NEXT is used directly because NextCodePoint would make an ill-formed sequence look the
    // same as a genuine U+FFFD.
    if (c < 0) return false;
    i = static_cast<std::size_t>(at);
  }
  return true;
}

std::string UnicodeText::ToValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  // Repair can lengthen the text: a single stray byte becomes the three bytes of U+FFFD.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) AppendUtf8(out, NextCodePoint(text, i));
  return out;
}

std::string UnicodeText::ToLowerInvariant(std::string_view text) {
  return MapCase(text, 'A', 'Z', u_strToLower, "lower-case mapping");
}

std::string UnicodeText::ToUpperInvariant(std::string_view text) {
  return MapCase(text, 'a', 'z', u_strToUpper, "upper-case mapping");
}

// Unlike ToLowerInvariant, folding ignores context: "Σ" and "ς" both become "σ" wherever they
// stand in a word.
std::string UnicodeText::FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(SimpleFold(byte)));
      ++i;
    } else {
      AppendUtf8(out, SimpleFold(NextCodePoint(text, i)));
    }
  }
  return out;
}

char32_t UnicodeText::FoldCodePoint(char32_t code_point) { return SimpleFold(code_point); }

// Byte lengths can't rule out equality early: the Kelvin sign U+212A takes three bytes, yet folds
// to the one-byte "k". Ill-formed sequences compare equal to each other and to U+FFFD.
bool UnicodeText::EqualsIgnoreCase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (SimpleFold(NextCodePoint(a, i)) != SimpleFold(NextCodePoint(b, j))) return false;
  // Both texts must be used up, otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

std::string UnicodeText::Normalize(std::string_view text, NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns these shared instances, so they must not be deleted.
  const UNormalizer2* normalizer = nullptr;
  switch (form) {
    case NormalForm::kNfc: normalizer = unorm2_getNFCInstance(&status); break;
    case NormalForm::kNfd: normalizer = unorm2_getNFDInstance(&status); break;
    case NormalForm::kNfkc: normalizer = unorm2_getNFKCInstance(&status); break;
    case NormalForm::kNfkd: normalizer = unorm2_getNFKDInstance(&status); break;
  }
  ThrowOnIcuError(status, "normaliser");
  return MapWholeString(
      text,
      [normalizer](UChar* dest, int32_t capacity, const UChar* src, int32_t length, UErrorCode* st) {
        // unorm2_normalize takes the source before the destination, the reverse of the case
        // mappings.
        return unorm2_normalize(normalizer, src, length, dest, capacity, st);
      },
      "normalisation");
}

bool UnicodeText::IsWhiteSpace(char32_t code_point) {
  if (code_point < 0x80) return code_point == ' ' || (code_point >= 0x09 && code_point <= 0x0D);
  // This covers U+0085 and the no-break space U+00A0, but not the zero-width space U+200B.
  return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

// Empty text counts as blank.
bool UnicodeText::IsBlank(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (!IsWhiteSpace(NextCodePoint(text, offset))) return false;
  }
  return true;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view UnicodeText::TrimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Decoding moves a copy, so `begin` stays on the first character to keep.
    std::size_t next = begin;
    if (!IsWhiteSpace(NextCodePoint(text, next))) break;
    begin = next;
  }
  text.remove_prefix(begin);
  std::size_t end = 0, offset = 0;
  while (offset < text.size()) {
    // Scanning forwards, `end` is left just past the last character that is not white space: "a b
    // " sets it to 1, then 3, giving "a b". For all-blank text it stays 0.
    if (!IsWhiteSpace(NextCodePoint(text, offset))) end = offset;
  }
  return text.substr(0, end);
}

}  // namespace morvanta::contract
