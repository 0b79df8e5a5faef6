/*
 * Looks up an item's rating by numeric id, answering from the tmdb_ratings table when it has a row
 * and asking the web service otherwise. Get drives the path: table, then ApiKey, then Fetch, whose
 * success body goes through Parse. Fetch reports both a rating and whether to remember the
 * outcome, and Get writes a row only for the remembered ones. "No rating" is remembered too, as a
 * row with rating 0, so a later Get for that id sends no request.
 */
#include "providers/tmdb_ratings.h"

#include <cstdlib>

#include "data/config_store.h"
#include "host/reply_limits.h"
#include "host/url.h"

namespace morvanta::providers {

TmdbRatings::TmdbRatings(const data::Database& database, const host::HttpClientFactory& clients, host::IClock& clock,
                         security::ISubscriptionSecrets& secrets, std::string base_address,
                         std::chrono::milliseconds timeout)
    : database_(database),
      clients_(clients),
      clock_(clock),
      secrets_(secrets),
      base_address_(std::move(base_address)),
      timeout_(timeout) {}

std::optional<TmdbRating> TmdbRatings::Get(int64_t id, std::string_view kind, std::stop_token stop) {
  if (id <= 0) return std::nullopt;
  if (auto row = database_.QuerySingle("SELECT rating, vote_count, fetched_at FROM tmdb_ratings WHERE tmdb_id=@p0",
                                       {id}, stop)) {
    const auto& rating = (*row)["rating"];
    const auto& votes = (*row)["vote_count"];
    const double value = rating.is_number() ? rating.get<double>() : 0;
    // A stored 0 means the service was asked and had no rating, so the lookup ends here without a
    // key or a request.
    if (!(value > 0)) return std::nullopt;
    return TmdbRating{value, votes.is_number_integer() ? votes.get<int64_t>() : 0};
  }
  auto key = ApiKey(stop);
  // An environment variable that is set but empty arrives as an empty string, so both cases must
  // be tested.
  if (!key || key->empty()) return std::nullopt;
  Outcome outcome = Fetch(*key, id, kind, stop);
  if (outcome.remember) {
    database_.Execute(
        "INSERT OR REPLACE INTO tmdb_ratings(tmdb_id, rating, vote_count, fetched_at) VALUES(@p0,@p1,@p2,@p3)",
        {id, outcome.rating ? outcome.rating->rating : 0.0, outcome.rating ? outcome.rating->vote_count : 0,
         clock_.UnixSeconds()},
        stop);
  }
  return outcome.rating;
}

// A non-empty stored value takes precedence and must pass through secrets_.Open; the environment
// value is used as it stands.
std::optional<std::string> TmdbRatings::ApiKey(std::stop_token stop) const {
  auto stored = data::ConfigStore::Get(database_, kConfigKey, stop);
  if (stored && !stored->empty()) return secrets_.Open(*stored);
  if (const char* environment = std::getenv(kEnvironmentKey)) return std::string(environment);
  return std::nullopt;
}

TmdbRatings::Outcome TmdbRatings::Fetch(const std::string& key, int64_t id, std::string_view kind,
                                        std::stop_token stop) const {
  // No slash is put before "tv" or "movie", so base_address_ must end with one. Kind "series" with
  // id 42 gives "tv/42?api_key=…"; every other kind takes the "movie" path.
  const std::string address = base_address_ + (kind == "series" ? "tv" : "movie") + "/" + std::to_string(id) +
                              "?api_key=" + host::PercentEncode(key);
  host::HttpClient client = clients_.CreateClient();
  client.SetTimeout(timeout_);
  try {
    host::HttpRequest request(address);
    request.max_body = host::MaxReplyBytes(host::ReplyKind::kApi);
    host::HttpResponse response = client.Send(request, stop);
    // A 404 is the service's "no such item": remembered like an answer without a rating. Other
    // refusals (a wrong key, too many requests, a failing server) are asked again later.
    if (response.status() == 404) return Outcome{std::nullopt, true};
    if (!response.IsSuccess()) return Outcome{};
    return Outcome{Parse(response.ReadText(stop)), true};
  } catch (const host::HttpError&) {
    // Nothing is remembered after a transport failure, so the next Get tries again.
    return Outcome{};
  }
}

std::optional<TmdbRating> TmdbRatings::Parse(std::string_view body) {
  // With exceptions switched off, malformed JSON comes back as a discarded value, tested next.
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  auto average = document.find("vote_average");
  const double rating = average != document.end() && average->is_number() ? average->get<double>() : 0;
  // A missing or non-numeric average has become 0 and counts as no rating, whatever the vote
  // count.
  if (!(rating > 0)) return std::nullopt;
  auto count = document.find("vote_count");
  return TmdbRating{rating, count != document.end() && count->is_number_integer() ? count->get<int64_t>() : 0};
}

}  // namespace morvanta::providers
