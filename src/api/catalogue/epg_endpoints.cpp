/*
 * Answers guide questions from the epg_programmes table: what is on now, what comes next and what
 * has ended, for a guide key, a channel or a whole account. The handlers that take a guide key run
 * one statement through RowWriter. The two channel handlers instead pass a query callback to
 * ChannelGuide, which picks the key, and reply with the rows it returns. The account-wide handler
 * makes the same kind of key choice inside SQL, but judges it by what is on air now rather than by
 * a time window.
 */
#include "api/catalogue/epg_endpoints.h"

#include <algorithm>

#include "api/catalogue/guide_layout.h"
#include "api/catalogue/row_writer.h"
#include "contract/json_results.h"
#include "providers/epg_programme.h"

namespace morvanta::api::catalogue {
namespace {

using contract::Json;
using contract::JsonResults;

constexpr std::int64_t kHour = 3600;

// Reads a column as an integer, giving 0 when it is absent, null or of another type, so a row with
// a missing time does not throw.
std::int64_t IntegerOf(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

void AddProgress(Json& rows, std::int64_t now) {
  for (auto& row : rows)
    row["progress_percent"] = EpgProgress::Percent(IntegerOf(row, "start_time"), IntegerOf(row, "end_time"), now);
}

}  // namespace

host::Reply EpgEndpoints::NowPlaying(const data::Database& db, host::IClock& clock, std::string channel_id,
                                     std::stop_token stop) {
  const std::int64_t now = clock.UnixSeconds();
  // The interval is half-open: a programme from 1000 to 2000 is on air at 1999 but not at 2000,
  // when its successor takes over.
  const SqlQuery q{
      "SELECT * FROM epg_programmes WHERE channel_id = @p0 AND start_time <= @p1 AND end_time > @p1 "
      "ORDER BY start_time DESC LIMIT 1",
      {channel_id, now}};
  return RowWriter::FirstOrEmpty(db, q, RowShape::kPlain, stop);
}

host::Reply EpgEndpoints::Schedule(const data::Database& db, host::IClock& clock, std::string channel_id,
                                   std::optional<std::int32_t> hours, std::stop_token stop) {
  const std::int64_t now = clock.UnixSeconds();
  // Widened to 64 bits before the multiplication by kHour, which would overflow 32 bits for large
  // hour counts.
  const std::int64_t h = hours.value_or(12);
  const SqlQuery q{
      "SELECT * FROM epg_programmes WHERE channel_id = @p0 AND start_time >= @p1 AND start_time < @p2 "
      "ORDER BY start_time",
      {channel_id, now, now + h * kHour}};
  return RowWriter::Array(db, q, RowShape::kPlain, stop);
}

host::Reply EpgEndpoints::Archive(const data::Database& db, host::IClock& clock, std::string channel_id,
                                  std::optional<std::int32_t> hours, std::stop_token stop) {
  const std::int64_t now = clock.UnixSeconds();
  const std::int64_t h = hours && *hours > 0 ? *hours : 48;
  // Both ends must lie in the window, so a programme that began before it is left out even if it
  // ended inside it.
  const SqlQuery q{
      "SELECT * FROM epg_programmes WHERE channel_id = @p0 AND end_time <= @p1 AND start_time >= @p2 "
      "ORDER BY start_time DESC",
      {channel_id, now, now - h * kHour}};
  return RowWriter::Array(db, q, RowShape::kPlain, stop);
}

// May run the reader twice, first with the provider key and then with the synthetic one, so the
// reader must apply the same time window on both calls. An empty first result counts as no guide
// under that key for that window, even if the key has programmes at other times.
Json EpgEndpoints::ChannelGuide(const data::Database& db, std::int64_t stream_id, std::int64_t server_id,
                                const KeyReader& reader, std::stop_token stop) {
  const auto channel = db.QuerySingle("SELECT epg_channel_id FROM channels WHERE stream_id = @p0 AND server_id = @p1",
                                      {stream_id, server_id}, stop);
  if (!channel) return Json::array();
  const Json& key = (*channel)["epg_channel_id"];
  if (key.is_string() && !key.get_ref<const std::string&>().empty()) {
    Json rows = reader(key.get<std::string>());
    if (!rows.empty()) return rows;
  }
  return reader(providers::EpgChannelKey::Synthetic(server_id, stream_id));
}

host::Reply EpgEndpoints::ChannelSchedule(const data::Database& db, host::IClock& clock, std::int64_t stream_id,
                                          std::int64_t server_id, std::optional<std::int32_t> hours,
                                          std::stop_token stop) {
  const std::int64_t now = clock.UnixSeconds();
  // Zero or negative hours become 12, and 100 becomes 48.
  const std::int64_t h = hours && *hours > 0 ? std::min<std::int64_t>(*hours, 48) : 12;
  const std::int64_t until = now + h * kHour;
  Json rows = ChannelGuide(
      db, stream_id, server_id,
      [&](const std::string& key) {
        // Tests for overlap rather than start time, so the programme already running comes first,
        // with those that follow it.
        return db.Query(
            "SELECT * FROM epg_programmes WHERE channel_id = @p0 AND end_time > @p1 AND start_time < @p2 "
            "ORDER BY start_time",
            {key, now, until}, stop);
      },
      stop);
  AddProgress(rows, now);
  return JsonResults::Node(rows);
}

host::Reply EpgEndpoints::ChannelArchive(const data::Database& db, host::IClock& clock, std::int64_t stream_id,
                                         std::int64_t server_id, std::optional<std::int32_t> hours,
                                         std::stop_token stop) {
  const std::int64_t now = clock.UnixSeconds();
  const std::int64_t h = hours && *hours > 0 ? *hours : 48;
  const std::int64_t since = now - h * kHour;
  const Json rows = ChannelGuide(
      db, stream_id, server_id,
      [&](const std::string& key) {
        // Only the end time is tested, unlike Archive. With now at 200000 and 48 hours, since is
        // 27200, and a programme from 26000 to 28000 is included.
        return db.Query(
            "SELECT * FROM epg_programmes WHERE channel_id = @p0 AND end_time <= @p1 AND end_time > @p2 "
            "ORDER BY start_time DESC",
            {key, now, since}, stop);
      },
      stop);
  return JsonResults::Node(rows);
}

host::Reply EpgEndpoints::NowPlayingForServer(const data::Database& db, host::IClock& clock, std::int64_t server_id,
                                              std::optional<std::string> category_id,
                                              std::optional<std::int32_t> limit, std::stop_token stop) {
  const std::int64_t now = clock.UnixSeconds();
  SqlQuery q;
  const std::string server = q.Add(server_id);
  const std::string at = q.Add(now);
  // The key of each channel is chosen inside the statement: the provider key when a programme is
  // on air under it, else the synthetic key. Of the programmes on air under the chosen key, the
  // one that started last fills the row, of several starting then the first by title; each is
  // found by one step into the guide index, which holds start, title and end in that order.
  // Channels of equal number and name keep stream id order. The progress is EpgProgress::Percent
  // in SQL, so the rows go straight into the reply text.
  const std::string on_air = " AND k.start_time <= " + at + " AND k.end_time > " + at +
                             " ORDER BY k.start_time DESC, k.title LIMIT 1)";
  // The CASE has no ELSE, so an empty or null provider key yields null and coalesce moves on to
  // the synthetic key. If neither finds a programme, the join drops the channel. The key text
  // built here, such as xtream:3:42 for server 3 and stream 42, must match
  // EpgChannelKey::Synthetic. Progress multiplies before dividing to keep integer precision: start
  // 1000, end 4000 and now 2500 give 150000 / 3000 = 50.
  q.sql =
      "SELECT c.stream_id AS stream_id, c.epg_channel_id AS epg_channel_id, p.title AS title, "
      "p.description AS description, p.category AS category, p.start_time AS start_time, "
      "p.end_time AS end_time, CASE WHEN p.end_time <= p.start_time OR " + at + " <= p.start_time THEN 0 "
      "WHEN " + at + " >= p.end_time THEN 100 ELSE CAST((" + at + " - p.start_time) * 100 / "
      "(p.end_time - p.start_time) AS INTEGER) END AS progress_percent "
      "FROM channels c JOIN epg_programmes p ON p.id = coalesce(CASE WHEN c.epg_channel_id <> '' THEN "
      "(SELECT k.id FROM epg_programmes k WHERE k.channel_id = c.epg_channel_id" + on_air + " END, "
      "(SELECT k.id FROM epg_programmes k WHERE k.channel_id = 'xtream:' || c.server_id || ':' || c.stream_id" + on_air +
      ") WHERE c.server_id = " + server;
  // Compares only the channel's own category_id; an empty category means no filter.
  if (category_id && !category_id->empty()) q.sql += " AND c.category_id = " + q.Add(*category_id);
  q.sql += " ORDER BY c.num, c.name, c.stream_id LIMIT " + q.Add(limit && *limit > 0 ? *limit : 500);
  // The statement reads every channel's current programme from all over the guide: on the kept
  // connection those pages are mostly in memory already.
  host::Reply reply;
  // The callback fills reply by reference, and stop is moved away here, so later code must not use
  // it.
  db.ReadWarm(std::move(stop), [&](data::Connection& connection) { reply = RowWriter::Array(connection, q, RowShape::kPlain); });
  return reply;
}

}  // namespace morvanta::api::catalogue
