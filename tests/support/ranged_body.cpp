/*
 * Builds a request handler that answers open-ended byte ranges correctly or in one chosen wrong
 * way, plus repeatable test bytes and a digest to compare downloads with.
 */
#include "support/ranged_body.h"

#include <charconv>
#include <random>

#include "security/crypto.h"

namespace morvanta::testing {
namespace {

// The start of "bytes=N-"; none for anything else.
std::optional<std::size_t> RangeStart(const FakeRequest& request) {
  const auto header = request.Header("Range");
  // "bytes=500-" gives 500. "bytes=0-499" and "bytes=-500" do not end in a dash and "bytes=-" has
  // no digits, so they count as no range and get the whole file.
  if (!header || !header->starts_with("bytes=") || !header->ends_with("-")) return std::nullopt;
  std::size_t from = 0;
  const char* first = header->data() + 6;
  const char* last = header->data() + header->size() - 1;
  auto [end, ec] = std::from_chars(first, last, from);
  if (ec != std::errc() || end != last) return std::nullopt;
  return from;
}

}  // namespace

FakeHandler RangedBody(std::shared_ptr<const std::string> body, RangeAnswer answer, std::string content_type) {
  // The handler keeps its own shared pointer, so the body lives as long as the handler does.
  return [body, answer, content_type](const FakeRequest& request) {
    FakeReply reply = FakeReply::Text(*body, content_type);
    const auto from = RangeStart(request);
    if (!from || answer == RangeAnswer::kIgnore) return reply;
    const std::size_t size = body->size();
    // An empty body refuses every offset, even 0.
    if (*from >= size) {
      FakeReply refused = FakeReply::Status(416);
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    std::size_t start = *from;
    std::size_t total = size;
    // For 5,000 bytes asked from 2,000 this sends 4,000 bytes as "bytes 1000-4999/5000". Offsets
    // up to 1,000 fall back to 0, so asking from 0 gets a correct answer.
    if (answer == RangeAnswer::kWrongStart) start = start > 1000 ? start - 1000 : 0;
    if (answer == RangeAnswer::kWrongTotal) total = size + 1;
    reply.status = 206;
    reply.body = body->substr(start);
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) +
                                                    "/" + std::to_string(total));
    return reply;
  };
}

std::string PseudoRandomBytes(std::size_t size, unsigned seed) {
  // The standard fixes this generator's sequence, so one seed gives the same bytes everywhere.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string Sha256Hex(std::string_view bytes) { return security::Hex(security::Sha256(bytes)); }

}  // namespace morvanta::testing
