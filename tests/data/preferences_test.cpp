/*
 * Exercises Preferences against a database that has only the schema applied. Changes go in as
 * JSON, are checked by Preferences::Write and land as text rows in the config table; Read turns
 * those rows back into typed values and puts defaults where a row is missing or unusable. Some
 * tests put rows in directly through ConfigStore, which gets text past the checks in Write and
 * shows how the reading side copes with it.
 */
#include "data/preferences.h"

#include "data/config_store.h"
#include "data/schema.h"
#include "data_test_support.h"

namespace morvanta::data {
namespace {

class PreferencesTest : public DatabaseTestBase {
 protected:
  // The base class's SetUp is not called, so db_ has to be usable as soon as the fixture is
  // constructed.
  void SetUp() override { Schema::Apply(db_); }
  // No value means the changes were accepted; otherwise the result is the refusal, a message key
  // or ready text.
  std::optional<std::string> Write(std::string_view changes) { return Preferences::Write(db_, Json::parse(changes)); }
  std::optional<std::string> StoredText(const std::string& key) { return ConfigStore::Get(db_, key); }
};

TEST_F(PreferencesTest, EmptyStoreReadsAllDefaultsInOrder) {
  const auto settings = Preferences::Read(db_);
  // Comparing the dumped text instead of the parsed objects makes the order of the keys part of
  // the check, along with each default and its JSON type.
  EXPECT_EQ(settings.dump(),
            R"({"recordings_max_bytes":68719476736,"recordings_retention_days":30,"recordings_max_hours":6,)"
            R"("subtitle_size":100,"subtitle_position":8,"subtitle_colour":"#ffffff","subtitle_background":60,)"
            R"("pause_buffer_minutes":5,"live_rewind_minutes":5,"learn_capabilities":1,)"
            R"("live_rewind_max_bytes":1073741824,"live_subtitles":0,"tv_mode":"auto","theme":"auto",)"
            R"("downloads_max_bytes":34359738368,"downloads_at_once":1,"channel_warm_ahead":1,)"
            R"("downloads_dir":"","recordings_dir":""})");
  // The names come quoted, in parentheses and in the same order as Read gives them, the form an
  // SQL IN list takes.
  EXPECT_EQ(Preferences::KeyList().substr(0, 42), "('recordings_max_bytes', 'recordings_reten");
}

TEST_F(PreferencesTest, WritesAreValidatedAndStoredAsText) {
  struct Case {
    const char* changes;
    std::optional<std::string> refusal;
    const char* key;                    // checked after the write
    std::optional<std::string> stored;  // its stored text (none: no row)
  };
  const std::string path_4096(4096, 'p');
  const std::string path_4097(4097, 'p');
  // Limits are tested on both sides: a theme of 32 characters passes and 33 fails, and
  // 4398046511104 bytes (4 TiB) passes while one more fails. The row of ğ takes two UTF-8 bytes
  // per letter and still passes, so length is counted in characters. Null clears a folder but is
  // refused for a number, and true does not stand in for 1. Where a valid theme comes with an
  // unknown key or a bad size, no theme row may appear: a write is stored whole or not at all.
  const Case cases[] = {
      {R"({"subtitle_size":120})", std::nullopt, "subtitle_size", "120"},
      {R"({"subtitle_size":"150"})", std::nullopt, "subtitle_size", "150"},
      {R"({"subtitle_size":20})", "settings.value_out_of_range", "subtitle_size", std::nullopt},
      {R"({"subtitle_position":"abc"})", "settings.value_out_of_range", "subtitle_position", std::nullopt},
      {R"({"subtitle_position":true})", "settings.value_out_of_range", "subtitle_position", std::nullopt},
      {R"({"subtitle_position":null})", "settings.value_out_of_range", "subtitle_position", std::nullopt},
      {R"({"subtitle_position":0})", std::nullopt, "subtitle_position", "0"},
      {R"({"theme":""})", "settings.value_invalid", "theme", std::nullopt},
      {R"({"theme":"123456789012345678901234567890123"})", "settings.value_invalid", "theme", std::nullopt},
      {R"({"theme":"12345678901234567890123456789012"})", std::nullopt, "theme", "12345678901234567890123456789012"},
      {R"({"theme":"ğğğğğğğğğğğğğğğğğğğğğğğğğğğğğğğğ"})", std::nullopt, "theme", "ğğğğğğğğğğğğğğğğğğğğğğğğğğğğğğğğ"},
      {R"({"volume":3,"theme":"dark"})", "Bilinmeyen ayar: volume", "theme", std::nullopt},
      {R"({"theme":"dark","subtitle_size":1})", "settings.value_out_of_range", "theme", std::nullopt},
      {R"({"downloads_dir":null})", std::nullopt, "downloads_dir", ""},
      {R"({"learn_capabilities":0})", std::nullopt, "learn_capabilities", "0"},
      {R"({"learn_capabilities":"1"})", std::nullopt, "learn_capabilities", "1"},
      {R"({"learn_capabilities":true})", "settings.value_invalid", "learn_capabilities", std::nullopt},
      {R"({"learn_capabilities":2})", "settings.value_invalid", "learn_capabilities", std::nullopt},
      {R"({"recordings_max_bytes":4398046511104})", std::nullopt, "recordings_max_bytes", "4398046511104"},
      {R"({"recordings_max_bytes":4398046511105})", "settings.value_out_of_range", "recordings_max_bytes",
       std::nullopt},
      {"{}", std::nullopt, "theme", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    // Each case starts without rows. Otherwise the 150 stored by the second case would still be
    // there when the third expects its refused size to leave no row.
    db_.Execute("DELETE FROM config");
    EXPECT_EQ(Write(c.changes), c.refusal);
    EXPECT_EQ(StoredText(c.key), c.stored);
  }
  db_.Execute("DELETE FROM config");
  // The refused path goes first, then one of exactly 4096 characters shows that the limit itself
  // is allowed.
  EXPECT_EQ(Preferences::Write(db_, Json{{"downloads_dir", path_4097}}), "settings.path_too_long");
  EXPECT_EQ(Preferences::Write(db_, Json{{"downloads_dir", path_4096}}), std::nullopt);
  EXPECT_EQ(StoredText("downloads_dir"), path_4096);
}

TEST_F(PreferencesTest, StoredValuesReadBackWithTheirKinds) {
  ASSERT_EQ(Write(R"({"subtitle_size":120,"theme":"dark","downloads_dir":"/media/x","live_subtitles":"1"})"),
            std::nullopt);
  // Set stores the text unchecked, so Read must survive values that Write would refuse. Unparsable
  // text and plain blanks both fall back to the default, 8 and 5 below.
  ConfigStore::Set(db_, "subtitle_position", "not a number");  // stored by hand
  ConfigStore::Set(db_, "pause_buffer_minutes", "   ");
  const auto settings = Preferences::Read(db_);
  EXPECT_EQ(settings["subtitle_size"], 120);
  EXPECT_TRUE(settings["subtitle_size"].is_number());
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_EQ(settings["downloads_dir"], "/media/x");
  // Written as the string "1", it comes back as a number, because the kind belongs to the setting
  // and not to the JSON that was sent.
  EXPECT_EQ(settings["live_subtitles"], 1);
  EXPECT_EQ(settings["subtitle_position"], 8);
  EXPECT_EQ(settings["pause_buffer_minutes"], 5);
}

TEST_F(PreferencesTest, TextOfValues) {
  const Json number = 120;
  const Json fraction = 1.5;
  const Json text = "\"quoted\"";
  const Json object = Json::parse(R"({"a":"b"})");
  const Json null_value = nullptr;
  // A missing value, passed as a null pointer, and a JSON null both give empty text.
  EXPECT_EQ(Preferences::Text(nullptr), "");
  EXPECT_EQ(Preferences::Text(&number), "120");
  EXPECT_EQ(Preferences::Text(&fraction), "1.5");
  // A string is returned as it is, without JSON quoting or escaping; the quotes seen here are part
  // of the value.
  EXPECT_EQ(Preferences::Text(&text), "\"quoted\"");
  EXPECT_EQ(Preferences::Text(&object), R"({"a":"b"})");
  EXPECT_EQ(Preferences::Text(&null_value), "");
}

TEST_F(PreferencesTest, LimitsTakeTheStoredRecordingSettings) {
  const RecordingLimits defaults;
  // Without stored rows the caller's limits come back unchanged.
  EXPECT_EQ(Preferences::Limits(db_, defaults), defaults);
  // Hours may be fractional, so 1.5 becomes 90 minutes, while days are cut to a whole number and
  // 7.9 gives 7. Text that is no number leaves the caller's limit in place, and the timeshift
  // limit is not touched by these settings.
  ConfigStore::Set(db_, "recordings_max_hours", "1.5");
  ConfigStore::Set(db_, "recordings_retention_days", "7.9");
  ConfigStore::Set(db_, "recordings_max_bytes", "abc");
  const auto limits = Preferences::Limits(db_, defaults);
  EXPECT_EQ(limits.max_duration, std::chrono::minutes(90));
  EXPECT_EQ(limits.retention_days, 7);
  EXPECT_EQ(limits.max_total_bytes, defaults.max_total_bytes);
  EXPECT_EQ(limits.timeshift_max_duration, defaults.timeshift_max_duration);
}

}  // namespace
}  // namespace morvanta::data
