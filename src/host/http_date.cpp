/*
 * Converts between Unix seconds and HTTP date text, in UTC both ways. Parsing trims blanks, then
 * tries three strict grammars in turn; each moves one cursor, `at`, through small readers and
 * collects the fields in a std::tm, which Seconds checks and converts. The cursor moves only over
 * matched text, so it never passes the end, beyond which the substr calls would throw. Only the
 * form with a two-digit year depends on the current clock.
 */
#include "host/http_date.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace morvanta::host {
namespace {

// Sunday and January come first because gmtime_r's tm_wday and tm_mon index these tables directly,
// and Month returns a kMonths index as tm_mon.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a fixed number of digits at `at`, advancing it.
std::optional<int> Digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    // Signs and blanks are refused too, so "+6" or " 6" is no two-digit number.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool Literal(std::string_view text, std::size_t& at, std::string_view literal) {
  // substr stops at the end of the text, so a cut-off input compares unequal.
  if (text.substr(at, literal.size()) != literal) return false;
  at += literal.size();
  return true;
}

std::optional<int> Month(std::string_view text, std::size_t& at) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (text.substr(at, 3) == kMonths[i]) {
      at += 3;
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// "HH:MM:SS"
bool Time(std::string_view text, std::size_t& at, std::tm& tm) {
  auto hour = Digits(text, at, 2);
  if (!hour || !Literal(text, at, ":")) return false;
  auto minute = Digits(text, at, 2);
  if (!minute || !Literal(text, at, ":")) return false;
  auto second = Digits(text, at, 2);
  if (!second) return false;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // A second of 60 passes as a leap second, which Seconds turns into 59. The fields are already
  // stored when this fails, so callers must drop `tm` on false.
  return *hour < 24 && *minute < 60 && *second < 61;
}

// `month` counts from 0, as Month returns it. 1900 divides by 100 but not by 400, so its February
// has 28 days; 2000 has 29.
int DaysInMonth(int year, int month) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : kLengths[month];
}

std::optional<std::int64_t> Seconds(std::tm tm) {
  // timegm would normalise an impossible day instead of failing: 31 February 1994 would become 3
  // March.
  if (tm.tm_mday < 1 || tm.tm_mday > DaysInMonth(tm.tm_year + 1900, tm.tm_mon)) return std::nullopt;
  if (tm.tm_sec == 60) tm.tm_sec = 59;  // a leap second counts as the second before it
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::optional<std::int64_t> FixedForm(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  std::size_t at = 0;
  bool day_name = false;
  // The weekday must be one of the seven names but is not compared with the date.
  for (auto day : kDays) day_name = day_name || text.substr(0, 3) == day;
  if (!day_name) return std::nullopt;
  at = 3;
  if (!Literal(text, at, ", ")) return std::nullopt;
  std::tm tm{};
  auto day = Digits(text, at, 2);
  if (!day || !Literal(text, at, " ")) return std::nullopt;
  auto month = Month(text, at);
  if (!month || !Literal(text, at, " ")) return std::nullopt;
  auto year = Digits(text, at, 4);
  if (!year || !Literal(text, at, " ") || !Time(text, at, tm)) return std::nullopt;
  if (!Literal(text, at, " GMT") || at != text.size()) return std::nullopt;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = *year - 1900;
  return Seconds(tm);
}

std::optional<std::int64_t> Rfc850Form(std::string_view text) {
  // "Sunday, 06-Nov-94 08:49:37 GMT"
  static constexpr std::array<std::string_view, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                                "Thursday", "Friday", "Saturday"};
  std::size_t at = std::string_view::npos;
  for (auto day : kLongDays) {
    if (text.starts_with(day)) at = day.size();
  }
  if (at == std::string_view::npos || !Literal(text, at, ", ")) return std::nullopt;
  std::tm tm{};
  auto day = Digits(text, at, 2);
  if (!day || !Literal(text, at, "-")) return std::nullopt;
  auto month = Month(text, at);
  if (!month || !Literal(text, at, "-")) return std::nullopt;
  auto year = Digits(text, at, 2);
  if (!year || !Literal(text, at, " ") || !Time(text, at, tm)) return std::nullopt;
  if (!Literal(text, at, " GMT") || at != text.size()) return std::nullopt;
  // A two-digit year more than 50 years ahead is read as the past century.
  std::time_t now = std::time(nullptr);
  std::tm today{};
  ::gmtime_r(&now, &today);
  int this_year = today.tm_year + 1900;
  // Read in 2024, 94 first gives 2094, past 2074, and so becomes 1994; 74 gives exactly 2074 and
  // stays.
  int full = this_year - this_year % 100 + *year;
  if (full > this_year + 50) full -= 100;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = full - 1900;
  return Seconds(tm);
}

std::optional<std::int64_t> AsctimeForm(std::string_view text) {
  // "Sun Nov  6 08:49:37 1994"
  bool day_name = false;
  for (auto day : kDays) day_name = day_name || text.substr(0, 3) == day;
  if (!day_name) return std::nullopt;
  std::size_t at = 3;
  if (!Literal(text, at, " ")) return std::nullopt;
  auto month = Month(text, at);
  if (!month || !Literal(text, at, " ")) return std::nullopt;
  std::optional<int> day;
  // The space before the day is already consumed, so a second one is padding for a single digit:
  // "Nov  6" takes this branch, "Nov 16" the other.
  if (at < text.size() && text[at] == ' ') {
    ++at;
    day = Digits(text, at, 1);
  } else {
    day = Digits(text, at, 2);
  }
  std::tm tm{};
  if (!day || !Literal(text, at, " ") || !Time(text, at, tm) || !Literal(text, at, " ")) return std::nullopt;
  auto year = Digits(text, at, 4);
  if (!year || at != text.size()) return std::nullopt;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = *year - 1900;
  return Seconds(tm);
}

}  // namespace

std::string FormatHttpDate(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  char text[40];
  // data() can serve %s here because each view covers a whole null-terminated string literal.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(tm.tm_wday)].data(),
                tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return text;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The forms exclude each other by what follows the third letter: a comma, the rest of the
  // weekday's name, or a space. Empty text fails all three.
  if (auto fixed = FixedForm(text)) return fixed;
  if (auto old = Rfc850Form(text)) return old;
  return AsctimeForm(text);
}

}  // namespace morvanta::host
