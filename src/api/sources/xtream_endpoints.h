#pragma once
// The "/api/xtream" group: connecting an Xtream Codes account, browsing a provider's own
// categories, streams and series, and starting and following one account's sync.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contract/source_records.h"
#include "data/database.h"
#include "host/background_tasks.h"
#include "host/http_message.h"
#include "providers/sync_engine.h"
#include "providers/xtream_answer.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::sources {

class XtreamEndpoints {
 public:
  using Json = nlohmann::ordered_json;

  // POST /connect: checks the body (422), asks the provider once for the account description,
  // refuses what it does not accept (400 with the failure's key) and stores or refreshes the
  // account's row; {"server_id","user_info","server_info","epg_url"}.
  static host::Reply Connect(contract::ConnectBody body, security::ISubscriptionSecrets& secrets,
                             const data::Database& db, providers::IXtreamApi& xtream, std::stop_token stop);

  // GET /categories/{contentType}: the stored categories of the type, or on first use the
  // provider's list, stored; adult categories left out only when `safe_mode` is true.
  static host::Reply GetCategories(std::string content_type, std::int64_t server_id, std::optional<bool> safe_mode,
                                   security::ISubscriptionSecrets& secrets, const data::Database& db,
                                   providers::IXtreamApi& xtream, std::stop_token stop);

  // GET /streams/{contentType}: at most kStreamLimit stored rows by name; when none, the type's
  // list is fetched once through the sync engine and the query repeated.
  static host::Reply GetStreams(std::string content_type, std::int64_t server_id, std::optional<std::string> category_id,
                                const data::Database& db, providers::ISyncEngine& sync, std::stop_token stop);

  // GET /series/{seriesId}/info: the provider's answer unchanged ({} when there is none); its
  // episodes stored through the episode store when the series is stored.
  static host::Reply GetSeriesInfo(std::int64_t series_id, std::int64_t server_id, security::ISubscriptionSecrets& secrets,
                                   const data::Database& db, providers::IXtreamApi& xtream, std::stop_token stop);

  // POST /sync: starts the job "sync-<id>" for an existing account and answers at once.
  static host::Reply StartSync(std::int64_t server_id, const data::Database& db, providers::ISyncEngine& sync,
                                    host::IBackgroundTasks& tasks, std::stop_token stop);

  // GET /sync-progress: the stored progress record with "failed" and "completed", or Idle().
  static host::Reply GetSyncProgress(std::int64_t server_id, const data::Database& db, std::stop_token stop);

  static constexpr int kStreamLimit = 2000;

  // False only when "user_info" is an object whose "auth" is not null and reads as the text
  // "0", "0.0" or "false"; a number reads as the provider wrote it when `spellings` (the
  // answer's) knows it, so 0.00 and -0 do not refuse.
  static bool IsAuthenticated(const Json& payload, const providers::NumberSpellings* spellings = nullptr);
  // The message key of a provider failure on connect.
  static std::string_view CouldNotConnect(providers::XtreamFailure cause);
  // {"step":0,"message":"sync.message.waiting","completed":false,"failed":false}
  static Json Idle();
  // The stored progress text as an object; none when absent, empty, not JSON or not an object.
  static std::optional<Json> ParseProgress(const std::optional<std::string>& text);
  // The provider action listing a content type's categories; none outside "live", "vod", "series".
  static std::optional<std::string_view> CategoryAction(std::string_view content_type);
  // The table holding a content type's synced streams; none outside the three types.
  static std::optional<std::string_view> StreamTable(std::string_view content_type);
};

}  // namespace morvanta::api::sources
