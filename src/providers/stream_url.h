#pragma once
// The provider's own address of a live channel, film or episode of an Xtream Codes account.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvanta::providers {

// A caller passed an argument the operation cannot use; `parameter()` names it.
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(const std::string& message, std::string parameter)
      : std::invalid_argument(message), parameter_(std::move(parameter)) {}
  const std::string& parameter() const noexcept { return parameter_; }

 private:
  std::string parameter_;
};

class StreamUrl {
 public:
  // server address without its trailing "/"s + "/" kind "/" user "/" password "/" id "." extension.
  // `kind` must be exactly "live", "movie" or "series", otherwise ArgumentError
  // ("Unknown stream type: " + kind, parameter "streamType"). The user name and password are
  // percent-encoded where they hold characters that would change the address ("/", "?", "#",
  // "%", blanks, non-ASCII, or a whole "." or ".."); ordinary credentials are kept byte for byte.
  // An empty extension leaves the address ending in ".".
  static std::string Build(std::string_view server_url, std::string_view username, std::string_view password,
                           std::string_view kind, int64_t stream_id, std::string_view extension);

  // `segment` made safe as one path segment: characters other than RFC 3986 path characters
  // (unreserved, sub-delimiters, ":" and "@") become %XX, and so does a segment of only dots.
  static std::string EncodeSegment(std::string_view segment);
};

}  // namespace morvanta::providers
