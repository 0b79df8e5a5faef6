#pragma once
// Process-wide tracing switch: on when RADO_TRACE is exactly "1" or "true".
// Read once, the first time any code asks.
#include <optional>
#include <string_view>

namespace morvanta::host {

class Trace {
 public:
  static bool On();
  // Pure rule behind On(): the variable's value, or none when it is absent.
  static bool IsOnFor(std::optional<std::string_view> value);
};

}  // namespace morvanta::host
