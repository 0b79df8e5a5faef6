/*
 * Stands in front of the routes and holds requests to the active profile's rules. Handle matches
 * the request and sorts it into playback start, guide or picture reply, administration or
 * catalogue; whatever fits none of these passes straight on. Playback starts and a child's
 * administration calls are decided before the route runs and may answer 403, while lists are
 * filtered after it. For those lists PendingRules::Read tells whether rules exist, Start loads the
 * rest while the route works, and Get waits for the result.
 */
#include "parental/parental_gate.h"

#include <array>
#include <cctype>

#include "contract/json_record.h"
#include "contract/json_results.h"
#include "contract/value_parsers.h"
#include "parental/channel_replies.h"
#include "parental/content_rating.h"
#include "parental/parental_check.h"
#include "parental/parental_rules.h"
#include "parental/parental_store.h"
#include "parental/pending_rules.h"
#include "parental/reply_filter.h"

namespace morvanta::parental {
namespace {

// Starts the rest of the rules loading and runs the route meanwhile. A failing route still waits
// for the load, so that the load never outlives the request.
host::Reply AnswerWhileLoading(PendingRules& rules, const host::Request& request, const host::Next& next) {
  rules.Start();
  try {
    return next(request);
  } catch (...) {
    // If the load failed as well and Get throws, that failure reaches the caller in place of the
    // route's own.
    rules.Get();
    throw;
  }
}

// An entry without a type is still a catalogue route. That is why IsCatalogue compares prefixes
// itself: a null answer from CatalogueTypeOf can mean either "no fixed type" or "not a catalogue
// route".
struct CataloguePrefix {
  std::string_view prefix;
  std::optional<std::string_view> type;
};
// Films and series are tested before channels.
constexpr std::array<CataloguePrefix, 6> kCataloguePrefixes = {{
    {"/api/movies", "vod"},
    {"/api/series", "series"},
    {"/api/channels", "live"},
    {"/api/search", std::nullopt},
    {"/api/xtream/categories", std::nullopt},
    {"/api/xtream/streams", std::nullopt},
}};
// Marks the routes whose reply lists categories rather than items; Catalogue tells ReplyFilter so,
// and only these honour for_editing.
constexpr std::string_view kCategoryList = "/api/xtream/categories";
// A provider's own lists, whose rows take their type from the path's {contentType}.
constexpr std::string_view kProviderLists = "/api/xtream/";

// Matched as prefixes, so deeper paths such as "/api/servers/{id}" are covered too. Handle applies
// them only to methods other than GET, which leaves reading open to a child.
constexpr std::array<std::string_view, 7> kAdministrationPrefixes = {
    "/api/servers",      "/api/m3u",       "/api/sources",      "/api/xtream/connect",
    "/api/xtream/sync",  "/api/epg/import", "/api/epg/source",
};

// An index past the end gives none rather than reading out of bounds, so the readers below can
// call this before they check how many values there are.
std::optional<std::int64_t> Long(const contract::RouteValues& values, std::size_t index) {
  if (index >= values.size()) return std::nullopt;
  return contract::ValueParsers::Int64(values[index].second);
}

// Used as a prefix test on content types, so "application/json; charset=utf-8" also counts as
// JSON.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && host::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// A reply the gate may read: a 200 JSON body held in memory.
bool IsReadable(const host::Reply& reply) {
  return reply.status == 200 && !reply.file && !reply.stream && !reply.body.empty() &&
         StartsWithIgnoreCase(reply.content_type, "application/json");
}

// The catalogue type a route value names, when it names one.
std::optional<std::string_view> CatalogueTypeValue(const contract::RouteValues& values) {
  if (values.empty()) return std::nullopt;
  for (std::string_view type : {"vod", "series", "live"}) {
    // The view returned points at the literal in the loop's list, not into `values`, so it
    // outlives the route match. The comparison is case-sensitive.
    if (values.front().second == type) return type;
  }
  return std::nullopt;
}

}  // namespace

// The built-in playback starts, each matched by the prefix and suffix of its pattern. A reader
// gives none when the number of values is wrong or a number does not parse, and Handle then no
// longer treats the request as a playback start.
PlaybackRoutes PlaybackRoutes::Standard() {
  PlaybackRoutes routes;
  routes.entries_.push_back({"POST", "/api/streams/remux/start/", "", false,
                             [](const contract::RouteMatch& match, const contract::QueryString&, std::stop_token)
                                 -> std::optional<PlaybackTarget> {
                               // The values are server, type and id in that order: 3, a type word
                               // and 42 mean item 42 of server 3.
                               const auto server = Long(match.values, 0);
                               const auto id = Long(match.values, 2);
                               if (match.values.size() != 3 || !server || !id) return std::nullopt;
                               return PlaybackTarget{ParentalRules::PlaybackTypeOf(match.values[1].second), *id,
                                                     *server};
                             }});
  routes.entries_.push_back({"GET", "/api/streams/signed/", "", false,
                             [](const contract::RouteMatch& match, const contract::QueryString& query, std::stop_token)
                                 -> std::optional<PlaybackTarget> {
                               // Here the path holds type and id, and the server comes from the
                               // query's server_id.
                               const auto id = Long(match.values, 1);
                               const auto server = ParentalGate::ServerId(query);
                               if (match.values.size() != 2 || !id || !server) return std::nullopt;
                               return PlaybackTarget{ParentalRules::PlaybackTypeOf(match.values[0].second), *id,
                                                     *server};
                             }});
  // This pattern also lies under the "/api/channels" catalogue prefix. With a readable id and
  // server it is judged as a playback start; without them it falls through to the catalogue
  // handling.
  routes.entries_.push_back({"POST", "/api/channels/", "/catchup", false,
                             [](const contract::RouteMatch& match, const contract::QueryString& query, std::stop_token)
                                 -> std::optional<PlaybackTarget> {
                               const auto id = Long(match.values, 0);
                               const auto server = ParentalGate::ServerId(query);
                               if (match.values.size() != 1 || !id || !server) return std::nullopt;
                               return PlaybackTarget{"live", *id, *server};
                             }});
  return routes;
}

void PlaybackRoutes::Add(std::string method, std::string pattern, PlaybackTargetReader reader) {
  // Adding the same method and pattern again replaces the earlier exact entry. The comparison must
  // come before the next line, which moves both strings away.
  std::erase_if(entries_, [&](const Entry& e) { return e.exact && e.method == method && e.prefix == pattern; });
  // Placed at the front, so an added route is found before the built-in prefix entries, and a
  // later addition before an earlier one.
  entries_.insert(entries_.begin(), Entry{std::move(method), std::move(pattern), "", true, std::move(reader)});
}

// The first entry that fits wins. The pointer returned leads into entries_, so a later Add can
// invalidate it.
const PlaybackTargetReader* PlaybackRoutes::Find(const contract::RouteMatch& match) const {
  for (const Entry& entry : entries_) {
    if (!host::EqualsIgnoreCase(entry.method, match.method)) continue;
    const std::string_view pattern = match.pattern;
    if (entry.exact) {
      if (pattern == entry.prefix) return &entry.reader;
      continue;
    }
    // The length test keeps prefix and suffix from sharing characters: "/api/channels/catchup" has
    // 21, one short of the 14 of "/api/channels/" plus the 8 of "/catchup", so it does not match
    // although it begins and ends correctly.
    if (pattern.size() >= entry.prefix.size() + entry.suffix.size() && pattern.starts_with(entry.prefix) &&
        pattern.ends_with(entry.suffix)) {
      return &entry.reader;
    }
  }
  return nullptr;
}

std::optional<std::string_view> ParentalGate::CatalogueTypeOf(std::string_view pattern) {
  for (const auto& entry : kCataloguePrefixes) {
    if (pattern.starts_with(entry.prefix)) return entry.type;
  }
  return std::nullopt;
}

bool ParentalGate::IsCatalogue(std::string_view pattern) {
  for (const auto& entry : kCataloguePrefixes) {
    if (pattern.starts_with(entry.prefix)) return true;
  }
  return false;
}

bool ParentalGate::IsAdministration(std::string_view pattern) {
  for (std::string_view prefix : kAdministrationPrefixes) {
    if (pattern.starts_with(prefix)) return true;
  }
  return false;
}

bool ParentalGate::IsMovieDetail(std::string_view pattern) {
  return pattern.starts_with("/api/movies/") && pattern.ends_with("/info");
}

// A missing server_id and one that is not a number both give none, and the callers treat them
// alike.
std::optional<std::int64_t> ParentalGate::ServerId(const contract::QueryString& query) {
  const auto text = query.Get("server_id");
  if (!text) return std::nullopt;
  return contract::ValueParsers::Int64(*text);
}

void ParentalGate::RememberAge(const data::Database& db, const host::IClock& clock, const contract::Json& film,
                               std::stop_token stop) {
  // Stores what ItemRules::Blocks later reads from content_age_ratings: once a film's detail reply
  // has named 16, a child with limit 13 is refused that film even if its catalogue row carries no
  // age.
  const Age age = ContentRating::Required(film);
  // A reply that names no age writes nothing, so an age remembered earlier is left as it was.
  if (!age || !film.is_object()) return;
  const auto stream = film.find("stream_id");
  const auto server = film.find("server_id");
  const auto stream_id = ParentalRules::Integer(stream == film.end() ? nullptr : &*stream);
  const auto server_id = ParentalRules::Integer(server == film.end() ? nullptr : &*server);
  if (!stream_id || !server_id) return;
  db.Execute(
      "INSERT OR REPLACE INTO content_age_ratings\n    (content_type, content_id, server_id, min_age, seen_at)\n"
      "VALUES ('vod', @p0, @p1, @p2, @p3)",
      {*stream_id, *server_id, *age, clock.UnixSeconds()}, stop);
}

host::Reply ParentalGate::Handle(const host::Request& request, const host::Next& next) const {
  const auto match = router_.Match(request);
  if (!match) return next(request);  // the router answers it without running any route
  const PlaybackTargetReader* reader = playback_.Find(*match);
  const bool catalogue = IsCatalogue(match->pattern);
  const bool administration = !host::EqualsIgnoreCase(match->method, "GET") && IsAdministration(match->pattern);
  const Carrier carrier = CarrierOf(match->method, match->pattern);
  // A request that concerns none of the four kinds leaves here, before its query is parsed or the
  // database is read.
  if (!reader && !catalogue && !administration && carrier == Carrier::kNone) return next(request);

  const contract::QueryString query = contract::QueryString::Parse(request.query);
  const std::optional<PlaybackTarget> target = reader ? (*reader)(*match, query, request.cancel) : std::nullopt;
  // Asked again because a reader may have found no target. A pattern that only looked like a
  // playback start is then passed on, unless it is also of another kind.
  if (!target && !catalogue && !administration && carrier == Carrier::kNone) return next(request);

  // Playback comes first because its pattern may also be a catalogue one, as catch-up is. A single
  // item gets a clear 403 here, where a list would only lose a row.
  if (target) {
    if (ParentalCheck::Refuses(db_, *target, request.cancel)) return contract::JsonResults::Coded(403, "parental.locked");
    return next(request);
  }
  if (carrier != Carrier::kNone) return Carried(carrier, request, next, *match, query);
  if (administration) {
    // A child is refused only while an adult profile exists. Without that second condition an
    // installation holding only child profiles could not be administered by anyone.
    if (ParentalStore::IsChild(ParentalStore::ActiveProfile(db_, request.cancel)) &&
        ParentalStore::HasAdult(db_, request.cancel)) {
      return contract::JsonResults::Coded(403, "parental.child_cannot_administer");
    }
    return next(request);
  }
  return Catalogue(request, next, *match, query);
}

host::Reply ParentalGate::Catalogue(const host::Request& request, const host::Next& next,
                                    const contract::RouteMatch& match, const contract::QueryString& query) const {
  PendingRules rules = PendingRules::Read(db_, request.cancel);
  const std::string_view pattern = match.pattern;
  const bool category_list = pattern.starts_with(kCategoryList);
  // With for_editing=1 the category list goes out whole, locked categories included, to an adult,
  // or to a child when there is no adult profile. A child beside an adult gets the filtered list.
  if (category_list && query.Get("for_editing") == "1" &&
      (!rules.IsChild() || !ParentalStore::HasAdult(db_, request.cancel))) {
    return next(request);
  }
  const bool detail = IsMovieDetail(pattern);
  // A film's detail goes on even for a profile without rules, because its age is still to be
  // remembered.
  if (!rules.Restricted() && !detail) return next(request);

  // The rest of the rules loads while the route answers and its reply is read. A failure of the
  // load answers the request as it would have had the load finished before the route ran.
  host::Reply reply = AnswerWhileLoading(rules, request, next);
  if (!IsReadable(reply)) {
    // The reply goes out as it is, but Get still waits for the load, so that a failure there is
    // not lost.
    rules.Get();
    return reply;
  }
  if (detail) {
    contract::Json film;
    contract::JsonReadError error;
    if (!contract::ParseJsonDocument(reply.body, film, error)) {
      rules.Get();
      return reply;
    }
    // Done for whichever profile asked and before any filtering, so an adult opening a film also
    // supplies the age by which a child is judged later.
    RememberAge(db_, clock_, film, request.cancel);
    if (!rules.Restricted()) return reply;
  }
  // A provider's category and stream lists name no type in their rows: the path's {type} value does.
  std::optional<std::string_view> fallback_type = CatalogueTypeOf(pattern);
  // The prefix table gives these routes no type, so this assignment loses nothing. It stays none
  // when the first route value is not one of the three types.
  if (pattern.starts_with(kProviderLists)) fallback_type = CatalogueTypeValue(match.values);
  // The rules are passed as a function, so Get is called only when the filter needs them and the
  // load can go on while the body is being read. Whether the profile is a child is already known
  // and needs no waiting.
  auto filtered = ReplyFilter::Apply([&rules]() -> const ParentalRules& { return *rules.Get(); }, rules.IsChild(),
                                     reply.body, fallback_type, ServerId(query), category_list);
  // The filter may finish without asking for the rules; this call makes sure that the load has
  // ended and that its failure surfaces in that case too.
  rules.Get();
  // No value from the filter means the route's body is kept as it stands.
  if (filtered) reply.body = std::move(*filtered);
  return reply;
}

// Only GET replies are looked at. The slash at the end of "/api/epg/now/" keeps it from catching
// "/api/epg/now-playing", which is compared whole further down.
ParentalGate::Carrier ParentalGate::CarrierOf(std::string_view method, std::string_view pattern) {
  if (!host::EqualsIgnoreCase(method, "GET")) return Carrier::kNone;
  if (pattern.starts_with("/api/epg/now/")) return Carrier::kGuideNow;
  if (pattern.starts_with("/api/epg/schedule/") || pattern.starts_with("/api/epg/archive/")) return Carrier::kGuideKey;
  if (pattern.starts_with("/api/epg/channel/")) return Carrier::kGuideChannel;
  if (pattern == "/api/epg/now-playing") return Carrier::kNowPlaying;
  if (pattern == "/api/epg/guide") return Carrier::kGuideGrid;
  if (pattern == "/api/live/previews") return Carrier::kPreviews;
  if (pattern.starts_with("/api/xtream/series/") && pattern.ends_with("/info")) return Carrier::kSeriesInfo;
  return Carrier::kNone;
}

host::Reply ParentalGate::Carried(Carrier carrier, const host::Request& request, const host::Next& next,
                                  const contract::RouteMatch& match, const contract::QueryString& query) const {
  PendingRules rules = PendingRules::Read(db_, request.cancel);
  if (!rules.Restricted()) return next(request);
  const std::optional<std::int64_t> server = ServerId(query);

  // Judged before the route runs: what a blocked item answers on the lists, [] or {}.
  switch (carrier) {
    case Carrier::kGuideKey:
    case Carrier::kGuideNow:
      // For a blocked key the route is never run. The empty answer has the JSON kind the caller
      // expects, an object for the current programme and an array for a schedule or archive, so it
      // looks like a channel without guide data.
      if (!match.values.empty() && ChannelReplies::BlocksGuideKey(db_, match.values.front().second, request.cancel)) {
        return contract::JsonResults::Node(carrier == Carrier::kGuideNow ? contract::Json::object()
                                                                         : contract::Json::array());
      }
      return next(request);
    case Carrier::kGuideChannel: {
      const auto stream = Long(match.values, 0);
      // The stream id alone does not identify a channel, so without a server_id there is nothing
      // to judge and the route answers.
      if (stream && server && ParentalCheck::Refuses(db_, {"live", *stream, *server}, request.cancel)) {
        return contract::JsonResults::Node(contract::Json::array());
      }
      return next(request);
    }
    case Carrier::kSeriesInfo: {
      const auto series = Long(match.values, 0);
      if (!series || !server) return next(request);
      // Judge is used rather than Refuses because an allowed series and one without a stored row,
      // which are both let through, must be told apart below.
      const auto verdict = ParentalCheck::Judge(db_, {"series", *series, *server}, request.cancel);
      if (verdict == ParentalCheck::Verdict::kBlocked) return contract::JsonResults::Node(contract::Json::object());
      host::Reply reply = next(request);
      // A stored series that was allowed needs no second look; only one without a row has its
      // reply read.
      if (verdict != ParentalCheck::Verdict::kNoRow || !IsReadable(reply)) return reply;
      // A series that is not stored is judged by the provider's own description of it.
      contract::Json payload;
      contract::JsonReadError error;
      if (!contract::ParseJsonDocument(reply.body, payload, error) || !payload.is_object()) return reply;
      const auto info = payload.find("info");
      // Without an "info" object the row holds just the two ids set below, and the judgement rests
      // on them alone.
      contract::Json row = info != payload.end() && info->is_object() ? *info : contract::Json::object();
      // The ids of the request overwrite any that the provider gave, so the series is judged under
      // the identity it was asked for.
      row["series_id"] = *series;
      row["server_id"] = *server;
      // The same empty object that a blocked stored series gets.
      if (ParentalCheck::BlocksRow(db_, row, "series", *server, request.cancel)) reply.body = "{}";
      return reply;
    }
    default:
      break;
  }

  // Lists: filtered once the route has answered, the rules loading meanwhile.
  host::Reply reply = AnswerWhileLoading(rules, request, next);
  // Collected before any early return, so a failed load surfaces even when the reply is then
  // passed on unread.
  const auto loaded = rules.Get();
  if (!server || !IsReadable(reply)) return reply;
  contract::Json payload;
  contract::JsonReadError error;
  if (!contract::ParseJsonDocument(reply.body, payload, error)) return reply;
  // Only the grid, now-playing and pictures get this far, as the other kinds returned in the
  // switch; the final branch is therefore the pictures. The grid carries full channel rows and is
  // filtered directly, while the other two carry ids, which Blocked first looks up in the stored
  // rows.
  contract::Json out;
  if (carrier == Carrier::kGuideGrid) {
    out = ChannelReplies::GridWithoutBlocked(payload, *loaded, *server);
  } else if (carrier == Carrier::kNowPlaying) {
    out = ChannelReplies::WithoutBlockedRows(
        payload, ChannelReplies::Blocked(db_, *loaded, *server, ChannelReplies::RowIds(payload), request.cancel));
  } else {
    out = ChannelReplies::PreviewsWithoutBlocked(
        payload, ChannelReplies::Blocked(db_, *loaded, *server, ChannelReplies::PreviewIds(payload), request.cancel));
  }
  // Only the body is replaced, so the status and other fields of the route's reply stay.
  reply.body = contract::JsonResults::Node(out).body;
  return reply;
}

}  // namespace morvanta::parental
