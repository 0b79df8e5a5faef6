#pragma once
// Trimming of texts the program reads from its own files, settings and addresses, where only
// ASCII white space counts.
#include <string_view>

namespace morvanta::host {

// `text` without ASCII white space (U+0009–U+000D and U+0020) at either end.
std::string_view TrimAsciiWhiteSpace(std::string_view text);

}  // namespace morvanta::host
