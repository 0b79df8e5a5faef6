/*
 * Works out what a pasted address is, adds it as an account, and resets the installation. Detect
 * and Connect both start with ReadSource and let the provider confirm an Xtream reading; without
 * that confirmation the address is treated as a playlist, which Detect only reports and Connect
 * downloads and imports through M3uEndpoints. Reset works in a strict order: stop captures, change
 * the database in one transaction, and touch files and caches only after the commit.
 */
#include "api/sources/source_endpoints.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/sources/m3u_endpoints.h"
#include "contract/json_results.h"
#include "data/json_numbers.h"
#include "host/log.h"
#include "providers/server_registry.h"
#include "providers/source_detection.h"
#include "providers/xtream_values.h"

namespace morvanta::api::sources {

namespace {

using contract::JsonResults;
using Json = nlohmann::ordered_json;

// Gives nothing without a body or an address, and also when the detector cannot read the address;
// both callers turn each of these cases into the same 422.
std::optional<providers::DetectedSource> ReadSource(const std::optional<contract::SourceDetectBody>& body) {
  if (!body || !body->address) return std::nullopt;
  // Keeps an absent field distinct from an empty one. The view points into the caller's body,
  // which stays alive throughout the call to Read.
  const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  return providers::SourceDetector::Read(*body->address, view(body->username), view(body->password));
}

host::Reply AddressRequired() { return JsonResults::Coded(422, "playlist.address_required"); }

// A number of the provider's account description, as a JSON number (0 when unreadable).
Json AccountNumber(const Json& user_info, const char* name) {
  const double value = data::JsonNumbers::Read(providers::XtreamValues::Member(user_info, name));
  // nlohmann writes NaN and infinity as null, so 0 takes their place and the member stays a
  // number.
  return std::isfinite(value) ? Json(value) : Json(0);
}

Json Account(const Json& user_info) {
  Json account = Json::object();
  const Json* status = providers::XtreamValues::Member(user_info, "status");
  // A missing or null status becomes empty text and a string is taken as it is; anything else is
  // written out as JSON, so the number 1 becomes "1". The replace handler keeps invalid UTF-8 from
  // throwing.
  account["status"] = status == nullptr || status->is_null() ? std::string()
                      : status->is_string()                   ? status->get<std::string>()
                                                              : status->dump(-1, ' ', false, Json::error_handler_t::replace);
  account["expires_at"] = AccountNumber(user_info, "exp_date");
  account["max_connections"] = AccountNumber(user_info, "max_connections");
  account["active_connections"] = AccountNumber(user_info, "active_cons");
  return account;
}

}  // namespace

host::Reply SourceEndpoints::Detect(std::optional<contract::SourceDetectBody> body, providers::IXtreamApi& xtream,
                                    std::stop_token stop) {
  const std::optional<providers::DetectedSource> source = ReadSource(body);
  if (!source) return AddressRequired();
  const bool xtream_kind = source->kind == providers::SourceKind::Xtream;
  Json reply = Json::object();
  reply["kind"] = xtream_kind ? "xtream" : "m3u";
  reply["server_url"] = source->server_url;
  reply["username"] = source->username;
  // A playlist address is reported without any request to it, hence never as verified.
  if (!xtream_kind) {
    reply["verified"] = false;
    return JsonResults::Node(reply);
  }
  if (const std::optional<Json> user_info = providers::SourceDetector::Verify(xtream, *source, stop)) {
    reply["verified"] = true;
    reply["account"] = Account(*user_info);
  } else {
    // Overwrites the "xtream" set above; in an ordered object the key keeps its first position.
    reply["kind"] = "m3u";
    reply["verified"] = false;
    reply["fell_back"] = true;
  }
  return JsonResults::Node(reply);
}

host::Reply SourceEndpoints::Connect(std::optional<contract::SourceDetectBody> body, const data::Database& db,
                                     providers::IXtreamApi& xtream, providers::IPlaylistFetcher& playlists,
                                     host::IClock& clock, security::ISubscriptionSecrets& secrets, std::stop_token stop) {
  const std::optional<providers::DetectedSource> source = ReadSource(body);
  if (!source) return AddressRequired();
  // Verify runs only for an Xtream reading, because && stops at the first false operand; a refused
  // account falls through to the playlist import below.
  if (source->kind == providers::SourceKind::Xtream && providers::SourceDetector::Verify(xtream, *source, stop)) {
    const std::optional<std::int64_t> id = providers::ServerRegistry::EnsureXtream(
        db, source->server_url, source->username, source->password, source->server_url, &secrets, stop);
    Json reply = Json::object();
    reply["kind"] = "xtream";
    reply["server_id"] = id ? Json(*id) : Json();
    return JsonResults::Node(reply);
  }
  // Reached by plain playlist addresses and by refused Xtream accounts alike. The playlist address
  // is what gets downloaded, while the server address serves as the account's name.
  return M3uEndpoints::FetchAndImport(db, playlists, clock, source->playlist_url, source->server_url, stop, &secrets);
}

host::Reply SourceEndpoints::Reset(const data::Database& db, morvanta::library::IImageCache& images,
                                   morvanta::library::IRecordings& recordings,
                                   morvanta::library::IDownloads& downloads, std::stop_token stop) {
  // Captures are stopped first, so that none writes into a file about to go.
  std::vector<std::pair<std::int64_t, std::string>> listed;
  for (const auto& row : recordings.List(stop)) {
    const auto id = row.find("id");
    // A row without an integer id counts as 0 and is skipped below, so `listed` holds only ids
    // from 1 upwards.
    const std::int64_t value = id != row.end() && id->is_number_integer() ? id->get<std::int64_t>() : 0;
    if (value < 1) continue;
    const auto state = row.find("state");
    if (state != row.end() && state->is_string() && *state == "recording") recordings.Stop(value, stop);
    const auto path = row.find("file_path");
    // The path is noted now because the row that holds it is deleted in the transaction; a missing
    // path becomes empty text and is passed over when files are removed.
    listed.emplace_back(value, path != row.end() && path->is_string() ? path->get<std::string>() : std::string());
  }

  // Every database step in one transaction: a failure leaves the database as it was.
  std::vector<std::string> recording_files;
  data::Json download_rows;
  {
    data::Connection connection = db.Open(stop);
    data::Transaction transaction(connection);
    // Read before any delete, so that LetGo still receives the id, state and path of each download
    // after the commit.
    download_rows = connection.Query("SELECT id, state, file_path FROM downloads");
    for (const auto& [id, path] : listed) {
      // Only a row deleted here puts its file on the removal list; one that vanished since the
      // listing does not. This has to run before the loop below empties the whole recordings
      // table, or the counts would be 0 and the files would stay behind.
      if (connection.Execute("DELETE FROM recordings WHERE id = @p0", data::DbArgs{id}) > 0) recording_files.push_back(path);
    }
    for (const std::string_view table : kResetTables) connection.Execute("DELETE FROM " + std::string(table));

    // A prefix is compared as the key's first characters, case and all: LIKE would take "_" as
    // any character and ignore case, and so could remove a setting.
    std::string sql = "DELETE FROM config WHERE key = @p0";
    data::DbArgs values{std::string(kActiveProfileKey)};
    for (const std::string_view prefix : kTransientPrefixes) {
      // The placeholder number is the count of values so far, so it must be taken before the
      // prefix is appended: the profile key is @p0, the first prefix gets @p1 and the fifth @p5.
      const std::string p = "@p" + std::to_string(values.size());
      sql += " OR substr(key, 1, length(" + p + ")) = " + p;
      values.emplace_back(std::string(prefix));
    }
    connection.Execute(sql, values);
    // Comes after the loop that empties profiles, which would otherwise delete this row too.
    connection.Execute("INSERT INTO profiles(name) VALUES('Dod')");
    transaction.Commit();
  }

  // Files only once the rows are gone for good. Downloaded films stay on disk as the user's own.
  for (const std::string& path : recording_files) {
    if (path.empty()) continue;
    // The rows are already committed, so a file that is missing or in use must not fail the
    // request; this overload reports through the code instead of throwing a filesystem error.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  downloads.LetGo(download_rows);
  const std::int32_t images_removed = images.Clear();
  host::LogLine("[reset] every subscription cleared, " + std::to_string(images_removed) + " cached image(s) and " +
                std::to_string(recording_files.size()) + " recording(s) removed");
  Json reply = Json::object();
  reply["reset"] = true;
  return JsonResults::Node(reply);
}

}  // namespace morvanta::api::sources
