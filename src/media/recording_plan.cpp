/*
 * Gives a recording plan its text form, its hash and the test for an HTTP source. ToString builds
 * on Span and OverHttp, so the text shows the derived transport beside the stored members.
 */
#include "media/recording_plan.h"

#include <cstdio>
#include <functional>

#include "host/safe_url.h"
#include "media/hls_output.h"

namespace morvanta::media {

bool RecordingPlan::OverHttp() const { return HlsOutput::OverHttp(url); }

// Splits the magnitude into fields and puts the sign in front: 90,061,001 ms becomes
// "1.01:01:01.0010000", and -1500 ms becomes "-00:00:01.5000000". Days and the fraction are left
// out when zero.
std::string RecordingPlan::Span(std::chrono::milliseconds span) {
  const bool negative = span.count() < 0;
  // Magnitude in milliseconds without overflowing at the most negative value.
  const uint64_t ms = negative ? 0 - static_cast<uint64_t>(span.count()) : static_cast<uint64_t>(span.count());
  const uint64_t days = ms / 86'400'000;
  const uint64_t hours = ms / 3'600'000 % 24;
  const uint64_t minutes = ms / 60'000 % 60;
  const uint64_t seconds = ms / 1000 % 60;
  const uint64_t fraction = ms % 1000;
  char buffer[64];
  int length = 0;
  if (days > 0) {
    length = std::snprintf(buffer, sizeof buffer, "%s%llu.%02llu:%02llu:%02llu", negative ? "-" : "",
                           static_cast<unsigned long long>(days), static_cast<unsigned long long>(hours),
                           static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds));
  } else {
    length = std::snprintf(buffer, sizeof buffer, "%s%02llu:%02llu:%02llu", negative ? "-" : "",
                           static_cast<unsigned long long>(hours), static_cast<unsigned long long>(minutes),
                           static_cast<unsigned long long>(seconds));
  }
  // The longest text is 22 characters, well inside the buffer, so the returned length is the
  // number of characters really written.
  std::string text(buffer, static_cast<std::size_t>(length));
  if (fraction > 0) {
    // Three digits of milliseconds and four fixed zeros make the seven-digit fraction, so 5 ms
    // reads ".0050000".
    std::snprintf(buffer, sizeof buffer, ".%03llu0000", static_cast<unsigned long long>(fraction));
    text += buffer;
  }
  return text;
}

std::string RecordingPlan::ToString() const {
  return "RecordingPlan { Url = " + host::SafeUrl::ScrubText(url) + ", FilePath = " + file_path +
         ", MaxBytes = " + std::to_string(max_bytes) + ", MaxDuration = " + Span(max_duration) +
         ", UserAgent = " + user_agent + ", OverHttp = " + (OverHttp() ? "True" : "False") + " }";
}

// Hashes the same five members that the defaulted equality compares, so equal plans get equal
// hashes; a member added to the plan belongs here too.
std::size_t RecordingPlanHash::operator()(const RecordingPlan& plan) const {
  std::size_t seed = 0;
  // Each step folds in the seed so far, which makes the order of the members count.
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(plan.url));
  mix(std::hash<std::string>{}(plan.file_path));
  mix(std::hash<int64_t>{}(plan.max_bytes));
  mix(std::hash<int64_t>{}(plan.max_duration.count()));
  mix(std::hash<std::string>{}(plan.user_agent));
  return seed;
}

}  // namespace morvanta::media
