/*
 * Talks to Xtream providers on behalf of the client: connects accounts, serves categories, streams
 * and series details, and starts and reports syncs. Categories and streams come from the database
 * when it has rows, and the provider is turned to only when it has none; series details are
 * requested each time and their episodes stored on the way. Handlers that need an account load its
 * row first and answer 404 without one. StartSync hands its work to a background task, whose
 * progress GetSyncProgress reads from the config store.
 */
#include "api/sources/xtream_endpoints.h"

#include <cmath>
#include <limits>

#include "api/sources/request_text.h"
#include "contract/json_results.h"
#include "data/config_store.h"
#include "data/json_numbers.h"
#include "host/url.h"
#include "providers/catalogue_filters.h"
#include "providers/episode_store.h"
#include "providers/servers.h"
#include "providers/xtream_values.h"

namespace morvanta::api::sources {

namespace {

using contract::JsonResults;
using providers::Servers;
using providers::XtreamValues;
using Json = XtreamEndpoints::Json;

// The member `name` of an object when it is an object itself; an empty object otherwise.
Json ObjectMember(const Json& payload, const char* name) {
  const Json* member = XtreamValues::Member(payload, name);
  return member != nullptr && member->is_object() ? *member : Json::object();
}

// A double truncated toward zero into 64 bits; 0 for values that are not finite, bounded at the ends.
std::int64_t Truncated(double value) {
  // NaN and infinity are caught first, since converting them to an integer is undefined. Ordinary
  // values lose their fraction: 2.9 gives 2 and -2.9 gives -2.
  if (!std::isfinite(value)) return 0;
  // A double cannot hold this number exactly; it rounds up to 2^63, one more than the largest
  // 64-bit integer. The test below therefore uses >=, as casting 2^63 itself would be undefined.
  constexpr double kLimit = 9223372036854775807.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

// Only http and https addresses with a host name are asked; anything else cannot be sent to.
bool CanBeAsked(std::string_view address) {
  const auto url = host::ParseAbsoluteUrl(address);
  return url && (url->scheme == "http" || url->scheme == "https") && host::IsHostName(url->host);
}

// With safe mode on, a copy without the items whose `member` names an adult category.
Json WithoutAdult(const Json& items, std::optional<bool> safe_mode, const char* member) {
  // An absent flag counts as off, and the items are then returned unfiltered.
  if (!safe_mode.value_or(false)) return items;
  Json kept = Json::array();
  for (const Json& item : items) {
    // With the filter on, entries that are not objects are dropped too, while an object without a
    // readable name is kept.
    if (!item.is_object()) continue;
    const std::optional<std::string> name = XtreamValues::Text(XtreamValues::Member(item, member));
    if (name && providers::CatalogueFilters::IsAdultCategory(*name)) continue;
    kept.push_back(item);
  }
  return kept;
}

host::Reply ServerMissing() { return JsonResults::Coded(404, "playback.server_missing"); }
host::Reply UnsupportedContent() { return JsonResults::Coded(400, "playback.unsupported_content"); }

}  // namespace

// Only an explicit refusal counts: "auth" spelled "0", "0.0" or "false". A payload without a
// user_info object, or without "auth" in it, passes.
bool XtreamEndpoints::IsAuthenticated(const Json& payload, const providers::NumberSpellings* spellings) {
  const Json* user_info = XtreamValues::Member(payload, "user_info");
  if (user_info == nullptr || !user_info->is_object()) return true;
  const std::optional<std::string> auth = XtreamValues::Text(XtreamValues::Member(*user_info, "auth"), spellings);
  return !(auth && (*auth == "0" || *auth == "0.0" || *auth == "false"));
}

std::string_view XtreamEndpoints::CouldNotConnect(providers::XtreamFailure cause) {
  switch (cause) {
    case providers::XtreamFailure::TimedOut: return "source.provider_timed_out";
    case providers::XtreamFailure::Unreachable: return "source.address_unreachable";
    case providers::XtreamFailure::Refused: return "source.provider_refused";
    default: return "source.not_an_rado_server";
  }
}

// The reply for an account with no usable progress record; it has the same step, failed and
// completed members that GetSyncProgress sets or reads in a stored one.
Json XtreamEndpoints::Idle() {
  Json idle = Json::object();
  idle["step"] = 0;
  idle["message"] = "sync.message.waiting";
  idle["completed"] = false;
  idle["failed"] = false;
  return idle;
}

std::optional<Json> XtreamEndpoints::ParseProgress(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // With exceptions off, broken text yields a discarded value, which is not an object; the next
  // check thus covers both bad JSON and JSON of another type.
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<std::string_view> XtreamEndpoints::CategoryAction(std::string_view content_type) {
  if (content_type == "live") return "get_live_categories";
  if (content_type == "vod") return "get_vod_categories";
  if (content_type == "series") return "get_series_categories";
  return std::nullopt;
}

// Takes the same three content types as CategoryAction; a new type has to be added to both. The
// result goes into SQL as a table name, so it must remain a fixed literal.
std::optional<std::string_view> XtreamEndpoints::StreamTable(std::string_view content_type) {
  if (content_type == "live") return "channels";
  if (content_type == "vod") return "movies";
  if (content_type == "series") return "series";
  return std::nullopt;
}

host::Reply XtreamEndpoints::Connect(contract::ConnectBody body, security::ISubscriptionSecrets& secrets,
                                     const data::Database& db, providers::IXtreamApi& xtream, std::stop_token stop) {
  // IsBlank is also true for an absent field, which is what allows both to be dereferenced below.
  if (IsBlank(body.server_url) || IsBlank(body.username)) {
    return JsonResults::Coded(422, "source.address_and_user_required");
  }
  const std::string& server_url = *body.server_url;
  const std::string& username = *body.username;
  const std::string password = body.password.value_or(std::string());
  // Checked before anything is sent, so an ftp address, for instance, is answered without a
  // network call.
  if (!CanBeAsked(server_url)) return JsonResults::Coded(400, "source.address_unreachable");

  const providers::XtreamAnswer answer = xtream.Fetch(server_url, username, password, "", {}, stop);
  if (!answer.Succeeded()) return JsonResults::Coded(400, std::string(CouldNotConnect(answer.cause)));
  const Json& payload = *answer.payload;
  // An answer that parses but is no object, or is an empty one, is treated like refused
  // credentials.
  if (!payload.is_object() || payload.empty() || !IsAuthenticated(payload, answer.spellings.get())) {
    return JsonResults::Coded(400, "source.credentials_refused");
  }
  Json user_info = ObjectMember(payload, "user_info");
  Json server_info = ObjectMember(payload, "server_info");
  // Only an absent or empty name is replaced by the address; one made of spaces is kept as sent.
  const std::string name = body.name && !body.name->empty() ? *body.name : server_url;
  const std::int64_t max_connections = Truncated(data::JsonNumbers::Read(XtreamValues::Member(user_info, "max_connections")));

  // An account is identified by address and user together. Connecting it again updates name,
  // password and connection limit in the same row, so its id and the data hanging on it remain,
  // and is_active=1 brings back an account that had been deactivated. The password is sealed
  // before it is written.
  db.Execute(
      "INSERT INTO servers(name, server_url, username, password, server_type, max_connections) "
      "VALUES(@p0, @p1, @p2, @p3, 'xtream', @p4) "
      "ON CONFLICT(server_url, username) DO UPDATE SET name=excluded.name, password=excluded.password, "
      "max_connections=excluded.max_connections, is_active=1",
      {name, server_url, username, secrets.Seal(password), max_connections}, stop);
  // The id is looked up by the key because the statement above may have updated an existing row,
  // in which case SQLite's last insert id would not be this account's.
  const std::optional<Json> row =
      db.QuerySingle("SELECT id FROM servers WHERE server_url=@p0 AND username=@p1", {server_url, username}, stop);

  Json reply = Json::object();
  reply["server_id"] = row ? row->at("id") : Json();
  const Json* announced = XtreamValues::Member(payload, "server_info");
  std::string epg_url = announced != nullptr && announced->is_object()
                            ? XtreamValues::Text(XtreamValues::Member(*announced, "epg_url"), answer.spellings.get())
                                  .value_or(std::string())
                            : std::string();
  reply["user_info"] = std::move(user_info);
  reply["server_info"] = std::move(server_info);
  reply["epg_url"] = std::move(epg_url);
  return JsonResults::Node(reply);
}

host::Reply XtreamEndpoints::GetCategories(std::string content_type, std::int64_t server_id,
                                           std::optional<bool> safe_mode, security::ISubscriptionSecrets& secrets,
                                           const data::Database& db, providers::IXtreamApi& xtream,
                                           std::stop_token stop) {
  const std::optional<std::string_view> action = CategoryAction(content_type);
  if (!action) return UnsupportedContent();
  const Json stored = db.Query("SELECT * FROM categories WHERE server_id=@p0 AND type=@p1 ORDER BY num",
                               {server_id, content_type}, stop);
  // Stored rows settle the request: the provider is not asked again while the account has a
  // category of this type. Safe mode filters the reply only, by the table's column "name".
  if (!stored.empty()) return JsonResults::Node(WithoutAdult(stored, safe_mode, "name"));

  const std::optional<Json> server = Servers::Load(db, server_id, stop);
  if (!server) return ServerMissing();
  const providers::XtreamAnswer answer = xtream.Fetch(Servers::Url(*server), Servers::User(*server),
                                                      Servers::PasswordOf(&*server, secrets), *action, {}, stop);
  // A failed request or an answer of another shape gives an empty list and stores nothing, so the
  // next request asks the provider again.
  if (!answer.payload || !answer.payload->is_array()) return JsonResults::Node(Json::array());

  data::Connection connection = db.Open(stop);
  data::Statement insert = connection.Prepare(
      "INSERT OR REPLACE INTO categories(cat_id, server_id, type, name, num) VALUES(@p0, @p1, @p2, @p3, @p4)");
  // Categories are stored before safe mode is applied, so a later request without it still finds
  // the adult ones. One prepared statement is bound and run again for each entry.
  for (const Json& category : *answer.payload) {
    if (!category.is_object()) continue;
    const providers::NumberSpellings* spellings = answer.spellings.get();
    insert.Bind(data::DbArgs{XtreamValues::Text(XtreamValues::Member(category, "category_id"), spellings).value_or(""),
                             server_id, content_type,
                             XtreamValues::Text(XtreamValues::Member(category, "category_name"), spellings).value_or(""),
                             XtreamValues::Number(XtreamValues::Member(category, "parent_id"), spellings).value_or(0)});
    insert.Run();
  }
  // This first reply carries the provider's own member names, so the filter looks at
  // "category_name"; later replies come from the table and have its columns.
  return JsonResults::Node(WithoutAdult(*answer.payload, safe_mode, "category_name"));
}

host::Reply XtreamEndpoints::GetStreams(std::string content_type, std::int64_t server_id,
                                        std::optional<std::string> category_id, const data::Database& db,
                                        providers::ISyncEngine& sync, std::stop_token stop) {
  const std::optional<std::string_view> table = StreamTable(content_type);
  if (!table) return UnsupportedContent();
  // SQL cannot bind a table name, so it is joined in from StreamTable's literals, whereas the
  // account and category arrive as bound values.
  std::string sql = "SELECT * FROM " + std::string(*table) + " WHERE server_id=@p0";
  data::DbArgs args{server_id};
  // An empty category id means no filter, the same as an absent one. The placeholder @p1 matches
  // the second entry of `args`, so the two are added together.
  if (category_id && !category_id->empty()) {
    sql += " AND category_id=@p1";
    args.emplace_back(*category_id);
  }
  sql += " ORDER BY name LIMIT " + std::to_string(kStreamLimit);

  Json rows = db.Query(sql, args, stop);
  // An empty result can mean that nothing was synced yet or just that this category has no rows;
  // both lead to the sync below.
  if (!rows.empty()) return JsonResults::Node(rows);
  const std::optional<Json> server = Servers::Load(db, server_id, stop);
  if (!server) return ServerMissing();
  // Runs within the request and under its stop token, so the client waits for it. The same query
  // is then repeated, and its result is returned even if still empty.
  sync.SyncStreams(content_type, *server, server_id, stop);
  return JsonResults::Node(db.Query(sql, args, stop));
}

host::Reply XtreamEndpoints::GetSeriesInfo(std::int64_t series_id, std::int64_t server_id,
                                           security::ISubscriptionSecrets& secrets, const data::Database& db,
                                           providers::IXtreamApi& xtream, std::stop_token stop) {
  const std::optional<Json> server = Servers::Load(db, server_id, stop);
  if (!server) return ServerMissing();
  const providers::XtreamAnswer answer =
      xtream.Fetch(Servers::Url(*server), Servers::User(*server), Servers::PasswordOf(&*server, secrets),
                   "get_series_info", {{"series_id", std::to_string(series_id)}}, stop);
  // A provider that gives no payload leads to an empty object, not to an error code.
  if (!answer.payload) return JsonResults::Node(Json::object());
  const Json* episodes = XtreamValues::Member(*answer.payload, "episodes");
  // Episodes are stored only when they come as an object; in any other shape they are left out of
  // the database, and the payload is still returned unchanged.
  if (episodes != nullptr && episodes->is_object()) {
    providers::EpisodeStore::Store(db, series_id, server_id, *episodes, stop, answer.spellings.get());
  }
  return JsonResults::Node(*answer.payload);
}

host::Reply XtreamEndpoints::StartSync(std::int64_t server_id, const data::Database& db, providers::ISyncEngine& sync,
                                       host::IBackgroundTasks& tasks, std::stop_token stop) {
  std::optional<Json> server = Servers::Load(db, server_id, stop);
  if (!server) return ServerMissing();
  // The account row is moved into the job because this handler's locals are gone once it returns,
  // and the job follows its own stop token, not the request's. The task name carries the id, for
  // example "sync-7" for account 7.
  tasks.Run("sync-" + std::to_string(server_id), [&sync, row = std::move(*server)](std::stop_token job_stop) {
    sync.SyncServer(row, job_stop);
  });
  return contract::AppJsonContext::Reply(contract::SyncTriggerResponse{true, std::string("Sync started")});
}

host::Reply XtreamEndpoints::GetSyncProgress(std::int64_t server_id, const data::Database& db, std::stop_token stop) {
  std::optional<Json> progress = ParseProgress(data::ConfigStore::Get(db, data::ConfigStore::SyncProgressKey(server_id), stop));
  // No record, unreadable text and JSON that is not an object all end in the idle reply.
  if (!progress) return JsonResults::Node(Idle());
  // Both flags are worked out from the step and replace any stored ones: -1 means failed, 8 or
  // more completed, and anything between, such as 3, neither. A missing step counts as 0.
  const double step = XtreamValues::Numeric(XtreamValues::Member(*progress, "step")).value_or(0.0);
  (*progress)["failed"] = step == -1.0;
  (*progress)["completed"] = step >= 8.0;
  return JsonResults::Node(*progress);
}

}  // namespace morvanta::api::sources
