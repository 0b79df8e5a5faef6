#pragma once
// HTTP dates (RFC 9110): written in the preferred fixed form, read in all three forms a
// recipient must accept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::host {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the Unix second `seconds`.
std::string FormatHttpDate(std::int64_t seconds);

// The Unix second of an HTTP date in the fixed form, the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") or the asctime form ("Sun Nov  6 08:49:37 1994"); none for
// anything else, including impossible dates.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace morvanta::host
