/*
 * Connects the paths of four route groups to static handlers of four endpoint classes. Each entry
 * gives a path pattern, a handler and then one reader for each handler parameter, in the same
 * order as the handler declares them. The readers supply the shared services from ProfileServices,
 * values and bodies from the request, and the cancellation. MapProfileRoutes is the one entry
 * point from outside and runs the four group functions.
 */
#include "api/profiles/routes.h"

#include "api/profiles/history_endpoints.h"
#include "api/profiles/profiles_endpoints.h"
#include "api/profiles/ratings_endpoints.h"
#include "api/profiles/settings_endpoints.h"
#include "contract/catalogue_records.h"
#include "contract/json_object.h"
#include "contract/profile_records.h"

namespace morvanta::api::profiles {
namespace {

using namespace morvanta::contract;  // the readers of the route tables
using P = ProfilesEndpoints;

// The same PinAttempts object goes to activation, parental settings, deletion, PIN checking and
// PIN change, so these five handlers share whatever it records. Handlers that are passed
// ProfileChanges share that one object in the same way.
void MapProfiles(Router& router, const ProfileServices& s) {
  auto profiles = router.Group("/api/profiles");
  profiles.Get   ("/",                                    P::ListProfiles, Service(s.db), Cancel());
  profiles.Post  ("/",                                    P::CreateProfile, Service(s.db), Service(s.changes), OptionalBody<ProfileCreate>(), Cancel());
  // No GET is mapped on the bare "/{profileId:long}", so "/active" and "/parental" have no
  // single-segment GET pattern to compete with.
  profiles.Get   ("/active",                              P::GetActiveProfile, Service(s.db), Cancel());
  profiles.Get   ("/parental",                            P::ListParentalSettings, Service(s.db), Cancel());
  profiles.Post  ("/{profileId:long}/activate",           P::ActivateProfile, Service(s.db), Service(s.changes), Service(s.attempts), RequiredLong("profileId"), OptionalBody<ProfileActivate>(), Cancel());
  profiles.Put   ("/{profileId:long}/parental",           P::SetParentalSettings, Service(s.db), Service(s.changes), Service(s.attempts), RequiredLong("profileId"), OptionalBody<ParentalSettings>(), Cancel());
  profiles.Get   ("/{profileId:long}/locked-categories",  P::GetLockedCategories, Service(s.db), RequiredLong("profileId"), OptionalLong("server_id"), OptionalText("type"), Cancel());
  profiles.Put   ("/{profileId:long}/locked-categories",  P::SetLockedCategories, Service(s.db), Service(s.changes), RequiredLong("profileId"), OptionalBody<LockedCategories>(), Cancel());
  profiles.Put   ("/{profileId:long}",                    P::UpdateProfile, Service(s.db), Service(s.changes), RequiredLong("profileId"), OptionalBody<ProfileUpdate>(), Cancel());
  profiles.Delete("/{profileId:long}",                    P::DeleteProfile, Service(s.db), Service(s.frames), Service(s.changes), Service(s.attempts), RequiredLong("profileId"), OptionalBody<VerifyPinRequest>(), Cancel());
  // The PIN can reach the handler in two ways, as the text value "pin" or in the body; both are
  // optional here, so the handler has to deal with neither being present.
  profiles.Post  ("/{profileId:long}/verify-pin",         P::VerifyPin, Service(s.db), Service(s.changes), Service(s.attempts), RequiredLong("profileId"), OptionalText("pin"), OptionalBody<VerifyPinRequest>(), Cancel());
  profiles.Put   ("/{profileId:long}/pin",                P::SetPin, Service(s.db), Service(s.changes), Service(s.attempts), RequiredLong("profileId"), OptionalBody<PinChange>(), Cancel());
  profiles.Get   ("/{profileId:long}/watchlist",          P::GetWatchlist, Service(s.db), RequiredLong("profileId"), Cancel());
  // The clock is passed because the handler stamps added_at itself; the time does not come from
  // the request.
  profiles.Post  ("/{profileId:long}/watchlist",          P::AddToWatchlist, Service(s.db), Service(s.clock), RequiredLong("profileId"), OptionalBody<WatchlistEntry>(), Cancel());
  // The server_id is not part of the path but is still required, because the handler deletes by
  // profile, type, id and server together.
  profiles.Delete("/{profileId:long}/watchlist/{contentType}/{contentId:long}", P::RemoveFromWatchlist, Service(s.db), RequiredLong("profileId"), RequiredText("contentType"), RequiredLong("contentId"), RequiredLong("server_id"), Cancel());
}

// The two DELETE patterns differ in their number of segments: "/7" reaches ForgetAll for profile
// 7, while "/7/movie/42" reaches ForgetOne for a single item.
void MapHistory(Router& router, const ProfileServices& s) {
  using H = HistoryEndpoints;
  auto history = router.Group("/api/history");
  history.Post  ("/progress",                    H::SaveProgress, Service(s.db), Service(s.clock), RequiredBody<ProgressBody>(), Cancel());
  history.Get   ("/continue/{profileId:long}",   H::ContinueWatching, Service(s.db), RequiredLong("profileId"), OptionalInt("limit"), Cancel());
  history.Get   ("/recent/{profileId:long}",     H::RecentlyWatched, Service(s.db), RequiredLong("profileId"), OptionalInt("limit"), Cancel());
  history.Get   ("/resume/{profileId:long}",     H::ResumePosition, Service(s.db), RequiredLong("profileId"), RequiredText("content_type"), RequiredLong("content_id"), RequiredLong("server_id"), Cancel());
  history.Delete("/{profileId:long}/{contentType}/{contentId:long}", H::ForgetOne, Service(s.db), RequiredLong("profileId"), RequiredText("contentType"), RequiredLong("contentId"), Cancel());
  history.Delete("/{profileId:long}",            H::ForgetAll, Service(s.db), RequiredLong("profileId"), Cancel());
}

void MapSettings(Router& router, const ProfileServices& s) {
  using S = SettingsEndpoints;
  auto settings = router.Group("/api/settings");
  settings.Get   ("/",                S::GetSettings, Service(s.db), Cancel());
  // Both path services are needed because a successful change of settings also switches the
  // folders in use.
  settings.Put   ("/",                S::PutSettings, Service(s.db), Service(s.downloads), Service(s.recordings), OptionalBody<JsonObject>(), Cancel());
  settings.Get   ("/learned",         S::GetLearned, Service(s.db), Cancel());
  // Both ids are optional, and which of them is present selects what the handler clears; with
  // neither, it clears everything.
  settings.Delete("/learned",         S::ForgetLearned, Service(s.db), Service(s.live_hls), Service(s.edges), OptionalLong("server_id"), OptionalLong("profile_id"), Cancel());
  // The body is required here because the handler takes it by plain value; handlers with an
  // optional body, such as PutSettings, answer a missing one with their own error code.
  settings.Post  ("/language-choice", S::NoteLanguageChoice, Service(s.languages), RequiredBody<LanguageChoiceBody>(), Cancel());
  // Has no Cancel() reader because WhereThingsAreKept takes no stop token.
  settings.Get   ("/folders",         S::WhereThingsAreKept, Service(s.downloads), Service(s.recordings));
}

void MapRatings(Router& router, const ProfileServices& s) {
  using R = RatingsEndpoints;
  auto ratings = router.Group("/api/ratings");
  // The path carries no profile id; SaveRating takes it from the body and answers 422 if it is
  // missing.
  ratings.Put("/",                                             R::SaveRating, Service(s.db), Service(s.clock), OptionalBody<RatingBody>(), Cancel());
  // One segment, as in "/7", lists the ratings of profile 7; three, as in "/7/movie/42", read a
  // single rating.
  ratings.Get("/{profileId:long}",                             R::ListRatings, Service(s.db), RequiredLong("profileId"), OptionalLong("server_id"), OptionalText("content_type"), OptionalInt("limit"), OptionalInt("offset"), Cancel());
  ratings.Get("/{profileId:long}/{contentType}/{contentId:long}", R::GetRating, Service(s.db), RequiredLong("profileId"), RequiredText("contentType"), RequiredLong("contentId"), OptionalLong("server_id"), Cancel());
}

}  // namespace

// The four prefixes do not overlap, so the order of these calls does not decide which group
// answers a path.
void MapProfileRoutes(Router& router, const ProfileServices& s) {
  MapHistory(router, s);
  MapProfiles(router, s);
  MapRatings(router, s);
  MapSettings(router, s);
}

}  // namespace morvanta::api::profiles
