#pragma once
// The parental gate: the request-pipeline stage after the API-token guard that enforces the
// active profile's rules. It judges a request by the route the router matches for it (so every
// spelling the router accepts is judged alike) and acts on three families:
//   - playback starts (routes listed in PlaybackRoutes): 403 {"code":"parental.locked"} when the
//     rules block the item;
//   - administration (a non-GET route under "/api/servers", "/api/m3u", "/api/sources",
//     "/api/xtream/connect", "/api/xtream/sync", "/api/epg/import", "/api/epg/source"):
//     403 {"code":"parental.child_cannot_administer"} while a child is active and an adult exists;
//   - catalogue replies (routes under "/api/movies", "/api/series", "/api/channels",
//     "/api/search", "/api/xtream/categories", "/api/xtream/streams"): a 200 JSON reply loses the
//     rows the rules block whenever they restrict anything; a film-detail reply's age is
//     remembered for every profile;
//   - replies that carry items in shapes of their own, for a profile with rules: the guide of a
//     guide key or of a channel the profile may see no channel of answers [] ({} for what is on
//     now), the now-playing list, the guide grid and the channel pictures lose the channels the
//     rules block, and a provider's own series information answers {} for a blocked series (the
//     provider is not asked when the series is stored).
// Everything else passes without touching the database. Refusals never reach routing.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "contract/query_string.h"
#include "contract/router.h"
#include "data/database.h"
#include "host/clock.h"
#include "host/pipeline.h"
#include "parental/playback_target.h"

namespace morvanta::parental {

class ParentalRules;

// Reads the item a matched playback route would play; none when the request names none (the
// request is then judged like any other). It may read the database, bounded by `stop`.
using PlaybackTargetReader = std::function<std::optional<PlaybackTarget>(
    const contract::RouteMatch& match, const contract::QueryString& query, std::stop_token stop)>;

// Which routes start playback, and how each names its item. Filled while the program starts.
class PlaybackRoutes {
 public:
  // The three standard forms, their values read in pattern order: a POST route under
  // "/api/streams/remux/start/" (server, type, id), a GET route under "/api/streams/signed/"
  // (type, id; server from the query value "server_id") and a POST route under "/api/channels/"
  // ending in "/catchup" (id; a live channel; server from "server_id").
  static PlaybackRoutes Standard();

  // Makes the route `method` + `pattern` (exactly as registered) a playback route read by
  // `reader`; it takes precedence over the standard forms and over an earlier entry.
  void Add(std::string method, std::string pattern, PlaybackTargetReader reader);

  // The reader of a matched route, or null when the route starts no playback.
  const PlaybackTargetReader* Find(const contract::RouteMatch& match) const;

 private:
  struct Entry {
    std::string method, prefix, suffix;
    bool exact = false;
    PlaybackTargetReader reader;
  };
  std::vector<Entry> entries_;
};

class ParentalGate final : public host::IPipelineStage {
 public:
  // All four must outlive the gate.
  ParentalGate(const data::Database& db, const host::IClock& clock, const contract::Router& router,
               const PlaybackRoutes& playback)
      : db_(db), clock_(clock), router_(router), playback_(playback) {}

  host::Reply Handle(const host::Request& request, const host::Next& next) const override;

  // The catalogue type of the rows under a route pattern: "vod", "series", "live" or none.
  static std::optional<std::string_view> CatalogueTypeOf(std::string_view pattern);
  static bool IsCatalogue(std::string_view pattern);
  static bool IsAdministration(std::string_view pattern);
  static bool IsMovieDetail(std::string_view pattern);
  // The query value "server_id" as the binder reads it; none when absent or not a whole number.
  static std::optional<std::int64_t> ServerId(const contract::QueryString& query);

  // Stores the age a film-detail object calls for under ('vod', stream_id, server_id); nothing
  // when it calls for none or the ids are not whole numbers.
  static void RememberAge(const data::Database& db, const host::IClock& clock, const contract::Json& film,
                          std::stop_token stop = {});

  // The routes whose replies carry items in shapes of their own.
  enum class Carrier { kNone, kGuideKey, kGuideNow, kGuideChannel, kNowPlaying, kGuideGrid, kPreviews, kSeriesInfo };
  static Carrier CarrierOf(std::string_view method, std::string_view pattern);

 private:
  host::Reply Catalogue(const host::Request& request, const host::Next& next, const contract::RouteMatch& match,
                        const contract::QueryString& query) const;
  host::Reply Carried(Carrier carrier, const host::Request& request, const host::Next& next,
                      const contract::RouteMatch& match, const contract::QueryString& query) const;

  const data::Database& db_;
  const host::IClock& clock_;
  const contract::Router& router_;
  const PlaybackRoutes& playback_;
};

}  // namespace morvanta::parental
