#pragma once
// The catalogue sync: copies an Xtream Codes account's live, film ("vod") and series categories
// and lists into the database, reports progress in the `config` row "sync_progress_<id>", lets
// at most one sync per account run at a time (a second one is skipped, not queued) and keeps the
// account's search index in step with what it stores (rebuilt at the end when it was not current
// before). Syncs of different accounts may run side by side.
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "host/clock.h"
#include "host/http_client.h"
#include "providers/catalogue_store.h"
#include "providers/sync_list_fetch.h"
#include "security/subscription_secrets.h"

namespace morvanta::providers {

class ISyncEngine {
 public:
  using Json = nlohmann::ordered_json;
  virtual ~ISyncEngine() = default;

  // Syncs, one after another, every active Xtream account whose last sync is at least
  // `minimum_age_seconds` old (0 or less: every one). A failing account is printed and passed
  // over; fails only when the account list cannot be read, or with host::OperationCancelled when
  // `stop` fires before the next account begins.
  virtual void RunDeltaSync(int minimum_age_seconds, std::stop_token stop) = 0;

  // Full sync of one account, given as its `servers` row ("id", "server_url", "username",
  // "password"). Provider and database failures end in the progress record (step -1), never
  // reach the caller.
  virtual void SyncServer(const Json& server, std::stop_token stop) = 0;

  // Fetches and stores one content type's item list only ("live", "vod" or "series"; anything
  // else throws std::invalid_argument "Unknown content type: <type>"): no categories, no progress
  // record, no index rebuild. A provider answer that is not a list is ignored; database failures
  // reach the caller.
  virtual void SyncStreams(std::string_view content_type, const Json& server, std::int64_t server_id, std::stop_token stop) = 0;
};

// What a failed sync writes into the progress record.
struct SyncOutcome {
  std::string message;
  std::optional<std::string> subject;
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// A provider answer that cannot be used; carries the message key and the "sync.asked." key of
// the request. Never leaves the engine.
class SyncFailedException : public std::runtime_error {
 public:
  SyncFailedException(std::string message, std::string subject)
      : std::runtime_error(std::move(message)), subject_(std::move(subject)) {}
  const std::string& subject() const { return subject_; }

 private:
  std::string subject_;
};

class SyncEngine final : public ISyncEngine {
 public:
  // One of the three passes, in the order they run.
  struct ContentPass {
    std::string_view content_type;
    std::string_view categories_subject;
    std::string_view list_subject;
    std::string_view categories_asked;
    std::string_view list_asked;
    std::string_view categories_action;
    std::string_view list_action;
  };
  static const ContentPass kPasses[3];

  // `provider_api` is the provider API client (HttpClientNames::kXtreamApi: 30 s, decompression,
  // provider User-Agent); without `secrets`, stored passwords are used as stored.
  SyncEngine(const data::Database& database, host::HttpClient provider_api, host::IClock& clock,
             security::ISubscriptionSecrets* secrets = nullptr);

  void RunDeltaSync(int minimum_age_seconds, std::stop_token stop) override;
  void SyncServer(const Json& server, std::stop_token stop) override;
  void SyncStreams(std::string_view content_type, const Json& server, std::int64_t server_id, std::stop_token stop) override;

  // The message key for a provider failure.
  static std::string_view Unavailable(SyncFetchFailure cause);
  // The progress-record outcome of a failure caught by a sync.
  static SyncOutcome Reason(std::exception_ptr failure);

 private:
  void Run(const Json& server, std::int64_t server_id, std::stop_token stop);
  // A usable list, or SyncFailedException. With `before`, an unchanged body is not read again.
  SyncFetchResult FetchList(const Json& server, std::string_view action, std::string_view asked, std::stop_token stop,
                            const std::optional<SyncRawMark>& before = std::nullopt);
  SyncFetchResult Fetch(const Json& server, std::string_view action, std::stop_token stop,
                        const std::optional<SyncRawMark>& before = std::nullopt);
  // Writes the progress record on `connection`, or on a connection of its own when null.
  void SetStatus(data::Connection* connection, std::int64_t server_id, int step, std::string_view message, std::optional<std::string_view> subject,
                 std::stop_token stop);
  // After a failure: rebuilds the index unless it still matches the stored lists.
  void RebuildIndexQuietly(std::int64_t server_id);
  bool TryEnter(std::int64_t server_id);
  void Leave(std::int64_t server_id);

  const data::Database& database_;
  SyncListFetch fetch_;
  host::IClock& clock_;
  security::ISubscriptionSecrets& secrets_;
  CatalogueStore store_;
  std::mutex running_mutex_;
  std::unordered_set<std::int64_t> running_;
};

}  // namespace morvanta::providers
