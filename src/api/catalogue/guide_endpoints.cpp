// The guide grid and the guide coverage of EpgEndpoints.
#include <algorithm>
#include <limits>

#include "api/catalogue/channels_endpoints.h"
#include "api/catalogue/epg_endpoints.h"
#include "api/catalogue/guide_layout.h"
#include "contract/json_results.h"
#include "data/config_store.h"
#include "providers/epg_programme.h"

namespace morvanta::api::catalogue {
namespace {

using contract::Json;
using contract::JsonResults;

// The programmes overlapping the window under the channel's provider key when that key has any
// there, else under its synthetic key; the choice is made inside the one statement.
constexpr std::string_view kProgrammesInWindow =
    "SELECT title, description, category, start_time, end_time FROM epg_programmes WHERE channel_id = "
    "CASE WHEN @p0 <> '' AND EXISTS (SELECT 1 FROM epg_programmes k WHERE k.channel_id = @p0 AND k.end_time > @p2 "
    "AND k.start_time < @p3) THEN @p0 ELSE @p1 END AND end_time > @p2 AND start_time < @p3 ORDER BY start_time";

// A null column, as an SQL aggregate over no rows yields, takes the fallback, and so does a text
// or fractional value.
std::int64_t IntegerOr(const Json& row, const char* name, std::int64_t fallback) {
  const auto it = row.find(name);
  return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

}  // namespace

// Answers one page of channels, each with its programmes in the window and their positions in
// percent. The programme query runs once per channel, so the page size also bounds the number of
// queries.
host::Reply EpgEndpoints::Guide(const data::Database& db, host::IClock& clock, std::int64_t server_id,
                                std::optional<std::string> category_id, std::optional<std::int64_t> profile_id,
                                std::optional<std::int64_t> start, std::optional<std::int32_t> hours,
                                std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
                                std::optional<bool> favourites_only, std::optional<bool> safe_mode,
                                std::stop_token stop) {
  const std::int64_t now = clock.UnixSeconds();
  const std::int64_t window_start = GuideLayout::WindowStart(now, start);
  // Hours are held to 1 to 12 and default to 3: a request for 20 gives 43200 s, one for 0 gives
  // 3600 s, and none gives 10800 s.
  const std::int64_t span = std::int64_t{hours ? std::clamp(*hours, 1, 12) : 3} * 3600;
  // A start given near the end of the 64-bit range keeps a window that ends there.
  const std::int64_t window_end = window_start > std::numeric_limits<std::int64_t>::max() - span
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : window_start + span;
  // A limit of 500 becomes 100, while 0, a negative or an absent one becomes 40.
  const std::int32_t page = limit && *limit > 0 ? std::min(*limit, 100) : 40;
  const std::int32_t skip = offset && *offset >= 1 ? *offset : 0;

  auto connection = db.Open(stop);
  // Safe mode is on unless the caller turns it off explicitly, whereas favourites only is off
  // unless asked for.
  Json channels = ChannelsEndpoints::ProfileChannels(connection, profile_id, server_id, category_id,
                                                     favourites_only.value_or(false), false, page, skip, false,
                                                     safe_mode.value_or(true));
  // Prepared once outside the loop and run again for each channel with other values.
  auto statement = connection.Prepare(kProgrammesInWindow);
  for (auto& channel : channels) {
    const auto provider_key = channel.find("epg_channel_id");
    // A missing or null provider key becomes an empty string, which the statement's `@p0 <> ''`
    // test sends on to the synthetic key.
    const std::string key =
        provider_key != channel.end() && provider_key->is_string() ? provider_key->get<std::string>() : std::string();
    const std::string synthetic = providers::EpgChannelKey::Synthetic(IntegerOr(channel, "server_id", server_id),
                                                                      IntegerOr(channel, "stream_id", 0));
    // The previous channel's run has to be cleared before new values are bound. Their order is
    // that of @p0 to @p3: provider key, synthetic key, window start, window end.
    statement.Reset();
    statement.Bind(data::DbArgs{key, synthetic, window_start, window_end});
    Json programmes = Json::array();
    while (statement.Step()) {
      Json row = statement.Row();
      const std::int64_t s = IntegerOr(row, "start_time", 0);
      const std::int64_t e = IntegerOr(row, "end_time", 0);
      // In a window from 0 to 10800, a programme from 2700 to 8100 gets offset 25 and width 50.
      // One that began before the window is cut at its left edge.
      const auto [offset_percent, width_percent] = GuideLayout::Slot(s, e, window_start, window_end);
      row["offset_percent"] = offset_percent;
      row["width_percent"] = width_percent;
      // Progress uses the programme's full times, not the part cut to the window, so one that
      // began before the window still shows how far it has really run.
      row["progress_percent"] = EpgProgress::Percent(s, e, now);
      programmes.push_back(std::move(row));
    }
    // Set even when nothing was found, so each channel carries an array.
    channel["programmes"] = std::move(programmes);
  }

  Json reply = Json::object();
  reply["start_time"] = window_start;
  reply["end_time"] = window_end;
  reply["now"] = now;
  // A slot of zero length has the current time as its left edge. When the window does not contain
  // `now`, the result stays at 0 or 100.
  reply["now_percent"] = GuideLayout::Slot(now, now, window_start, window_end).first;
  reply["channels"] = std::move(channels);
  return JsonResults::Node(reply);
}

// Reports how much guide data a server's channels have. Programmes are counted under provider keys
// and synthetic "xtream:server:stream" keys alike, so short-guide entries count here, unlike in
// the skip test of AutoImport.
host::Reply EpgEndpoints::Coverage(const data::Database& db, std::int64_t server_id, std::stop_token stop) {
  const auto channels = db.QuerySingle(
      "SELECT COUNT(*) AS channel_count, SUM(CASE WHEN epg_channel_id IS NOT NULL AND epg_channel_id <> '' THEN 1 "
      "ELSE 0 END) AS with_epg_id FROM channels WHERE server_id = @p0",
      {server_id}, stop);
  // The keys need no de-duplication of their own: the IN list is a set. The guide index holds the
  // end times, so the programmes are counted in the index alone.
  const auto programmes = db.QuerySingle(
      "SELECT COUNT(*) AS programme_count, MAX(end_time) AS last_end_time FROM epg_programmes WHERE channel_id IN ("
      "SELECT epg_channel_id FROM channels WHERE server_id = @p0 AND epg_channel_id IS NOT NULL AND epg_channel_id <> '' "
      "UNION ALL SELECT 'xtream:' || server_id || ':' || stream_id FROM channels WHERE server_id = @p0)",
      {server_id}, stop);
  // Only the presence of an address is reported, so the value is neither opened nor returned.
  const auto source = data::ConfigStore::Get(db, EpgUrlKey(server_id), stop);
  const std::int64_t programme_count = programmes ? IntegerOr(*programmes, "programme_count", 0) : 0;

  Json reply = Json::object();
  reply["server_id"] = server_id;
  reply["channel_count"] = channels ? IntegerOr(*channels, "channel_count", 0) : 0;
  // SUM over no channels is NULL, not 0; IntegerOr turns it into 0.
  reply["with_epg_id"] = channels ? IntegerOr(*channels, "with_epg_id", 0) : 0;
  reply["programme_count"] = programme_count;
  // With no programmes MAX is NULL, and the reply keeps null instead of a 0 that would read as a
  // time.
  reply["last_end_time"] = programmes ? (*programmes)["last_end_time"] : Json(nullptr);
  reply["is_empty"] = programme_count == 0;
  reply["source_known"] = source.has_value() && !source->empty();
  return JsonResults::Node(reply);
}

}  // namespace morvanta::api::catalogue
