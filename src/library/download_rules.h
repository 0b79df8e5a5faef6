#pragma once
// The static rules of the download queue: file names and recognising our own files, error
// pages, extensions and content types, percentages and which failed rows may be asked for again,
// and the pace functions that turn progress into a speed and a remaining time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::library {

class DownloadRules {
 public:
  // A finished transfer shorter than this is not a film; an answer announcing a length under it
  // is an error page.
  static constexpr int64_t kSmallestFile = 65'536;

  // done × 100 / total clamped to 0–100; none when total ≤ 0.
  static std::optional<int64_t> Percent(int64_t done, int64_t total);
  // True exactly for "failed" and "cancelled".
  static bool CanBeRetried(std::string_view state);
  // A "text/…" or "…html…" media type, or a known length between 1 and 65,535 bytes.
  static bool LooksLikeErrorPage(std::optional<std::string_view> media_type, bool has_length, int64_t length);
  // The extension of the address's last path segment (query and fragment ignored), lower case,
  // when it is 1 to 5 ASCII letters or digits; "mp4" otherwise.
  static std::string ExtensionFromUrl(std::string_view url);
  // The media type of a stored download by its extension; "application/octet-stream" otherwise.
  static std::string ContentTypeFor(std::string_view path);
  // True for names FileName makes, finished or not: "Title [12].mkv", "Title [12].mkv.part".
  static bool WasWrittenByUs(std::string_view file_name);
  // "<sanitised title, at most 80 UTF-16 units> [<id>].<extension>"; "Indirme" stands in for an
  // empty title and "mp4" for an empty extension. Never contains a path separator.
  static std::string FileName(int64_t id, std::string_view title, std::string_view extension);
  // The title with control characters and < > : " / \ | ? * . replaced by blanks.
  static std::string Sanitise(std::string_view title);
  // True when `extension` is 1 to 5 ASCII letters or digits.
  static bool IsPlainExtension(std::string_view extension);
};

class DownloadPace {
 public:
  // The blended speed in bytes per second: `previous` while less than 0.25 s passed or nothing
  // was written; else the new rate, mixed 0.35 into a previous estimate.
  static double Blend(int64_t bytes, std::chrono::nanoseconds elapsed, double previous);
  // Milliseconds left at that speed; none without a speed, a total, or bytes left.
  static std::optional<int64_t> RemainingMs(int64_t done, int64_t total, double bytes_per_second);
};

}  // namespace morvanta::library
