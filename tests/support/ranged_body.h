#pragma once
// A file served by the fake provider with byte ranges, and the ways providers get them wrong:
// a 206 for the asked offset, a 206 starting elsewhere or naming another total, a 200 that
// ignores the Range header. An offset at or past the end gets 416 with "bytes */<size>".
#include <memory>
#include <string>

#include "support/fake_provider.h"

namespace morvanta::testing {

enum class RangeAnswer {
  kHonour,      // 206, "bytes from-last/size"
  kWrongStart,  // 206 that starts 1,000 bytes too early, saying so in Content-Range
  kWrongTotal,  // 206 at the asked offset, but the total is one byte more than the file
  kIgnore,      // 200 with the whole file
};

// A handler that serves `body` with `content_type`, answering range requests as `answer` says.
FakeHandler RangedBody(std::shared_ptr<const std::string> body, RangeAnswer answer,
                       std::string content_type = "video/x-matroska");

// `size` bytes that do not repeat within a few megabytes (a seeded generator).
std::string PseudoRandomBytes(std::size_t size, unsigned seed = 1);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

}  // namespace morvanta::testing
