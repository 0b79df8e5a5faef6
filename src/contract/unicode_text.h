#pragma once
// Unicode text rules that never depend on the process locale: validity of UTF-8, invariant case
// mapping, case-insensitive comparison and normalisation. Every function takes and returns UTF-8;
// bytes that are not valid UTF-8 are read as U+FFFD.
#include <string>
#include <string_view>

namespace morvanta::contract {

class UnicodeText {
 public:
  enum class NormalForm { kNfc, kNfd, kNfkc, kNfkd };

  // True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
  static bool IsValidUtf8(std::string_view text);

  // `text` with every ill-formed byte sequence replaced by U+FFFD; valid text comes back unchanged.
  static std::string ToValidUtf8(std::string_view text);

  // Unicode default lower-case mapping, the same on every machine and in every locale
  // (the Kelvin sign becomes "k", the dotless ı stays ı, the dotted İ becomes "i" + U+0307).
  static std::string ToLowerInvariant(std::string_view text);

  // Unicode default upper-case mapping, independent of the locale ("ß" becomes "SS").
  static std::string ToUpperInvariant(std::string_view text);

  // Unicode simple case folding, code point by code point: the key under which texts that differ
  // only in letter case are equal. The Kelvin sign folds to "k"; the Turkish ı and İ fold to themselves.
  static std::string FoldCase(std::string_view text);

  // The simple case folding of one code point.
  static char32_t FoldCodePoint(char32_t code_point);

  // True when both texts are equal under simple case folding.
  static bool EqualsIgnoreCase(std::string_view a, std::string_view b);

  // `text` in the given Unicode normalisation form.
  static std::string Normalize(std::string_view text, NormalForm form);

  // True for code points with the Unicode White_Space property (blank, tab, line ends,
  // no-break space, the typographic spaces, ideographic space, ...).
  static bool IsWhiteSpace(char32_t code_point);

  // `text` without code points of the White_Space property at either end.
  static std::string_view TrimWhiteSpace(std::string_view text);

  // True for the empty text and text of White_Space code points only (a lone no-break space).
  static bool IsBlank(std::string_view text);

  // Reads the code point at `offset` and moves `offset` past it; an ill-formed sequence gives
  // U+FFFD and moves past its longest ill-formed prefix. `offset` must be below text.size().
  static char32_t NextCodePoint(std::string_view text, std::size_t& offset);

  // Appends the UTF-8 form of `code_point` (U+FFFD for surrogates and values above U+10FFFF).
  static void AppendUtf8(std::string& out, char32_t code_point);
};

}  // namespace morvanta::contract
