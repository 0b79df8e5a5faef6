#pragma once
// The 19 user settings: their keys, kinds, defaults and ranges, and the operations that read
// them with defaults filled in, validate and store a batch of changes, and turn the recording
// settings into recording limits. Values live as text in `config`, one row per changed key.
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "data/database.h"
#include "data/recording_limits.h"

namespace morvanta::data {

struct PreferenceField {
  std::string key;   // the config key and the JSON property name
  std::string kind;  // "number", "switch", "text" or "path"
  double minimum = 0;
  double maximum = 0;
  Json fallback;  // the default
  bool operator==(const PreferenceField&) const = default;
};

class Preferences {
 public:
  static constexpr std::string_view kOutOfRange = "settings.value_out_of_range";
  static constexpr std::string_view kInvalid = "settings.value_invalid";
  static constexpr std::string_view kPathTooLong = "settings.path_too_long";
  static constexpr std::string_view kUnknownPrefix = "Bilinmeyen ayar: ";

  // The fields in their fixed order (the order of every read and of the key list).
  static const std::vector<PreferenceField>& Fields();

  // Every setting in field order, stored values where they read, defaults elsewhere.
  static Json Read(const Database& database, std::stop_token stop = {});

  // Validates every property of `changes` in order; the first refusal is returned (a refusal
  // code, or "Bilinmeyen ayar: <key>" for an unknown key) and nothing is stored. Otherwise all
  // values are stored in one transaction and none is returned.
  static std::optional<std::string> Write(const Database& database, const Json& changes, std::stop_token stop = {});

  // `defaults` with the stored "recordings_max_bytes", "recordings_retention_days" and
  // "recordings_max_hours" applied where they read as numbers (no range check).
  static RecordingLimits Limits(const Database& database, const RecordingLimits& defaults, std::stop_token stop = {});

  // Stored text per key, only for the settings' keys.
  static std::map<std::string, std::string> Stored(const Database& database, std::stop_token stop = {});

  // "('recordings_max_bytes', ..., 'recordings_dir')" in field order.
  static std::string KeyList();

  // The value of a stored text: the default for none or blank text; numbers read as decimal
  // floating point (the default when they do not read); other kinds the text as stored.
  static Json Parse(const PreferenceField& field, const std::optional<std::string>& text);

  // None when `value` is acceptable for `field`, else the refusal code.
  static std::optional<std::string> Refuse(const PreferenceField& field, const Json& value);

  // The stored text of a value: none or JSON null → "", a string → its text, anything else its compact JSON
  // with double quotes at both ends removed.
  static std::string Text(const Json* value);

  // The stored number under `key`, when there is one that reads.
  static std::optional<double> Number(const std::map<std::string, std::string>& stored, std::string_view key);
};

}  // namespace morvanta::data
