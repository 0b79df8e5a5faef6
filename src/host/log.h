#pragma once
// Diagnostics: one whole line per call on standard output, written under a lock and flushed.
// Lines begin with a bracketed area tag ("[startup] ", "[db] ", ...). "[trace] " lines are
// printed only when tracing is on (see Trace in app_paths.h).
#include <functional>
#include <string>
#include <string_view>

namespace morvanta::host {

// Writes `line` followed by a line end as one unit. The line is made valid UTF-8 (bad bytes
// become U+FFFD) and every control character in it (U+0000–U+001F, U+007F–U+009F, U+2028,
// U+2029) becomes a blank, so text from outside (provider replies, titles, error texts) can
// neither start another line nor send escape sequences to a terminal.
void LogLine(std::string_view line);

// `text` as LogLine writes it: valid UTF-8 with every control character blanked.
std::string OneLogLine(std::string_view text);

// Writes "[trace] " + `line` when tracing is on; nothing otherwise.
void TraceLine(std::string_view line);

// Test seam: while set, every line goes to `sink` instead of standard output.
// Pass an empty function to restore standard output.
void SetLogSinkForTests(std::function<void(std::string_view)> sink);

}  // namespace morvanta::host
