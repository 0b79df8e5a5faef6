/*
 * Keeps user settings as text rows in `config`, with one field table deciding which keys exist,
 * their defaults and their accepted values. Reading fetches the rows for those keys and parses
 * each by its field's kind, falling back to the default when nothing usable is stored. Writing
 * checks the whole change set against the same table before it opens a connection, then upserts it
 * in one transaction. The recording limits take a separate path from the same stored text,
 * starting from defaults the caller supplies.
 */
#include "data/preferences.h"

#include <cmath>
#include <limits>

#include "data/json_numbers.h"

namespace morvanta::data {
namespace {

PreferenceField NumberField(std::string key, Json fallback, double minimum, double maximum) {
  return {std::move(key), "number", minimum, maximum, std::move(fallback)};
}
// The two zeros are fillers: Refuse consults minimum and maximum only for the "number" kind and
// bounds the other kinds by text length.
PreferenceField TextField(std::string key, std::string kind, std::string fallback) {
  return {std::move(key), std::move(kind), 0, 0, Json(std::move(fallback))};
}

std::vector<PreferenceField> BuildFields() {
  // The recording defaults come from RecordingLimits itself, so a changed default there shows up
  // in the settings too. The duration is cut to whole hours for display as a number.
  const RecordingLimits defaults;
  const auto whole_hours = std::chrono::duration_cast<std::chrono::hours>(defaults.max_duration).count();
  return {
      NumberField("recordings_max_bytes", defaults.max_total_bytes, 1073741824.0, 4398046511104.0),
      NumberField("recordings_retention_days", defaults.retention_days, 1, 3650),
      NumberField("recordings_max_hours", static_cast<std::int64_t>(whole_hours), 1, 24),
      NumberField("subtitle_size", 100, 50, 300),
      NumberField("subtitle_position", 8, 0, 40),
      TextField("subtitle_colour", "text", "#ffffff"),
      NumberField("subtitle_background", 60, 0, 100),
      NumberField("pause_buffer_minutes", 5, 0, 1440),
      NumberField("live_rewind_minutes", 5, 0, 180),
      {"learn_capabilities", "switch", 0, 1, Json(1)},
      NumberField("live_rewind_max_bytes", std::int64_t{1073741824}, 268435456.0, 274877906944.0),
      NumberField("live_subtitles", 0, 0, 1),
      TextField("tv_mode", "text", "auto"),
      TextField("theme", "text", "auto"),
      NumberField("downloads_max_bytes", std::int64_t{34359738368}, 1073741824.0, 4398046511104.0),
      NumberField("downloads_at_once", 1, 1, 3),
      NumberField("channel_warm_ahead", 1, 0, 1),
      TextField("downloads_dir", "path", ""),
      TextField("recordings_dir", "path", ""),
  };
}

// Empty text has no such character either, so it counts as blank.
bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Length as the front end counts it: UTF-16 code units.
std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    // Plain char may be signed, which would make the comparison with 0xF0 fail for every lead
    // byte.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte from 0xF0 starts a four-byte character, which takes a surrogate pair in UTF-16.
    // So "é" (C3 A9) counts 1, and an emoji starting with F0 counts 2.
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// A number setting takes a JSON number or text that reads as one.
std::optional<double> NumberValue(const Json& value) {
  if (value.is_number()) return JsonNumbers::Read(value);
  if (value.is_string()) return JsonNumbers::ParseFloat(value.get_ref<const std::string&>());
  return std::nullopt;
}

const PreferenceField* FindField(std::string_view key) {
  for (const auto& field : Preferences::Fields()) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// Drops the fraction and converts, or gives none when the result does not fit T, because casting
// an out-of-range double is undefined behaviour.
template <typename T>
std::optional<T> Truncated(double number) {
  const double whole = std::trunc(number);
  // The upper bound is written as -min because max of a 64-bit type is not exact as a double: it
  // rounds up to 2^63 and would let that value through. For 32 bits, 2147483647.9 truncates to
  // 2147483647 and passes, while 2147483648 is refused. NaN and infinity fail the finite check.
  if (!std::isfinite(whole) || whole < static_cast<double>(std::numeric_limits<T>::min()) ||
      whole >= -static_cast<double>(std::numeric_limits<T>::min())) {
    return std::nullopt;
  }
  return static_cast<T>(whole);
}

}  // namespace

// Built once and kept for the life of the program, so the pointers FindField hands out stay valid.
const std::vector<PreferenceField>& Preferences::Fields() {
  static const std::vector<PreferenceField> fields = BuildFields();
  return fields;
}

// Gives a parenthesised SQL list such as ('theme', 'tv_mode'). Keys are quoted without escaping,
// so a key in the table must not contain a single quote.
std::string Preferences::KeyList() {
  std::string list = "(";
  bool first = true;
  for (const auto& field : Fields()) {
    if (!first) list += ", ";
    first = false;
    list += "'" + field.key + "'";
  }
  return list + ")";
}

std::map<std::string, std::string> Preferences::Stored(const Database& database, std::stop_token stop) {
  std::map<std::string, std::string> stored;
  // The key list is built from the fixed field table above, never from outside input.
  const auto rows = database.Query("SELECT key, value FROM config WHERE key IN " + KeyList(), {}, std::move(stop));
  for (const auto& row : rows) {
    const auto& key = row["key"];
    if (!key.is_string()) continue;
    const auto& value = row["value"];
    // A value that is not text, NULL included, becomes empty text, which Parse answers with the
    // default.
    stored[key.get<std::string>()] = value.is_string() ? value.get<std::string>() : std::string();
  }
  return stored;
}

// Missing, blank or unreadable numeric text gives the field's default, so a bad row cannot make
// Read fail here.
Json Preferences::Parse(const PreferenceField& field, const std::optional<std::string>& text) {
  if (!text || IsBlank(*text)) return field.fallback;
  if (field.kind == "number") {
    const auto number = JsonNumbers::ParseFloat(*text);
    return number ? Json(*number) : field.fallback;
  }
  return Json(*text);
}

Json Preferences::Read(const Database& database, std::stop_token stop) {
  const auto stored = Stored(database, std::move(stop));
  Json settings = Json::object();
  for (const auto& field : Fields()) {
    const auto found = stored.find(field.key);
    // Every field gets an entry, stored or not, so callers need not check for missing keys.
    settings[field.key] =
        Parse(field, found == stored.end() ? std::nullopt : std::optional<std::string>(found->second));
  }
  return settings;
}

// The text form that is both measured by Refuse and stored by Write, so the length checked is the
// length saved. Null becomes empty text, and invalid UTF-8 inside a dumped value is replaced
// instead of throwing.
std::string Preferences::Text(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  std::string text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.starts_with('"') || text.ends_with('"')) {
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of('"');
    text = text.substr(first, last - first + 1);
  }
  return text;
}

// Returns the reason for refusing a value, or none when it is acceptable. An empty path passes,
// since empty is also the default of the path fields.
std::optional<std::string> Preferences::Refuse(const PreferenceField& field, const Json& value) {
  if (field.kind == "path") {
    if (Utf16Length(Text(&value)) > 4096) return std::string(kPathTooLong);
    return std::nullopt;
  }
  if (field.kind == "number") {
    // Values that are not numbers are refused outright: read as 0 they would pass the ranges
    // that include 0, be stored, and then read back as the default.
    const auto number = NumberValue(value);
    // Written as a negated range test so that NaN, which fails every comparison, is refused as
    // well.
    if (!number || !(field.minimum <= *number && *number <= field.maximum)) return std::string(kOutOfRange);
    return std::nullopt;
  }
  const auto length = Utf16Length(Text(&value));
  if (length < 1 || length > 32) return std::string(kInvalid);
  if (field.kind == "switch") {
    // A switch is on or off: the number 0 or 1, as a number or as text.
    const auto number = NumberValue(value);
    if (!number || (*number != 0 && *number != 1)) return std::string(kInvalid);
  }
  return std::nullopt;
}

// Returns none on success, otherwise the message for the first refused entry.
std::optional<std::string> Preferences::Write(const Database& database, const Json& changes, std::stop_token stop) {
  if (changes.is_null()) return std::nullopt;  // no changes at all
  if (!changes.is_object()) return std::string(kInvalid);
  // All entries are checked before any is written, so one bad value leaves the stored settings
  // untouched. The lookup also keeps callers away from other `config` keys, such as token_secret.
  for (const auto& [name, value] : changes.items()) {
    const auto* field = FindField(name);
    if (field == nullptr) return std::string(kUnknownPrefix) + name;
    if (auto refusal = Refuse(*field, value)) return refusal;
  }
  if (changes.empty()) return std::nullopt;
  auto connection = database.Open(std::move(stop));
  Transaction transaction(connection);
  auto upsert = connection.Prepare(
      "INSERT INTO config(key, value) VALUES(@p0, @p1) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  // The statement is prepared once and run for each entry. Parameters count from 1, so @p0 is
  // bound at 1 and @p1 at 2.
  for (const auto& [name, value] : changes.items()) {
    upsert.BindText(1, name);
    upsert.BindText(2, Text(&value));
    upsert.Run();
  }
  transaction.Commit();
  return std::nullopt;
}

std::optional<double> Preferences::Number(const std::map<std::string, std::string>& stored, std::string_view key) {
  const auto found = stored.find(std::string(key));
  if (found == stored.end()) return std::nullopt;
  return JsonNumbers::ParseFloat(found->second);
}

// Each limit is overridden on its own: a missing, unreadable or unrepresentable value leaves the
// caller's default in place without affecting the others.
RecordingLimits Preferences::Limits(const Database& database, const RecordingLimits& defaults, std::stop_token stop) {
  const auto stored = Stored(database, std::move(stop));
  RecordingLimits limits = defaults;
  if (const auto bytes = Number(stored, "recordings_max_bytes")) {
    if (const auto whole = Truncated<std::int64_t>(*bytes)) limits.max_total_bytes = *whole;
  }
  if (const auto days = Number(stored, "recordings_retention_days")) {
    if (const auto whole = Truncated<std::int32_t>(*days)) limits.retention_days = *whole;
  }
  if (const auto hours = Number(stored, "recordings_max_hours")) {
    // Ticks are 100 nanoseconds long. Multiplying before truncating keeps part hours: 1.5 hours
    // gives 54,000,000,000 ticks, whereas bytes and days lose their fraction.
    constexpr double kTicksPerHour = 3600.0 * 10'000'000.0;
    if (const auto ticks = Truncated<std::int64_t>(*hours * kTicksPerHour)) {
      limits.max_duration = RecordingLimits::Span(*ticks);
    }
  }
  return limits;
}

}  // namespace morvanta::data
