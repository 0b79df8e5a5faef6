// The parental settings and locked-category routes of ProfilesEndpoints.
#include <algorithm>

#include "api/profiles/profiles_endpoints.h"
#include "contract/json_results.h"
#include "parental/parental_store.h"

namespace morvanta::api::profiles {
namespace {

using contract::JsonResults;
using parental::ParentalStore;

}  // namespace

// NULL and an empty pin_hash both count as no PIN, so has_pin is 1 only for a stored hash, and the
// hash itself stays out of the reply. The subquery gives 0 for a profile without locks, so such a
// profile still gets its row.
host::Reply ProfilesEndpoints::ListParentalSettings(const data::Database& db, std::stop_token stop) {
  return JsonResults::Node(db.Query(
      "SELECT p.id AS profile_id, p.name, p.kind, p.age_limit,\n"
      "       CASE WHEN p.pin_hash IS NULL OR p.pin_hash = '' THEN 0 ELSE 1 END AS has_pin,\n"
      "       (SELECT COUNT(*) FROM profile_locked_categories l WHERE l.profile_id = p.id)\n"
      "           AS locked_category_count\n"
      "FROM profiles p\n"
      "ORDER BY p.id",
      {}, stop));
}

// The UPDATE at the end is the only write to the profile's settings, so each refusal above it
// leaves kind and age limit as they were. The two are written together, which keeps an adult from
// carrying a child's limit.
host::Reply ProfilesEndpoints::SetParentalSettings(const data::Database& db, ProfileChanges& changes,
                                                   PinAttempts& attempts, std::int64_t profile_id,
                                                   std::optional<contract::ParentalSettings> body,
                                                   std::stop_token stop) {
  const auto held = changes.Hold();
  if (auto refusal = RefuseWhileChild(db, stop)) return std::move(*refusal);
  // A missing body or kind is taken as adult, so a request that gives only an age limit asks for
  // an adult profile and its limit is not used.
  const std::string kind = body && body->kind ? *body->kind : "adult";
  if (kind != "adult" && kind != "child") return JsonResults::Coded(422, "profile.kind_invalid");
  const auto profile = db.QuerySingle("SELECT * FROM profiles WHERE id=@p0", {profile_id}, stop);
  if (!profile) return JsonResults::Coded(404, "profile.not_found");
  const bool is_child = ParentalStore::IsChild(profile);
  // The stored kind decides here, not the requested one: a child profile needs an adult PIN even
  // when it stays a child and only its age limit changes.
  if (is_child) {
    const auto outcome = AdultPinChecked(db, attempts, body ? body->pin : std::nullopt, stop);
    if (!outcome.matched) return PinRefused(403, "profile.adult_pin_required", outcome.retry_after);
  }
  const bool child = kind == "child";
  // A profile that is already a child takes no adult away, so only a change from adult to child
  // needs another adult to exist.
  if (child && !is_child && !AnotherAdultExists(db, profile_id, stop)) {
    return JsonResults::Coded(422, "profile.last_adult_stays");
  }
  // Only another profile's PIN counts: the profile being made a child takes its own PIN with it.
  if (child && !db.QuerySingle("SELECT 1 AS found FROM profiles WHERE kind='adult' AND id<>@p0 AND pin_hash IS NOT NULL "
                               "AND pin_hash != '' LIMIT 1",
                               {profile_id}, stop)) {
    return JsonResults::Coded(422, "profile.need_adult_pin_first");
  }
  // The arguments are positional: kind, age limit and id become @p0, @p1 and @p2, so both branches
  // below must append exactly one value.
  data::DbArgs args{kind};
  if (child) {
    // Without an age limit 13 is used. A given one is brought into 0 to 17, so 25 is stored as 17
    // and -3 as 0.
    args.emplace_back(std::clamp<std::int32_t>(body && body->age_limit ? *body->age_limit : 13, 0, 17));
  } else {
    // The explicit NULL clears a limit left from when the profile was a child.
    args.emplace_back(nullptr);
  }
  args.emplace_back(profile_id);
  db.Execute("UPDATE profiles SET kind=@p0, age_limit=@p1 WHERE id=@p2", args, stop);
  return Ok();
}

host::Reply ProfilesEndpoints::GetLockedCategories(const data::Database& db, std::int64_t profile_id,
                                                   std::optional<std::int64_t> server_id,
                                                   std::optional<std::string> type, std::stop_token stop) {
  std::string sql = "SELECT profile_id, server_id, type, cat_id FROM profile_locked_categories WHERE profile_id=@p0";
  data::DbArgs args{profile_id};
  // The placeholder number is the argument count before the value is appended. With both filters
  // the server is @p1 and the type @p2; with the type alone it is @p1. A server id of 0 or below
  // means no filter.
  if (server_id && *server_id > 0) {
    sql += " AND server_id=@p" + std::to_string(args.size());
    args.emplace_back(*server_id);
  }
  if (type && !type->empty()) {
    sql += " AND type=@p" + std::to_string(args.size());
    args.emplace_back(*type);
  }
  sql += " ORDER BY server_id, type, cat_id";
  return JsonResults::Node(db.Query(sql, args, stop));
}

host::Reply ProfilesEndpoints::SetLockedCategories(const data::Database& db, ProfileChanges& changes,
                                                   std::int64_t profile_id,
                                                   std::optional<contract::LockedCategories> body,
                                                   std::stop_token stop) {
  const auto held = changes.Hold();
  if (auto refusal = RefuseWhileChild(db, stop)) return std::move(*refusal);
  if (!body || !body->server_id || !body->type || body->type->empty()) {
    return JsonResults::Coded(422, "profile.category_target_required");
  }
  if (std::find(kCatalogueTypes.begin(), kCatalogueTypes.end(), *body->type) == kCatalogueTypes.end()) {
    return JsonResults::Coded(422, "profile.category_type_invalid");
  }
  if (!db.QuerySingle("SELECT id FROM profiles WHERE id=@p0", {profile_id}, stop)) {
    return JsonResults::Coded(404, "profile.not_found");
  }
  // One provider's locks of one type are replaced whole or not at all; a null entry is skipped.
  auto connection = db.Open(stop);
  data::Transaction transaction(connection);
  // The old rows go first, so a request without cat_ids, or with an empty list, clears this
  // provider's locks of this type and leaves its other types alone.
  connection.Execute("DELETE FROM profile_locked_categories WHERE profile_id=@p0 AND server_id=@p1 AND type=@p2",
                     {profile_id, *body->server_id, *body->type});
  if (body->cat_ids) {
    auto insert = connection.Prepare(
        "INSERT OR REPLACE INTO profile_locked_categories\n    (profile_id, server_id, type, cat_id)\n"
        "VALUES (@p0, @p1, @p2, @p3)");
    for (const auto& cat_id : *body->cat_ids) {
      if (!cat_id) continue;
      insert.Bind(data::DbArgs{profile_id, *body->server_id, *body->type, *cat_id});
      insert.Run();
    }
  }
  transaction.Commit();
  return Ok();
}

}  // namespace morvanta::api::profiles
