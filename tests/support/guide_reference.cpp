/*
 * Computes the now-playing and coverage replies with one SQL statement each and passes the rows to
 * the JSON writers. Both statements tie programmes to a channel by two keys, its own
 * epg_channel_id and the built 'xtream:<server>:<stream>', so a change to the keys belongs in
 * both.
 */
#include "guide_reference.h"

#include "api/catalogue/row_writer.h"
#include "contract/json_results.h"

namespace morvanta::testing {

std::string NowPlayingReference(const data::Database& db, std::int64_t server_id, const std::string& category_id,
                                std::int64_t limit, std::int64_t now) {
  // Ends both subqueries below. The start is inclusive and the end exclusive, so at a change of
  // programme only the new one matches; among overlapping ones the latest start wins, then the
  // title.
  const std::string on_air =
      " AND k.start_time <= @p1 AND k.end_time > @p1 ORDER BY k.start_time DESC, k.title LIMIT 1)";
  // The built key is tried when the channel has no epg id or nothing is on air under it. If both
  // give null, the join drops the channel. Progress is whole percent: from 1000 to 4600 at 1900 it
  // is 90000 / 3600 = 25.
  std::string sql =
      "SELECT c.stream_id AS stream_id, c.epg_channel_id AS epg_channel_id, p.title AS title, "
      "p.description AS description, p.category AS category, p.start_time AS start_time, "
      "p.end_time AS end_time, CASE WHEN p.end_time <= p.start_time OR @p1 <= p.start_time THEN 0 "
      "WHEN @p1 >= p.end_time THEN 100 ELSE CAST((@p1 - p.start_time) * 100 / "
      "(p.end_time - p.start_time) AS INTEGER) END AS progress_percent "
      "FROM channels c JOIN epg_programmes p ON p.id = coalesce(CASE WHEN c.epg_channel_id <> '' THEN "
      "(SELECT k.id FROM epg_programmes k WHERE k.channel_id = c.epg_channel_id" + on_air + " END, "
      "(SELECT k.id FROM epg_programmes k WHERE k.channel_id = 'xtream:' || c.server_id || ':' || c.stream_id" +
      on_air + ") WHERE c.server_id = @p0";
  if (!category_id.empty()) sql += " AND c.category_id = @p3";
  sql += " ORDER BY c.num, c.name, c.stream_id LIMIT @p2";
  const api::catalogue::SqlQuery query{sql, {server_id, now, limit, category_id}};
  return api::catalogue::RowWriter::Array(db, query, api::catalogue::RowShape::kPlain, {}).body;
}

std::string CoverageReference(const data::Database& db, std::int64_t server_id) {
  // An aggregate without GROUP BY yields a row even with no programmes, with count 0 and a null
  // last_end_time.
  const auto row = db.QuerySingle(
      "SELECT @p0 AS server_id, (SELECT COUNT(*) FROM channels WHERE server_id = @p0) AS channel_count, "
      "(SELECT COUNT(*) FROM channels WHERE server_id = @p0 AND epg_channel_id IS NOT NULL AND epg_channel_id <> '') "
      "AS with_epg_id, COUNT(*) AS programme_count, MAX(end_time) AS last_end_time, COUNT(*) = 0 AS is_empty, "
      "EXISTS (SELECT 1 FROM config WHERE key = 'epg_url_' || @p0 AND value <> '') AS source_known "
      "FROM epg_programmes WHERE channel_id IN (SELECT epg_channel_id FROM channels WHERE server_id = @p0 "
      "AND epg_channel_id <> '' UNION SELECT 'xtream:' || server_id || ':' || stream_id FROM channels WHERE server_id = @p0)",
      {server_id});
  contract::Json reply = *row;
  // SQLite returns comparisons as 0 or 1, while the reply needs JSON booleans.
  reply["is_empty"] = reply["is_empty"].get<std::int64_t>() != 0;
  reply["source_known"] = reply["source_known"].get<std::int64_t>() != 0;
  return contract::JsonResults::Node(reply).body;
}

}  // namespace morvanta::testing
