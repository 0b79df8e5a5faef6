/*
 * Answers requests for channel lists, favourites, preferences and catch-up, working on SQLite
 * tables. Filters are SQL text whose values sit in the argument list of the same SqlQuery, so both
 * must grow together. With a profile, ListChannels goes through ProfileChannels, which merges the
 * profile's rows with the remaining channels; without one it runs a single statement. Grouped
 * lists are cut into pages after grouping. The two writing methods check the profile before they
 * touch profile_channels, and StartCatchup checks channel, server and archive window before it
 * asks for a session.
 */
#include "api/catalogue/channels_endpoints.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/catalogue/catchup.h"
#include "contract/json_results.h"
#include "contract/unicode_text.h"
#include "providers/catalogue_filters.h"
#include "providers/quality_groups.h"
#include "providers/servers.h"
#include "providers/xtream_values.h"

namespace morvanta::api::catalogue {
namespace {

using contract::Json;
using contract::JsonResults;
using providers::CatalogueFilters;

// Used when a request gives no limit, or one of 0 or less.
constexpr std::int32_t kDefaultLimit = 500;

// An empty text counts as not given, so an empty category lists the channels of all categories
// instead of none.
bool Given(const std::optional<std::string>& text) { return text && !text->empty(); }

bool ProfileExists(const data::Database& db, std::int64_t profile_id, std::stop_token stop) {
  return db.QuerySingle("SELECT id FROM profiles WHERE id = @p0", {profile_id}, stop).has_value();
}

}  // namespace

// Takes the names of parameters already bound, not their values, so each can appear twice in the
// text while being bound once. A channel matches through its own category_id or through an extra
// row in content_categories; UNION removes a stream found both ways.
std::string ChannelsEndpoints::CategoryMatch(std::string_view column, std::string_view server_parameter,
                                             std::string_view category_parameter) {
  const std::string s(server_parameter);
  const std::string k(category_parameter);
  return " AND " + std::string(column) + " IN (SELECT stream_id FROM channels WHERE server_id = " + s +
         " AND category_id = " + k + " UNION SELECT content_id FROM content_categories WHERE server_id = " + s +
         " AND content_type = 'live' AND cat_id = " + k + ")";
}

Json ChannelsEndpoints::Page(std::vector<Json> items, std::int32_t limit, std::int32_t offset) {
  // A limit below 1 becomes 1 and a negative offset becomes 0, before the casts to an unsigned
  // type could turn them into huge numbers.
  const std::size_t take = static_cast<std::size_t>(std::clamp(limit, 1, kMaxProfileRows));
  const std::size_t skip = static_cast<std::size_t>(std::max(offset, 0));
  Json page = Json::array();
  for (std::size_t i = skip; i < items.size() && page.size() < take; ++i) page.push_back(std::move(items[i]));
  return page;
}

// Returns text that starts with " AND", so it must follow an existing WHERE condition. It also
// appends values to q.args while building, so the result belongs to this q alone. The channels
// table must carry the alias "c" in the statement.
std::string ChannelsEndpoints::Conditions(data::Connection& connection, SqlQuery& q, std::string_view server_parameter,
                                          std::int64_t server_id, const std::optional<std::string>& category_id,
                                          bool has_guide, bool safe_mode) {
  std::string sql;
  if (Given(category_id)) sql += CategoryMatch("c.stream_id", server_parameter, q.Add(*category_id));
  if (safe_mode)
    sql += CatalogueFilters::AdultExclusion(connection, server_id, "live", "c.category_id", "c.stream_id", q.args);
  if (has_guide) sql += CatalogueFilters::HasEpgClause("c");
  return sql;
}

namespace {

// SQLite's order of two values of one column: NULL, then numbers, then text (bytes compared).
int CompareValues(const Json& a, const Json& b) {
  // Values of different kinds are ordered by rank alone, so any number comes before any text.
  // Kinds beyond these share rank 3 and compare as equal.
  auto rank = [](const Json& v) { return v.is_null() ? 0 : v.is_number() ? 1 : v.is_string() ? 2 : 3; };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (a.is_number()) {
    // Whole numbers are compared as such, because a double cannot tell 9007199254740992 from
    // 9007199254740993.
    if (a.is_number_integer() && b.is_number_integer()) {
      const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string()) return a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
  return 0;
}

// The value of a column of the current row as a row object holds it (numbers and text only).
Json ColumnValue(const data::Statement& statement, int column) {
  // A column that was not found is passed as -1 and reads as null.
  if (column < 0) return nullptr;
  switch (statement.Kind(column)) {
    case data::ColumnKind::kInteger:
      return statement.ColumnInt64(column);
    case data::ColumnKind::kReal:
      return statement.ColumnDouble(column);
    case data::ColumnKind::kText:
      return std::string(statement.ColumnText(column));
    default:
      return nullptr;
  }
}

// The list order of a profile's channels: favourites first, then sort order, number and name.
bool ListedBefore(const Json& a, const Json& b) {
  // The columns and directions must stay the same as in the ORDER BY clauses of ProfileChannels,
  // or the merge there would interleave its two inputs wrongly. Both objects must hold all four
  // columns, since reading a constant object does not add a missing one. Equal rows give false, as
  // a strict order requires.
  for (const auto& [column, descending] :
       {std::pair{"is_favourite", true}, {"sort_order", false}, {"num", false}, {"name", false}}) {
    const int c = CompareValues(a[column], b[column]);
    if (c != 0) return descending ? c > 0 : c < 0;
  }
  return false;
}

}  // namespace

// Without a profile only the second statement runs, and with favourites_only just the first, since
// a channel without a profile row cannot be a favourite. A call with favourites_only and no
// profile therefore gives an empty list.
Json ChannelsEndpoints::ProfileChannels(data::Connection& connection, std::optional<std::int64_t> profile_id,
                                        std::int64_t server_id, const std::optional<std::string>& category_id,
                                        bool favourites_only, bool include_hidden, std::int32_t limit,
                                        std::int32_t offset, bool has_guide, bool safe_mode) {
  const std::int64_t page = limit <= 0 ? 1 : std::min(limit, kMaxProfileRows);
  const std::int64_t skip = std::max(offset, 0);
  // Two statements that each keep to an index: the channels the profile has a row for (few,
  // sorted in full), and the others, whose favourite flag and sort order are 0, in number and
  // name order up to the end of the page. Merged here in the one list order.
  Json with_rows = Json::array();
  if (profile_id) {
    SqlQuery q;
    // The profile and server are bound first, and their parameter names are reused in the join
    // conditions and in the filters.
    const std::string profile = q.Add(*profile_id);
    const std::string server = q.Add(server_id);
    q.sql =
        "SELECT c.*, pc.is_favourite AS is_favourite, pc.is_hidden AS is_hidden, pc.sort_order AS sort_order "
        "FROM profile_channels pc JOIN channels c ON c.server_id = pc.server_id AND c.stream_id = pc.stream_id "
        "WHERE pc.profile_id = " + profile + " AND pc.server_id = " + server;
    q.sql += Conditions(connection, q, server, server_id, category_id, has_guide, safe_mode);
    if (favourites_only) q.sql += " AND pc.is_favourite = 1";
    if (!include_hidden) q.sql += " AND pc.is_hidden = 0";
    // The merge relies on this order being the one ListedBefore checks.
    q.sql += " ORDER BY pc.is_favourite DESC, pc.sort_order, c.num, c.name";
    with_rows = connection.Query(q.sql, q.args);
  }
  // The merge: rows of the second statement are read as they come and made row objects only
  // when they fall on the page.
  Json rows = Json::array();
  // The page covers the merged positions from skip up to, but not including, end: skip 500 and
  // page 100 give 500 to 599. The sum is taken in 64 bits, so a large offset cannot overflow it.
  const std::int64_t end = skip + page;
  std::int64_t position = 0;
  std::size_t a = 0;
  // Counts every merged row but calls make_row only from skip onwards, so rows before the page
  // cost no row object.
  auto take = [&](auto&& make_row) {
    if (position++ >= skip) rows.push_back(make_row());
  };
  if (!favourites_only) {
    SqlQuery q;
    const std::string server = q.Add(server_id);
    // With a category the category's own rows drive the statement, not the whole list order.
    q.sql = "SELECT c.*, 0 AS is_favourite, 0 AS is_hidden, 0 AS sort_order FROM channels c WHERE " +
            std::string(Given(category_id) ? "+c.server_id = " : "c.server_id = ") + server;
    q.sql += Conditions(connection, q, server, server_id, category_id, has_guide, safe_mode);
    // Leaves out each channel that has a profile row, whatever that row says. Without this,
    // favourites would be listed twice, and a channel hidden by the first statement would come
    // back here as a visible one.
    if (profile_id) {
      q.sql += " AND NOT EXISTS (SELECT 1 FROM profile_channels pc WHERE pc.profile_id = " + q.Add(*profile_id) +
               " AND pc.server_id = c.server_id AND pc.stream_id = c.stream_id)";
    }
    // Rows merged in from the profile can only push these further back, so no row after the first
    // "end" of them can reach the page.
    q.sql += " ORDER BY c.num, c.name LIMIT " + q.Add(end);
    auto statement = connection.Prepare(q.sql);
    statement.Bind(q.args);
    int num_column = -1, name_column = -1;
    while (position < end && statement.Step()) {
      // The column positions are looked up once, on the first row, as they stay the same for the
      // whole statement.
      if (num_column < 0) {
        for (int c = 0; c < statement.ColumnCount(); ++c) {
          if (statement.ColumnName(c) == "num") num_column = c;
          if (statement.ColumnName(c) == "name") name_column = c;
        }
      }
      // A small key with just the ordering columns stands in for the row, so a skipped channel is
      // compared without building its full object.
      Json key = Json::object();
      key["is_favourite"] = 0;
      key["sort_order"] = 0;
      key["num"] = ColumnValue(statement, num_column);
      key["name"] = ColumnValue(statement, name_column);
      // Puts out the profile rows that come before this channel, or tie with it. Against a channel
      // with num 7, a favourite goes first, and so does a row with sort order 0 and num 5; a
      // non-favourite with sort order 2 waits until the channels with sort order 0 are done.
      while (position < end && a < with_rows.size() && !ListedBefore(key, with_rows[a])) {
        Json& row = with_rows[a++];
        take([&] { return std::move(row); });
      }
      // The loop above may have filled the page, so the position is checked again.
      if (position < end) take([&] { return statement.Row(); });
    }
  }
  // Handles the profile rows left over once the other channels have run out, and all of them when
  // the second statement was not run.
  while (position < end && a < with_rows.size()) {
    Json& row = with_rows[a++];
    take([&] { return std::move(row); });
  }
  // Filling comes after the cut, so it works on the rows of the page and not on the skipped ones.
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
  // Adult channels are left out unless the request turns safe mode off explicitly.
  const bool safe = safe_mode.value_or(true);
  const std::int32_t page = limit && *limit > 0 ? *limit : kDefaultLimit;
  const std::int32_t skip = offset && *offset > 0 ? *offset : 0;
  // For a grouped list the limit and offset count groups, not channels. The statement therefore
  // reads from the first channel up to kMaxProfileRows, and the page is cut from the finished
  // groups.
  const std::int32_t query_limit = grouped ? kMaxProfileRows : page;
  const std::int32_t query_offset = grouped ? 0 : skip;

  auto connection = db.Open(stop);
  if (profile_id) {
    Json rows = ProfileChannels(connection, profile_id, server_id, category_id, favourites_only.value_or(false),
                                include_hidden.value_or(false), query_limit, query_offset, has_guide, safe);
    if (!grouped) return JsonResults::Node(rows);
    return JsonResults::Node(Page(providers::QualityGroups::Group(rows), page, skip));
  }
  SqlQuery q;
  const std::string server = q.Add(server_id);
  // As in ProfileChannels, a given category switches the index on server_id off, so that the
  // category's rows drive the search.
  q.sql = "SELECT * FROM channels c WHERE " + std::string(Given(category_id) ? "+c.server_id = " : "c.server_id = ") +
          server;
  q.sql += Conditions(connection, q, server, server_id, category_id, has_guide, safe);
  q.sql += " ORDER BY c.num, c.name LIMIT " + q.Add(query_limit);
  q.sql += " OFFSET " + q.Add(query_offset);
  if (!grouped) return RowWriter::Array(connection, q, RowShape::kChannel);

  // Groups are numbered by their first channel; only the channels of the groups on the page
  // become row objects.
  auto statement = connection.Prepare(q.sql);
  statement.Bind(q.args);
  std::unordered_map<std::string, std::int64_t> group_of;
  Json kept = Json::array();
  int name_column = -1;
  while (statement.Step()) {
    if (name_column < 0) {
      for (int c = 0; c < statement.ColumnCount(); ++c)
        if (statement.ColumnName(c) == "name") name_column = c;
    }
    std::optional<std::string_view> name;
    if (name_column >= 0 && statement.Kind(name_column) == data::ColumnKind::kText) name = statement.ColumnText(name_column);
    // The size is read before the insertion, so a new name gets the next number: with two groups
    // known, the third becomes 2. For a name already present the new number is dropped and the
    // first one stays. Case folding lets names that differ only in case share a group.
    const auto [it, added] = group_of.emplace(
        contract::UnicodeText::FoldCase(providers::QualityGroups::Split(name).base_name),
        static_cast<std::int64_t>(group_of.size()));
    // Keeps groups skip to skip + page - 1, for example 20 to 29 with skip 20 and page 10. The
    // subtraction runs in 64 bits, while skip + page could overflow 32. The loop does not stop at
    // a full page, because a later channel may still belong to a group on it.
    if (it->second >= skip && it->second - skip < page) kept.push_back(statement.Row());
  }
  providers::QualityGroups::Fill(kept);
  // The offset is 0 here because the groups before the page were never kept; skipping again would
  // lose groups.
  return JsonResults::Node(Page(providers::QualityGroups::Group(kept), page, 0));
}

// Uses the favourites-only path of ProfileChannels from offset 0. Favourites that are also hidden
// are left out, and no guide filter applies.
host::Reply ChannelsEndpoints::ListFavourites(const data::Database& db, std::int64_t server_id, std::int64_t profile_id,
                                              std::optional<bool> safe_mode, std::optional<std::int32_t> limit,
                                              std::stop_token stop) {
  const std::int32_t page = limit && *limit > 0 ? *limit : kDefaultLimit;
  auto connection = db.Open(stop);
  return JsonResults::Node(
      ProfileChannels(connection, profile_id, server_id, std::nullopt, true, false, page, 0, false, safe_mode.value_or(true)));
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
    // The position in the list becomes the sort order, starting at 0. An id that is not a
    // favourite of this profile matches no row and does not add to the count. An id given twice
    // ends up with its later position: in 7, 9, 7 the channel 9 gets 1 and the channel 7 gets 2.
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
  // The LEFT JOIN keeps preferences whose channel is no longer in the list; their name, icon,
  // number and category are then null.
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

// Changes only the preferences named in the body and keeps the stored values of the others. At
// least one must be named, and the profile and the channel must both exist, before anything is
// written.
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
  // Without a stored row each preference counts as 0: not a favourite, not hidden, sort order 0.
  auto stored = [&](const char* column) -> std::int64_t {
    if (!existing) return 0;
    const auto& value = (*existing)[column];
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
  };
  const bool favourite = body->favourite ? *body->favourite : stored("is_favourite") == 1;
  // Making a channel a favourite also shows it again, even when the same body asks to hide it:
  // favourite and hidden both true store 1 and 0. Hiding alone leaves the favourite flag as
  // stored, so a hidden favourite is possible.
  const bool hidden = body->favourite.value_or(false) ? false : body->hidden ? *body->hidden : stored("is_hidden") == 1;
  const std::int64_t sort = body->sort_order ? *body->sort_order : stored("sort_order");
  const std::int64_t now = clock.UnixSeconds();
  // REPLACE writes a whole new row in place of the old one, which is why the unchanged values had
  // to be read and merged first.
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

namespace {

// A stored whole number; null, missing or not a number counts as 0.
std::int64_t StoredInteger(const data::Json& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // Converting a double outside the 64-bit range is undefined, so the bounds lie just inside it.
    // NaN fails both comparisons and gives 0, and a fraction is cut off: 7.9 becomes 7.
    return value >= -9.2e18 && value <= 9.2e18 ? static_cast<std::int64_t>(value) : 0;
  }
  return 0;
}

}  // namespace

// The checks run from the database to the clock, and the first one that fails decides the reply.
// Only then are the addresses built and handed to the sessions, whose id becomes part of the
// playlist address.
host::Reply ChannelsEndpoints::StartCatchup(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                            live::IRemuxSessions& sessions, const host::ListenPort& listening,
                                            host::IClock& clock, std::int64_t stream_id, std::int64_t server_id,
                                            std::int64_t start, std::optional<std::int32_t> duration_minutes,
                                            std::optional<bool> client_hevc, std::optional<bool> client_hevc10,
                                            std::optional<bool> client_vp9, std::optional<bool> client_av1,
                                            std::stop_token stop) {
  const auto channel = db.QuerySingle(
      "SELECT tv_archive, tv_archive_duration FROM channels WHERE stream_id = @p0 AND server_id = @p1",
      {stream_id, server_id}, stop);
  if (!channel) return JsonResults::Coded(404, "channel.not_listed");
  const std::int64_t days = StoredInteger(*channel, "tv_archive_duration");
  // Both columns must agree: an archive flag of 1 with a duration of 0 days still counts as no
  // archive.
  if (StoredInteger(*channel, "tv_archive") != 1 || days <= 0) return JsonResults::Coded(400, "channel.keeps_no_archive");

  const auto server = providers::Servers::Load(db, server_id, stop);
  if (!server) return JsonResults::Coded(404, "playback.server_missing");
  // The key is tested before it is read, because reading a missing key of a constant object is not
  // allowed.
  if (providers::XtreamValues::Text(server->contains("server_type") ? &(*server)["server_type"] : nullptr) ==
      std::optional<std::string>("m3u"))
    return JsonResults::Coded(400, "channel.playlist_keeps_no_archive");
  if (!CatchupWindow::IsInsideArchive(start, clock.UnixSeconds(), days))
    return JsonResults::Coded(400, "channel.outside_archive");

  // A missing duration, or one of 0 or less, becomes two hours. The same value goes into the
  // provider addresses and the reply, so the two agree.
  const std::int32_t minutes = duration_minutes && *duration_minutes > 0 ? *duration_minutes : 120;
  live::RemuxRequest request;
  request.candidate_urls = CatchupUrl::Candidates(providers::Servers::Url(*server), providers::Servers::User(*server),
                                                  providers::Servers::PasswordOf(&*server, secrets), stream_id, start,
                                                  minutes);
  request.client = {.hevc = client_hevc.value_or(false),
                    .vp9 = client_vp9.value_or(false),
                    .av1 = client_av1.value_or(false),
                    .hevc10 = client_hevc10.value_or(false)};
  request.server_id = server_id;
  const std::int64_t limit = StoredInteger(*server, "max_connections");
  // Clamping keeps an oversized number large instead of letting it wrap: 5,000,000,000 becomes
  // 2,147,483,647 and not 705,032,704.
  request.connection_limit = static_cast<std::int32_t>(std::clamp<std::int64_t>(limit, INT32_MIN, INT32_MAX));
  const auto started = sessions.Start(request, stop);
  // The session's own error code is passed on when it has one.
  if (!started.session_id) return JsonResults::Coded(500, started.error.value_or("playback.could_not_start"));

  data::Json reply = data::Json::object();
  reply["session_id"] = *started.session_id;
  reply["hls_url"] = "http://127.0.0.1:" + std::to_string(listening.value) + "/hls/" + *started.session_id + "/stream.m3u8";
  reply["start_time"] = start;
  // Widened before multiplying, because 32 bits overflow from 35,792 minutes on. The default of
  // 120 minutes gives 7,200,000 ms.
  reply["duration_ms"] = static_cast<std::int64_t>(minutes) * 60000;
  return JsonResults::Node(reply);
}

}  // namespace morvanta::api::catalogue
