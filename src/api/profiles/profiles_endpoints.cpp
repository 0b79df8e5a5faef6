/*
 * Answers the profile and PIN requests from the profiles table, and supplies the rule checks that
 * the parental settings handlers use too. The handlers that create, edit or delete a profile take
 * the lock, refuse while a child is active, and finish their checks before the first write.
 * Activation and PIN verification leave out that refusal, so they still work under a child
 * profile. A refusal travels as an optional reply, where empty means go on. PIN tests are
 * callbacks handed to PinAttempts, which may decide not to run them.
 */
#include "api/profiles/profiles_endpoints.h"

#include "contract/json_results.h"
#include "contract/source_records.h"
#include "contract/value_parsers.h"
#include "data/config_store.h"
#include "live/preferred_tracks.h"
#include "parental/parental_store.h"
#include "security/profile_pin.h"

namespace morvanta::api::profiles {
namespace {

using contract::Json;
using contract::JsonResults;
using parental::ParentalStore;
using security::ProfilePin;

constexpr const char* kDefaultColour = "#FF8C3A";

// A missing row, a missing column, NULL and a value that is not text all give nullopt, so callers
// can pass a query result straight in and choose one fallback.
std::optional<std::string> TextOf(const std::optional<data::Json>& row, const char* name) {
  if (!row) return std::nullopt;
  const auto it = row->find(name);
  if (it == row->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> IntegerOf(const std::optional<data::Json>& row, const char* name) {
  if (!row) return std::nullopt;
  const auto it = row->find(name);
  if (it == row->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

bool HasPin(const std::optional<std::string>& hash) { return hash && !hash->empty(); }

// The SQL must name its result "many"; under another name the count would read as 0.
std::int64_t Count(const data::Database& db, std::string_view sql, const data::DbArgs& args, std::stop_token stop) {
  return IntegerOf(db.QuerySingle(sql, args, stop), "many").value_or(0);
}

}  // namespace

// ---- rule operations ---------------------------------------------------------------------------

std::optional<host::Reply> ProfilesEndpoints::RefuseWhileChild(const data::Database& db, std::stop_token stop) {
  // The second condition keeps the app usable: with only child profiles left, a refusal would
  // leave nobody able to change anything.
  if (ParentalStore::IsChild(ParentalStore::ActiveProfile(db, stop)) && ParentalStore::HasAdult(db, stop)) {
    return JsonResults::Coded(403, "profile.child_cannot_change");
  }
  return std::nullopt;
}

bool ProfilesEndpoints::OnlyProfileLeft(const data::Database& db, std::stop_token stop) {
  return Count(db, "SELECT COUNT(*) AS many FROM profiles", {}, stop) <= 1;
}

// Leaving `profile_id` out of the count answers as if its PIN were already gone. With child 3 and
// adults 1 and 2, asking about 1 gives false while 2 has a PIN and true when it has none. Callers
// ask only about a profile that has a PIN.
bool ProfilesEndpoints::LastAdultPin(const data::Database& db, std::int64_t profile_id, std::stop_token stop) {
  if (Count(db, "SELECT COUNT(*) AS many FROM profiles WHERE kind='child'", {}, stop) == 0) return false;
  return Count(db,
               "SELECT COUNT(*) AS many FROM profiles WHERE id<>@p0 AND kind<>'child' AND pin_hash IS NOT NULL "
               "AND pin_hash<>''",
               {profile_id}, stop) <= 0;
}

// COALESCE counts a NULL kind as adult; a bare comparison with NULL is not true in SQL and would
// drop that row.
bool ProfilesEndpoints::AnotherAdultExists(const data::Database& db, std::int64_t profile_id, std::stop_token stop) {
  return db.QuerySingle("SELECT 1 AS found FROM profiles WHERE id <> @p0 AND COALESCE(kind,'adult') <> 'child' LIMIT 1",
                        {profile_id}, stop)
      .has_value();
}

bool ProfilesEndpoints::PinAccepted(const data::Database& db, std::int64_t profile_id,
                                    const std::optional<std::string>& stored, const std::optional<std::string>& pin,
                                    std::stop_token stop) {
  const security::PinCheck check = ProfilePin::Verify(stored, pin);
  // A hash cannot be turned into a newer form without the PIN, so the renewal happens here, while
  // the PIN is at hand. This makes a check a possible write, and callers need the ProfileChanges
  // lock for it.
  if (check.needs_rehash && pin && !pin->empty()) {
    db.Execute("UPDATE profiles SET pin_hash=@p0 WHERE id=@p1", {ProfilePin::Derive(*pin), profile_id}, stop);
  }
  return check.matches;
}

bool ProfilesEndpoints::AdultPinAccepted(const data::Database& db, const std::optional<std::string>& pin,
                                         std::stop_token stop) {
  const std::vector<std::string> pins = ParentalStore::AdultPins(db, stop);
  return pins.empty() || ProfilePin::MatchesAny(pins, pin.value_or(""));
}

PinAttempts::Outcome ProfilesEndpoints::AdultPinChecked(const data::Database& db, PinAttempts& attempts,
                                                        const std::optional<std::string>& pin, std::stop_token stop) {
  // Each adult PIN is counted on its own profile's counter, the one verify-pin and activation of
  // that profile count on too.
  const Json adults = db.Query(
      "SELECT id, pin_hash FROM profiles WHERE kind=@p0 AND pin_hash IS NOT NULL AND pin_hash != '' ORDER BY id",
      {"adult"}, stop);
  // With no adult PIN there is nothing to ask for, so this counts as a match. It has to return
  // here, because CheckAny reports no match for an empty key list.
  if (adults.empty()) return {true, 0};
  std::vector<std::string> keys;
  // The keys must keep the order of `adults`, since the callback gets only an index and uses it to
  // find the hash that belongs to the counter.
  for (const Json& adult : adults) keys.push_back(PinAttempts::ProfileKey(adult["id"].get<std::int64_t>()));
  return attempts.CheckAny(keys, [&](std::size_t i) {
    return ProfilePin::Verify(adults[i]["pin_hash"].get<std::string>(), pin.value_or("")).matches;
  });
}

host::Reply ProfilesEndpoints::PinRefused(int status, const char* key, std::int64_t retry_after) {
  host::Reply reply = JsonResults::Coded(status, key);
  if (retry_after > 0) reply.headers.emplace_back("Retry-After", std::to_string(retry_after));
  return reply;
}

// At most one of the two fields is set. With no language given both stay empty and the caller
// chooses: CreateProfile falls back to "tr", UpdateProfile keeps the stored tag.
ProfilesEndpoints::Language ProfilesEndpoints::LanguageOrRefusal(const std::optional<std::string>& language) {
  if (!language) return {};
  auto canonical = live::PreferredTracks::Canonical(*language);
  if (!canonical) return {JsonResults::Coded(400, "profile.language_not_understood"), std::nullopt};
  return {std::nullopt, std::move(canonical)};
}

host::Reply ProfilesEndpoints::Ok() { return contract::AppJsonContext::Reply(contract::OkResponse{true}); }

host::Reply ProfilesEndpoints::OkCounting(std::string_view name, std::int64_t count) {
  Json out = Json::object();
  out["ok"] = true;
  out[std::string(name)] = count;
  return JsonResults::Node(out);
}

// ---- profiles and PINs -------------------------------------------------------------------------

host::Reply ProfilesEndpoints::ListProfiles(const data::Database& db, std::stop_token stop) {
  // The columns are named one by one, which keeps pin_hash out of the reply.
  return JsonResults::Node(db.Query("SELECT id, name, avatar_color, language FROM profiles ORDER BY id", {}, stop));
}

host::Reply ProfilesEndpoints::CreateProfile(const data::Database& db, ProfileChanges& changes,
                                             std::optional<contract::ProfileCreate> body, std::stop_token stop) {
  const auto held = changes.Hold();
  if (auto refusal = RefuseWhileChild(db, stop)) return std::move(*refusal);
  if (!body || !body->name) return JsonResults::Coded(422, "profile.name_required");
  Language language = LanguageOrRefusal(body->language);
  if (language.refusal) return std::move(*language.refusal);
  // An empty PIN is stored as NULL, the same as none. Hashing it would make HasPin true and lock
  // the profile behind an empty text.
  const data::DbValue pin_hash = body->pin && !body->pin->empty() ? data::DbValue(ProfilePin::Derive(*body->pin))
                                                                   : data::DbValue(nullptr);
  // RETURNING makes the insert yield a row with the new id, and that row is the reply body.
  const auto row = db.QuerySingle(
      "INSERT INTO profiles(name, avatar_color, pin_hash, language) VALUES(@p0,@p1,@p2,@p3) RETURNING id",
      {*body->name, body->avatar_color.value_or(kDefaultColour), pin_hash, language.value.value_or("tr")}, stop);
  return JsonResults::Node(row.value_or(Json::object()));
}

host::Reply ProfilesEndpoints::GetActiveProfile(const data::Database& db, std::stop_token stop) {
  const auto active = ParentalStore::ActiveProfile(db, stop);
  // Having no active profile is not an error: the reply is an empty object, so a client must
  // expect profile_id to be absent.
  if (!active) return JsonResults::Node(Json::object());
  Json out = Json::object();
  out["profile_id"] = IntegerOf(active, "id").value_or(0);
  out["name"] = active->value("name", Json());
  out["kind"] = TextOf(active, "kind").value_or("adult");
  const auto limit = IntegerOf(active, "age_limit");
  // A profile without a limit gets an explicit null, so the field is present for adults too.
  out["age_limit"] = limit ? Json(*limit) : Json();
  out["language"] = TextOf(active, "language").value_or("tr");
  return JsonResults::Node(out);
}

host::Reply ProfilesEndpoints::ActivateProfile(const data::Database& db, ProfileChanges& changes, PinAttempts& attempts,
                                               std::int64_t profile_id, std::optional<contract::ProfileActivate> body,
                                               std::stop_token stop) {
  const auto held = changes.Hold();
  const auto requested = db.QuerySingle("SELECT * FROM profiles WHERE id=@p0", {profile_id}, stop);
  if (!requested) return JsonResults::Coded(404, "profile.not_found");
  const std::optional<std::string> pin = body ? body->pin : std::nullopt;
  const auto active = ParentalStore::ActiveProfile(db, stop);
  // Leaving a child profile takes an adult PIN, while activating the child that is already active
  // does not. The same PIN must then pass the requested profile's own check. If child 3 is active
  // and adults 1 and 2 have different PINs, activating 1 with the PIN of 2 passes here but fails
  // below and counts as a miss on profile 1.
  if (ParentalStore::IsChild(active) && IntegerOf(active, "id") != profile_id) {
    const auto outcome = AdultPinChecked(db, attempts, pin, stop);
    if (!outcome.matched) return PinRefused(403, "profile.adult_pin_required", outcome.retry_after);
  }
  const std::optional<std::string> hash = TextOf(requested, "pin_hash");
  if (HasPin(hash)) {
    const auto outcome = attempts.Check(PinAttempts::ProfileKey(profile_id),
                                        [&] { return PinAccepted(db, profile_id, hash, pin, stop); });
    if (!outcome.matched) return PinRefused(403, "profile.pin_protected", outcome.retry_after);
  }
  // Reached only when both checks have passed, so a refused request leaves the active profile as
  // it was.
  ParentalStore::SetActiveProfile(db, profile_id, stop);
  Json out = Json::object();
  out["ok"] = true;
  out["profile_id"] = profile_id;
  out["kind"] = TextOf(requested, "kind").value_or("adult");
  return JsonResults::Node(out);
}

host::Reply ProfilesEndpoints::UpdateProfile(const data::Database& db, ProfileChanges& changes, std::int64_t profile_id,
                                             std::optional<contract::ProfileUpdate> body, std::stop_token stop) {
  const auto held = changes.Hold();
  if (auto refusal = RefuseWhileChild(db, stop)) return std::move(*refusal);
  if (!body || !body->name) return JsonResults::Coded(422, "profile.name_required");
  Language language = LanguageOrRefusal(body->language);
  if (language.refusal) return std::move(*language.refusal);
  // Read before the UPDATE, because afterwards the row would already hold the new language and no
  // change could be seen.
  const auto stored = TextOf(db.QuerySingle("SELECT language FROM profiles WHERE id=@p0", {profile_id}, stop), "language");
  // The two optional fields behave differently: without a language COALESCE keeps the stored one,
  // but without a colour the default overwrites the stored colour.
  db.Execute("UPDATE profiles SET name=@p0, avatar_color=@p1, language=COALESCE(@p2, language) WHERE id=@p3",
             {*body->name, body->avatar_color.value_or(kDefaultColour), language.value, profile_id}, stop);
  // The canonical tag is compared, so sending the stored language again keeps the track choices. A
  // stored NULL differs from every given tag and clears them.
  if (language.value && language.value != stored) {
    db.Execute("DELETE FROM track_language_choices WHERE profile_id=@p0", {profile_id}, stop);
  }
  return Ok();
}

host::Reply ProfilesEndpoints::DeleteProfile(const data::Database& db, media::IFrameStore& frames,
                                             ProfileChanges& changes, PinAttempts& attempts, std::int64_t profile_id,
                                             std::optional<contract::VerifyPinRequest> body, std::stop_token stop) {
  const auto held = changes.Hold();
  if (auto refusal = RefuseWhileChild(db, stop)) return std::move(*refusal);
  const auto profile = db.QuerySingle("SELECT kind, pin_hash FROM profiles WHERE id=@p0", {profile_id}, stop);
  if (!profile) return JsonResults::Coded(404, "profile.not_found");
  if (OnlyProfileLeft(db, stop)) return JsonResults::Coded(409, "profile.last_one_stays");

  // A child profile is guarded by the active profile's PIN, any other by its own.
  std::optional<std::string> guard = TextOf(profile, "pin_hash");
  // The counter has to belong to the profile whose hash is in `guard`, so that misses land on the
  // PIN actually tested. Both are therefore switched together for a child.
  std::string counter = PinAttempts::ProfileKey(profile_id);
  if (ParentalStore::IsChild(profile)) {
    const auto active = ParentalStore::ActiveProfile(db, stop);
    guard = TextOf(active, "pin_hash");
    // Without an active profile `guard` is empty as well, so the key built from 0 is not used.
    counter = PinAttempts::ProfileKey(IntegerOf(active, "id").value_or(0));
  }
  if (HasPin(guard)) {
    const std::optional<std::string> pin = body ? body->pin : std::nullopt;
    // Verify is used instead of PinAccepted because PinAccepted could store a renewed hash under
    // `profile_id`, and for a child the tested PIN belongs to the active profile.
    const auto outcome = attempts.Check(counter, [&] { return ProfilePin::Verify(guard, pin).matches; });
    if (!outcome.matched) return PinRefused(403, "profile.delete_pin_required", outcome.retry_after);
  }
  // A profile without a PIN of its own takes none away, so it can go without this check.
  if (HasPin(TextOf(profile, "pin_hash")) && LastAdultPin(db, profile_id, stop)) {
    return JsonResults::Coded(409, "profile.last_adult_pin_keeps_children");
  }
  const auto active_id = data::ConfigStore::Get(db, ParentalStore::kActiveProfileKey, stop);
  db.Execute("DELETE FROM profiles WHERE id=@p0", {profile_id}, stop);
  frames.ForgetProfile(profile_id, stop);
  // The setting holds the id as text, so it is parsed before comparing. Clearing it keeps the
  // setting from naming a deleted profile; when another profile is active it stays.
  if (active_id && contract::ValueParsers::Int64(*active_id) == profile_id) {
    data::ConfigStore::Delete(db, ParentalStore::kActiveProfileKey, stop);
  }
  return Ok();
}

host::Reply ProfilesEndpoints::VerifyPin(const data::Database& db, ProfileChanges& changes, PinAttempts& attempts,
                                         std::int64_t profile_id, std::optional<std::string> pin,
                                         std::optional<contract::VerifyPinRequest> body, std::stop_token stop) {
  // A PIN in the body wins over the separate argument, and a body without one leaves that argument
  // in force.
  if (body && body->pin) pin = body->pin;
  if (!pin) return JsonResults::Coded(422, "profile.pin_required");
  // The lock matters although this looks like a read: PinAccepted may store a renewed hash.
  // Without it, a SetPin between the read and that write could have its new PIN overwritten by the
  // old one.
  const auto held = changes.Hold();
  const auto profile = db.QuerySingle("SELECT pin_hash FROM profiles WHERE id=@p0", {profile_id}, stop);
  if (!profile) return JsonResults::Coded(404, "profile.not_found");
  const std::optional<std::string> hash = TextOf(profile, "pin_hash");
  // This start value stands when the profile has no PIN, so any given PIN is then reported as
  // matching.
  PinAttempts::Outcome outcome{true, 0};
  if (HasPin(hash)) {
    outcome = attempts.Check(PinAttempts::ProfileKey(profile_id),
                             [&] { return PinAccepted(db, profile_id, hash, pin, stop); });
  }
  // A wrong PIN is a normal result here and not a refusal, so the reply carries the outcome and
  // the wait is added by hand instead of through PinRefused.
  host::Reply reply = contract::AppJsonContext::Reply(contract::PinVerification{outcome.matched});
  if (outcome.retry_after > 0) reply.headers.emplace_back("Retry-After", std::to_string(outcome.retry_after));
  return reply;
}

host::Reply ProfilesEndpoints::SetPin(const data::Database& db, ProfileChanges& changes, PinAttempts& attempts,
                                      std::int64_t profile_id, std::optional<contract::PinChange> body,
                                      std::stop_token stop) {
  const auto held = changes.Hold();
  if (auto refusal = RefuseWhileChild(db, stop)) return std::move(*refusal);
  const auto profile = db.QuerySingle("SELECT pin_hash FROM profiles WHERE id=@p0", {profile_id}, stop);
  if (!profile) return JsonResults::Coded(404, "profile.not_found");
  const std::optional<std::string> hash = TextOf(profile, "pin_hash");
  if (HasPin(hash)) {
    const std::optional<std::string> current = body ? body->current_pin : std::nullopt;
    // Plain Verify is enough, since a match is followed by a new hash, a removal or a refusal, and
    // renewing the old hash would gain nothing.
    const auto outcome = attempts.Check(PinAttempts::ProfileKey(profile_id),
                                        [&] { return ProfilePin::Verify(hash, current).matches; });
    if (!outcome.matched) return PinRefused(400, "profile.wrong_current_pin", outcome.retry_after);
  }
  const std::optional<std::string> new_pin = body ? body->new_pin : std::nullopt;
  // A missing body, a missing new PIN and an empty one all mean removal. When this is false
  // `new_pin` holds text, which the dereference in the UPDATE relies on.
  const bool removing = !new_pin || new_pin->empty();
  // Only removal can leave the children without an adult PIN. Replacing a PIN keeps one in place,
  // and a profile that had none loses nothing.
  if (removing && HasPin(hash) && LastAdultPin(db, profile_id, stop)) {
    return JsonResults::Coded(409, "profile.last_adult_pin_keeps_children");
  }
  db.Execute("UPDATE profiles SET pin_hash=@p0 WHERE id=@p1",
             {removing ? data::DbValue(nullptr) : data::DbValue(ProfilePin::Derive(*new_pin)), profile_id}, stop);
  return Ok();
}

}  // namespace morvanta::api::profiles
