#pragma once
// Small UTF-8 helpers of the JSON contract and the request binding: reading code points with
// ill-formed bytes taken as U+FFFD, repairing text, and trimming Unicode white space.
#include <string>
#include <string_view>

namespace morvanta::contract {

class Utf8Scan {
 public:
  // Reads the code point at `offset` and moves `offset` past it. An ill-formed sequence (stray
  // continuation byte, overlong form, surrogate, value above U+10FFFF, truncated sequence) gives
  // U+FFFD and moves past its longest ill-formed prefix. `offset` must be below text.size().
  static char32_t Next(std::string_view text, std::size_t& offset);

  // `text` with every ill-formed sequence replaced by U+FFFD; valid text comes back unchanged.
  static std::string Repair(std::string_view text);

  // Appends the UTF-8 form of `code_point`.
  static void Append(std::string& out, char32_t code_point);

  // `text` without code points of the Unicode White_Space property at both ends.
  static std::string_view TrimWhiteSpace(std::string_view text);
};

}  // namespace morvanta::contract
