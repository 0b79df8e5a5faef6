#pragma once
// Text of HTTP bodies: bytes from providers made into valid UTF-8 at the edge.
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::host {

// Decodes `bytes` as UTF-8. Every ill-formed sequence (its maximal ill-formed part) becomes
// U+FFFD; nothing else changes, a byte-order mark included. Never fails.
std::string ToValidUtf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

// The "charset" parameter of a Content-Type value, unquoted and trimmed; none when absent or empty.
std::optional<std::string> CharsetOf(std::string_view content_type);

// The text of a response body: decoded by the charset the Content-Type declares when that charset
// is known, else by a leading byte-order mark (UTF-8, UTF-16 or UTF-32), else as UTF-8. Bad bytes
// become U+FFFD and one leading byte-order mark is removed. Never fails.
std::string DecodeBodyText(std::string_view bytes, std::optional<std::string_view> content_type);

// True for the white-space characters that trimming removes: the ASCII blanks and controls
// U+0009–U+000D and U+0020, and U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. U+FEFF is not white space.
bool IsWhiteSpace(char32_t c);

// `text` (UTF-8) without white space at either end.
std::string_view TrimWhiteSpace(std::string_view text);

}  // namespace morvanta::host
