#pragma once
// The schema script compiled into the program ("Schema.sql"): WAL journalling, foreign keys,
// and every base table and index created if missing. Applied at every start before the
// upgrade steps; repeating it changes nothing in a file that already has these objects.
#include <stop_token>
#include <string>

#include "data/database.h"

namespace morvanta::data {

class Schema {
 public:
  // The script text (a leading byte-order mark is dropped).
  static std::string Read();
  // Runs the whole script on one connection, statement by statement, without a surrounding
  // transaction. Failures are passed on; statements before the failing one stay applied.
  static void Apply(const Database& database, std::stop_token stop = {});
};

}  // namespace morvanta::data
