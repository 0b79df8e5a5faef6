#include "api/sources/m3u_endpoints.h"

#include <unordered_map>
#include <unordered_set>

#include "api/sources/request_text.h"
#include "contract/json_results.h"
#include "data/config_store.h"
#include "data/playlist_identity.h"
#include "host/cancellation.h"
#include "host/http_client.h"
#include "providers/catalogue_store.h"
#include "providers/m3u_parser.h"
#include "providers/playlist_address.h"

namespace morvanta::api::sources {

namespace {

using contract::JsonResults;
using data::Connection;

// Entries handled between two looks at the cancellation.
constexpr int kCancelCheckEvery = 1024;

// The account of `address` (type "m3u", any active flag), renamed and made active, or a new one.
// A row stored under the address before it was masked is found too and takes the masked form.
std::int64_t InsertServer(Connection& connection, std::string_view name, std::string_view masked,
                          std::string_view address) {
  constexpr const char* kFind = "SELECT id FROM servers WHERE server_url=@p0 AND server_type='m3u' ORDER BY id LIMIT 1";
  std::optional<data::Json> row = connection.QuerySingle(kFind, {masked});
  if (!row && masked != address) row = connection.QuerySingle(kFind, {address});
  if (row && (*row)["id"].is_number_integer()) {
    const std::int64_t id = (*row)["id"].get<std::int64_t>();
    connection.Execute("UPDATE servers SET name=@p0, server_url=@p1, is_active=1 WHERE id=@p2", {name, masked, id});
    return id;
  }
  connection.Execute("INSERT INTO servers(name, server_url, server_type) VALUES(@p0, @p1, 'm3u')", {name, masked});
  return connection.LastInsertRowId();
}

// A group's category id, and whether an entry of this import named the group.
struct Group {
  std::string id;
  bool listed = false;
};

// Group name → category id of the account's stored live categories (empty names skipped).
std::unordered_map<std::string, Group> CategoryIdsAlreadyGiven(Connection& connection, std::int64_t account) {
  std::unordered_map<std::string, Group> groups;
  data::Statement read = connection.Prepare("SELECT cat_id, ifnull(name, '') FROM categories WHERE server_id=@p0 AND type='live'");
  read.Bind(data::DbArgs{account});
  while (read.Step()) {
    if (read.IsNull(0)) continue;
    const std::string_view name = read.ColumnText(1);
    if (name.empty()) continue;
    groups.insert_or_assign(std::string(name), Group{std::string(read.ColumnText(0))});
  }
  return groups;
}

// The account's channels whose stream id the import did not give go, with their addresses,
// pictures and profile settings. The kept ids travel as one JSON array parameter.
void DropChannelsNoLongerListed(Connection& connection, std::int64_t account, const std::string& kept_json) {
  connection.Execute(
      "DELETE FROM config WHERE key IN (SELECT 'stream_url_' || @p0 || '_' || stream_id FROM channels "
      "WHERE server_id=@p0 AND stream_id NOT IN (SELECT value FROM json_each(@p1)))",
      {account, kept_json});
  for (const char* table : {"channel_previews", "profile_channels", "channels"}) {
    connection.Execute(std::string("DELETE FROM ") + table +
                           " WHERE server_id=@p0 AND stream_id NOT IN (SELECT value FROM json_each(@p1))",
                       {account, kept_json});
  }
}

// The account's live categories (and their locks) that the import did not use go.
void DropCategoriesNoLongerListed(Connection& connection, std::int64_t account, const std::string& kept_json) {
  for (const char* table : {"profile_locked_categories", "categories"}) {
    connection.Execute(std::string("DELETE FROM ") + table +
                           " WHERE server_id=@p0 AND type='live' AND cat_id NOT IN (SELECT value FROM json_each(@p1))",
                       {account, kept_json});
  }
}

}  // namespace

bool M3uEndpoints::LooksLikeAPlaylist(std::string_view text) {
  return text.find("#EXTM3U") != std::string_view::npos || text.find("#EXTINF") != std::string_view::npos;
}

std::vector<std::string> M3uEndpoints::GroupsOf(std::string_view group_title) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= group_title.size()) {
    std::size_t end = group_title.find(',', start);
    if (end == std::string_view::npos) end = group_title.size();
    const std::string_view piece = contract::UnicodeText::TrimWhiteSpace(group_title.substr(start, end - start));
    if (!piece.empty() && std::find(names.begin(), names.end(), piece) == names.end()) names.emplace_back(piece);
    start = end + 1;
  }
  if (names.empty()) names.emplace_back("Genel");
  return names;
}

