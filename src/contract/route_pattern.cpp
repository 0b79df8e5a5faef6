/*
 * Compiles route patterns into segments and matches request paths against them. Patterns and paths
 * go through the same splitter, so slashes count alike on both sides, and a match then compares
 * segment by segment. Each segment also leaves a rank in the precedence list, which lets a caller
 * choose between patterns that match the same path.
 */
#include "contract/route_pattern.h"

#include <stdexcept>

#include "contract/unicode_text.h"
#include "contract/value_parsers.h"
#include "host/http_message.h"
#include "host/url.h"

namespace morvanta::contract {
namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && host::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && host::EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Drops at most one slash at each end, so "/" yields no segments, while "/a//b" yields "a", an
// empty segment and "b". The views point into the caller's text and must not outlive it.
std::vector<std::string_view> SplitRaw(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return parts;
  while (true) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Percent-decodes a path segment, keeping "%2F" as it is.
std::string DecodeSegment(std::string_view raw) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    // The text before an encoded slash is decoded on its own and the three characters are copied
    // as they are: "a%2Fb%20c" becomes "a%2Fb c". Decoding the whole segment at once would turn it
    // into a real slash.
    if (raw[i] == '%' && raw[i + 1] == '2' && (raw[i + 2] == 'F' || raw[i + 2] == 'f')) {
      out.append(host::PercentDecode(raw.substr(start, i - start)));
      out.append(raw.substr(i, 3));
      start = i + 3;
      i += 2;
    }
  }
  out.append(host::PercentDecode(raw.substr(start)));
  return UnicodeText::ToValidUtf8(out);
}

}  // namespace

RoutePattern RoutePattern::Parse(std::string_view pattern) {
  RoutePattern result;
  result.text_ = std::string(pattern);
  for (std::string_view part : SplitRaw(pattern)) {
    Segment segment;
    const std::size_t open = part.find('{');
    if (open == std::string_view::npos) {
      if (part.find('}') != std::string_view::npos) throw std::invalid_argument("bad route pattern: " + result.text_);
      segment.kind = Segment::Kind::kLiteral;
      segment.literal = std::string(part);
      // Ranks run from 1 for a literal through 2 for mixed and 3 for a long parameter to 4 for a
      // plain one. "/live/{serverId:long}/{streamId:long}.m3u8" therefore gets 1, 3, 2.
      result.precedence_.push_back(1);
    } else {
      const std::size_t close = part.find('}', open);
      // A second opening brace is refused because a segment can hold only one parameter.
      if (close == std::string_view::npos || part.find('{', open + 1) != std::string_view::npos)
        throw std::invalid_argument("bad route pattern: " + result.text_);
      std::string_view inner = part.substr(open + 1, close - open - 1);
      const std::size_t colon = inner.find(':');
      if (colon != std::string_view::npos) {
        if (inner.substr(colon + 1) != "long") throw std::invalid_argument("unknown route constraint: " + result.text_);
        segment.long_only = true;
        inner = inner.substr(0, colon);
      }
      if (inner.empty()) throw std::invalid_argument("bad route pattern: " + result.text_);
      segment.name = std::string(inner);
      segment.prefix = std::string(part.substr(0, open));
      segment.suffix = std::string(part.substr(close + 1));
      const bool mixed = !segment.prefix.empty() || !segment.suffix.empty();
      segment.kind = mixed ? Segment::Kind::kMixed : Segment::Kind::kParameter;
      result.precedence_.push_back(mixed ? 2 : (segment.long_only ? 3 : 4));
    }
    result.segments_.push_back(std::move(segment));
  }
  return result;
}

std::vector<std::string> RoutePattern::SplitPath(std::string_view raw_path) {
  std::vector<std::string> segments;
  // Splitting happens on the raw text, before decoding, so decoded characters cannot change the
  // number of segments.
  for (std::string_view part : SplitRaw(raw_path)) segments.push_back(DecodeSegment(part));
  return segments;
}

// Appends to values as soon as its own segment fits, even though a later segment may still fail;
// Match therefore passes it a scratch list.
bool RoutePattern::MatchSegment(const Segment& segment, const std::string& text, RouteValues& values) const {
  switch (segment.kind) {
    case Segment::Kind::kLiteral:
      return host::EqualsIgnoreCase(segment.literal, text);
    case Segment::Kind::kParameter:
      if (text.empty()) return false;
      // The number is only tested here; the route value remains the text as it was sent.
      if (segment.long_only && !ValueParsers::Int64(text)) return false;
      values.emplace_back(segment.name, text);
      return true;
    case Segment::Kind::kMixed: {
      // Must come first: it guarantees at least one character for the parameter and keeps the
      // subtraction below from wrapping. With suffix ".m3u8", the text ".m3u8" fails and "12.m3u8"
      // gives "12". It also stops prefix and suffix from claiming the same characters.
      if (text.size() <= segment.prefix.size() + segment.suffix.size()) return false;
      if (!StartsWithIgnoreCase(text, segment.prefix) || !EndsWithIgnoreCase(text, segment.suffix)) return false;
      std::string value = text.substr(segment.prefix.size(), text.size() - segment.prefix.size() - segment.suffix.size());
      if (segment.long_only && !ValueParsers::Int64(value)) return false;
      values.emplace_back(segment.name, std::move(value));
      return true;
    }
  }
  return false;
}

bool RoutePattern::Match(const std::vector<std::string>& segments, RouteValues& values) const {
  if (segments.size() != segments_.size()) return false;
  RouteValues found;
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (!MatchSegment(segments_[i], segments[i], found)) return false;
  // Handed over only after every segment has matched, so a failed match leaves the caller's list
  // untouched. On success its former content is replaced.
  values = std::move(found);
  return true;
}

bool RoutePattern::HasParameter(std::string_view name) const {
  for (const auto& segment : segments_)
    if (segment.kind != Segment::Kind::kLiteral && host::EqualsIgnoreCase(segment.name, name)) return true;
  return false;
}

}  // namespace morvanta::contract
