#pragma once
// Diagnostics: one whole line per call on standard output, written under a lock and flushed.
// Lines begin with a bracketed area tag ("[startup] ", "[db] ", ...). "[trace] " lines are
// printed only when tracing is on (see Trace in app_paths.h).
#include <functional>
#include <string>
#include <string_view>

namespace morvanta::host {

// Writes `line` followed by a line end as one unit.
void LogLine(std::string_view line);

// Writes "[trace] " + `line` when tracing is on; nothing otherwise.
void TraceLine(std::string_view line);

// Test seam: while set, every line goes to `sink` instead of standard output.
// Pass an empty function to restore standard output.
void SetLogSinkForTests(std::function<void(std::string_view)> sink);

}  // namespace morvanta::host
