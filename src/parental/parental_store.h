#pragma once
// Who is watching: the active profile (the `config` key "active_profile_id"), whether a profile
// row is a child's, whether any adult profile exists, and the PIN hashes of the adult profiles.
// Stateless; every call reads the database afresh. Database failures reach the caller.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "data/database.h"

namespace morvanta::parental {

class ParentalStore {
 public:
  static constexpr const char* kActiveProfileKey = "active_profile_id";

  // The active profile's row (every column), or none when no profile is active, the stored id is
  // not a whole number, or it names no profile.
  static std::optional<data::Json> ActiveProfile(const data::Database& db, std::stop_token stop = {});
  static std::optional<data::Json> ActiveProfile(data::Connection& connection);

  // Makes `profile_id` the active profile.
  static void SetActiveProfile(const data::Database& db, std::int64_t profile_id, std::stop_token stop = {});

  // True when the row's "kind" is the string "child".
  static bool IsChild(const std::optional<data::Json>& row);

  // True when at least one profile is not a child's (a NULL kind counts as adult).
  static bool HasAdult(const data::Database& db, std::stop_token stop = {});

  // The non-empty PIN hashes of the profiles whose kind is exactly "adult", in row order.
  static std::vector<std::string> AdultPins(const data::Database& db, std::stop_token stop = {});
};

}  // namespace morvanta::parental
