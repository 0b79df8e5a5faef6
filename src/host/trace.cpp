/*
 * Settles the tracing switch once per process; the match is exact, so "TRUE" or "1 " leaves it
 * off.
 */
#include "host/trace.h"

#include <cstdlib>

namespace morvanta::host {

bool Trace::IsOnFor(std::optional<std::string_view> value) {
  return value && (*value == "1" || *value == "true");
}

bool Trace::On() {
  static const bool on = [] {
    const char* value = std::getenv("RADO_TRACE");
    // getenv gives null for an unset variable, which a string_view must not be built from.
    return IsOnFor(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return on;
}

}  // namespace morvanta::host
