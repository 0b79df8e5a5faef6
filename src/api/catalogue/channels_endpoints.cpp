#include "api/catalogue/channels_endpoints.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "contract/json_results.h"
#include "providers/catalogue_filters.h"
#include "providers/quality_groups.h"

namespace morvanta::api::catalogue {
namespace {

using contract::Json;
using contract::JsonResults;
using providers::CatalogueFilters;

constexpr std::int32_t kDefaultLimit = 500;

bool Given(const std::optional<std::string>& text) { return text && !text->empty(); }

bool ProfileExists(const data::Database& db, std::int64_t profile_id, std::stop_token stop) {
  return db.QuerySingle("SELECT id FROM profiles WHERE id = @p0", {profile_id}, stop).has_value();
}

}  // namespace

std::string ChannelsEndpoints::CategoryMatch(std::string_view column, std::string_view server_parameter,
                                             std::string_view category_parameter) {
  const std::string s(server_parameter);
  const std::string k(category_parameter);
  return " AND " + std::string(column) + " IN (SELECT stream_id FROM channels WHERE server_id = " + s +
         " AND category_id = " + k + " UNION SELECT content_id FROM content_categories WHERE server_id = " + s +
         " AND content_type = 'live' AND cat_id = " + k + ")";
}

Json ChannelsEndpoints::Page(const std::vector<Json>& items, std::int32_t limit, std::int32_t offset) {
  const std::size_t take = static_cast<std::size_t>(std::clamp(limit, 1, kMaxProfileRows));
  const std::size_t skip = static_cast<std::size_t>(std::max(offset, 0));
  Json page = Json::array();
  for (std::size_t i = skip; i < items.size() && page.size() < take; ++i) page.push_back(items[i]);
  return page;
}

SqlQuery ChannelsEndpoints::ProfileChannelsQuery(const data::Database& db, std::optional<std::int64_t> profile_id,
                                                 std::int64_t server_id, const std::optional<std::string>& category_id,
                                                 bool favourites_only, bool include_hidden, std::int32_t limit,
                                                 std::int32_t offset, std::stop_token stop, bool has_guide,
                                                 bool safe_mode) {
  SqlQuery q;
  const std::string profile = q.Add(profile_id.value_or(-1));
  const std::string server = q.Add(server_id);
  q.sql =
      "SELECT c.*, COALESCE(pc.is_favourite, 0) AS is_favourite, COALESCE(pc.is_hidden, 0) AS is_hidden, "
      "COALESCE(pc.sort_order, 0) AS sort_order FROM channels c LEFT JOIN profile_channels pc ON pc.profile_id = " +
      profile + " AND pc.server_id = c.server_id AND pc.stream_id = c.stream_id WHERE c.server_id = " + server;
  if (Given(category_id)) q.sql += CategoryMatch("c.stream_id", server, q.Add(*category_id));
  if (safe_mode) q.sql += CatalogueFilters::AdultExclusion(db, server_id, "live", "c.category_id", "c.stream_id", q.args, stop);
  if (favourites_only) q.sql += " AND COALESCE(pc.is_favourite, 0) = 1";
  if (!include_hidden) q.sql += " AND COALESCE(pc.is_hidden, 0) = 0";
  if (has_guide) q.sql += CatalogueFilters::HasEpgClause("c");
  const std::int32_t page = limit <= 0 ? 1 : std::min(limit, kMaxProfileRows);
  q.sql += " ORDER BY is_favourite DESC, sort_order ASC, c.num, c.name LIMIT " + q.Add(page);
  q.sql += " OFFSET " + q.Add(std::max(offset, 0));
  return q;
}

Json ChannelsEndpoints::ProfileChannels(const data::Database& db, std::optional<std::int64_t> profile_id,
                                        std::int64_t server_id, const std::optional<std::string>& category_id,
                                        bool favourites_only, bool include_hidden, std::int32_t limit,
                                        std::int32_t offset, std::stop_token stop, bool has_guide, bool safe_mode) {
  const SqlQuery q = ProfileChannelsQuery(db, profile_id, server_id, category_id, favourites_only, include_hidden,
                                          limit, offset, stop, has_guide, safe_mode);
  Json rows = db.Query(q.sql, q.args, stop);
  providers::QualityGroups::Fill(rows);
  return rows;
}

host::Reply ChannelsEndpoints::ListChannels(const data::Database& db, std::int64_t server_id,
                                            std::optional<std::string> category_id, std::optional<std::int32_t> limit,
                                            std::optional<std::int32_t> offset, std::optional<std::int64_t> profile_id,
                                            std::optional<bool> favourites_only, std::optional<bool> include_hidden,
                                            std::optional<bool> safe_mode, std::optional<std::string> group,
                                            std::optional<std::string> has_epg, std::stop_token stop) {
  const bool grouped = CatalogueFilters::Flag(group);
  const bool has_guide = CatalogueFilters::Flag(has_epg);
  const bool safe = safe_mode.value_or(true);
  const std::int32_t page = limit && *limit > 0 ? *limit : kDefaultLimit;
  const std::int32_t skip = offset && *offset > 0 ? *offset : 0;
  const std::int32_t query_limit = grouped ? kMaxProfileRows : page;
  const std::int32_t query_offset = grouped ? 0 : skip;

  SqlQuery q;
  if (profile_id) {
    q = ProfileChannelsQuery(db, profile_id, server_id, category_id, favourites_only.value_or(false),
                             include_hidden.value_or(false), query_limit, query_offset, stop, has_guide, safe);
  } else {
    const std::string server = q.Add(server_id);
    q.sql = "SELECT * FROM channels WHERE server_id = " + server;
    if (Given(category_id)) q.sql += CategoryMatch("stream_id", server, q.Add(*category_id));
    if (safe) q.sql += CatalogueFilters::AdultExclusion(db, server_id, "live", "category_id", "stream_id", q.args, stop);
    if (has_guide) q.sql += CatalogueFilters::HasEpgClause("channels");
    q.sql += " ORDER BY num, name LIMIT " + q.Add(query_limit);
    q.sql += " OFFSET " + q.Add(query_offset);
  }
  if (!grouped) return RowWriter::Array(db, q, RowShape::kChannel, stop);

  Json rows = db.Query(q.sql, q.args, stop);
  providers::QualityGroups::Fill(rows);
  return JsonResults::Node(Page(providers::QualityGroups::Group(rows), page, skip));
}

host::Reply ChannelsEndpoints::ListFavourites(const data::Database& db, std::int64_t server_id, std::int64_t profile_id,
                                              std::optional<bool> safe_mode, std::optional<std::int32_t> limit,
                                              std::stop_token stop) {
  const std::int32_t page = limit && *limit > 0 ? *limit : kDefaultLimit;
  const SqlQuery q = ProfileChannelsQuery(db, profile_id, server_id, std::nullopt, true, false, page, 0, stop, false,
                                          safe_mode.value_or(true));
  return RowWriter::Array(db, q, RowShape::kChannel, stop);
}

host::Reply ChannelsEndpoints::ReorderFavourites(const data::Database& db, host::IClock& clock,
                                                 std::optional<contract::ChannelOrderBody> body, std::stop_token stop) {
  if (!body || !body->profile_id || !body->server_id || !body->stream_ids || body->stream_ids->empty())
    return JsonResults::Coded(422, "profile_id, server_id and stream_ids are required");
  if (!ProfileExists(db, *body->profile_id, stop)) return JsonResults::Coded(404, "channel.profile_missing");
  const std::int64_t now = clock.UnixSeconds();
  std::int64_t placed = 0;
  const auto& ids = *body->stream_ids;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    placed += db.Execute(
        "UPDATE profile_channels SET sort_order = @p0, updated_at = @p1 WHERE profile_id = @p2 AND server_id = @p3 "
        "AND stream_id = @p4 AND is_favourite = 1",
        {static_cast<std::int64_t>(i), now, *body->profile_id, *body->server_id, ids[i]}, stop);
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["placed"] = placed;
  return JsonResults::Node(reply);
}

host::Reply ChannelsEndpoints::ListPreferences(const data::Database& db, std::int64_t server_id,
                                               std::int64_t profile_id, std::stop_token stop) {
  SqlQuery q;
  q.sql =
      "SELECT pc.profile_id, pc.server_id, pc.stream_id, pc.is_favourite, pc.is_hidden, pc.sort_order, pc.updated_at, "
      "c.name, c.stream_icon, c.num, c.category_id FROM profile_channels pc LEFT JOIN channels c ON c.stream_id = "
      "pc.stream_id AND c.server_id = pc.server_id WHERE pc.profile_id = @p0 AND pc.server_id = @p1 "
      "ORDER BY pc.is_favourite DESC, pc.sort_order, c.num, c.name";
  q.args = {profile_id, server_id};
  return RowWriter::Array(db, q, RowShape::kPlain, stop);
}

host::Reply ChannelsEndpoints::GetChannel(const data::Database& db, std::int64_t stream_id, std::int64_t server_id,
                                          std::stop_token stop) {
  const SqlQuery q{"SELECT * FROM channels WHERE stream_id = @p0 AND server_id = @p1", {stream_id, server_id}};
  return RowWriter::FirstOrEmpty(db, q, RowShape::kChannel, stop);
}

host::Reply ChannelsEndpoints::SetPreference(const data::Database& db, host::IClock& clock, std::int64_t stream_id,
                                             std::optional<contract::ChannelPreferenceBody> body, std::stop_token stop) {
  if (!body || !body->profile_id || !body->server_id)
    return JsonResults::Coded(422, "channel.preference_target_required");
  if (!body->favourite && !body->hidden && !body->sort_order) return JsonResults::Coded(422, "channel.preference_empty");
  const std::int64_t profile_id = *body->profile_id;
  const std::int64_t server_id = *body->server_id;
  if (!ProfileExists(db, profile_id, stop)) return JsonResults::Coded(404, "channel.profile_missing");
  if (!db.QuerySingle("SELECT stream_id FROM channels WHERE stream_id = @p0 AND server_id = @p1", {stream_id, server_id},
                      stop))
    return JsonResults::Coded(404, "channel.not_listed");

  const auto existing = db.QuerySingle(
      "SELECT is_favourite, is_hidden, sort_order FROM profile_channels WHERE profile_id = @p0 AND server_id = @p1 "
      "AND stream_id = @p2",
      {profile_id, server_id, stream_id}, stop);
  auto stored = [&](const char* column) -> std::int64_t {
    if (!existing) return 0;
    const auto& value = (*existing)[column];
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
  };
  const bool favourite = body->favourite ? *body->favourite : stored("is_favourite") == 1;
  const bool hidden = body->favourite.value_or(false) ? false : body->hidden ? *body->hidden : stored("is_hidden") == 1;
  const std::int64_t sort = body->sort_order ? *body->sort_order : stored("sort_order");
  const std::int64_t now = clock.UnixSeconds();
  db.Execute(
      "INSERT OR REPLACE INTO profile_channels(profile_id, server_id, stream_id, is_favourite, is_hidden, sort_order, "
      "updated_at) VALUES(@p0, @p1, @p2, @p3, @p4, @p5, @p6)",
      {profile_id, server_id, stream_id, favourite ? 1 : 0, hidden ? 1 : 0, sort, now}, stop);

  Json reply = Json::object();
  reply["profile_id"] = profile_id;
  reply["server_id"] = server_id;
  reply["stream_id"] = stream_id;
  reply["is_favourite"] = favourite ? 1 : 0;
  reply["is_hidden"] = hidden ? 1 : 0;
  reply["sort_order"] = sort;
  return JsonResults::Node(reply);
}

}  // namespace morvanta::api::catalogue
