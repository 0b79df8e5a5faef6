/*
 * Finds which live channels in a guide or picture reply the active profile must not see, and cuts
 * them out of the JSON. A caller collects the ids of a parsed reply with RowIds or PreviewIds,
 * gives them to Blocked, which puts each stored row to the rules, and hands the resulting set to
 * WithoutBlockedRows or PreviewsWithoutBlocked. The grid needs no such lookup, as its rows go
 * straight to the rules' own filter, and BlocksGuideKey settles a single guide key with a yes or
 * no. Nothing is kept between calls.
 */
#include "parental/channel_replies.h"

#include <charconv>
#include <string>

#include "parental/parental_check.h"

namespace morvanta::parental {
namespace {

// Channel ids per statement, far below SQLite's parameter limit.
constexpr std::size_t kIdsPerStatement = 500;

// The whole text must be one number that fits 64 bits: "42" gives 42, while "", "42x", "+42" and "
// 42" give none.
std::optional<std::int64_t> Decimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::unordered_set<std::int64_t> ChannelReplies::Blocked(const data::Database& db, const ParentalRules& rules,
                                                         std::int64_t server_id,
                                                         const std::vector<std::int64_t>& stream_ids,
                                                         std::stop_token stop) {
  std::unordered_set<std::int64_t> blocked;
  // With no ids or no rules the answer is empty without opening a connection.
  if (stream_ids.empty() || !rules.Restricted()) return blocked;
  auto connection = db.Open(std::move(stop));
  // 1200 ids make three statements, of 500, 500 and 200 ids.
  for (std::size_t begin = 0; begin < stream_ids.size(); begin += kIdsPerStatement) {
    const std::size_t end = std::min(stream_ids.size(), begin + kIdsPerStatement);
    // Whole rows are read because the rules judge a row by its fields, not by its id alone.
    std::string sql = "SELECT * FROM channels WHERE server_id = ? AND stream_id IN (";
    for (std::size_t i = begin; i < end; ++i) sql += i == begin ? "?" : ",?";
    sql += ")";
    auto statement = connection.Prepare(sql);
    statement.Bind(1, server_id);
    // Parameter 1 is the server, so the ids start at 2 in every batch: in the second batch, index
    // 500 is bound to parameter 2.
    for (std::size_t i = begin; i < end; ++i) statement.Bind(static_cast<int>(i - begin) + 2, stream_ids[i]);
    while (statement.Step()) {
      const Json row = statement.Row();
      if (rules.Blocks(row, "live", server_id)) blocked.insert(row["stream_id"].get<std::int64_t>());
    }
  }
  return blocked;
}

bool ChannelReplies::BlocksGuideKey(const data::Database& db, std::string_view key, std::stop_token stop) {
  std::vector<PlaybackTarget> channels;
  // "xtream:3:42" names stream 42 of server 3. A key whose numbers do not parse adds nothing here
  // but is still looked up as a guide id below.
  if (key.starts_with("xtream:")) {
    const std::string_view rest = key.substr(7);
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      const auto server = Decimal(rest.substr(0, colon));
      const auto stream = Decimal(rest.substr(colon + 1));
      if (server && stream) channels.push_back({"live", *stream, *server});
    }
  }
  for (const Json& row : db.Query("SELECT server_id, stream_id FROM channels WHERE epg_channel_id = @p0",
                                  {std::string(key)}, stop)) {
    channels.push_back({"live", row["stream_id"].get<std::int64_t>(), row["server_id"].get<std::int64_t>()});
  }
  if (channels.empty()) return false;
  for (const PlaybackTarget& channel : channels) {
    // One channel that is not refused is enough to open the guide. A named channel without a
    // stored row is not refused either, so it opens the guide too.
    if (!ParentalCheck::Refuses(db, channel, stop)) return false;
  }
  return true;
}

std::vector<std::int64_t> ChannelReplies::RowIds(const Json& reply) {
  std::vector<std::int64_t> ids;
  if (!reply.is_array()) return ids;
  for (const Json& row : reply) {
    if (!row.is_object()) continue;
    const auto id = row.find("stream_id");
    if (const auto value = ParentalRules::Integer(id == row.end() ? nullptr : &*id)) ids.push_back(*value);
  }
  return ids;
}

Json ChannelReplies::WithoutBlockedRows(const Json& reply, const std::unordered_set<std::int64_t>& blocked) {
  if (!reply.is_array() || blocked.empty()) return reply;
  Json kept = Json::array();
  for (const Json& row : reply) {
    if (row.is_object()) {
      const auto id = row.find("stream_id");
      const auto value = ParentalRules::Integer(id == row.end() ? nullptr : &*id);
      // A row whose id is missing or not an integer cannot be matched to a channel and stays in
      // the list.
      if (value && blocked.contains(*value)) continue;
    }
    kept.push_back(row);
  }
  return kept;
}

Json ChannelReplies::GridWithoutBlocked(const Json& reply, const ParentalRules& rules, std::int64_t server_id) {
  if (!reply.is_object()) return reply;
  const auto channels = reply.find("channels");
  if (channels == reply.end() || !channels->is_array()) return reply;
  Json out = reply;
  // Assigning to the existing member keeps its place among the reply's keys.
  out["channels"] = rules.Filter(*channels, "live", server_id);
  return out;
}

std::vector<std::int64_t> ChannelReplies::PreviewIds(const Json& reply) {
  std::vector<std::int64_t> ids;
  if (!reply.is_object()) return ids;
  const auto previews = reply.find("previews");
  if (previews == reply.end() || !previews->is_object()) return ids;
  for (const auto& [name, picture] : previews->items()) {
    // Names that are not decimal numbers are passed over here, and PreviewsWithoutBlocked keeps
    // their pictures.
    if (const auto id = Decimal(name)) ids.push_back(*id);
  }
  return ids;
}

Json ChannelReplies::PreviewsWithoutBlocked(const Json& reply, const std::unordered_set<std::int64_t>& blocked) {
  if (!reply.is_object() || blocked.empty()) return reply;
  const auto previews = reply.find("previews");
  if (previews == reply.end() || !previews->is_object()) return reply;
  Json kept = Json::object();
  for (const auto& [name, picture] : previews->items()) {
    const auto id = Decimal(name);
    if (id && blocked.contains(*id)) continue;
    kept[name] = picture;
  }
  Json out = reply;
  out["previews"] = std::move(kept);
  return out;
}

}  // namespace morvanta::parental
