#pragma once
// Public ratings of films and series from The Movie Database (web API version 3), remembered in
// the `tmdb_ratings` table so that each id is asked at most once while its answer stands.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "data/database.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "security/subscription_secrets.h"

namespace morvanta::providers {

struct TmdbRating {
  double rating = 0;       // the average vote, always above 0 when a rating is returned
  int64_t vote_count = 0;  // 0 when the answer has none
};

class ITmdbRatings {
 public:
  virtual ~ITmdbRatings() = default;
  // The public rating of the item `id` at the ratings service; `kind` "series" asks for a series,
  // anything else for a film. None for an id of 0 or below, without an API key, and when the
  // service has no rating for it. A stored answer (a rating, or a remembered "no rating") is
  // returned without asking; a new one is asked within 10 s. Only a successful answer or a 404 is
  // remembered: failures of the request (time-out, network, refusals such as 401, 429, 5xx) give
  // none now and are asked again later. Database failures throw; `stop` throws
  // host::OperationCancelled with nothing stored.
  virtual std::optional<TmdbRating> Get(int64_t id, std::string_view kind, std::stop_token stop) = 0;
};

class TmdbRatings final : public ITmdbRatings {
 public:
  static constexpr std::string_view kDefaultBaseAddress = "https://api.themoviedb.org/3/";
  static constexpr std::chrono::milliseconds kTimeout{10'000};
  // The `config` key of the API key (stored sealed; a plain stored value is read as it is) and the
  // environment variable read when the key is missing or empty.
  static constexpr std::string_view kConfigKey = "tmdb_api_key";
  static constexpr const char* kEnvironmentKey = "TMDB_API_KEY";

  // Requests go to `base_address` (scheme, host and "/3/") with the factory's unnamed client and
  // `timeout`; `secrets` opens the stored API key.
  TmdbRatings(const data::Database& database, const host::HttpClientFactory& clients, host::IClock& clock,
              security::ISubscriptionSecrets& secrets, std::string base_address = std::string(kDefaultBaseAddress),
              std::chrono::milliseconds timeout = kTimeout);

  std::optional<TmdbRating> Get(int64_t id, std::string_view kind, std::stop_token stop) override;

  // The rating in a reply body: none unless it is a JSON object whose number "vote_average" is above
  // 0; "vote_count" is its integer, 0 when missing.
  static std::optional<TmdbRating> Parse(std::string_view body);

 private:
  struct Outcome {
    std::optional<TmdbRating> rating;
    bool remember = false;
  };
  std::optional<std::string> ApiKey(std::stop_token stop) const;
  Outcome Fetch(const std::string& key, int64_t id, std::string_view kind, std::stop_token stop) const;

  const data::Database& database_;
  const host::HttpClientFactory& clients_;
  host::IClock& clock_;
  security::ISubscriptionSecrets& secrets_;
  std::string base_address_;
  std::chrono::milliseconds timeout_;
};

}  // namespace morvanta::providers
