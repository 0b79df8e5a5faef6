/*
 * Computes buffer sizes and durations from plain numbers, playlist text and segment lists, without
 * touching files or keeping state. A rewind plan turns minutes and bytes into a segment count,
 * while the playlist sum and the overflow list measure what a run has written and name what has to
 * go. Durations with fractions pass through one rounding helper that saturates at the ends of the
 * 64-bit range.
 */
#include "live/session_buffers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace morvanta::live {
namespace {

std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number with "." as the point, a leading sign and an exponent allowed; no separators.
bool ParseNumber(std::string_view text, double& value) {
  if (text.empty()) return false;
  // from_chars refuses a leading plus, so it is taken off here; a second sign is refused first, or
  // "+-5" would pass as -5.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be used up, so "3.0x" fails, and the finite test rejects the "inf" and
  // "nan" that from_chars accepts.
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

int64_t RoundedToEven(double value) {
  const double rounded = std::nearbyint(value);  // the default rounding mode: halves to even
  // The largest int64_t becomes 2^63 as a double, one more than fits, so equality must saturate
  // too: casting that value would be undefined.
  if (rounded >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rounded);
}

}  // namespace

LiveRewindPlan LiveBuffer::Plan(double minutes, double max_bytes) {
  // Written as negated comparisons so that NaN also turns the plan off.
  if (!(minutes > 0) || !(max_bytes > 0)) return LiveRewindPlan::Off();
  constexpr double kMostSegments = std::numeric_limits<int32_t>::max();
  const double by_seconds = std::min(std::ceil(minutes * 60.0 / 3.0), kMostSegments);
  const double by_bytes = std::min(std::floor(max_bytes / static_cast<double>(kBytesPerSegment)), kMostSegments);
  // Ten minutes allow 200 segments and 104857600 bytes allow 33, so the plan holds 33 segments or
  // 99000 ms. The minimum is applied last and outranks both limits: 1 MiB allows 0 segments by
  // bytes, yet the window is 4.
  const auto count = std::max(static_cast<int32_t>(std::min(by_seconds, by_bytes)), kSmallestWindow);
  const double bytes = std::min(std::floor(max_bytes), static_cast<double>(std::numeric_limits<int64_t>::max()));
  return LiveRewindPlan{true, count, count * kSegmentMs, static_cast<int64_t>(bytes)};
}

int64_t LiveBuffer::SegmentDurationMs(int64_t count) { return count <= 0 ? 0 : count * kSegmentMs; }

int64_t LiveBuffer::PlaylistDurationMs(std::string_view playlist) {
  constexpr std::string_view kTag = "#EXTINF:";
  double seconds = 0;
  while (!playlist.empty()) {
    const auto end = playlist.find('\n');
    const auto line = Trimmed(playlist.substr(0, end));
    playlist = end == std::string_view::npos ? std::string_view{} : playlist.substr(end + 1);
    if (line.size() < kTag.size() || !line.starts_with(kTag)) continue;
    auto rest = line.substr(kTag.size());
    // Without a comma find answers npos and the rest of the line is taken. Entries of 3.0 and 2.5
    // seconds add up to 5500 ms.
    rest = Trimmed(rest.substr(0, rest.find(',')));
    double value = 0;
    if (ParseNumber(rest, value) && value > 0) seconds += value;
  }
  return RoundedToEven(seconds * 1000.0);
}

int64_t LiveBuffer::TotalBytes(const std::vector<BufferedSegment>& segments) {
  int64_t total = 0;
  for (const auto& segment : segments) total += segment.bytes;
  return total;
}

std::vector<std::string> LiveBuffer::Overflow(const std::vector<BufferedSegment>& segments, int64_t max_bytes) {
  std::vector<std::string> taken;
  // At least three segments are needed from here on, which also keeps the unsigned subtraction in
  // the loop from wrapping.
  if (max_bytes < 1 || segments.size() < kKeptNewest + 1) return taken;
  int64_t total = TotalBytes(segments);
  for (const auto& segment : segments) {
    // The list must come oldest first. With four segments of 3 bytes and a limit of 5, two are
    // taken and 6 bytes stay: keeping the newest two outranks the limit.
    if (total <= max_bytes || taken.size() >= segments.size() - kKeptNewest) break;
    taken.push_back(segment.path);
    total -= segment.bytes;
  }
  return taken;
}

int64_t PauseBuffer::TargetMs(double minutes) {
  if (!(minutes > 0)) return 0;
  return RoundedToEven(minutes * 60000.0);
}

int64_t PauseBuffer::BufferMs(int64_t produced_ms, int64_t position_ms) {
  // A negative position counts as 0, as subtracting it would enlarge the buffer.
  return std::max<int64_t>(0, produced_ms - std::max<int64_t>(0, position_ms));
}

}  // namespace morvanta::live
