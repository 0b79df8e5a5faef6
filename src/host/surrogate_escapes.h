#pragma once
// Lone surrogate escapes in JSON text from outside ("\ud83d" without its low half, or a low half
// on its own): JSON readers refuse the whole string, so one bad name would cost a whole item.
// They are rewritten as "\ufffd", the replacement character, before the text is read.
#include <cstddef>
#include <span>
#include <string_view>

namespace morvanta::host {

// Number of lone surrogate escapes in `json`.
std::size_t CountLoneSurrogateEscapes(std::string_view json);

// Rewrites every lone surrogate escape in `json` as "\ufffd" in place (the text keeps its length);
// returns how many there were.
std::size_t RepairLoneSurrogateEscapes(std::span<char> json);

}  // namespace morvanta::host
