#pragma once
// Catch-up of a live channel whose provider keeps an archive: whether a start lies inside the
// archive, and the provider's three catch-up addresses for a start and a duration.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::api::catalogue {

class CatchupWindow {
 public:
  // Archives are never taken as longer than this, so the window cannot overflow.
  static constexpr std::int64_t kMaxDays = 3650;
  // start < now, days > 0 and start ≥ now − days × 86400 (days above kMaxDays count as kMaxDays).
  static bool IsInsideArchive(std::int64_t start, std::int64_t now, std::int64_t days);
};

class CatchupUrl {
 public:
  // The start in UTC as "yyyy-MM-dd:HH-mm"; the seconds are dropped.
  static std::string FormatStart(std::int64_t start);
  // In this order: the "timeshift.php" address, then the path form ending ".m3u8" and ".ts".
  // User name and password are percent-encoded; a duration of 0 or less is sent as 1.
  static std::vector<std::string> Candidates(std::string_view base, std::string_view user, std::string_view password,
                                             std::int64_t stream_id, std::int64_t start, std::int32_t minutes);
};

}  // namespace morvanta::api::catalogue
