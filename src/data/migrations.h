#pragma once
// The upgrade steps: bring a database file of any earlier release (or an empty one) to the
// current shape and repair data stored in older forms. They run at every start right after the
// schema script, on one connection, in a fixed order. Every step repeats harmlessly: creation
// if missing, a look at the current shape first, or a one-time rewrite guarded by a marker key
// in `config` ("1" when set; present and not empty counts as set). "[db] " lines are printed
// only when a step changed something.
//
// Failures are passed on and end the run; what earlier steps did stays done, and the next start
// runs every step again.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "data/database.h"
#include "security/subscription_secrets.h"

namespace morvanta::data {

class Migrations {
 public:
  static constexpr std::string_view kRenumberedMarker = "m3u_stream_ids_follow_the_address";
  static constexpr std::string_view kSealedMarker = "subscription_passwords_are_sealed";
  static constexpr std::string_view kSealedInPlaceMarker = "subscription_passwords_were_sealed_in_place";
  static constexpr std::string_view kTokenSecretKey = "token_secret";

  // Provider accounts stored more than once under the same address and user name.
  struct DuplicateGroup {
    std::string url;
    std::string username;
    std::int64_t survivor = 0;          // the lowest id: this row stays
    std::vector<std::int64_t> losers;   // the other ids, ascending: these rows go
    bool operator==(const DuplicateGroup&) const = default;
  };

  // A family of per-server `config` keys that follows its server when accounts merge.
  struct ConfigKeyFamily {
    std::string_view prefix;
    bool per_stream = false;  // "<prefix><server>_<stream>" rather than "<prefix><server>"
    bool newer_wins = false;  // on a clash the merged-away row's value replaces the survivor's
  };

  // One playlist channel to renumber.
  struct Renumbering {
    std::int64_t server_id = 0;
    std::int64_t old_id = 0;
    std::int64_t new_id = 0;
    bool operator==(const Renumbering&) const = default;
  };

  // The renumbering of playlist channels: what moves, and how many keep their number because
  // their address could not be read or its number is already held on the server.
  struct RenumberingPlan {
    std::vector<Renumbering> moves;
    int kept = 0;
  };

  // Runs every step in order on one connection. `secrets` may be null: then stored passwords
  // are not sealed and playlist addresses are taken as stored.
  static void Apply(const Database& database, security::ISubscriptionSecrets* secrets, std::stop_token stop = {});
  static void Apply(const Database& database, security::ISubscriptionSecrets& secrets, std::stop_token stop = {}) {
    Apply(database, &secrets, std::move(stop));
  }

  // The body of the start-up job "drop-plaintext-pages": when passwords were sealed in place,
  // compacts the file so the pages that held them in plain text are gone, then clears the marker
  // and prints "[secrets] the pages the old passwords sat on were dropped".
  static void DropPlaintextPages(const Database& database, std::stop_token stop = {});

  // ---- Helpers --------------------------------------------------------------------------------
  // The first column of the first row as text (NULL gives ""), or none without a row.
  static std::optional<std::string> Scalar(Connection& connection, std::string_view sql, const NamedArgs& args = {});
  // The column names of `table` in declaration order; none for a missing table.
  static std::vector<std::string> ColumnNames(Connection& connection, std::string_view table);

  // ---- Steps, in the order Apply runs them after the plain creations ------------------------
  static void AddMissingColumns(Connection& connection);
  static void MergeDuplicateSubscriptions(Connection& connection);
  static void AllowPausedDownloads(Connection& connection);
  static void GivePlaylistChannelsAStableNumber(Connection& connection, security::ISubscriptionSecrets* secrets);
  static void SealSubscriptionPasswords(Connection& connection, security::ISubscriptionSecrets* secrets);
  static void RebuildFtsIfShapeChanged(Connection& connection);
  static std::string EnsureTokenSecret(Connection& connection);
  static void EnsureDefaultProfile(Connection& connection);
  // Step 37: a search table made without the one- and two-letter prefix index is made again
  // with it, holding the same rows under the same row ids (in one transaction); prints
  // "[db] Search index now keeps the first letters of every word".
  static void IndexSearchPrefixes(Connection& connection);

  // ---- Parts of the merge and the renumbering -------------------------------------------------
  static std::vector<DuplicateGroup> DuplicateGroups(Connection& connection);
  static void CarryAccountForward(Connection& connection, const DuplicateGroup& group);
  static void MoveRows(Connection& connection, std::int64_t survivor, std::int64_t loser);
  static void MoveConfigKeys(Connection& connection, std::int64_t survivor, std::int64_t loser);
  static RenumberingPlan PlaylistRenumbering(Connection& connection, security::ISubscriptionSecrets* secrets);

  // Every table whose rows carry a server id, in the order a merge moves them.
  static const std::vector<std::string_view>& ServerScopedTables();
  static const std::vector<ConfigKeyFamily>& ConfigKeyFamilies();
};

}  // namespace morvanta::data
