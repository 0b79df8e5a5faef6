/*
 * Serves film lists, a featured selection and single films, and completes a film's row with what
 * the provider and a rating service know. For the detail route the stored row is the base: Merge
 * lays the provider's fields over it, then the year is derived, then a missing rating is looked
 * up. The later steps read fields that Merge may have set, so their order matters. Blank values do
 * not replace existing ones, and nothing gathered here is written back to the database.
 */
#include "api/catalogue/movies_endpoints.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "api/catalogue/item_list.h"
#include "api/catalogue/row_writer.h"
#include "contract/json_results.h"
#include "contract/unicode_text.h"
#include "contract/value_parsers.h"
#include "data/json_numbers.h"
#include "providers/catalogue_filters.h"
#include "providers/servers.h"

namespace morvanta::api::catalogue {
namespace {

using contract::Json;
using contract::JsonResults;

// Returns a pointer into `object`, or null when it is no object or lacks the member. The pointer
// is good only until the object is next changed.
const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The first element of an array with one, else the value itself.
const Json* FirstOrSelf(const Json* value) {
  if (value && value->is_array() && !value->empty()) return &value->front();
  return value;
}

}  // namespace

// Counts code points, not bytes, so a multi-byte character is never cut in half. Text shorter than
// asked for is returned whole.
std::string Leading(std::string_view text, std::size_t characters) {
  std::size_t offset = 0;
  for (std::size_t n = 0; n < characters && offset < text.size(); ++n) contract::UnicodeText::NextCodePoint(text, offset);
  return std::string(text.substr(0, offset));
}

host::Reply MoviesEndpoints::ListMovies(const data::Database& db, std::int64_t server_id,
                                        std::optional<std::string> category_id, std::optional<bool> safe_mode,
                                        std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
                                        std::optional<std::string> sort, std::optional<std::int64_t> added_since,
                                        std::stop_token stop) {
  return ItemList::Reply(kFilmTable, db, server_id, category_id, safe_mode, limit, offset, sort, added_since, stop);
}

// Picks well-rated films with distinct titles. The rows are written straight from the statement
// into the reply text, with no JSON tree in between.
host::Reply MoviesEndpoints::FeaturedMovies(const data::Database& db, std::int64_t server_id,
                                            std::optional<std::int32_t> limit, std::optional<bool> safe_mode,
                                            std::stop_token stop) {
  // A missing limit or one below 1 gives 10; larger ones stop at kMaxFeatured.
  const std::int64_t wanted = limit && *limit >= 1 ? std::min<std::int64_t>(*limit, kMaxFeatured) : 10;
  auto connection = db.Open(stop);
  SqlQuery q;
  q.sql = "SELECT * FROM movies WHERE server_id = " + q.Add(server_id);
  q.sql += " AND rating >= " + q.Add(6.5);
  q.sql += " AND rating <= " + q.Add(9.5);
  if (safe_mode.value_or(true)) {
    q.sql += providers::CatalogueFilters::AdultExclusion(connection, server_id, "vod", "category_id", "stream_id", q.args);
  }
  // Eight candidates are read per wanted film because repeated titles are dropped below: 10 wanted
  // means at most 80 rows. If these hold too few distinct titles, the reply is shorter than asked
  // for.
  q.sql += " ORDER BY rating DESC, added DESC LIMIT " + q.Add(wanted * 8);
  auto statement = connection.Prepare(q.sql);
  statement.Bind(q.args);
  std::string body = "[";
  contract::JsonWriter writer(body, contract::JsonEscaping::kDefault);
  std::unordered_set<std::string> seen;
  std::int64_t taken = 0;
  int name_column = -1;
  while (taken < wanted && statement.Step()) {
    // The column's position is looked up on the first row and then reused.
    if (name_column < 0) {
      for (int c = 0; c < statement.ColumnCount(); ++c)
        if (statement.ColumnName(c) == "name") name_column = c;
    }
    std::optional<std::string_view> name;
    if (name_column >= 0 && statement.Kind(name_column) == data::ColumnKind::kText) name = statement.ColumnText(name_column);
    // Rows arrive best rated first, so the copy kept of a repeated title is the highest rated one.
    // Films without a text name share the key of the empty title, and at most one of them is kept.
    if (!seen.insert(providers::CatalogueFilters::TitleKey(name.value_or(std::string_view()))).second) continue;
    // The comma goes before each film but the first, so none trails at the end.
    if (taken++ > 0) writer.Comma();
    RowWriter::WriteRow(statement, RowShape::kPlain, writer);
  }
  body.push_back(']');
  return host::Reply::Text(200, std::move(body), std::string(contract::kJsonContentType));
}

host::Reply MoviesEndpoints::GetMovie(const data::Database& db, std::int64_t stream_id, std::int64_t server_id,
                                      std::stop_token stop) {
  const SqlQuery q{"SELECT * FROM movies WHERE stream_id = @p0 AND server_id = @p1", {stream_id, server_id}};
  return RowWriter::FirstOrEmpty(db, q, RowShape::kPlain, stop);
}

// A string is returned without quotes, other values as their JSON text: 7.5 gives "7.5" and null
// gives "null". Only a missing value is nullopt. Invalid UTF-8 is replaced during the dump instead
// of raising an error.
std::optional<std::string> MoviesEndpoints::Text(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  std::string text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.starts_with('"') || text.ends_with('"')) {
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of('"');
    text = text.substr(first, last - first + 1);
  }
  return text;
}

// Decides what counts as "no value" for Prefer. Besides null and empty containers this covers 0,
// 0.0 and false, both as JSON values and as text, so a provider's "0" does not displace a stored
// value.
bool MoviesEndpoints::IsBlank(const Json* value) {
  if (!value || value->is_null()) return true;
  if (value->is_array() || value->is_object()) return value->empty();
  const auto text = Text(value);
  return !text || text->empty() || *text == "0" || *text == "0.0" || *text == "false";
}

