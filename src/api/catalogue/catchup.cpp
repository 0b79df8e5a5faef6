/*
 * Decides whether a start time lies in a channel's archive and builds the provider addresses for
 * it. The functions keep no state; a caller checks the window first and then asks for the
 * candidates, which share one formatted start.
 */
#include "api/catalogue/catchup.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "host/url.h"

namespace morvanta::api::catalogue {

bool CatchupWindow::IsInsideArchive(std::int64_t start, std::int64_t now, std::int64_t days) {
  if (days <= 0 || start >= now) return false;
  // The cap comes before the multiplication, so the product is at most 3650 × 86400 = 315,360,000.
  // With 2 days and now = 1,000,000 the earliest start accepted is 827,200.
  return start >= now - std::min(days, kMaxDays) * 86400;
}

std::string CatchupUrl::FormatStart(std::int64_t start) {
  std::time_t time = static_cast<std::time_t>(start);
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d:%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return text;
}

std::vector<std::string> CatchupUrl::Candidates(std::string_view base, std::string_view user,
                                                std::string_view password, std::int64_t stream_id, std::int64_t start,
                                                std::int32_t minutes) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Encoding keeps characters such as "/" or "&" in the credentials from splitting the path or the
  // query.
  const std::string u = host::PercentEncode(user);
  const std::string p = host::PercentEncode(password);
  const std::string id = std::to_string(stream_id);
  const std::string s = FormatStart(start);
  const std::string d = std::to_string(minutes <= 0 ? 1 : minutes);
  const std::string path = std::string(base) + "/timeshift/" + u + "/" + p + "/" + d + "/" + s + "/" + id;
  return {std::string(base) + "/streaming/timeshift.php?username=" + u + "&password=" + p + "&stream=" + id +
              "&start=" + s + "&duration=" + d,
          path + ".m3u8", path + ".ts"};
}

}  // namespace morvanta::api::catalogue
