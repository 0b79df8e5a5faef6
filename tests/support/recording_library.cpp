/*
 * Builds the whole schema, applies the migrations and then adds the two accounts, in that order
 * because the insert needs the servers table.
 */
#include "recording_library.h"

#include "data/migrations.h"
#include "data/schema.h"

namespace morvanta::testing {

RecordingLibrary::RecordingLibrary() {
  data::Schema::Apply(db);
  data::Migrations::Apply(db, nullptr);
  db.Execute("INSERT INTO servers (id, name, server_url, username, password, max_connections) "
             "VALUES (1, 'one', 'http://provider', 'u', 'p', 2), (2, 'single', 'http://single', 'u', 'p', 1)");
}

}  // namespace morvanta::testing
