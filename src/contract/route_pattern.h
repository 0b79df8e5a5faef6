#pragma once
// Route patterns: "/api/series/{seriesId:long}/episodes", "/live/{serverId:long}/{streamId:long}.m3u8".
// Segments are literals (compared without regard to case), parameters "{name}" (any non-empty
// segment), parameters "{name:long}" (a segment that reads as a 64-bit integer), or one
// parameter with a literal prefix and/or suffix in one segment. A final "/" is ignored, so a
// group's "/" pattern answers the group's own path with and without it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvanta::contract {

using RouteValues = std::vector<std::pair<std::string, std::string>>;

class RoutePattern {
 public:
  // Throws std::invalid_argument for a malformed pattern (a programming error of a route table).
  static RoutePattern Parse(std::string_view pattern);

  // Splits a raw request path into percent-decoded segments ("%2F" stays as it is, so it never
  // splits a segment); a final "/" is ignored.
  static std::vector<std::string> SplitPath(std::string_view raw_path);

  // True when the decoded `segments` match; fills `values` with the route values.
  bool Match(const std::vector<std::string>& segments, RouteValues& values) const;

  // True when the pattern names parameter `name` (without regard to case).
  bool HasParameter(std::string_view name) const;

  // Orders overlapping patterns: literal segments before mixed ones, before constrained
  // parameters, before plain parameters, segment by segment from the left. Lower wins.
  const std::vector<int>& Precedence() const { return precedence_; }

  const std::string& Text() const { return text_; }

 private:
  struct Segment {
    enum class Kind { kLiteral, kParameter, kMixed } kind = Kind::kLiteral;
    std::string literal;  // kLiteral: the text; kMixed: unused
    std::string prefix, suffix;  // kMixed: literal text around the parameter
    std::string name;     // kParameter, kMixed
    bool long_only = false;
  };
  bool MatchSegment(const Segment& segment, const std::string& text, RouteValues& values) const;

  std::string text_;
  std::vector<Segment> segments_;
  std::vector<int> precedence_;
};

}  // namespace morvanta::contract
