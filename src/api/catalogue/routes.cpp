/*
 * Connects the catalogue's URLs to the static handlers of the endpoint classes. Each registration
 * names a path, a handler and a list of readers; the readers stand in the order of the handler's
 * parameters, so the two lists have to change together. Services come out of CatalogueServices,
 * the other values come with the request. MapCatalogue is the way in and passes one router and one
 * set of services through the five group functions, which keep nothing of their own.
 */
#include "api/catalogue/routes.h"

#include "api/catalogue/channels_endpoints.h"
#include "api/catalogue/epg_endpoints.h"
#include "api/catalogue/movies_endpoints.h"
#include "api/catalogue/search_endpoints.h"
#include "api/catalogue/series_endpoints.h"
#include "contract/catalogue_records.h"

namespace morvanta::api::catalogue {
namespace {

using namespace morvanta::contract;  // the readers of the route tables

// `s.db` and its siblings are references, so what Service() is handed is the service object
// itself, not a member of the struct that carries it.
void MapChannels(Router& router, const CatalogueServices& s) {
  auto channels = router.Group("/api/channels");
  channels.Get("/", ChannelsEndpoints::ListChannels, Service(s.db), RequiredLong("server_id"),
               OptionalText("category_id"), OptionalInt("limit"), OptionalInt("offset"), OptionalLong("profile_id"),
               OptionalBool("favourites_only"), OptionalBool("include_hidden"), OptionalBool("safe_mode"),
               OptionalText("group"), OptionalText("has_epg"), Cancel());
  // The profile is required here, while the full channel list above takes it as optional.
  // "favourites" is not a whole number, so this path cannot be mistaken for the {streamId:long}
  // route below.
  channels.Get("/favourites", ChannelsEndpoints::ListFavourites, Service(s.db), RequiredLong("server_id"),
               RequiredLong("profile_id"), OptionalBool("safe_mode"), OptionalInt("limit"), Cancel());
  channels.Put("/favourites/order", ChannelsEndpoints::ReorderFavourites, Service(s.db), Service(s.clock),
               OptionalBody<ChannelOrderBody>(), Cancel());
  channels.Get("/preferences", ChannelsEndpoints::ListPreferences, Service(s.db), RequiredLong("server_id"),
               RequiredLong("profile_id"), Cancel());
  channels.Get("/{streamId:long}", ChannelsEndpoints::GetChannel, Service(s.db), RequiredLong("streamId"),
               RequiredLong("server_id"), Cancel());
  // Besides the stream id the handler has only the body to go by: neither the account nor the
  // profile is read as a value of its own.
  channels.Put("/{streamId:long}/preference", ChannelsEndpoints::SetPreference, Service(s.db), Service(s.clock),
               RequiredLong("streamId"), OptionalBody<ChannelPreferenceBody>(), Cancel());
  // The client_ flags are optional, so a client that leaves them out still reaches the handler.
  // The route is marked WaitsOnProvider although it is handed no provider API; it works through
  // the remux sessions and the listening port.
  channels.Post("/{streamId:long}/catchup", ChannelsEndpoints::StartCatchup, Service(s.secrets), Service(s.db),
                Service(s.sessions), Service(s.listening), Service(s.clock), RequiredLong("streamId"),
                RequiredLong("server_id"), RequiredLong("start"), OptionalInt("duration_minutes"),
                OptionalBool("client_hevc"), OptionalBool("client_hevc10"), OptionalBool("client_vp9"),
                OptionalBool("client_av1"), Cancel())
      .WaitsOnProvider();
}

// The film list and the series list take the same values in the same order.
template <class Group, class Handler>
void MapItemList(Group& group, Handler handler, const CatalogueServices& s) {
  // One reader list serves both handlers, so ListMovies and ListSeries must keep the same
  // parameters in the same order. A value wanted by only one of them means registering that list
  // apart from this template.
  group.Get("/", handler, Service(s.db), RequiredLong("server_id"), OptionalText("category_id"),
            OptionalBool("safe_mode"), OptionalInt("limit"), OptionalInt("offset"), OptionalText("sort"),
            OptionalLong("added_since"), Cancel());
}

void MapMovies(Router& router, const CatalogueServices& s) {
  auto movies = router.Group("/api/movies");
  MapItemList(movies, MoviesEndpoints::ListMovies, s);
  movies.Get("/featured", MoviesEndpoints::FeaturedMovies, Service(s.db), RequiredLong("server_id"),
             OptionalInt("limit"), OptionalBool("safe_mode"), Cancel());
  // The routes that are handed `s.xtream` or `s.xtream_epg` also carry WaitsOnProvider; a new
  // route that calls the provider belongs under the same rule. The plain {streamId:long} route
  // below reads the database alone and goes without the mark.
  movies.Get("/{streamId:long}/info", MoviesEndpoints::GetMovieInfo, Service(s.secrets), Service(s.db),
             Service(s.xtream), Service(s.ratings), RequiredLong("streamId"), RequiredLong("server_id"), Cancel())
      .WaitsOnProvider();
  movies.Get("/{streamId:long}", MoviesEndpoints::GetMovie, Service(s.db), RequiredLong("streamId"),
             RequiredLong("server_id"), Cancel());
}

void MapSeries(Router& router, const CatalogueServices& s) {
  auto series = router.Group("/api/series");
  MapItemList(series, SeriesEndpoints::ListSeries, s);
  // The episode id is looked up within an account, hence the required server_id. The word
  // "episode" in the first segment is no number, which keeps this path apart from the
  // {seriesId:long} routes that follow.
  series.Get("/episode/{epId:long}", SeriesEndpoints::GetEpisode, Service(s.db), RequiredLong("epId"),
             RequiredLong("server_id"), Cancel());
  series.Get("/{seriesId:long}/episodes", SeriesEndpoints::ListEpisodes, Service(s.secrets), Service(s.db),
             Service(s.xtream), RequiredLong("seriesId"), RequiredLong("server_id"), OptionalInt("season"), Cancel())
      .WaitsOnProvider();
  series.Get("/{seriesId:long}/next-episode", SeriesEndpoints::NextEpisode, Service(s.db), RequiredLong("seriesId"),
             RequiredLong("server_id"), OptionalLong("after_ep_id"), Cancel());
  series.Get("/{seriesId:long}/resume", SeriesEndpoints::ResumeSeries, Service(s.db), RequiredLong("seriesId"),
             RequiredLong("server_id"), RequiredLong("profile_id"), Cancel());
  series.Get("/{seriesId:long}", SeriesEndpoints::GetSeries, Service(s.db), RequiredLong("seriesId"),
             RequiredLong("server_id"), Cancel());
}

void MapEpg(Router& router, const CatalogueServices& s) {
  auto epg = router.Group("/api/epg");
  // The channel is named here by a text id without an account. The "/channel/{streamId:long}/…"
  // routes further down name it by account and stream number instead, so the two kinds of id must
  // not be swapped.
  epg.Get("/now/{channelId}", EpgEndpoints::NowPlaying, Service(s.db), Service(s.clock), RequiredText("channelId"),
          Cancel());
  epg.Get("/schedule/{channelId}", EpgEndpoints::Schedule, Service(s.db), Service(s.clock), RequiredText("channelId"),
          OptionalInt("hours"), Cancel());
  epg.Get("/archive/{channelId}", EpgEndpoints::Archive, Service(s.db), Service(s.clock), RequiredText("channelId"),
          OptionalInt("hours"), Cancel());
  // This is the one catalogue route without Cancel(): its handler gets no stop token from the
  // request, but the importer and the background tasks.
  epg.Post("/import", EpgEndpoints::ImportEpg, Service(s.importer), Service(s.tasks), OptionalBody<EpgImportBody>());
  epg.Get("/now-playing", EpgEndpoints::NowPlayingForServer, Service(s.db), Service(s.clock), RequiredLong("server_id"),
          OptionalText("category_id"), OptionalInt("limit"), Cancel());
  epg.Get("/guide", EpgEndpoints::Guide, Service(s.db), Service(s.clock), RequiredLong("server_id"),
          OptionalText("category_id"), OptionalLong("profile_id"), OptionalLong("start"), OptionalInt("hours"),
          OptionalInt("limit"), OptionalInt("offset"), OptionalBool("favourites_only"), OptionalBool("safe_mode"),
          Cancel());
  epg.Get("/coverage", EpgEndpoints::Coverage, Service(s.db), RequiredLong("server_id"), Cancel());
  // The account is read before the body: a body of the wrong type answers 415 whatever server_id holds.
  epg.Put("/source", EpgEndpoints::SetSource, Service(s.secrets), Service(s.db), RequiredLong("server_id"),
          OptionalBody<EpgImportBody>(), Cancel());
  epg.Post("/auto-import", EpgEndpoints::AutoImport, Service(s.secrets), Service(s.db), Service(s.xtream),
           Service(s.importer), Service(s.tasks), RequiredLong("server_id"), OptionalBool("force"), Cancel())
      .WaitsOnProvider();
  // No server_id reader stands here, unlike on auto-import, so an account can reach this handler
  // only inside the body.
  epg.Post("/refresh", EpgEndpoints::RefreshFromProvider, Service(s.db), Service(s.xtream_epg),
           OptionalBody<EpgRefreshBody>(), Cancel())
      .WaitsOnProvider();
  epg.Get("/channel/{streamId:long}/schedule", EpgEndpoints::ChannelSchedule, Service(s.db), Service(s.clock),
          RequiredLong("streamId"), RequiredLong("server_id"), OptionalInt("hours"), Cancel());
  epg.Get("/channel/{streamId:long}/archive", EpgEndpoints::ChannelArchive, Service(s.db), Service(s.clock),
          RequiredLong("streamId"), RequiredLong("server_id"), OptionalInt("hours"), Cancel());
}

void MapSearch(Router& router, const CatalogueServices& s) {
  auto search = router.Group("/api/search");
  // No value is required. A request without any is answered as a listing over every account, with
  // safe mode on and a page of 50, as SearchEndpoints::Search fills in the defaults.
  search.Get("/", SearchEndpoints::Search, Service(s.db), OptionalText("q"), OptionalLong("server_id"),
             OptionalText("content_type"), OptionalText("category_id"), OptionalText("genre"), OptionalText("year"),
             OptionalDouble("min_rating"), OptionalBool("safe_mode"), OptionalInt("limit"), OptionalInt("offset"),
             Cancel());
  search.Get("/facets", SearchEndpoints::Facets, Service(s.db), RequiredLong("server_id"), OptionalText("content_type"),
             Cancel());
  // The account is optional here, unlike for the facets: left out or 0, the index is rebuilt for
  // each active account in turn.
  search.Post("/rebuild-index", SearchEndpoints::RebuildIndex, Service(s.db), OptionalLong("server_id"), Cancel());
}

}  // namespace

void MapCatalogue(Router& router, const CatalogueServices& services) {
  MapChannels(router, services);
  MapMovies(router, services);
  MapSeries(router, services);
  MapEpg(router, services);
  MapSearch(router, services);
}

}  // namespace morvanta::api::catalogue