host::Reply M3uEndpoints::ImportFromUrl(contract::M3uUrlBody body, const data::Database& db,
                                        providers::IPlaylistFetcher& fetcher, host::IClock& clock,
                                        security::ISubscriptionSecrets& secrets, std::stop_token stop) {
  if (IsBlank(body.url)) return JsonResults::Coded(422, "playlist.address_required");
  const std::string name = body.name ? *body.name : std::string("M3U Liste");
  return FetchAndImport(db, fetcher, clock, *body.url, name, stop, &secrets);
}

host::Reply M3uEndpoints::ImportFromFile(std::optional<contract::UploadedFile> file, const data::Database& db,
                                         host::IClock& clock, security::ISubscriptionSecrets& secrets,
                                         std::stop_token stop) {
  if (!file) return JsonResults::Coded(422, "playlist.pick_a_file");
  const std::string name = file->file_name.empty() ? std::string("M3U file") : file->file_name;
  std::string text = providers::M3uParser::Decode(file->content);
  std::string().swap(file->content);  // the bytes are no longer needed beside their text
  return Import(db, clock, name, "file://" + name, text, stop, &secrets);
}

host::Reply M3uEndpoints::FetchAndImport(const data::Database& db, providers::IPlaylistFetcher& fetcher,
                                         host::IClock& clock, std::string_view url, std::string_view name,
                                         std::stop_token stop, security::ISubscriptionSecrets* secrets) {
  std::string text;
  try {
    text = fetcher.Fetch(url, stop);
  } catch (const host::HttpError&) {
    return JsonResults::Coded(502, "playlist.download_failed");
  } catch (const host::OperationCancelled&) {
    return JsonResults::Coded(502, "playlist.download_failed");
  } catch (const std::invalid_argument&) {
    return JsonResults::Coded(502, "playlist.download_failed");
  }
  return Import(db, clock, name, url, text, stop, secrets);
}

