/*
 * Supplies the size limit for each kind of reply: a built-in value, or a smaller one taken from
 * the environment.
 */
#include "host/reply_limits.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace morvanta::host {
namespace {

constexpr std::size_t kApiReplyBytes = std::size_t{32} << 20;
constexpr std::size_t kListBytes = std::size_t{512} << 20;

}  // namespace

std::size_t LoweredByEnvironment(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value(text);
  std::size_t parsed = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  // The whole value must be a number: "64k", "+5", "0" and a number too large for size_t all leave
  // the fallback in force.
  if (error != std::errc() || end != value.data() + value.size() || parsed == 0) return fallback;
  return parsed < fallback ? parsed : fallback;
}

std::size_t MaxReplyBytes(ReplyKind kind) {
  // Both limits are fixed at the first call, whichever kind it asks for; later changes to the
  // environment have no effect.
  static const std::size_t api = LoweredByEnvironment("RADO_MAX_API_REPLY_BYTES", kApiReplyBytes);
  static const std::size_t list = LoweredByEnvironment("RADO_MAX_LIST_BYTES", kListBytes);
  return kind == ReplyKind::kApi ? api : list;
}

}  // namespace morvanta::host
