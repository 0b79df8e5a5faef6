#pragma once
// The log form of a provider address: scheme, host without port, then "/", "/…/" or the one
// last path segment. Queries, fragments, user information and every other segment are dropped,
// so user names, passwords and tokens never reach a log line.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::host {

class SafeUrl {
 public:
  // "(none)" for absent, empty or white-space text, "(unreadable address)" when it is not an
  // absolute address. A last segment equal to one of `secrets` (the account's user name and
  // password, when the caller has them), as written or percent-decoded, is shown as "…".
  static std::string ForLog(std::optional<std::string_view> address,
                            std::initializer_list<std::string_view> secrets = {});

  // Rewrites every absolute address found inside free text (a libav log line, an error message)
  // to its log form, hiding `secrets` the same way.
  static std::string ScrubText(std::string_view text, std::initializer_list<std::string_view> secrets = {});
};

}  // namespace morvanta::host
