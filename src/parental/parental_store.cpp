/*
 * Looks up the active profile in two steps, from an id kept as decimal text in the config store to
 * its row in `profiles`, and answers the child, adult and PIN questions from `kind` and
 * `pin_hash`.
 */
#include "parental/parental_store.h"

#include "contract/value_parsers.h"
#include "data/config_store.h"

namespace morvanta::parental {

std::optional<data::Json> ParentalStore::ActiveProfile(const data::Database& db, std::stop_token stop) {
  auto connection = db.Open(std::move(stop));
  return ActiveProfile(connection);
}

// PendingRules::Read passes a connection with its transaction begun, so the id, the row and the
// locks it reads next come from one snapshot.
std::optional<data::Json> ParentalStore::ActiveProfile(data::Connection& connection) {
  const auto stored = data::ConfigStore::Get(connection, kActiveProfileKey);
  if (!stored) return std::nullopt;
  const auto id = contract::ValueParsers::Int64(*stored);
  if (!id) return std::nullopt;
  return connection.QuerySingle("SELECT * FROM profiles WHERE id=@p0", {*id});
}

void ParentalStore::SetActiveProfile(const data::Database& db, std::int64_t profile_id, std::stop_token stop) {
  data::ConfigStore::Set(db, kActiveProfileKey, std::to_string(profile_id), stop);
}

bool ParentalStore::IsChild(const std::optional<data::Json>& row) {
  if (!row || !row->is_object()) return false;
  const auto kind = row->find("kind");
  // The string test must precede get_ref, which throws on another type; a NULL kind thus gives
  // false.
  return kind != row->end() && kind->is_string() && kind->get_ref<const std::string&>() == "child";
}

bool ParentalStore::HasAdult(const data::Database& db, std::stop_token stop) {
  // Without COALESCE, NULL <> 'child' would be NULL and drop the row.
  return db.QuerySingle("SELECT 1 AS found FROM profiles WHERE COALESCE(kind,'adult') <> 'child' LIMIT 1", {}, stop)
      .has_value();
}

// May be empty although HasAdult is true: an adult without a PIN, or a NULL kind, adds nothing.
std::vector<std::string> ParentalStore::AdultPins(const data::Database& db, std::stop_token stop) {
  const data::Json rows =
      db.Query("SELECT pin_hash FROM profiles WHERE kind=@p0 AND pin_hash IS NOT NULL AND pin_hash != ''", {"adult"}, stop);
  std::vector<std::string> pins;
  for (const auto& row : rows) {
    const auto& hash = row["pin_hash"];
    if (hash.is_string()) pins.push_back(hash.get<std::string>());
  }
  return pins;
}

}  // namespace morvanta::parental