// The first candidate that is not blank wins. If all are blank the film is left as it was, without
// a new empty member.
void MoviesEndpoints::Prefer(Json& film, std::string_view member, std::initializer_list<const Json*> candidates) {
  for (const Json* candidate : candidates) {
    if (IsBlank(candidate)) continue;
    // The candidate may point into `film` itself, and adding a member can move the others, so the
    // value is copied before the assignment.
    Json copy = *candidate;
    film[std::string(member)] = std::move(copy);
    return;
  }
}

void MoviesEndpoints::Merge(Json& film, const Json& info) {
  // Both look up the member at the moment of the call, so each Prefer below gets fresh pointers
  // after the previous one has changed `film`.
  auto row = [&](std::string_view name) { return Member(film, name); };
  auto from = [&](std::string_view name) { return Member(info, name); };
  // The provider's names come first and the stored value last, so the row fills in only where the
  // provider is silent.
  Prefer(film, "plot", {from("plot"), from("description"), row("plot")});
  Prefer(film, "cast", {from("cast"), from("actors"), row("cast")});
  Prefer(film, "director", {from("director"), row("director")});
  Prefer(film, "genre", {from("genre"), row("genre")});
  Prefer(film, "release_date", {from("releasedate"), from("release_date"), row("release_date")});
  // The provider may send a list of pictures; its first entry is used. An empty list counts as
  // blank.
  Prefer(film, "backdrop", {FirstOrSelf(from("backdrop_path"))});
  Prefer(film, "country", {from("country")});
  Prefer(film, "tmdb_id", {from("tmdb_id")});
  Prefer(film, "youtube_trailer", {from("youtube_trailer"), row("youtube_trailer")});
  Prefer(film, "age_rating", {from("age"), from("mpaa_rating")});
  Prefer(film, "bitrate", {from("bitrate")});

  const Json* duration = from("duration_secs");
  // Duration is the last step, so returning here skips nothing else.
  if (IsBlank(duration)) return;
  film["duration_secs"] = *duration;
  // A runtime already in the row is kept, even if the provider's duration disagrees with it.
  if (!IsBlank(row("runtime_minutes"))) return;
  const auto text = Text(duration);
  // Accepts a number or numeric text. Whole minutes are kept: "5430" gives 90. Text that is no
  // integer sets no runtime.
  if (const auto seconds = text ? contract::ValueParsers::Int64(*text) : std::nullopt)
    film["runtime_minutes"] = *seconds / 60;
}

void MoviesEndpoints::AddRating(providers::ITmdbRatings& ratings, Json& film, std::string_view kind,
                                std::stop_token stop) {
  // A rating above 0 is kept and spares the lookup; the service is asked only when there is none.
  if (data::JsonNumbers::Read(Member(film, "rating")) > 0) return;
  const double id = std::trunc(data::JsonNumbers::Read(Member(film, "tmdb_id")));
  // Ids beyond the 64-bit range (or not numbers at all) name nothing the service knows.
  const std::int64_t tmdb_id = std::isfinite(id) && std::fabs(id) < 9.2e18 ? static_cast<std::int64_t>(id) : 0;
  const auto rating = ratings.Get(tmdb_id, kind, stop);
  if (!rating) return;
  // The three members are set together, so "tmdb" as the source marks a rating that came from this
  // lookup.
  film["rating"] = rating->rating;
  film["rating_source"] = "tmdb";
  film["vote_count"] = rating->vote_count;
}

host::Reply MoviesEndpoints::GetMovieInfo(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                          providers::IXtreamApi& xtream, providers::ITmdbRatings& ratings,
                                          std::int64_t stream_id, std::int64_t server_id, std::stop_token stop) {
  // A film missing from the table starts as an empty object and can still be filled from the
  // provider's answer.
  Json film = db.QuerySingle("SELECT * FROM movies WHERE stream_id = @p0 AND server_id = @p1", {stream_id, server_id},
                             stop)
                  .value_or(Json::object());
  const auto server = db.QuerySingle("SELECT * FROM servers WHERE id = @p0", {server_id}, stop);
  // Without a server, or with a playlist server, the stored row is the whole answer: neither the
  // provider nor the rating service is asked.
  if (!server || (*server)["server_type"] == "m3u") return JsonResults::Node(film);

  auto text_of = [&](const char* name) {
    const Json* value = Member(*server, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
  };
  const auto answer = xtream.Fetch(text_of("server_url"), text_of("username"),
                                   providers::Servers::PasswordOf(&*server, secrets), "get_vod_info",
                                   {{"vod_id", std::to_string(stream_id)}}, stop);
  // If the request fails or the answer has no usable "info", the stored row goes on unchanged to
  // the steps below.
  if (answer.payload && answer.payload->is_object()) {
    const Json* info = Member(*answer.payload, "info");
    if (info && info->is_object()) Merge(film, *info);
  }

  // Runs after Merge, which may have supplied the release date. "2019-05-01" gives the year
  // "2019", as text. The first four characters are taken as they come, so this relies on dates
  // that begin with the year.
  if (IsBlank(Member(film, "year")) && !IsBlank(Member(film, "release_date"))) {
    film["year"] = Leading(Text(Member(film, "release_date")).value_or(std::string()), 4);
  }
  // Comes after Merge because the tmdb_id it looks up may have arrived with the provider's answer.
  AddRating(ratings, film, "movie", stop);
  return JsonResults::Node(film);
}

}  // namespace morvanta::api::catalogue
