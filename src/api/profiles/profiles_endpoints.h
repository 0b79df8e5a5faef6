#pragma once
// The "/api/profiles" group: profiles and their PINs, the active profile, parental settings and
// locked categories, and each profile's watchlist. Handlers read and write the database on every
// request; PIN checks go through PinAttempts, and every handler that changes a profile holds the
// ProfileChanges lock from its first check to its last write.
#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/profiles/pin_attempts.h"
#include "api/profiles/profile_changes.h"
#include "contract/profile_records.h"
#include "data/database.h"
#include "host/clock.h"
#include "host/http_message.h"
#include "media/frame_store.h"

namespace morvanta::api::profiles {

class ProfilesEndpoints {
 public:
  // The catalogue types a locked category may have.
  static constexpr std::array<std::string_view, 3> kCatalogueTypes = {"live", "vod", "series"};

  // ---- rule operations ---------------------------------------------------------------------
  // 403 "profile.child_cannot_change" while a child is active and an adult profile exists.
  static std::optional<host::Reply> RefuseWhileChild(const data::Database& db, std::stop_token stop);
  // True when at most one profile exists.
  static bool OnlyProfileLeft(const data::Database& db, std::stop_token stop);
  // True when child profiles exist and no profile but `profile_id` that is not a child has a PIN.
  static bool LastAdultPin(const data::Database& db, std::int64_t profile_id, std::stop_token stop);
  // True when some profile other than `profile_id` is not a child's.
  static bool AnotherAdultExists(const data::Database& db, std::int64_t profile_id, std::stop_token stop);
  // True when `pin` matches `stored`; a match against an older hash form stores a new hash.
  static bool PinAccepted(const data::Database& db, std::int64_t profile_id, const std::optional<std::string>& stored,
                          const std::optional<std::string>& pin, std::stop_token stop);
  // True when no adult profile has a PIN, or `pin` matches one of the adult PINs.
  static bool AdultPinAccepted(const data::Database& db, const std::optional<std::string>& pin, std::stop_token stop);
  // AdultPinAccepted counted by `attempts`, each adult PIN on its own profile's counter (a PIN
  // whose counter is held off is not checked).
  static PinAttempts::Outcome AdultPinChecked(const data::Database& db, PinAttempts& attempts,
                                              const std::optional<std::string>& pin, std::stop_token stop);
  // The refusal of a PIN that did not pass, with "Retry-After" while its counter is held off.
  static host::Reply PinRefused(int status, const char* key, std::int64_t retry_after);
  struct Language {
    std::optional<host::Reply> refusal;  // 400 "profile.language_not_understood"
    std::optional<std::string> value;    // the canonical tag; none when no language was given
  };
  static Language LanguageOrRefusal(const std::optional<std::string>& language);
  // {"ok": true} as the typed reply.
  static host::Reply Ok();
  // {"ok": true, `name`: count} through JsonResults.
  static host::Reply OkCounting(std::string_view name, std::int64_t count);

  // ---- profiles and PINs --------------------------------------------------------------------
  static host::Reply ListProfiles(const data::Database& db, std::stop_token stop);
  static host::Reply CreateProfile(const data::Database& db, ProfileChanges& changes,
                                   std::optional<contract::ProfileCreate> body, std::stop_token stop);
  static host::Reply GetActiveProfile(const data::Database& db, std::stop_token stop);
  static host::Reply ActivateProfile(const data::Database& db, ProfileChanges& changes, PinAttempts& attempts,
                                     std::int64_t profile_id, std::optional<contract::ProfileActivate> body,
                                     std::stop_token stop);
  static host::Reply UpdateProfile(const data::Database& db, ProfileChanges& changes, std::int64_t profile_id,
                                   std::optional<contract::ProfileUpdate> body, std::stop_token stop);
  static host::Reply DeleteProfile(const data::Database& db, media::IFrameStore& frames, ProfileChanges& changes,
                                   PinAttempts& attempts, std::int64_t profile_id,
                                   std::optional<contract::VerifyPinRequest> body, std::stop_token stop);
  static host::Reply VerifyPin(const data::Database& db, ProfileChanges& changes, PinAttempts& attempts,
                               std::int64_t profile_id, std::optional<std::string> pin,
                               std::optional<contract::VerifyPinRequest> body, std::stop_token stop);
  static host::Reply SetPin(const data::Database& db, ProfileChanges& changes, PinAttempts& attempts,
                            std::int64_t profile_id, std::optional<contract::PinChange> body, std::stop_token stop);

  // ---- parental settings and locked categories --------------------------------------------------
  static host::Reply ListParentalSettings(const data::Database& db, std::stop_token stop);
  static host::Reply SetParentalSettings(const data::Database& db, ProfileChanges& changes, PinAttempts& attempts,
                                         std::int64_t profile_id, std::optional<contract::ParentalSettings> body,
                                         std::stop_token stop);
  static host::Reply GetLockedCategories(const data::Database& db, std::int64_t profile_id,
                                         std::optional<std::int64_t> server_id, std::optional<std::string> type,
                                         std::stop_token stop);
  static host::Reply SetLockedCategories(const data::Database& db, ProfileChanges& changes, std::int64_t profile_id,
                                         std::optional<contract::LockedCategories> body, std::stop_token stop);

  // ---- watchlist ------------------------------------------------------------------------------
  static host::Reply GetWatchlist(const data::Database& db, std::int64_t profile_id, std::stop_token stop);
  static host::Reply AddToWatchlist(const data::Database& db, const host::IClock& clock, std::int64_t profile_id,
                                    std::optional<contract::WatchlistEntry> body, std::stop_token stop);
  static host::Reply RemoveFromWatchlist(const data::Database& db, std::int64_t profile_id, std::string content_type,
                                         std::int64_t content_id, std::int64_t server_id, std::stop_token stop);
};

}  // namespace morvanta::api::profiles