host::Reply M3uEndpoints::Import(const data::Database& db, host::IClock& clock, std::string_view name,
                                 std::string_view address, std::string_view text, std::stop_token stop,
                                 security::ISubscriptionSecrets* secrets) {
  if (!LooksLikeAPlaylist(text)) return JsonResults::Coded(422, "playlist.not_a_playlist");
  security::ISubscriptionSecrets& sealing = secrets != nullptr ? *secrets : security::PlainSecrets::Instance();
  const std::string masked = providers::PlaylistAddress::Masked(address);

  Connection connection = db.Open(stop);
  providers::CatalogueStore::PrepareSyncConnection(connection);
  // Statement journals stay in memory: they are small and short-lived, and a temporary file for
  // each one costs more than the statement itself.
  connection.Execute("PRAGMA temp_store=MEMORY");
  data::Transaction transaction(connection);
  const std::int64_t account = InsertServer(connection, name, masked, address);
  const std::int64_t added = clock.UnixSeconds();
  connection.Execute("DELETE FROM content_categories WHERE server_id=@p0 AND content_type='live'", data::DbArgs{account});

  data::Statement category_insert = connection.Prepare(
      "INSERT OR IGNORE INTO categories(cat_id, server_id, type, name) VALUES(@p0, @p1, 'live', @p2)");
  // The whole row is replaced, every column the playlist does not give back to its default.
  // An upsert rather than INSERT OR REPLACE: the replace needs a statement journal of every page
  // it touches, which made it the import's largest cost.
  data::Statement channel_write = connection.Prepare(
      "INSERT INTO channels(stream_id, server_id, category_id, name, stream_icon, epg_channel_id, added) "
      "VALUES(@p0, @p1, @p2, @p3, @p4, @p5, @p6) ON CONFLICT(stream_id, server_id) DO UPDATE SET "
      "category_id=excluded.category_id, name=excluded.name, stream_icon=excluded.stream_icon, "
      "epg_channel_id=excluded.epg_channel_id, added=excluded.added, num=NULL, tv_archive=0, tv_archive_duration=0, "
      "thumbnail=NULL, quality=NULL, base_name=NULL");
  data::Statement address_write = connection.Prepare(
      "INSERT INTO config(key, value) VALUES(@p0, @p1) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  data::Statement link_insert = connection.Prepare(
      "INSERT OR IGNORE INTO content_categories(content_type, content_id, server_id, cat_id) VALUES('live', @p0, @p1, @p2)");
  category_insert.Bind(2, account);
  channel_write.Bind(2, account);
  channel_write.Bind(7, added);
  link_insert.Bind(2, account);

  std::unordered_map<std::string, Group> group_map = CategoryIdsAlreadyGiven(connection, account);
  std::unordered_map<std::string, std::int64_t> address_map;
  std::unordered_set<std::int64_t> given_ids;
  std::vector<const std::string*> entry_categories;
  // Every entry's links, written in playlist order once the channels are: the link table's
  // pages then do not compete with the channels' and addresses' for the page cache.
  std::vector<std::pair<std::int64_t, const std::string*>> links;
  std::int32_t imported = 0;
  int since_check = 0;

  for (const providers::M3uEntry& entry : providers::M3uParser::Parse(text)) {
    if (++since_check == kCancelCheckEvery) {
      since_check = 0;
      host::ThrowIfStopped(stop);
    }
    entry_categories.clear();
    for (std::string& group : GroupsOf(entry.group)) {
      auto found = group_map.find(group);
      if (found == group_map.end()) {
        std::string id = "m3u_" + std::to_string(account) + "_" + std::to_string(data::PlaylistIdentity::StableId(group));
        category_insert.BindText(1, id);
        category_insert.BindText(3, group);
        category_insert.Run();
        found = group_map.emplace(std::move(group), Group{std::move(id)}).first;
      }
      found->second.listed = true;
      entry_categories.push_back(&found->second.id);
    }

    std::int64_t stream_id = 0;
    if (auto [known, fresh] = address_map.try_emplace(entry.url, 0); !fresh) {
      stream_id = known->second;
    } else {
      ++imported;
      std::int64_t candidate = data::PlaylistIdentity::StableId(entry.url);
      while (!given_ids.insert(candidate).second) candidate = data::PlaylistIdentity::NextFreeId(candidate);
      stream_id = candidate;
      known->second = stream_id;
      channel_write.Bind(1, stream_id);
      channel_write.BindText(3, *entry_categories.front());
      channel_write.BindText(4, entry.name);
      channel_write.BindText(5, entry.logo);
      channel_write.BindText(6, entry.tvg_id);
      channel_write.Run();
      address_write.BindText(1, data::ConfigStore::StreamUrlKey(account, stream_id));
      address_write.BindText(2, sealing.Seal(entry.url));
      address_write.Run();
    }
    for (const std::string* category : entry_categories) links.emplace_back(stream_id, category);
  }

  // Nothing came out of the text: the transaction is rolled back and the account keeps what it had.
  if (address_map.empty()) return JsonResults::Coded(422, "playlist.empty_kept_old");
  host::ThrowIfStopped(stop);
  for (const auto& [stream_id, category] : links) {
    if (++since_check == kCancelCheckEvery) {
      since_check = 0;
      host::ThrowIfStopped(stop);
    }
    link_insert.Bind(1, stream_id);
    link_insert.BindTextInPlace(3, *category);
    link_insert.Run();
  }
  links = {};

  std::string kept_ids = "[";
  for (const std::int64_t id : given_ids) {
    if (kept_ids.size() > 1) kept_ids.push_back(',');
    kept_ids += std::to_string(id);
  }
  kept_ids.push_back(']');
  address_map = {};
  given_ids = {};
  DropChannelsNoLongerListed(connection, account, kept_ids);
  data::Json kept_categories = data::Json::array();
  for (const auto& [name, group] : group_map) {
    if (group.listed) kept_categories.push_back(group.id);
  }
  DropCategoriesNoLongerListed(connection, account,
                               kept_categories.dump(-1, ' ', false, data::Json::error_handler_t::replace));
  transaction.Commit();
  return contract::AppJsonContext::Reply(contract::M3uImportResponse{account, imported});
}

}  // namespace morvanta::api::sources
